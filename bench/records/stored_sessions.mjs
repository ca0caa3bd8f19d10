// Start-up, memory and answer times of `quillvane run --local` over a folder
// of stored sessions, read from /proc and over loopback:
//   node bench/records/stored_sessions.mjs [path/to/quillvane] [--folder-tool PATH]
//        [--folder DIR] [--runs N] [--short N] [--long N] [--chunks N]
// (defaults: build/bench/src/quillvane and build/bench/bench/records/records_folder;
// 5,000 short and 50 long sessions of 20,000 chunks). The folder is written
// once by the record store itself (records_folder), into DIR when given and
// kept there for later runs; the daemon only reads it. Reported, each run on
// a fresh daemon and data folder:
//   idle_start_s, idle_mib     start to the listening line, and the settled
//                              RSS, with no stored session
//   start_s, listening_mib     the same with the folder
//   page_ms, page_max_ms       a phone's attach to each long session until
//                              its first history page arrives, one after
//                              the other: median, worst
//   read_peak_mib              the highest RSS while those pages were read
//   at_once_ms, at_once_peak_mib  a phone for each long session, all
//                              attaching at once: until the last page
//                              arrived, and the highest RSS meanwhile
//   read_mib                   the RSS right after those pages
//   list_ms, list_bytes        then GET /sessions (median of 5), and its size
//   listed_mib                 the RSS right after those
//   after_60s_mib              the RSS 60 s after the last of them
// The highest RSS is the kernel's high-water mark, reset before each
// reading (/proc/PID/clear_refs), and the most of an RSS sampled every 5 ms.
// Every address is loopback. Prints one JSON line per run and the median.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, memory, settled, sleep } from '../daemon_process.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const WebSocket = createRequire(path.join(root, 'tests/phone/package.json'))('ws');

const args = process.argv.slice(2);
function option(name, fallback) {
  const at = args.indexOf(name);
  return at >= 0 ? args.splice(at, 2)[1] : fallback;
}
const runs = Number(option('--runs', 3));
const tool = path.resolve(option('--folder-tool', path.join(root, 'build/bench/bench/records/records_folder')));
const kept = option('--folder', undefined);
const shorts = Number(option('--short', 5000));
const longs = Number(option('--long', 50));
const chunks = Number(option('--chunks', 20000));
const bin = path.resolve(args[0] ?? path.join(root, 'build/bench/src/quillvane'));

const MiB = 1024 * 1024;
const DEAD = { QUILLVANE_UPDATE_ORIGIN: 'https://127.0.0.1:1', QUILLVANE_REGISTRY_URL: 'http://127.0.0.1:1/r.json' };

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const rss = (pid) => memory(pid).rss;

function folderSize(dir) {
  let bytes = 0;
  for (const name of fs.readdirSync(dir)) bytes += fs.statSync(path.join(dir, name)).size;
  return bytes;
}

// A daemon on a fresh data folder with one paired phone, over `sessions`;
// resolves once it has printed its listening line, with the time that took.
async function startDaemon(sessions) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-stored-'));
  const data = path.join(home, '.quillvane');
  fs.mkdirSync(data, { mode: 0o700 });
  const credential = execFileSync(bin, ['mint-pairing', '--path', path.join(data, 'pairings.json')],
    { encoding: 'utf8' }).split('\n')[0];
  const port = await freePort();
  const env = { ...process.env, ...DEAD, HOME: home, QUILLVANE_LOG: 'error', QUILLVANE_DM_SESSIONS_DIR: sessions };
  const started = process.hrtime.bigint();
  const child = spawn(bin, ['run', '--local', '--local-port', String(port)], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => { out += d; if (out.includes('\n')) resolve(); });
    child.on('exit', (code) => reject(new Error(`daemon exited ${code}`)));
  });
  const startS = Number(process.hrtime.bigint() - started) / 1e9;
  return { child, port, pid: child.pid, home, credential, startS };
}

function stopDaemon(daemon) {
  daemon.child.kill('SIGKILL');
  fs.rmSync(daemon.home, { recursive: true, force: true });
}

function getSessions(port, credential) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const request = http.get({ host: '127.0.0.1', port, path: '/sessions', headers: { 'x-quillvane-credential': credential } },
      (response) => {
        let bytes = 0;
        response.on('data', (d) => { bytes += d.length; });
        response.on('end', () => {
          if (response.statusCode !== 200) reject(new Error(`GET /sessions: ${response.statusCode}`));
          resolve({ ms: Number(process.hrtime.bigint() - started) / 1e6, bytes });
        });
      });
    request.on('error', reject);
  });
}

