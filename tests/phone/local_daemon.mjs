// `quillvane run --local` as a child process, with its standard streams
// collected, and the tools a test needs around it: a free port, `curl`,
// `quillvane pair --local --json`, WebSockets on "/" and "/pair", and bare
// TCP connections.
import { execFile, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import readline from 'node:readline';
import WebSocket from 'ws';

import { PhoneSocket } from './transport.mjs';

// A port nothing listens on, for a daemon to bind a moment later. It is
// drawn from below the kernel's range for outgoing connections: a port the
// kernel handed out and took back could be given, before the daemon binds
// it, to a connection another test opens meanwhile.
const [outgoingLow] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
const portFloor = 10000;

function bindable(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '0.0.0.0', () => server.close(() => resolve(true)));
  });
}

export async function freePort() {
  for (;;) {
    const port = portFloor + crypto.randomInt(Math.max(outgoingLow, portFloor + 1000) - portFloor);
    if (await bindable(port)) return port;
  }
}

// The processes `pid` started that still run (zombies count as gone): a
// daemon's agents and its git runs.
export function children(pid) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;
    }
    // The state and the parent follow the name, which is in parentheses and may hold any byte.
    const [state, parent] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(parent) === pid && state !== 'Z' && state !== 'X') found.push(Number(entry));
  }
  return found;
}

// A listening daemon for `body(daemon, port)`: its log printed should the
// body fail, and afterwards it is killed with its agents, which lead process
// groups of their own and would outlive it.
export async function withDaemon({ bin, home, env = {}, port } = {}, body) {
  const daemonPort = port ?? await freePort();
  const daemon = new LocalDaemon({ bin, home, port: daemonPort, env });
  try {
    await daemon.listening();
    await body(daemon, daemonPort);
  } catch (error) {
    console.error(daemon.log());
    throw error;
  } finally {
    for (const child of children(daemon.child.pid)) {
      try { process.kill(-child, 'SIGKILL'); } catch { /* not a group's leader, or gone */ }
    }
    daemon.kill();
  }
}

function cleanEnv(home, extra) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!k.startsWith('QUILLVANE_') && k !== 'HOME' && k !== 'USERPROFILE') env[k] = v;
  }
  return { ...env, HOME: home, QUILLVANE_LOG: 'debug', ...extra };
}

export class LocalDaemon {
  constructor({ bin, home, port, env = {} }) {
    this.bin = bin;
    this.home = home;
    this.port = port;
    this.stdout = '';
    this.stderr = [];
    this.waiters = [];
    this.child = spawn(bin, ['run', '--local', '--local-port', String(port)], {
      env: cleanEnv(home, env), stdio: ['ignore', 'pipe', 'pipe'], detached: true,
    });
    this.child.stdout.on('data', (d) => { this.stdout += d.toString(); this.wake(); });
    readline.createInterface({ input: this.child.stderr }).on('line', (line) => { this.stderr.push(line); this.wake(); });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => { this.wake(); resolve({ code, signal }); }));
    this.done = false;
    this.exited.then(() => { this.done = true; this.wake(); });
  }

  // Every wait looks again now: also called by peers on what they receive.
  wake() {
    for (const w of this.waiters.splice(0)) w();
  }

  log() {
    return this.stderr.join('\n');
  }

  // Resolves once `test()` holds; rejects after `ms` or when the daemon ended first.
  // Looks again on each line the daemon writes, and every `every` ms.
  async until(test, what, ms = 60000, every = 500) {
    const deadline = Date.now() + ms;
    for (;;) {
      if (test()) return;
      if (this.done) throw new Error(`daemon ended before ${what}\n${this.log()}`);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`no ${what} in time\n${this.log()}`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, Math.min(left, every));
        this.waiters.push(() => { clearTimeout(timer); resolve(); });
      });
    }
  }

  countLines(needle) {
    return this.stderr.filter((line) => line.includes(needle)).length;
  }

  waitLine(needle, ms) {
    return this.until(() => this.countLines(needle) > 0, JSON.stringify(needle), ms);
  }

  listening() {
    return this.until(() => this.stdout.includes('\n'), 'listening line');
  }

  signal(name) {
    this.child.kill(name);
  }

  kill() {
    try { process.kill(-this.child.pid, 'SIGKILL'); } catch { /* already gone */ }
  }

  url(path = '/') {
    return `ws://127.0.0.1:${this.port}${path}`;
  }

  // `quillvane pair --local --json` against this daemon: its first line (the
  // pending card) and a promise of how it ends.
  startPairTool() {
    const tool = spawn(this.bin, ['pair', '--local', '--json'], {
      env: cleanEnv(this.home, {}), stdio: ['ignore', 'pipe', 'pipe'],
    });
    const lines = [];
    let wake = null;
    readline.createInterface({ input: tool.stdout }).on('line', (line) => { lines.push(line); wake?.(); });
    let err = '';
    tool.stderr.on('data', (d) => { err += d; });
    const ended = new Promise((resolve) => tool.on('exit', (code) => resolve({ code, lines, err })));
    const first = new Promise((resolve, reject) => {
      wake = () => resolve(JSON.parse(lines[0]));
      ended.then((e) => reject(new Error(`pair tool ended: ${JSON.stringify(e)}`)));
    });
    return { first, ended, tool };
  }
}

// A TCP connection to `port` on loopback (from `localAddress` when given),
// once connected, with a promise of its end, however it comes. One not
// connected within 30 s (a server that no longer accepts) fails.
export function rawSocket(port, localAddress) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ port, host: '127.0.0.1', localAddress, timeout: 30000 }, () => {
      socket.setTimeout(0);
      socket.off('error', reject);
      socket.on('error', () => {});
      resolve(socket);
    });
    socket.once('timeout', () => socket.destroy(new Error('not connected in time')));
    socket.ended = new Promise((done) => socket.once('close', done));
    socket.on('error', reject);
    socket.resume();
  });
}

