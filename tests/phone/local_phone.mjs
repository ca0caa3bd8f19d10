// The test phone against `quillvane run --local`, scenario by scenario:
//   node local_phone.mjs SCENARIO
// The environment names the program and a prepared data directory:
//   QV_BIN, QV_HOME                 the program and the HOME holding .quillvane
//   QV_CREDENTIAL                   a paired device's credential
//   QV_ENROLLED_ID, QV_ENROLLED_CREDENTIAL, QV_ENROLLED_SECRET, QV_DAEMON_PUBLIC
//                                   an enrolled device and the daemon's identity key
//   QV_AGENT, QV_PROJECT, QV_PID_FILE  the SDK test agent, its folder, its pid file
// Exits 0 when the scenario holds; prints what failed otherwise.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {
  LocalDaemon, children, claim, curl, freePort, refusedUpgrade, runScenario, upgradeWithFirstFrame,
  withDaemon as withLocalDaemon,
} from './local_daemon.mjs';
import { Phone, tamper } from './phone.mjs';
import { fromB64u, x25519KeyPair } from './phone_crypto.mjs';
import { PhoneSocket } from './transport.mjs';

const env = process.env;
const bin = env.QV_BIN;
const home = env.QV_HOME;

const withDaemon = (extraEnv, body) => withLocalDaemon({ bin, home, env: extraEnv }, body);

// The next text message that parses with "t" equal to `tag`, others skipped.
async function nextTagged(socket, tag, ms = 60000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const message = await socket.next(Math.max(1, deadline - Date.now()));
    if (typeof message !== 'string') continue;
    const parsed = JSON.parse(message);
    if (parsed.t === tag) return parsed;
  }
}

async function stopWith(daemon, signal, label) {
  daemon.signal(signal);
  const { code } = await daemon.exited;
  assert.equal(code, 0, daemon.log());
  assert.equal(daemon.countLines(`INFO quillvane::local_server: ${label}; shutting down`), 1, daemon.log());
}

function setGate(file, open) {
  if (open) fs.writeFileSync(file, 'go');
  else fs.rmSync(file, { force: true });
}

// Every text message of the socket, parsed, as it comes.
function record(socket) {
  const got = [];
  (async () => {
    for (;;) {
      let message;
      try {
        message = await socket.next(3_600_000);
      } catch {
        return;
      }
      if (typeof message === 'string') got.push(JSON.parse(message));
    }
  })();
  return got;
}

