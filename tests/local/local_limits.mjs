// What `quillvane run --local` lets a peer hold, scenario by scenario:
//   node local_limits.mjs SCENARIO
// The environment names the program and a prepared data directory:
//   QV_BIN, QV_HOME     the program and the HOME holding .quillvane
//   QV_CREDENTIAL       a paired device's credential
//   QV_WORK             a scratch folder
// Small limits come from QUILLVANE_DM_LOCAL_* variables; a low descriptor
// limit from prlimit. Exits 0 when the scenario holds; prints what failed.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

import {
  LocalDaemon, claim, curl, flood, freePort, rawSocket, runScenario, strangers, withDaemon as withLocalDaemon,
} from '../phone/local_daemon.mjs';
import { PhoneSocket } from '../phone/transport.mjs';

const env = process.env;
const home = env.QV_HOME;
const cred = env.QV_CREDENTIAL;
const MiB = 1024 * 1024;

// The program under a descriptor limit of `nofile`, as a script that
// execs it (same pid, so the daemon's signals and process group still work).
function limitedBin(nofile) {
  const script = path.join(env.QV_WORK, `quillvane-nofile-${nofile}`);
  fs.writeFileSync(script, `#!/bin/sh\nexec prlimit --nofile=${nofile}:${nofile} -- '${env.QV_BIN}' "$@"\n`, { mode: 0o755 });
  return script;
}

const withDaemon = ({ extraEnv = {}, bin = env.QV_BIN, port } = {}, body) =>
  withLocalDaemon({ bin, home, env: extraEnv, port }, body);

// `promise`, or a failure naming `what` should it not settle within a minute.
function within(promise, what) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`no ${what} in time`)), 60000); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

const WebSocket = createRequire(new URL('../phone/package.json', import.meta.url))('ws');

// A WebSocket on `url` once open, or none when it was closed before that.
function openedOrClosed(url) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url);
    ws.on('error', () => resolve(undefined));
    ws.once('close', () => resolve(undefined));
    ws.once('open', () => resolve(new PhoneSocket(ws)));
  });
}

const plainUrl = (daemon) => daemon.url(`/?credential=${encodeURIComponent(cred)}`);

// A paired phone is served: `list_dir` on a plaintext connection.
async function phoneIsServed(daemon) {
  const phone = await PhoneSocket.connect(plainUrl(daemon));
  phone.send({ t: 'list_dir', path: home });
  assert.equal(JSON.parse(await phone.next(30000)).t, 'dir_listing');
  await phone.close();
}

function run(bin, args) {
  return new Promise((resolve) => {
    execFile(bin, args, { env: { ...process.env, HOME: home } }, (error, stdout, stderr) =>
      resolve({ code: error ? error.code : 0, stdout, stderr }));
  });
}

function assertNoLongLines(daemon) {
  for (const line of daemon.stderr) assert.ok(line.length <= 1024, `a log line of ${line.length} bytes`);
}

// How a daemon that ended went: its exit, and what it wrote other than its
// log (a sanitizer's report, a failed assertion), once its output has ended.
async function lastWords(daemon) {
  if (!daemon.child.stderr.closed) await new Promise((resolve) => daemon.child.stderr.once('close', resolve));
  const words = daemon.stderr.filter((line) => !/^\S+Z +(DEBUG|INFO|WARN|ERROR) /.test(line));
  return `${JSON.stringify(await daemon.exited)}\n${words.slice(-40).join('\n')}`;
}

// Where the daemon's memory stands, in MiB.
function memoryOf(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return { rss: Number(status.match(/^VmRSS:\s+(\d+) kB/m)[1]) / 1024 };
}

// How many descriptors the daemon holds.
const descriptorsOf = (pid) => fs.readdirSync(`/proc/${pid}/fd`).length;

