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
import net from 'node:net';
import path from 'node:path';

import { LocalDaemon, claim, curl, freePort, runScenario } from '../phone/local_daemon.mjs';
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

async function withDaemon({ extraEnv = {}, bin = env.QV_BIN, port } = {}, body) {
  const daemon = new LocalDaemon({ bin, home, port: port ?? await freePort(), env: extraEnv });
  try {
    await daemon.listening();
    await body(daemon);
  } catch (error) {
    console.error(daemon.log());
    throw error;
  } finally {
    daemon.kill();
  }
}

// `promise`, or a failure naming `what` should it not settle within a minute.
function within(promise, what) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`no ${what} in time`)), 60000); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

const plainUrl = (daemon) => daemon.url(`/?credential=${encodeURIComponent(cred)}`);

// A paired phone is served: `list_dir` on a plaintext connection.
async function phoneIsServed(daemon) {
  const phone = await PhoneSocket.connect(plainUrl(daemon));
  phone.send({ t: 'list_dir', path: home });
  assert.equal(JSON.parse(await phone.next(30000)).t, 'dir_listing');
  await phone.close();
}

// A connected TCP socket and a promise of its end, however it comes.
function rawSocket(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => {
      socket.off('error', reject);
      socket.on('error', () => {});
      resolve(socket);
    });
    socket.ended = new Promise((done) => socket.once('close', done));
    socket.on('error', reject);
    socket.resume();
  });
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
  // silent "/pair" sockets) hold at most half of it: the longest waiting
  // make room, and a paired phone, an API call and `quillvane status` are
  // all served.
  async strangers() {
    await withDaemon({ bin: limitedBin(128) }, async (daemon) => {
      const cap = 64;
      const raw = [];
      const pair = [];
      let closed = 0;
      for (let i = 0; i < 160; ++i) {
        const socket = await rawSocket(daemon.port);
        socket.ended.then(() => { closed += 1; });
        raw.push(socket);
      }
      for (let i = 0; i < 40; ++i) {
        const socket = await PhoneSocket.connect(daemon.url('/pair'));
        socket.closed.then(() => { closed += 1; });
        pair.push(socket);
      }
      const total = raw.length + pair.length;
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

  // An 8 MiB frame that does not read as a client message, on a
  // provisional and on a plaintext connection: no log line carries it.
  async unreadableFrame() {
    await withDaemon({}, async (daemon) => {
      const pad = 'x'.repeat(8 * MiB);
      const provisional = await PhoneSocket.connect(daemon.url('/?e2ee=1'));
      provisional.send(`{"t":"${pad}"}`);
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
};

await runScenario(scenarios);
