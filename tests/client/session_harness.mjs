// Drives the session harness (qv_session_harness) as the relay link would
// drive the daemon: one command per line in, every envelope the sink queued
// out, each command answered by an acknowledgement once it has run. Sealed
// payloads to a client whose channel the test registered are opened as they
// arrive, so the phone's counters see every frame in order.
import { spawn } from 'node:child_process';
import readline from 'node:readline';

export class SessionHarness {
  constructor(program, env) {
    this.child = spawn(program, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    this.items = [];     // every envelope and acknowledgement, decoded, in order
    this.channels = new Map();  // client id -> the phone's Channel
    this.pending = [];
    this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)));
    this.exited.then(() => this.#wake());
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.items.push(this.#decode(JSON.parse(line)));
      this.#wake();
    });
  }

  #wake() {
    const waiting = this.pending;
    this.pending = [];
    for (const wake of waiting) wake();
  }

  // {envelope, type, target, payload, sealed}: `payload` is the opened
  // message when it came sealed; a binary frame keeps its decoded form.
  #decode(envelope) {
    if ('harness' in envelope) return { ack: envelope };
    if ('binary' in envelope) return { envelope, type: 'binary', target: envelope.binary.target_client_id };
    const item = { envelope, type: envelope.type, target: envelope.target_client_id, payload: envelope.payload, sealed: false };
    const channel = this.channels.get(item.target);
    if (channel && envelope.type === 'daemon_message' && envelope.payload?.t === 'enc') {
      item.n = envelope.payload.n;
      item.payload = JSON.parse(channel.open(envelope.payload));
      item.sealed = true;
    }
    return item;
  }

  // The index the next item will have.
  mark() {
    return this.items.length;
  }

  // The first item from `from` on that satisfies `pred`, waiting for it.
  async until(pred, what, from = 0) {
    for (let i = from; ; ++i) {
      while (i >= this.items.length) {
        if (this.child.exitCode !== null) throw new Error(`harness ended while waiting for ${what}`);
        let timer;
        const woke = await Promise.race([
          new Promise((resolve) => this.pending.push(resolve)),
          new Promise((resolve) => { timer = setTimeout(resolve, 60000, 'timeout'); }),
        ]);
        clearTimeout(timer);
        if (woke === 'timeout') throw new Error(`no ${what} within a minute; seen:\n${this.transcript()}`);
      }
      if (pred(this.items[i])) return this.items[i];
    }
  }

  // A daemon message of type `t` to `client`, at or after `from`.
  message(client, t, from = 0) {
    return this.until((i) => i.type === 'daemon_message' && i.target === client && i.payload?.t === t,
      `${t} to ${client}`, from);
  }

  // Runs one harness command; the items queued before its acknowledgement.
  async command(cmd, fields = {}) {
    const from = this.mark();
    this.child.stdin.write(`${JSON.stringify({ cmd, ...fields })}\n`);
    const ack = await this.until((i) => i.ack?.harness === cmd, `acknowledgement of ${cmd}`, from);
    return { ack: ack.ack, items: this.items.slice(from, this.items.indexOf(ack)) };
  }

  // A message from a phone client, through the client handler.
  client(client, msg, gate = true) {
    return this.command('client', { client, msg, gate });
  }

  transcript() {
    return this.items.map((i) => JSON.stringify(i.ack ?? (i.sealed ? { ...i.envelope, opened: i.payload } : i.envelope))).join('\n');
  }

  async close() {
    this.child.stdin.end();
    const code = await this.exited;
    if (code !== 0) throw new Error(`harness exited with ${code}`);
  }
}