// Strangers, one for each of `addresses` (an address to open from, or
// undefined for any), each opened again as soon as the server closes it:
// `open(address, index)` opens one and resolves with a promise of its end
// and a way to end it, or rejects when the server closed it before it was
// open. A few more than there is room for keep every place turning over.
// `opened` counts those that were open, `closed` those the server closed
// (open or not); `add(address)` adds one more; `stop()` ends them and the
// flood.
export function flood(addresses, open) {
  const state = { running: true, opened: 0, closed: 0, live: new Set() };
  const keepOne = async (address, index) => {
    while (state.running) {
      try {
        const one = await open(address, index);
        if (!state.running) {
          one.end();  // opened as the flood was stopped
          break;
        }
        state.opened += 1;
        state.live.add(one);
        await one.ended;
        state.live.delete(one);
        if (state.running) state.closed += 1;
      } catch {
        if (state.running) state.closed += 1;
        await new Promise((resolve) => setTimeout(resolve, 5));  // again in a moment
      }
    }
  };
  const kept = addresses.map(keepOne);
  state.add = (address) => { kept.push(keepOne(address, kept.length)); };
  state.stop = async () => {
    state.running = false;
    for (const one of state.live) one.end();
    await Promise.all(kept);
  };
  return state;
}

// The kinds of stranger a flood opens on `port` (from `localAddress`):
// a connection that sends nothing, and sockets whose upgrade is answered
// and that say nothing after it: "/pair" without its claim, "/?e2ee=1"
// without its handshake.
export const strangers = {
  async silent(port, localAddress) {
    const socket = await rawSocket(port, localAddress);
    return { ended: socket.ended, end: () => socket.destroy() };
  },
  pair: (port, localAddress) => silentSocket(port, '/pair', localAddress),
  provisional: (port, localAddress) => silentSocket(port, '/?e2ee=1', localAddress),
};

async function silentSocket(port, path, localAddress) {
  // A server that no longer answers fails the open rather than leaving it waiting.
  const socket = await PhoneSocket.connect(`ws://127.0.0.1:${port}${path}`, { localAddress, handshakeTimeout: 30000 });
  socket.ws.on('error', () => {});
  return { ended: socket.closed, end: () => socket.ws.terminate() };
}

// A WebSocket upgrade request on `path` and a first text frame (under 126
// bytes), written together in one packet on a bare connection: the status
// line of the answer and the text of the first frame after it ('' when none
// came before the connection ended or 10 s passed).
export async function upgradeWithFirstFrame(port, path, text) {
  const socket = await rawSocket(port);
  let got = Buffer.alloc(0);
  socket.on('data', (d) => { got = Buffer.concat([got, d]); });
  const payload = Buffer.from(text);
  const mask = crypto.randomBytes(4);
  const frame = Buffer.concat([Buffer.from([0x81, 0x80 | payload.length]), mask, payload.map((b, i) => b ^ mask[i % 4])]);
  const request = `GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
    `Sec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n\r\n`;
  socket.write(Buffer.concat([Buffer.from(request), frame]));
  await Promise.race([socket.ended, new Promise((resolve) => setTimeout(resolve, 10000))]);
  socket.destroy();
  const status = got.subarray(0, Math.max(0, got.indexOf('\r\n'))).toString();
  const rest = got.subarray(got.indexOf('\r\n\r\n') + 4);
  const first = rest.length >= 2 && rest[0] === 0x81 && rest[1] < 126 ? rest.subarray(2, 2 + rest[1]).toString() : '';
  return { status, text: first };
}

// One pairing claim on "/pair": the reply frame (parsed) and how the
// connection ended ({code} of the close, 1006 when dropped without one).
export async function claim(daemon, text) {
  const socket = await PhoneSocket.connect(daemon.url('/pair'));
  socket.send(typeof text === 'string' ? text : JSON.stringify(text));
  const reply = JSON.parse(await socket.next(20000));
  const closed = await socket.closed;
  return { reply, replyText: JSON.stringify(reply), closed };
}

// An upgrade attempt on "/" that the daemon refuses: status, content type and body.
export function refusedUpgrade(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    ws.on('open', () => { ws.close(); reject(new Error(`${url} was upgraded`)); });
    ws.on('unexpected-response', (req, res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], body }));
    });
    ws.on('error', () => {});
  });
}

// `curl -i` on the daemon: status, headers (lower-case names) and body.
export function curl(port, path, args = []) {
  return new Promise((resolve, reject) => {
    execFile('curl', ['-s', '-i', '--max-time', '20', ...args, `http://127.0.0.1:${port}${path}`],
      { encoding: 'latin1' }, (error, stdout) => {
        if (error) { reject(error); return; }
        const split = stdout.indexOf('\r\n\r\n');
        const head = stdout.slice(0, split).split('\r\n');
        const status = Number(head[0].split(' ')[1]);
        const headers = {};
        for (const line of head.slice(1)) {
          const colon = line.indexOf(':');
          headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
        }
        resolve({ status, headers, body: stdout.slice(split + 4) });
      });
  });
}

// Runs the scenario named by the first argument, then exits; an unknown name exits 2.
export async function runScenario(scenarios) {
  const scenario = scenarios[process.argv[2]];
  if (!scenario) {
    console.error(`unknown scenario ${process.argv[2]}`);
    process.exit(2);
  }
  await scenario();
  process.exit(0);
}
