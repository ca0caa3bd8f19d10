// The phone's WebSocket connection to a daemon (through the relay, or a local
// daemon's session socket): messages in arrival order, text as strings and
// binary frames as Buffers.
import WebSocket from 'ws';

export class PhoneSocket {
  static connect(url, options = {}) {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(url, options);
      ws.once('open', () => resolve(new PhoneSocket(ws)));
      ws.once('error', reject);
    });
  }

  constructor(ws) {
    this.ws = ws;
    this.queue = [];
    this.waiters = [];
    this.isClosed = false;
    this.closed = new Promise((resolve) => ws.once('close', (code, reason) => {
      this.isClosed = true;
      resolve({ code, reason: reason.toString() });
    }));
    ws.on('message', (data, isBinary) => {
      const message = isBinary ? Buffer.from(data) : data.toString('utf8');
      const waiter = this.waiters.shift();
      if (waiter) waiter.resolve(message);
      else this.queue.push(message);
    });
    this.closed.then(() => {
      for (const waiter of this.waiters.splice(0)) waiter.reject(new Error('connection closed'));
    });
  }

  send(message) {
    this.ws.send(typeof message === 'string' || Buffer.isBuffer(message) ? message : JSON.stringify(message));
  }

  // The next message, or a rejection after `timeoutMs` or when the connection closes.
  next(timeoutMs = 10000) {
    if (this.queue.length) return Promise.resolve(this.queue.shift());
    if (this.isClosed) return Promise.reject(new Error('connection closed'));
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no message in time')), timeoutMs);
      this.waiters.push({
        resolve: (m) => { clearTimeout(timer); resolve(m); },
        reject: (e) => { clearTimeout(timer); reject(e); },
      });
    });
  }

  close() {
    this.ws.close();
    return this.closed;
  }
}