// A phone connected to the daemon; attach() sends "attach_session" and
// resolves with its "session_state" (the newest page of its history).
async function connectPhone(port, credential) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/?credential=${encodeURIComponent(credential)}`,
    { maxPayload: 256 * MiB });
  await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
  let waiting = null;
  ws.on('message', (data) => {
    const message = JSON.parse(data.toString());
    if (waiting && (message.t === 'session_state' || message.t === 'error')) waiting(message);
  });
  const attach = async (id) => {
    const reply = await new Promise((resolve) => {
      waiting = resolve;
      ws.send(JSON.stringify({ t: 'attach_session', session_id: id }));
    });
    if (reply.t !== 'session_state' || reply.history.length === 0) throw new Error(`attach ${id}: ${JSON.stringify(reply).slice(0, 200)}`);
  };
  return { attach, close: () => ws.terminate() };
}

// The highest RSS of the daemon while `work` runs: the kernel's high-water
// mark reset first where it may be, and an RSS sampled every 5 ms.
async function peakWhile(pid, work) {
  let resettable = true;
  try { fs.writeFileSync(`/proc/${pid}/clear_refs`, '5'); } catch { resettable = false; }
  let peak = rss(pid);
  const sampler = setInterval(() => { peak = Math.max(peak, rss(pid)); }, 5);
  try {
    const result = await work();
    peak = Math.max(peak, rss(pid));
    if (resettable) peak = Math.max(peak, memory(pid).hwm);
    return { result, peak };
  } finally {
    clearInterval(sampler);
  }
}

// One phone attaches to each session in turn; the times in ms.
async function readFirstPages(port, credential, ids) {
  const phone = await connectPhone(port, credential);
  const times = [];
  for (const id of ids) {
    const started = process.hrtime.bigint();
    await phone.attach(id);
    times.push(Number(process.hrtime.bigint() - started) / 1e6);
  }
  phone.close();
  return times;
}

// A phone for each session, all attaching at once; the time in ms until
// the last page arrived.
async function readAtOnce(port, credential, ids) {
  const phones = await Promise.all(ids.map(() => connectPhone(port, credential)));
  const started = process.hrtime.bigint();
  await Promise.all(ids.map((id, i) => phones[i].attach(id)));
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  for (const phone of phones) phone.close();
  return ms;
}

const folder = kept ? path.resolve(kept) : fs.mkdtempSync(path.join(os.tmpdir(), 'qv-stored-folder-'));
if (!fs.existsSync(path.join(folder, `meta-long-0.json`)) || !kept) {
  execFileSync(tool, [folder, '--short', String(shorts), '--long', String(longs), '--chunks', String(chunks)],
    { stdio: 'inherit' });
}
const empty = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-stored-empty-'));
const longIds = Array.from({ length: longs }, (_, i) => `long-${i}`);

async function run() {
  const result = { load: os.loadavg().map((l) => Number(l.toFixed(2))), folder_mib: folderSize(folder) / MiB };
  const idle = await startDaemon(empty);
  try {
    result.idle_start_s = idle.startS;
    result.idle_mib = await settled(idle.pid);
  } finally {
    stopDaemon(idle);
  }
  const daemon = await startDaemon(folder);
  try {
    result.start_s = daemon.startS;
    result.listening_mib = await settled(daemon.pid);
    // The pages first: the listings' own memory (their replies' arenas)
    // would otherwise stand in the reading's figures.
    const sequential = await peakWhile(daemon.pid, () => readFirstPages(daemon.port, daemon.credential, longIds));
    result.page_ms = median(sequential.result);
    result.page_max_ms = Math.max(...sequential.result);
    result.read_peak_mib = sequential.peak;
    const atOnce = await peakWhile(daemon.pid, () => readAtOnce(daemon.port, daemon.credential, longIds));
    result.at_once_ms = atOnce.result;
    result.at_once_peak_mib = atOnce.peak;
    result.read_mib = rss(daemon.pid);
    const lists = [];
    for (let i = 0; i < 5; ++i) lists.push(await getSessions(daemon.port, daemon.credential));
    result.list_ms = median(lists.map((l) => l.ms));
    result.list_bytes = lists[0].bytes;
    result.listed_mib = rss(daemon.pid);
    await sleep(60000);
    result.after_60s_mib = rss(daemon.pid);
  } finally {
    stopDaemon(daemon);
  }
  for (const [key, value] of Object.entries(result)) {
    if (typeof value === 'number') result[key] = Number(value.toFixed(key.endsWith('_s') ? 2 : 1));
  }
  return result;
}

const results = [];
try {
  for (let i = 0; i < runs; ++i) {
    const one = await run();
    console.log(JSON.stringify(one));
    results.push(one);
  }
} finally {
  if (!kept) fs.rmSync(folder, { recursive: true, force: true });
  fs.rmSync(empty, { recursive: true, force: true });
}
const summary = { median: true };
for (const key of Object.keys(results[0])) {
  if (typeof results[0][key] === 'number') summary[key] = median(results.map((r) => r[key]));
}
console.log(JSON.stringify(summary));
process.exit(0);
