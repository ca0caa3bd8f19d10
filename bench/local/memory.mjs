// Resident memory of `quillvane run --local` under load, read from /proc:
//   node bench/local/memory.mjs [path/to/quillvane] [--runs N] [--only large,queued,sockets]
// (default: build/rel/src/quillvane; every part). Needs about 6,000 descriptors on each
// side (`ulimit -n 20000` first when the limit is lower); the daemon gets
// 20,000 through prlimit. Reported in MiB, each part of a run on a fresh
// daemon and data folder:
//   idle       after start, once settled
//   large      paired phones each sending one `list_dir` at once whose path
//              makes it the given size (the answer echoes the path), all of
//              them meant to be answered: 1 x 30 MiB, 4 x 30 MiB, 8 x 8 MiB and
//              8 x 3.5 MiB (blocks just under the allocator's mmap threshold,
//              which the arenas keep) within the default inbound budget
//              (128 MiB), and 8 x 30 MiB
//              with the budget raised to 256 MiB. For each: the idle RSS,
//              the peak (VmHWM), the RSS once all were answered and the
//              daemon was idle 5 s with them still connected, and once they
//              have gone. A phone that is not answered fails the run.
//   queued     16 phones that never read, each with some 27.5 MB of 74 kB
//              answers queued: the RSS then, and once they have gone
//   sockets    with 5,000 idle sockets of each kind in turn opened (a
//              connection that sends nothing, "/?e2ee=1" silent, "/pair"
//              silent, a plaintext "/"), and after each batch closed; "held"
//              counts those still open when the RSS was read (strangers
//              beyond the daemon's cap are closed to make room)
// Every address is loopback. Prints one JSON line per run and the median.
// The daemon settles glibc's allocator (async/runtime.h); any glibc.malloc
// setting in GLIBC_TUNABLES (e.g. glibc.malloc.arena_max=64, glibc's own
// count here) leaves the allocator as glibc has it, for comparison; the same
// variable on qv_local_bench shows what the settings cost in time.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, memory, settled, sleep } from '../daemon_process.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const WebSocket = createRequire(path.join(root, 'tests/phone/package.json'))('ws');

const args = process.argv.slice(2);
const runsAt = args.indexOf('--runs');
const runs = runsAt >= 0 ? Number(args.splice(runsAt, 2)[1]) : 3;
const onlyAt = args.indexOf('--only');
const parts = new Set((onlyAt >= 0 ? args.splice(onlyAt, 2)[1] : 'large,queued,sockets').split(','));
const bin = path.resolve(args[0] ?? path.join(root, 'build/rel/src/quillvane'));

const MiB = 1024 * 1024;
const SOCKETS = 5000;
const QUEUED_PHONES = 16;
// Phones, message size and inbound budget (none: the default).
const LARGE = [
  { name: 'large_1x30', phones: 1, bytes: 30 * MiB },
  { name: 'large_4x30', phones: 4, bytes: 30 * MiB },
  { name: 'large_8x8', phones: 8, bytes: 8 * MiB },
  { name: 'large_8x3.5', phones: 8, bytes: 3.5 * MiB },
  { name: 'large_8x30_budget256', phones: 8, bytes: 30 * MiB, budget: 256 * MiB },
];
const DEAD = { QUILLVANE_UPDATE_ORIGIN: 'https://127.0.0.1:1', QUILLVANE_REGISTRY_URL: 'http://127.0.0.1:1/r.json' };

async function startDaemon(home, extraEnv = {}) {
  const port = await freePort();
  const env = { ...process.env, ...DEAD, HOME: home, QUILLVANE_LOG: 'error', ...extraEnv };
  const child = spawn('prlimit', ['--nofile=20000', '--', bin, 'run', '--local', '--local-port', String(port)],
    { env, stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => { out += d; if (out.includes('\n')) resolve(); });
    child.on('exit', (code) => reject(new Error(`daemon exited ${code}`)));
  });
  return { child, port, pid: child.pid };
}

// Opens `count` sockets, at most 200 connecting at once; resolves with them all open.
async function openMany(count, open) {
  const sockets = [];
  let next = 0;
  async function worker() {
    while (next < count) {
      next += 1;
      sockets.push(await open());
    }
  }
  await Promise.all(Array.from({ length: 200 }, worker));
  return sockets;
}

// A socket that the daemon closes (strangers beyond its cap make room that
// way, and a connection still opening may be the one that goes) resolves as
// closed; `open()` tells whether it is still open.
function rawSocket(port) {
  return new Promise((resolve) => {
    let open = false;
    const socket = net.connect(port, '127.0.0.1', () => {
      open = true;
      resolve({ open: () => open, close: () => socket.destroy() });
    });
    socket.on('error', () => {});
    socket.on('close', () => {
      open = false;
      resolve({ open: () => false, close: () => {} });
    });
  });
}

function webSocket(url) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url);
    const socket = { open: () => ws.readyState === WebSocket.OPEN, close: () => ws.terminate() };
    ws.on('open', () => resolve(socket));
    ws.on('error', () => {});
    ws.on('close', () => resolve(socket));
  });
}