// The bytes still queued on loopback TCP connections, by "local:remote"
// port pair: those the receiver has not read, and those not yet sent.
function tcpQueues() {
  const queues = new Map();
  for (const line of fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const fields = line.trim().split(/\s+/);
    if (fields.length < 5) continue;
    const port = (address) => parseInt(address.split(':')[1], 16);
    const [tx, rx] = fields[4].split(':').map((hex) => parseInt(hex, 16));
    queues.set(`${port(fields[1])}:${port(fields[2])}`, { tx, rx });
  }
  return queues;
}

// Whether the daemon has read everything `socket` sent it (or the
// connection is gone).
function readByDaemon(queues, daemon, socket) {
  const theirs = queues.get(`${daemon.port}:${socket.localPort}`);
  const ours = queues.get(`${socket.localPort}:${daemon.port}`);
  return (!theirs || theirs.rx === 0) && (!ours || ours.tx === 0);
}

// A provisional session socket that sends `bytes` of a first message and
// not its end; resolves with it once all have left it, or it was closed.
async function unfinishedFirstMessage(daemon, bytes) {
  const stranger = await PhoneSocket.connect(daemon.url('/?e2ee=1'));
  stranger.ws.on('error', () => {});
  stranger.gone = false;
  stranger.closed.then(({ code }) => { stranger.gone = true; stranger.code = code; });
  stranger.port = stranger.ws._socket.localPort;
  stranger.ws.send(Buffer.alloc(bytes, 'x'), { binary: false, fin: false });
  while (!stranger.gone && stranger.ws.bufferedAmount > 0) await new Promise((resolve) => setTimeout(resolve, 10));
  return stranger;
}

// Resolves once the daemon has read all that `strangers` sent, or closed them.
function allRead(daemon, strangers) {
  return daemon.until(() => {
    const queues = tcpQueues();
    return strangers.every((s) => s.gone || readByDaemon(queues, daemon, { localPort: s.port }));
  }, 'what strangers sent read');
}

// Runs `open` for `count` items, at most `width` at a time.
async function inWaves(count, width, open) {
  const results = [];
  let next = 0;
  const worker = async () => {
    while (next < count) {
      const i = next++;
      results[i] = await open(i);
    }
  };
  await Promise.all(Array.from({ length: width }, worker));
  return results;
}

// A paired phone's large message: `list_dir` with a pad of `bytes`, answered.
async function largeMessageIsServed(daemon, bytes) {
  const phone = await PhoneSocket.connect(plainUrl(daemon));
  phone.send(JSON.stringify({ t: 'list_dir', path: home, pad: 'y'.repeat(bytes) }));
  assert.equal(JSON.parse(await phone.next(30000)).t, 'dir_listing');
  await phone.close();
}