const scenarios = {
  // The listening line, the HTTP guard and CORS, the upgrade refusals, a taken port.
  async http() {
    await withDaemon({}, async (daemon, port) => {
      assert.equal(daemon.stdout,
        `quillvane local daemon listening on http://0.0.0.0:${port}/ (REST + ws://0.0.0.0:${port}/, pair via /pair)\n`);
      assert.equal(daemon.countLines(`local-mode listener up (REST + session/pair WS on one port) addr=0.0.0.0:${port}`), 1);

      const cred = env.QV_CREDENTIAL;
      const none = await curl(port, '/api/agents');
      assert.equal(none.status, 401);
      assert.equal(none.body, '{"error":"unauthorized"}');
      assert.equal(none.headers['content-type'], 'application/json');
      assert.equal(none.headers['access-control-allow-origin'], '*');
      assert.match(none.headers.vary, /origin/);
      for (const [value, status] of [
        [cred, 404], [`  ${cred}  `, 404], ['   ', 401], ['wrong', 401], [`${cred}\u00ff`, 401],
        [env.QV_ENROLLED_CREDENTIAL, 401],
      ]) {
        const got = await curl(port, '/api/agents', ['-H', `x-quillvane-credential: ${value}`]);
        assert.equal(got.status, status, `credential ${JSON.stringify(value)}`);
        assert.equal(got.headers['access-control-allow-origin'], '*');
      }
      const preflight = await curl(port, '/api/agents', ['-X', 'OPTIONS']);
      assert.equal(preflight.status, 200);
      assert.equal(preflight.body, '');
      assert.equal(preflight.headers['access-control-allow-origin'], '*');
      // "/" and "/pair" without an upgrade: the upgrade's own refusal, never the guard's.
      for (const p of ['/', '/pair', '/?credential=x']) {
        const plain = await curl(port, p);
        assert.notEqual(plain.status, 401, p);
        assert.ok(plain.status >= 400, p);
      }

      for (const [query, status, body] of [
        ['', 401, 'invalid_credential'],
        ['?credential=', 401, 'invalid_credential'],
        ['?credential=%20%20', 401, 'invalid_credential'],
        ['?credential=wrong', 401, 'invalid_credential'],
        [`?credential=${encodeURIComponent(cred)}&credential=${encodeURIComponent(cred)}`, 400, null],
        [`?credential=${encodeURIComponent(env.QV_ENROLLED_CREDENTIAL)}`, 401, 'e2ee_device_requires_sealed_channel'],
        [`?credential=${encodeURIComponent(env.QV_ENROLLED_CREDENTIAL)}&e2ee=1`, 401, 'e2ee_device_requires_sealed_channel'],
        [`?credential=${encodeURIComponent(cred)}&e2ee=`, null, null],  // empty e2ee: plaintext, upgraded
      ]) {
        if (status === null) {
          const socket = await PhoneSocket.connect(daemon.url(`/${query}`));
          await socket.close();
          continue;
        }
        const refused = await refusedUpgrade(daemon.url(`/${query}`));
        assert.equal(refused.status, status, query);
        if (body !== null) {
          assert.equal(refused.body, body, query);
          assert.equal(refused.type, 'text/plain; charset=utf-8', query);
        }
      }

      // A second daemon on the same port (and a data directory of its own)
      // fails before printing anything.
      const otherHome = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-second-'));
      const second = new LocalDaemon({ bin, home: otherHome, port });
      const { code } = await second.exited;
      fs.rmSync(otherHome, { recursive: true, force: true });
      assert.equal(code, 1, second.log());
      assert.equal(second.stdout, '');
      assert.ok(second.log().includes(`could not bind LAN listener on 0.0.0.0:${port}`), second.log());

      await stopWith(daemon, 'SIGTERM', 'system shutdown');
    });
  },

  // Codes from `quillvane pair --local`, claimed on "/pair"; the new
  // credential opens "/".
  async pairing() {
    await withDaemon({}, async (daemon) => {
      const first = daemon.startPairTool();
      const card = await first.first;
      assert.match(card.code, /^[0-9]{6}$/);
      assert.equal(card.mode, 'local');
      assert.match(card.localUrl, new RegExp(`^ws://.*:${daemon.port}$`));
      const wrong = card.code === '000000' ? '000001' : '000000';
      for (const left of [4, 3]) {
        const { replyText, closed } = await claim(daemon, { code: wrong });
        assert.equal(replyText, `{"event":"error","reason":"wrong_code","attempts_left":${left}}`);
        assert.equal(closed.code, 1005);  // a close frame without a status
      }
      for (const bad of ['not json', '{"device_name":"x"}', `{"code":"${card.code}"} extra`]) {
        const { replyText, closed } = await claim(daemon, bad);
        assert.equal(replyText, '{"event":"error","reason":"bad_request"}', bad);
        assert.equal(closed.code, 1006, bad);  // dropped without a closing handshake
      }
      // A claim sent in the same packet as the upgrade request is read.
      assert.deepEqual(await upgradeWithFirstFrame(daemon.port, '/pair', 'not json'),
        { status: 'HTTP/1.1 101 Switching Protocols', text: '{"event":"error","reason":"bad_request"}' });
      // A claim too long to read is answered as one that cannot be read,
      // then closed as too big; it costs the code no try.
      const long = await claim(daemon, { code: card.code, device_name: 'n'.repeat(5000) });
      assert.equal(long.replyText, '{"event":"error","reason":"bad_request"}');
      assert.equal(long.closed.code, 1009);
      const { reply, closed } = await claim(daemon, { device_name: '  Pixel 9  ', code: card.code, other: 1 });
      assert.deepEqual(Object.keys(reply), ['event', 'device_id', 'device_credential', 'daemon_id', 'machine_name']);
      assert.equal(reply.event, 'accepted');
      assert.equal(closed.code, 1005);
      const tool = await first.ended;
      assert.equal(tool.code, 0, tool.err);
      assert.deepEqual(tool.lines.slice(1), ['{"event":"accepted"}']);
      const store = JSON.parse(fs.readFileSync(path.join(home, '.quillvane', 'pairings.json'), 'utf8'));
      const device = JSON.stringify(store).includes(reply.device_id);
      assert.ok(device, JSON.stringify(store));
      assert.ok(JSON.stringify(store).includes('"  Pixel 9  "'));
      assert.ok(JSON.stringify(store).includes('"local"'));
      assert.equal((await claim(daemon, { code: card.code })).replyText, '{"event":"error","reason":"expired"}');

      // Five wrong tries withdraw a code.
      const second = daemon.startPairTool();
      const code2 = (await second.first).code;
      const wrong2 = code2 === '000000' ? '000001' : '000000';
      for (const left of [4, 3, 2, 1]) {
        assert.equal((await claim(daemon, [wrong2])).replyText,
          `{"event":"error","reason":"wrong_code","attempts_left":${left}}`);
      }
      assert.equal((await claim(daemon, { code: wrong2 })).replyText, '{"event":"error","reason":"too_many_attempts"}');
      assert.equal((await claim(daemon, { code: code2 })).replyText, '{"event":"error","reason":"expired"}');
      second.tool.kill();

      // An array claim with a null name pairs as "phone"; its credential opens "/".
      const third = daemon.startPairTool();
      const code3 = (await third.first).code;
      const accepted = (await claim(daemon, [code3, null])).reply;
      assert.equal(accepted.event, 'accepted');
      assert.ok(fs.readFileSync(path.join(home, '.quillvane', 'pairings.json'), 'utf8').includes('"phone"'));
      await third.ended;
      const socket = await PhoneSocket.connect(daemon.url(`/?credential=${encodeURIComponent(accepted.device_credential)}`));
      socket.send({ t: 'auth', credential: 'ignored on a plaintext connection' });
      socket.send({ t: 'list_dir', path: home });
      const listing = JSON.parse(await socket.next());
      assert.equal(listing.t, 'dir_listing', JSON.stringify(listing));
      await socket.close();
    });
  },

  // A session with the SDK agent from two phones, then Ctrl+C.
  async session() {
    await withDaemon({ QUILLVANE_DM_ACP_COMMAND: `node '${env.QV_AGENT}'`, QV_PID_FILE: env.QV_PID_FILE },
      async (daemon) => {
        const url = daemon.url(`/?credential=${encodeURIComponent(env.QV_CREDENTIAL)}`);
        const phone = await PhoneSocket.connect(url);
        phone.send('not a client message');
        phone.send({ t: 'start_session', agent_id: 'test-agent', cwd: env.QV_PROJECT });
        const started = await nextTagged(phone, 'session_started', 90000);
        const sessionId = started.session_id;
        phone.send({ t: 'prompt', session_id: sessionId, text: 'ask-write note.txt hello' });
        const asked = await nextTagged(phone, 'permission_request');
        phone.send({ t: 'permission_response', request_id: asked.request_id, allow: true,
          option_id: asked.details.options[0].optionId });
        await nextTagged(phone, 'turn_done');
        assert.equal(fs.readFileSync(path.join(env.QV_PROJECT, 'note.txt'), 'utf8'), 'hello');

        const second = await PhoneSocket.connect(url);
        second.send({ t: 'attach_session', session_id: sessionId });
        const state = await nextTagged(second, 'session_state');
        assert.ok(JSON.stringify(state.session).includes(sessionId), JSON.stringify(state));
        second.send({ t: 'load_session_history', session_id: sessionId, before: 0 });
        const history = await nextTagged(second, 'session_history');
        assert.equal(history.session_id, sessionId);
        // Cancelling a session in the middle of a turn stops the turn: the
        // agent is told, the turn ends, and the ended session's agent goes.
        const firstAgent = Number(fs.readFileSync(env.QV_PID_FILE, 'utf8'));
        phone.send({ t: 'prompt', session_id: sessionId, text: 'hold' });
        await nextTagged(phone, 'plan');
        phone.send({ t: 'cancel', session_id: sessionId });
        await nextTagged(phone, 'turn_done');
        await daemon.until(() => !fs.existsSync(`/proc/${firstAgent}`), 'end of the cancelled session\'s agent');

        // Ctrl+C with a live session whose turn is running.
        phone.send({ t: 'start_session', agent_id: 'test-agent', cwd: env.QV_PROJECT });
        const live = (await nextTagged(phone, 'session_started', 90000)).session_id;
        const secondAgent = Number(fs.readFileSync(env.QV_PID_FILE, 'utf8'));
        assert.notEqual(secondAgent, firstAgent);
        phone.send({ t: 'prompt', session_id: live, text: 'hold' });
        await nextTagged(phone, 'plan');

        daemon.signal('SIGINT');
        const [a, b] = await Promise.all([phone.closed, second.closed]);
        assert.equal(a.code, 1001);
        assert.equal(b.code, 1001);
        const { code } = await daemon.exited;
        assert.equal(code, 0, daemon.log());
        assert.equal(daemon.countLines('INFO quillvane::local_server: Ctrl+C; shutting down'), 1, daemon.log());
        assert.equal(daemon.countLines('shutdown: dropped live sessions; draining drivers sessions=1'), 1, daemon.log());
        assert.ok(!fs.existsSync(`/proc/${secondAgent}`), 'the agent outlived the daemon');
      });
  },

  // DELETE /sessions/:id of the HTTP API while the prompt that woke a stored
  // session waits for the agent to load it, and right after a prompt to a
  // live session: the prompt's turn never runs (the agent writes no file),
  // the agent goes, the phone hears nothing more of the session than, for
  // the prompt the agent never got, that the session is no longer running,
  // and the session is no longer listed.
  async session_end() {
    const loadGate = path.join(home, 'load-gate');
    const promptGate = path.join(home, 'prompt-gate');
    const agentEnv = {
      QUILLVANE_DM_ACP_COMMAND: `node '${env.QV_AGENT}'`, QV_PID_FILE: env.QV_PID_FILE, QV_CAPS: 'load',
      QV_LOAD_GATE_FILE: loadGate, QV_GATE_FILE: promptGate,
    };
    await withDaemon(agentEnv, async (daemon, port) => {
      const auth = ['-H', `x-quillvane-credential: ${env.QV_CREDENTIAL}`];
      const phone = await PhoneSocket.connect(daemon.url(`/?credential=${encodeURIComponent(env.QV_CREDENTIAL)}`));
      const got = record(phone);
      const seen = (test, what) => daemon.until(() => got.some(test), what);
      // The daemon's agents are its children.
      const noAgent = (what) => daemon.until(() => children(daemon.child.pid).length === 0, what);
      const listed = async () => JSON.parse((await curl(port, '/sessions', auth)).body).map((s) => s.id);
      const startOne = async () => {
        const from = got.length;
        phone.send({ t: 'start_session', agent_id: 'test-agent', cwd: env.QV_PROJECT });
        await daemon.until(() => got.slice(from).some((m) => m.t === 'session_started'), 'session_started', 90000);
        const id = got.slice(from).find((m) => m.t === 'session_started').session_id;
        // The agent's modes follow the start; they are not what the end is judged by.
        await seen((m) => m.t === 'session_config_update' && m.session_id === id, 'session_config_update');
        return id;
      };
      const deleted = async (id) => {
        const reply = await curl(port, `/sessions/${id}`, ['-X', 'DELETE', ...auth]);
        assert.equal(reply.status, 200, reply.body);
        assert.deepEqual(JSON.parse(reply.body), { ok: true, session_id: id });
      };

      // While the agent loads the session for the prompt that woke it.
      setGate(loadGate, true);
      setGate(promptGate, false);
      const stored = await startOne();
      phone.send({ t: 'prompt', session_id: stored, text: 'hello' });
      await seen((m) => m.t === 'turn_done' && m.session_id === stored, 'the first turn');
      phone.send({ t: 'cancel', session_id: stored });
      await noAgent('the cancelled session\'s agent to go');
      setGate(loadGate, false);
      phone.send({ t: 'prompt', session_id: stored, text: 'gate woken.txt from the woken session' });
      await seen((m) => m.t === 'session_resurrecting' && m.session_id === stored, 'session_resurrecting');
      const ended = got.length;
      await deleted(stored);
      setGate(loadGate, true);
      setGate(promptGate, true);
      await noAgent('the deleted session\'s agent to go');
      await seen((m) => m.t === 'error' && m.session_id === stored, 'the prompt\'s answer');
      assert.deepEqual(got.slice(ended).filter((m) => m.session_id === stored),
        [{ t: 'error', session_id: stored, message: 'session is no longer running' }]);
      assert.equal(fs.existsSync(path.join(env.QV_PROJECT, 'woken.txt')), false, 'the woken prompt ran');

      // Right after a prompt to a live session.
      setGate(promptGate, false);
      const live = await startOne();
      const prompted = got.length;
      phone.send({ t: 'prompt', session_id: live, text: 'gate live.txt from the live session' });
      await deleted(live);
      // The prompt may have reached the agent before the DELETE: the answer
      // does not wait for the agent, which goes with its session, so the gate
      // opens only once it has gone, or it could still write the file.
      await noAgent('the deleted live session\'s agent to go');
      setGate(promptGate, true);
      assert.equal(fs.existsSync(path.join(env.QV_PROJECT, 'live.txt')), false, 'the live prompt ran');
      const afterwards = got.slice(prompted).filter((m) => m.session_id === live).map((m) => m.t);
      assert.ok(afterwards.every((t) => t === 'user_message' || t === 'chunk' || t === 'plan' || t === 'error'),
        afterwards.join(' '));
      assert.ok(!afterwards.includes('turn_done'), afterwards.join(' '));

      const left = await listed();
      assert.ok(!left.includes(stored) && !left.includes(live), JSON.stringify(left));
      daemon.signal('SIGINT');
      const { code } = await daemon.exited;
      assert.equal(code, 0, daemon.log());
    });
  },

  // An enrolled phone over "/?e2ee=1": handshake, sealed auth and messages,
  // a tampered frame; provisional connections that never authenticate.
  async e2ee() {
    await withDaemon({}, async (daemon) => {
      const phone = new Phone();
      phone.staticKey = x25519KeyPair(fromB64u(env.QV_ENROLLED_SECRET));
      phone.deviceId = env.QV_ENROLLED_ID;
      const socket = await PhoneSocket.connect(daemon.url('/?e2ee=1'));
      const { ephemeral, hs1 } = phone.beginHandshake();
      socket.send(hs1);
      const channel = phone.finishHandshake(ephemeral, JSON.parse(await socket.next()), fromB64u(env.QV_DAEMON_PUBLIC));
      socket.send(channel.seal({ t: 'auth', credential: env.QV_ENROLLED_CREDENTIAL }));
      assert.equal(JSON.parse(channel.open(JSON.parse(await socket.next()))).t, 'auth_ok');
      socket.send(channel.seal({ t: 'list_dir', path: home }));
      assert.equal(JSON.parse(channel.open(JSON.parse(await socket.next()))).t, 'dir_listing');
      // Admitted, its messages may be far larger than those that admitted it.
      socket.send(channel.seal({ t: 'list_dir', path: home, padding: 'p'.repeat(64 << 10) }));
      assert.equal(JSON.parse(channel.open(JSON.parse(await socket.next()))).t, 'dir_listing');
      socket.send(tamper.flipBit(channel.seal({ t: 'list_dir', path: home })));
      assert.deepEqual(JSON.parse(await socket.next()), { t: 'e2ee_error', reason: 'decrypt_failed' });
      const closed = await socket.closed;
      assert.equal(closed.code, 4000);

      // A first frame other than the handshake ends a provisional connection.
      const wrongFirst = await PhoneSocket.connect(daemon.url('/?e2ee=0'));
      wrongFirst.send({ t: 'auth', credential: env.QV_ENROLLED_CREDENTIAL });
      await wrongFirst.closed;
      await daemon.waitLine("e2ee provisional connection's first frame was not e2ee_hs1; closing");

      // A silent provisional connection is closed after 15 s.
      const silent = await PhoneSocket.connect(daemon.url('/?e2ee=yes'));
      const ended = await silent.closed;
      assert.equal(ended.code, 4000);
      assert.equal(ended.reason, 'unauthorized');
      await stopWith(daemon, 'SIGTERM', 'system shutdown');
    });
  },
};

await runScenario(scenarios);