// One phone sends `text`, a `list_dir` whose path the answer echoes;
// resolves with the outcome ("answered", or the close code or what else
// came) and the phone, still connected when it was answered.
function largeMessage(url, text, path) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url, { maxPayload: 64 * MiB });
    ws.on('open', () => ws.send(text));
    ws.on('message', (data) => {
      const reply = JSON.parse(data.toString('utf8'));
      resolve({ outcome: reply.t === 'dir_listing' && reply.path === path ? 'answered' : `answer ${reply.t}`, ws });
    });
    ws.on('close', (code) => resolve({ outcome: `closed ${code}`, ws }));
    ws.on('error', () => {});
  });
}

// One phone that never reads sends `count` `list_dir`s of `bytes` each,
// whose answers echo the path and pile up for it; resolves once all have
// left it, with the phone.
function neverReading(url, count, bytes) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url);
    ws.on('open', async () => {
      ws._socket.pause();
      const text = JSON.stringify({ t: 'list_dir', path: `/${'q'.repeat(bytes - 40)}` });
      for (let i = 0; i < count; ++i) ws.send(text);
      while (ws.bufferedAmount > 0) await sleep(50);
      resolve(ws);
    });
    ws.on('error', () => {});
  });
}

// A daemon on a fresh data folder with one paired phone, for `body`.
async function withDaemon(body, extraEnv = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-memory-'));
  const data = path.join(home, '.quillvane');
  fs.mkdirSync(data, { mode: 0o700 });
  const credential = execFileSync(bin, ['mint-pairing', '--path', path.join(data, 'pairings.json')],
    { encoding: 'utf8' }).split('\n')[0];
  const daemon = await startDaemon(home, extraEnv);
  try {
    const base = `ws://127.0.0.1:${daemon.port}`;
    await body({ daemon, home, base, plain: `${base}/?credential=${encodeURIComponent(credential)}` });
  } finally {
    daemon.child.kill('SIGKILL');
    fs.rmSync(home, { recursive: true, force: true });
  }
}

async function run() {
  const result = { load: os.loadavg().map((l) => Number(l.toFixed(2))) };
  for (const { name, phones, bytes, budget } of parts.has('large') ? LARGE : []) {
    const extraEnv = budget ? { QUILLVANE_DM_LOCAL_INBOUND_BYTES: String(budget) } : {};
    await withDaemon(async ({ daemon, plain }) => {
      result[`${name}_idle`] = await settled(daemon.pid);
      const path = `/${'x'.repeat(bytes - 40)}`;
      const text = JSON.stringify({ t: 'list_dir', path });
      const answered = await Promise.all(Array.from({ length: phones }, () => largeMessage(plain, text, path)));
      result[`${name}_peak`] = memory(daemon.pid).hwm;
      const outcomes = answered.map((a) => a.outcome);
      if (outcomes.some((o) => o !== 'answered')) {
        throw new Error(`${name}: every phone was meant to be answered: ${outcomes.join(', ')}`);
      }
      await sleep(5000);
      result[`${name}_connected`] = await settled(daemon.pid);
      for (const { ws } of answered) ws.terminate();
      result[`${name}_after`] = await settled(daemon.pid);
    }, extraEnv);
  }
  if (parts.has('queued')) await withDaemon(async ({ daemon, plain }) => {
    result.queued_idle = await settled(daemon.pid);
    // Under the 32 MiB a phone may have queued.
    const phones = await Promise.all(Array.from({ length: QUEUED_PHONES }, () => neverReading(plain, 372, 74000)));
    result.queued_held = await settled(daemon.pid);
    for (const ws of phones) ws.terminate();
    result.queued_after = await settled(daemon.pid);
  });
  if (parts.has('sockets')) await withDaemon(async ({ daemon, base, plain }) => {
    result.sockets_idle = await settled(daemon.pid);
    const kinds = {
      http: () => rawSocket(daemon.port),
      provisional: () => webSocket(`${base}/?e2ee=1`),
      pair: () => webSocket(`${base}/pair`),
      plaintext: () => webSocket(plain),
    };
    for (const [kind, open] of Object.entries(kinds)) {
      const sockets = await openMany(SOCKETS, open);
      result[`${kind}_open`] = await settled(daemon.pid);
      result[`${kind}_held`] = sockets.filter((socket) => socket.open()).length;
      for (const socket of sockets) socket.close();
      result[`${kind}_closed`] = await settled(daemon.pid);
    }
    result.sockets_after = result.plaintext_closed;
  });
  for (const [key, value] of Object.entries(result)) {
    if (typeof value === 'number') result[key] = Number(value.toFixed(1));
  }
  return result;
}

const results = [];
for (let i = 0; i < runs; ++i) {
  const one = await run();
  console.log(JSON.stringify(one));
  results.push(one);
}
const median = (key) => {
  const values = results.map((r) => r[key]).sort((a, b) => a - b);
  return values[Math.floor(values.length / 2)];
};
const medians = { median: true };
for (const key of Object.keys(results[0])) {
  if (typeof results[0][key] === 'number') medians[key] = median(key);
}
console.log(JSON.stringify(medians));
process.exit(0);