const scenarios = {
  // A "/pair" socket that sends no claim is dropped at the claim wait; one
  // that claims at once is answered.
  async claimWait() {
    await withDaemon({ extraEnv: { QUILLVANE_DM_LOCAL_PAIR_CLAIM_MS: '500' } }, async (daemon) => {
      const silent = await PhoneSocket.connect(daemon.url('/pair'));
      const { code } = await within(silent.closed, 'close of the silent /pair socket');
      assert.equal(code, 1006);  // dropped, no closing handshake
      await daemon.waitLine('pairing socket sent no claim in time; closing');
      assert.equal((await claim(daemon, { code: '000000' })).replyText, '{"event":"error","reason":"expired"}');
    });
  },

  // Under a descriptor limit of 128, 200 strangers (silent connections and
  // silent "/pair" sockets) hold at most half of it, and a quarter of that
  // waiting in loopback's line: the longest waiting make room, the rest are
  // closed as they come, and a paired phone, an API call and `quillvane
  // status` are all served.
  async strangers() {
    await withDaemon({ bin: limitedBin(128) }, async (daemon) => {
      const cap = 64;
      const raw = [];
      const pair = [];
      let closed = 0;
      for (let i = 0; i < 160; ++i) {
        // Loopback already holds the most: one may be closed as it connects.
        const socket = await rawSocket(daemon.port).catch(() => undefined);
        if (!socket) {
          closed += 1;
          continue;
        }
        socket.ended.then(() => { closed += 1; });
        raw.push(socket);
      }
      for (let i = 0; i < 40; ++i) {
        // Loopback already holds the most: one may be closed before its upgrade is answered.
        const socket = await openedOrClosed(daemon.url('/pair'));
        if (!socket) {
          closed += 1;
          continue;
        }
        socket.closed.then(() => { closed += 1; });
        pair.push(socket);
      }
      const total = 160 + 40;
      await daemon.until(() => closed >= total - cap, `${total - cap} strangers closed`);

      await phoneIsServed(daemon);
      const version = await curl(daemon.port, '/version', ['-H', `x-quillvane-credential: ${cred}`]);
      assert.equal(version.status, 200, version.body);
      const status = await run(env.QV_BIN, ['status', '--json']);
      assert.equal(status.code, 0, status.stderr);
      const report = JSON.parse(status.stdout);
      assert.equal(report.running, true);
      assert.equal(report.pid, daemon.child.pid);
      assert.equal(daemon.countLines('accept failed'), 0, daemon.log());
      for (const socket of raw) socket.destroy();
      for (const socket of pair) socket.ws.terminate();
    });
  },

  // Strangers closed to make room as fast as they come, of each kind in
  // turn and then of all kinds together, each opened again at once, while
  // paired phones open plaintext connections one after another and some of
  // those stay open, idle: the daemon lives through every round, and serves
  // a phone after each.
  async displacedWhilePhonesConnect() {
    // A short moment to show each step: the flood turns over as fast as
    // moments pass, and a phone closed within its upgrade tries again.
    await withDaemon({ bin: limitedBin(256), extraEnv: { QUILLVANE_DM_LOCAL_MOMENT_MS: '250' } }, async (daemon) => {
      const cap = 128;
      const rounds = [['silent'], ['pair'], ['provisional'], ['silent', 'pair', 'provisional']];
      const idle = [];
      try {
        for (const kinds of rounds) {
          try {
            const open = (address, index) => strangers[kinds[index % kinds.length]](daemon.port, address);
            const flooding = flood(Array(2 * cap).fill(undefined), open);
            try {
              await daemon.until(() => flooding.closed >= cap, `${kinds} turned over`);
              // Four phones side by side, 25 connections each.
              await Promise.all(Array.from({ length: 4 }, async () => {
                for (let i = 0; i < 25; ++i) {
                  try {
                    const phone = await PhoneSocket.connect(plainUrl(daemon), { handshakeTimeout: 30000 });
                    phone.ws.on('error', () => {});
                    if (idle.length < 32 && i % 5 === 0) idle.push(phone);
                    else phone.ws.terminate();
                  } catch {
                    // Closed to make room before its upgrade was answered.
                  }
                }
              }));
            } finally {
              await flooding.stop();
            }
            assert.ok(!daemon.done);
            await phoneIsServed(daemon);
          } catch (error) {
            // Ahead of its whole log: how it ended.
            if (daemon.done) console.error(`the daemon ended under ${kinds}: ${await lastWords(daemon)}`);
            throw error;
          }
        }
      } finally {
        for (const phone of idle) phone.ws.terminate();
      }
    });
  },

  // An authenticated request whose body stops coming is closed at the body
  // wait; the headers' own wait is far longer.
  async slowBody() {
    await withDaemon({ extraEnv: { QUILLVANE_DM_LOCAL_BODY_MS: '500' } }, async (daemon) => {
      const socket = await rawSocket(daemon.port);
      socket.write(`POST /sessions HTTP/1.1\r\nHost: a\r\nx-quillvane-credential: ${cred}\r\n` +
        'Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{"agent_id"');
      await within(socket.ended, 'end of the slow request');
      await phoneIsServed(daemon);
    });
  },

  // A second daemon on the same data directory exits 1 with the message,
  // binds nothing and writes nothing; the first keeps its pairings, also
  // across a restart.
  async secondDaemon() {
    let paired;
    const port = await freePort();
    await withDaemon({ port }, async (first) => {
      const tool = first.startPairTool();
      paired = (await claim(first, { code: (await tool.first).code, device_name: 'late phone' })).reply;
      assert.equal(paired.event, 'accepted');
      await tool.ended;
      const ipc = path.join(home, '.quillvane', 'local_ipc.json');
      const published = fs.readFileSync(ipc, 'utf8');

      const secondPort = await freePort();
      const second = new LocalDaemon({ bin: env.QV_BIN, home, port: secondPort });
      let code;
      try {
        ({ code } = await within(second.exited, 'exit of the second daemon'));
      } finally {
        second.kill();
      }
      assert.equal(code, 1, second.log());
      assert.equal(second.stdout, '');
      assert.ok(second.log().includes(
        `error: another QuillVane daemon is already running with this data directory (pid ${first.child.pid})`),
      second.log());
      await assert.rejects(rawSocket(secondPort), /ECONNREFUSED/);
      assert.equal(fs.readFileSync(ipc, 'utf8'), published);

      const phone = await PhoneSocket.connect(first.url(`/?credential=${encodeURIComponent(paired.device_credential)}`));
      await phone.close();
      first.signal('SIGTERM');
      assert.equal((await first.exited).code, 0, first.log());
    });
    const store = fs.readFileSync(path.join(home, '.quillvane', 'pairings.json'), 'utf8');
    assert.ok(store.includes(paired.device_id), store);
    await withDaemon({ port }, async (again) => {
      const phone = await PhoneSocket.connect(again.url(`/?credential=${encodeURIComponent(paired.device_credential)}`));
      phone.send({ t: 'list_dir', path: home });
      assert.equal(JSON.parse(await phone.next(30000)).t, 'dir_listing');
      await phone.close();
    });
  },

  // A frame that does not read as a client message, as large as each may
  // be (3 KB on a provisional connection, 8 MiB on a plaintext one): no log
  // line carries it.
  async unreadableFrame() {
    await withDaemon({}, async (daemon) => {
      const pad = 'x'.repeat(8 * MiB);
      // A stranger's frame is at most what admission needs, a few KiB.
      const provisional = await PhoneSocket.connect(daemon.url('/?e2ee=1'));
      provisional.send(`{"t":"${'x'.repeat(3000)}"}`);
      await provisional.closed;
      await daemon.waitLine('e2ee provisional first frame unparseable; closing');

      const plain = await PhoneSocket.connect(plainUrl(daemon));
      plain.send(`{"t":"terminal_resize","session_id":"s","cols":"${pad}","rows":1}`);
      plain.send({ t: 'list_dir', path: home });
      assert.equal(JSON.parse(await plain.next(30000)).t, 'dir_listing');
      await daemon.waitLine('unsupported local client message');
      await plain.close();
      assertNoLongLines(daemon);
    });
  },

  // The bytes of inbound messages held at once: with 3 MiB of one phone's
  // unfinished message held and a cap of 4 MiB, another phone's 2 MiB
  // message is refused with 1009; once the first lets go, it passes.
  async inboundCap() {
    await withDaemon({ extraEnv: { QUILLVANE_DM_LOCAL_INBOUND_BYTES: String(4 * MiB) } }, async (daemon) => {
      const holder = (await PhoneSocket.connect(plainUrl(daemon))).ws;
      holder.send(Buffer.alloc(3 * MiB, 'x'), { binary: false, fin: false });
      // The daemon answers a ping behind the fragment only once it has read it.
      const ponged = new Promise((resolve) => holder.once('pong', resolve));
      holder.ping();
      await ponged;

      const big = JSON.stringify({ t: 'list_dir', path: home, pad: 'y'.repeat(2 * MiB) });
      const refused = await PhoneSocket.connect(plainUrl(daemon));
      refused.send(big);
      assert.equal((await within(refused.closed, 'refusal')).code, 1009);
      await daemon.waitLine('inbound messages over their byte limit; refusing a large message');

      holder.terminate();
      await daemon.until(() => daemon.countLines('local session client disconnected') >= 2, 'the holder gone');
      const passed = await PhoneSocket.connect(plainUrl(daemon));
      passed.send(big);
      assert.equal(JSON.parse(await passed.next(30000)).t, 'dir_listing');
      await passed.close();
    });
  },

  // Five phones each send one 30 MiB `list_dir` at once against the default
  // inbound budget (128 MiB), which four fit together: at least four are
  // answered, and the one refused is closed with 1009. Each sends 25 MiB of
  // its message first, and the rest once the daemon has read those of all
  // five, so that the budget runs out with every message under way.
  async fiveLargeMessages() {
    await withDaemon({}, async (daemon) => {
      const phones = await Promise.all(Array.from({ length: 5 },
        () => PhoneSocket.connect(plainUrl(daemon), { maxPayload: 64 * MiB })));
      const path = `/${'p'.repeat(30 * MiB - 40)}`;
      const text = Buffer.from(JSON.stringify({ t: 'list_dir', path }));
      const head = 25 * MiB;
      await Promise.all(phones.map((phone) => {
        phone.ws.send(text.subarray(0, head), { binary: false, fin: false });
        // The daemon answers a ping behind the fragment only once it has read it.
        const ponged = new Promise((resolve) => phone.ws.once('pong', resolve));
        phone.ws.ping();
        return within(ponged, 'the first 25 MiB read');
      }));
      const outcomes = await Promise.all(phones.map((phone) => {
        phone.ws.send(text.subarray(head), { binary: false, fin: true });
        // The answer, or the close code (a generous bound for a loaded machine).
        return phone.next(180000).then((reply) => {
          const { t, path: echoed } = JSON.parse(reply);
          return t === 'dir_listing' && echoed === path ? 'answered' : `wrong answer ${t}`;
        }, () => within(phone.closed, 'a close').then(({ code }) => String(code)));
      }));
      const answered = outcomes.filter((o) => o === 'answered').length;
      assert.ok(answered >= 4, `outcomes: ${outcomes.join(', ')}`);
      for (const o of outcomes) assert.ok(o === 'answered' || o === '1009', `outcomes: ${outcomes.join(', ')}`);
      for (const phone of phones) phone.ws.terminate();
    });
  },

  // A phone that stops reading while its replies pile up is closed once
  // they pass the queue's cap; the others are served on.
  async outboundCap() {
    const folder = path.join(env.QV_WORK, 'many');
    fs.mkdirSync(folder, { recursive: true });
    for (let i = 0; i < 400; ++i) fs.writeFileSync(path.join(folder, `${String(i).padStart(4, '0')}-${'n'.repeat(100)}`), '');
    await withDaemon({ extraEnv: { QUILLVANE_DM_LOCAL_QUEUE_BYTES: String(MiB) } }, async (daemon) => {
      const slow = await PhoneSocket.connect(plainUrl(daemon));
      slow.ws._socket.pause();
      for (let i = 0; i < 1000; ++i) slow.send({ t: 'list_dir', path: folder });
      await daemon.waitLine('local client fell behind; its queued messages passed the limit; closing');
      await daemon.waitLine('local session client disconnected');
      await phoneIsServed(daemon);
      slow.ws.terminate();
    });
  },
  // Strangers holding unfinished first messages spend nothing that paired
  // phones share: with an inbound budget of 8 MiB, two provisional sockets
  // each sending 4 MiB of a first message (were they let, the whole budget),
  // a paired phone's 2 MiB message is served, three times in a row.
  async strangersHoldingFirstMessages() {
    await withDaemon({ extraEnv: { QUILLVANE_DM_LOCAL_INBOUND_BYTES: String(8 * MiB) } }, async (daemon) => {
      for (let round = 0; round < 3; ++round) {
        const strangers = [await unfinishedFirstMessage(daemon, 4 * MiB), await unfinishedFirstMessage(daemon, 4 * MiB)];
        await allRead(daemon, strangers);
        await largeMessageIsServed(daemon, 2 * MiB);
        for (const stranger of strangers) stranger.ws.terminate();
      }
      assert.equal(daemon.countLines('inbound messages over their byte limit'), 0, daemon.log());
    });
  },

  // 2,000 strangers each sending 63 KiB of a first message: what the daemon
  // holds for them stays within the strangers' byte budget (16 MiB).
  async manyStrangersBytes() {
    // What a sanitizer keeps aside of freed memory would count as held.
    const asan = `${env.ASAN_OPTIONS ?? ''}:quarantine_size_mb=0:thread_local_quarantine_size_kb=0`;
    await withDaemon({ extraEnv: { ASAN_OPTIONS: asan } }, async (daemon) => {
      await phoneIsServed(daemon);
      const idle = memoryOf(daemon.child.pid).rss;
      const strangers = await inWaves(2000, 100, () => unfinishedFirstMessage(daemon, 63 * 1024));
      await allRead(daemon, strangers);
      const held = memoryOf(daemon.child.pid).rss - idle;
      assert.ok(held <= 16, `${held.toFixed(1)} MiB held for strangers (idle ${idle.toFixed(1)} MiB)`);
      for (const stranger of strangers) stranger.ws.terminate();
      await phoneIsServed(daemon);
    });
  },

  // The bytes of strangers' messages have a cap of their own: with 30 KiB,
  // 40 provisional sockets each sending 3 KiB of a first message (under
  // the admission limit) leave at most 10 holding theirs; a phone is served.
  async strangersByteCap() {
    await withDaemon({ extraEnv: { QUILLVANE_DM_LOCAL_STRANGER_BYTES: String(30 * 1024) } }, async (daemon) => {
      const strangers = [];
      for (let i = 0; i < 40; ++i) strangers.push(await unfinishedFirstMessage(daemon, 3 * 1024));
      // Dropped, not closed "unauthorized" at the admission wait.
      await daemon.until(() => strangers.filter((s) => s.code === 1006).length >= 30, '30 strangers dropped');
      await phoneIsServed(daemon);
      for (const stranger of strangers) stranger.ws.terminate();
    });
  },

  // An authenticated request whose reply the client does not read is given
  // up at the reply's wait: the daemon lets go of the socket, and the
  // client gets less than the whole reply.
  async replyWait() {
    const folder = path.join(env.QV_WORK, 'wide');
    fs.mkdirSync(folder, { recursive: true });
    for (let i = 0; i < 30000; ++i) fs.writeFileSync(path.join(folder, `${String(i).padStart(5, '0')}-${'w'.repeat(200)}`), '');
    await withDaemon({ extraEnv: { QUILLVANE_DM_LOCAL_BODY_MS: '300' } }, async (daemon) => {
      await phoneIsServed(daemon);
      await daemon.waitLine('local session client disconnected');
      const before = descriptorsOf(daemon.child.pid);
      const socket = await rawSocket(daemon.port);
      socket.pause();
      let received = 0;
      socket.on('data', (d) => { received += d.length; });
      socket.write(`GET /dir?path=${encodeURIComponent(folder)} HTTP/1.1\r\nHost: a\r\nx-quillvane-credential: ${cred}\r\n\r\n`);
      await daemon.until(() => descriptorsOf(daemon.child.pid) > before, 'the request taken');
      await daemon.until(() => descriptorsOf(daemon.child.pid) <= before, 'the unread reply given up');
      socket.resume();
      await within(socket.ended, 'end of the unread reply');
      const whole = await curl(daemon.port, `/dir?path=${encodeURIComponent(folder)}`,
        ['-I', '-H', `x-quillvane-credential: ${cred}`]);
      assert.equal(whole.status, 200);
      const length = Number(whole.headers['content-length']);
      assert.ok(received < length, `${received} of ${length} bytes`);
    });
  },
};

await runScenario(scenarios);
