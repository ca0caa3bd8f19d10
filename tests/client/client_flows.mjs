// Phones driving agent sessions through the client handler, in the session
// harness, with the SDK test agent working in a real git repository.
//   node client_flows.mjs SCENARIO
// QV_CLIENT_FLOW holds the set-up as JSON: {harness, home, repo, agent,
// call_log, paired}. Exits 0 when the scenario holds; prints what failed.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { Phone, tamper } from '../phone/phone.mjs';
import { fromB64u, x25519KeyPair } from '../phone/phone_crypto.mjs';
import { SessionHarness } from './session_harness.mjs';

const setup = JSON.parse(process.env.QV_CLIENT_FLOW);
const { paired } = setup;

// The session agent restores sessions by loading them, and holds its answer
// to a load until `loadGate` exists; a "gate" prompt waits for `promptGate`.
const loadGate = path.join(setup.home, 'load-gate');
const promptGate = path.join(setup.home, 'prompt-gate');
const pidFile = path.join(setup.home, 'agent.pid');

function startHarness() {
  const env = {
    ...process.env, HOME: setup.home, QUILLVANE_DM_ACP_COMMAND: setup.agent, QV_CALL_LOG: setup.call_log,
    QV_CAPS: 'load', QV_LOAD_GATE_FILE: loadGate, QV_GATE_FILE: promptGate, QV_PID_FILE: pidFile,
  };
  for (const name of ['USERPROFILE', 'QUILLVANE_DM_SESSIONS_DIR', 'QUILLVANE_DM_ACP_AGENTS', 'QV_CLIENT_FLOW']) delete env[name];
  return new SessionHarness(setup.harness, env);
}

const calls = (method) => (fs.existsSync(setup.call_log) ? fs.readFileSync(setup.call_log, 'utf8') : '')
  .split('\n').filter(Boolean).map((line) => JSON.parse(line)).filter((c) => c.method === method);
const git = (...args) => execFileSync('git', ['-C', setup.repo, ...args], { encoding: 'utf8' });
const sessionsDir = path.join(setup.home, '.quillvane', 'sessions');
const recordExists = (id) => fs.existsSync(path.join(sessionsDir, `meta-${id}.json`));

async function login(h, client, phone = paired.plain) {
  const { items } = await h.client(client, { t: 'auth', credential: phone.credential });
  assert.deepEqual(items.map((i) => i.envelope), [
    { type: 'client_authed', payload: { client_id: client, device_id: phone.device_id } },
  ]);
}

// A session started by `client`; its id, as the session announced it.
async function startSession(h, client) {
  const from = h.mark();
  const { items } = await h.client(client, { t: 'start_session', agent_id: 'agent', cwd: setup.repo });
  assert.equal(items.filter((i) => i.payload?.t === 'error').length, 0, h.transcript());
  return (await h.message(client, 'session_started', from)).payload.session_id;
}

async function turn(h, client, sessionId, text) {
  const from = h.mark();
  await h.client(client, { t: 'prompt', session_id: sessionId, text });
  return h.message(client, 'turn_done', from);
}

function snapshot() {
  const files = {};
  for (const name of fs.readdirSync(setup.repo)) {
    if (name !== '.git') files[name] = fs.readFileSync(path.join(setup.repo, name)).toString('base64');
  }
  return { status: git('status', '--porcelain'), files };
}

// Whether the process with this id still runs (a zombie counts as gone).
function running(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^\S+ \(.*\) [ZX]/s.test(stat);
  } catch {
    return false;
  }
}

// Whether it ends within 5 s: a killed process takes a moment to.
async function ends(pid) {
  for (let look = 0; look < 250 && running(pid); ++look) await new Promise((resolve) => setTimeout(resolve, 20));
  return !running(pid);
}

function setGate(file, open) {
  if (open) fs.writeFileSync(file, 'go');
  else fs.rmSync(file, { force: true });
}

// A session of c1 that ran one turn and was then cancelled: stored, not live.
async function storedSession(h) {
  const id = await startSession(h, 'c1');
  await turn(h, 'c1', id, 'hello');
  await h.client('c1', { t: 'cancel', session_id: id });
  await h.command('wait_gone', { session_id: id });
  return id;
}

// The ways a phone or the management API ends a session, and whether the record stays.
const endings = [
  { name: 'delete_session', kept: false, command: (id) => ({ cmd: 'client', client: 'c1', msg: { t: 'delete_session', session_id: id } }) },
  { name: 'cancel', kept: true, command: (id) => ({ cmd: 'client', client: 'c1', msg: { t: 'cancel', session_id: id } }) },
  { name: 'DELETE /sessions/:id', kept: false, command: (id) => ({ cmd: 'rest', method: 'DELETE', path: `/sessions/${id}` }) },
  { name: 'POST /sessions/:id/cancel', kept: true, command: (id) => ({ cmd: 'rest', method: 'POST', path: `/sessions/${id}/cancel` }) },
];

const scenarios = {
  // One phone starts and prompts; a second answers the permission request;
  // the second then attaches and reads the history, a turn and its details.
  async permission_and_history(h) {
    await login(h, 'c1');
    const id = await startSession(h, 'c1');
    const from = h.mark();
    await h.client('c1', { t: 'prompt', session_id: id, text: 'ask-write notes.txt hello from the agent' });
    const ask = await h.message('c1', 'permission_request', from);
    assert.deepEqual(ask.envelope.notify, { kind: 'permission', session_id: id });
    assert.equal(fs.existsSync(path.join(setup.repo, 'notes.txt')), false);

    await login(h, 'c2', paired.other);
    const answered = await h.client('c2', { t: 'permission_response', request_id: ask.payload.request_id, option_id: 'allow' });
    // The turn goes on at once for c1, perhaps before this command is acknowledged.
    assert.deepEqual(answered.items.filter((i) => i.target === 'c2'), [], 'no reply to a permission_response');
    const diff = await h.message('c1', 'diff', from);
    const done = await h.message('c1', 'turn_done', from);
    assert.ok(h.items.indexOf(diff) < h.items.indexOf(done));
    assert.equal(fs.readFileSync(path.join(setup.repo, 'notes.txt'), 'utf8'), 'hello from the agent');
    // Nothing of the session went to the client that only answered.
    assert.equal(h.items.slice(from).filter((i) => i.target === 'c2').length, 0, h.transcript());

    let { items } = await h.client('c2', { t: 'attach_session', session_id: id, history_thinning_version: 1 });
    const state = items.find((i) => i.payload?.t === 'session_state');
    assert.ok(state && state.target === 'c2', h.transcript());
    assert.equal(state.payload.session.id, id);
    assert.equal(state.payload.history[0].t, 'user_message');
    assert.equal(state.payload.pending_permission, undefined);

    ({ items } = await h.client('c2', { t: 'load_session_history', session_id: id, before: 1000, limit: 1 }));
    assert.deepEqual(items.map((i) => i.payload.t), ['session_history']);
    assert.equal(items[0].payload.session_id, id);
    assert.equal(items[0].payload.history_total, state.payload.history_total);

    ({ items } = await h.client('c2', { t: 'load_session_turn', session_id: id, event_index: 0 }));
    assert.deepEqual(items.map((i) => i.payload.t), ['session_turn']);
    assert.equal(items[0].payload.event_index, 0);
    assert.equal(items[0].payload.history.at(-1).t, 'turn_done');

    ({ items } = await h.client('c2', { t: 'load_turn_detail', session_id: id, request_id: 'r1', turn_start_index: 0 }));
    assert.deepEqual(items.map((i) => i.payload.t), ['turn_detail']);
    assert.equal(items[0].payload.request_id, 'r1');
    assert.ok(Array.isArray(items[0].payload.details));

    // The first phone never negotiated thinning 1.
    ({ items } = await h.client('c1', { t: 'load_turn_detail', session_id: id, request_id: 'r2', turn_start_index: 0 }));
    assert.deepEqual(items.map((i) => i.payload), [{
      t: 'turn_detail_error', session_id: id, request_id: 'r2', code: 'capability',
      message: 'Connection did not negotiate history_thinning_version 1',
    }]);

    // The attach made the second phone the session's reply target.
    await turn(h, 'c2', id, 'hello');
  },

  // interrupt asks the agent once to stop its turn; the session stays live.
  async interrupt(h) {
    await login(h, 'c1');
    const id = await startSession(h, 'c1');
    const from = h.mark();
    await h.client('c1', { t: 'prompt', session_id: id, text: 'hold' });
    await h.message('c1', 'plan', from);
    const { items } = await h.client('c1', { t: 'interrupt', session_id: id });
    // The interrupt itself answers nothing; the turn it ends may close before the acknowledgement.
    assert.deepEqual(items.filter((i) => i.payload?.t !== 'turn_done'), []);
    const done = await h.message('c1', 'turn_done', from);
    assert.equal(calls('session/cancel').length, 1);
    assert.equal(calls('session/cancel')[0].params.sessionId, calls('session/prompt')[0].params.sessionId);
    // Still live: the next prompt runs a turn.
    await turn(h, 'c1', id, 'again');
    assert.equal(calls('session/cancel').length, 1);
    // Not live, or unknown: nothing is sent anywhere.
    assert.deepEqual((await h.client('c1', { t: 'interrupt', session_id: 'no-such-session' })).items, []);
    assert.ok(done);
  },

  // reject_changes puts the work tree back as it was when the turn started.
  // It has no answer, and runs git in the session's line: a set_mode sent
  // after it waits there behind it, and its answer says the undo is done.
  async reject_changes(h) {
    const reject = async (id) => {
      const from = h.mark();
      const { items } = await h.client('c1', { t: 'reject_changes', session_id: id });
      assert.deepEqual(items, []);
      await h.client('c1', { t: 'set_mode', session_id: id, mode_id: 'code' });
      await h.message('c1', 'session_mode_update', from);
    };
    fs.writeFileSync(path.join(setup.repo, 'README.md'), 'edited before the turn\n');
    fs.writeFileSync(path.join(setup.repo, 'untracked.txt'), 'mine\n');
    const start = snapshot();
    await login(h, 'c1');
    const id = await startSession(h, 'c1');

    await turn(h, 'c1', id, 'write README.md the agent was here');
    await turn(h, 'c1', id, 'write fresh.txt new file');
    assert.notDeepEqual(snapshot(), start);
    await reject(id);
    // Only the last turn is undone.
    const afterFirst = snapshot();
    assert.equal(afterFirst.files['fresh.txt'], undefined);
    assert.equal(Buffer.from(afterFirst.files['README.md'], 'base64').toString(), 'the agent was here');

    await turn(h, 'c1', id, 'write README.md overwritten again');
    await reject(id);
    assert.deepEqual(snapshot(), afterFirst);
    // The list is empty now: a second reject changes nothing.
    await reject(id);
    assert.deepEqual(snapshot(), afterFirst);

    // From the original start: one turn, then reject.
    fs.writeFileSync(path.join(setup.repo, 'README.md'), 'edited before the turn\n');
    const before = snapshot();
    await turn(h, 'c1', id, 'write README.md agent edit');
    await reject(id);
    assert.deepEqual(snapshot(), before);
  },

  // cancel ends the session and keeps its record; delete_session removes it.
  async cancel_and_delete(h) {
    await login(h, 'c1');
    const kept = await startSession(h, 'c1');
    await turn(h, 'c1', kept, 'hello');
    assert.ok(recordExists(kept));
    assert.deepEqual((await h.client('c1', { t: 'cancel', session_id: kept })).items, []);
    await h.command('wait_gone', { session_id: kept });
    assert.ok(recordExists(kept));
    assert.deepEqual((await h.client('c1', { t: 'delete_session', session_id: kept })).items, []);
    assert.equal(recordExists(kept), false);

    const dropped = await startSession(h, 'c1');
    await turn(h, 'c1', dropped, 'hello');
    await h.client('c1', { t: 'cancel', session_id: dropped, persist: false });
    assert.equal(recordExists(dropped), false);
    // Two identical starts make two sessions.
    const a = await startSession(h, 'c1');
    const b = await startSession(h, 'c1');
    assert.notEqual(a, b);
    assert.match(a, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  },

  // A session ended while the prompt that woke it waits for the agent to
  // load it, or right after a prompt to it (the driver has taken the prompt
  // and sent its user_message, and is held at its first record write): the
  // prompt never reaches the agent (no file, no question), the phone hears
  // only that the session is no longer running, the agent is stopped and the
  // session is gone, or stored and not live when cancelled.
  async session_end(h) {
    await login(h, 'c1');
    const cases = [];
    for (const ending of endings) {
      for (const prompt of ['gate', 'ask-write']) cases.push({ ending, when: 'opening', prompt });
      cases.push({ ending, when: 'after_prompt', prompt: 'gate' });
    }
    for (const [n, { ending, when, prompt }] of cases.entries()) {
      const what = `${ending.name} ${when} ${prompt}`;
      const file = `ended-${n}.txt`;
      setGate(promptGate, false);
      setGate(loadGate, when !== 'opening');
      const id = when === 'opening' ? await storedSession(h) : await startSession(h, 'c1');
      const text = `${prompt} ${file} written`;
      let ended;
      if (when === 'opening') {
        const from = h.mark();
        await h.client('c1', { t: 'prompt', session_id: id, text });
        await h.message('c1', 'session_resurrecting', from);
        ended = h.mark();
        await h.command(ending.command(id).cmd, ending.command(id));
      } else {
        await h.command('hold', { seam: 'write', session_id: id });
        await h.client('c1', { t: 'prompt', session_id: id, text });
        await h.command('wait_held', { seam: 'write' });
        ended = h.mark();
        // Beside the held write: a delete waits for it before it removes the record.
        await h.command('spawn', { command: ending.command(id) });
        await h.command('wait_gone', { session_id: id });
        await h.command('release', { seam: 'write' });
        await h.until((i) => i.ack?.harness === ending.command(id).cmd, `${what}: the end`, ended);
      }
      // Whatever the agent would do once loaded and let through, it has had the chance.
      setGate(loadGate, true);
      setGate(promptGate, true);
      const { ack } = await h.command('wait_tasks', { count: 0 });
      assert.equal(ack.tasks, 0, `${what}: an agent task is left`);
      assert.equal(await ends(Number(fs.readFileSync(pidFile, 'utf8'))), true, `${what}: the agent runs on`);
      assert.equal(fs.existsSync(path.join(setup.repo, file)), false, `${what}: the agent wrote ${file}`);
      assert.deepEqual(calls('session/prompt').filter((c) => c.params.prompt[0]?.text === text), [], `${what}: the prompt reached the agent`);
      // The one thing the phone hears of the session from its end on: its prompt's answer.
      const told = h.items.slice(ended).filter((i) => i.target === 'c1' && i.payload?.session_id === id);
      assert.deepEqual(told.map((i) => i.payload), [{ t: 'error', session_id: id, message: 'session is no longer running' }],
        `${what}: ${h.transcript()}`);

      const { items } = await h.client('c1', { t: 'attach_session', session_id: id });
      if (ending.kept) {
        assert.equal(items[0]?.payload?.t, 'session_state', what);
        assert.equal(items[0].payload.session.attached, false, what);
        if (when === 'opening') {
          const prompts = items[0].payload.history.filter((e) => e.t === 'user_message').map((e) => e.text);
          assert.deepEqual(prompts, ['hello'], what);
        }
      } else {
        assert.deepEqual(items.map((i) => i.payload), [{ t: 'error', session_id: id, message: 'Session not found or no longer running' }], what);
        assert.equal(recordExists(id), false, what);
      }
    }
  },

  // An interrupt while the session still opens (the agent loading it) is
  // kept: the prompt that woke the session is cancelled as soon as it has
  // been sent, and its turn ends.
  async interrupt_while_opening(h) {
    await login(h, 'c1');
    setGate(loadGate, false);
    const id = await storedSession(h);
    const from = h.mark();
    await h.client('c1', { t: 'prompt', session_id: id, text: 'hold' });
    await h.message('c1', 'session_resurrecting', from);
    const { items } = await h.client('c1', { t: 'interrupt', session_id: id });
    assert.deepEqual(items, []);
    setGate(loadGate, true);
    await h.message('c1', 'session_resurrected', from);
    await h.message('c1', 'turn_done', from);
    const order = fs.readFileSync(setup.call_log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l).method);
    const prompted = order.lastIndexOf('session/prompt');
    assert.ok(prompted >= 0 && order.indexOf('session/cancel', prompted) > prompted, order.join(' '));
    // Still live: the next prompt runs a turn.
    await turn(h, 'c1', id, 'again');
  },

  // An empty working folder is refused with exactly one error, no hint.
  async invalid_cwd(h) {
    await login(h, 'c1');
    const { items } = await h.client('c1', { t: 'start_session', agent_id: 'agent', cwd: '' });
    assert.deepEqual(items.map((i) => i.envelope), [{
      type: 'daemon_message', target_client_id: 'c1', payload: { t: 'error', message: 'invalid_cwd: cwd is required' },
    }]);
    assert.equal(calls('initialize').length, 0);
  },

  // The answers of the folder, preference and device messages.
  async interim_answers(h) {
    await login(h, 'c1');
    const missing = path.join(setup.home, 'no-such-folder');
    const order = (sessionId, values) => ({ t: 'model_option_order', scope: 'global', session_id: sessionId, values });
    const cases = [
      // Served: an id naming no terminal and no session is refused.
      [{ t: 'set_live_preview', session_id: 's1', enabled: true }, { t: 'error', session_id: 's1', message: 'Session not found' }],
      [{ t: 'list_dir', path: missing }, { t: 'dir_listing', path: missing, entries: [] }],
      [{ t: 'get_recent_project_launches' }, { t: 'recent_project_launches', list: [] }],
      [{ t: 'get_model_option_order', scope: 'global' }, order(null, {})],
      [{ t: 'set_model_option_order', scope: 'global', config_id: 'model', values: ['b', 'a'] }, order(null, { model: ['b', 'a'] })],
      [{ t: 'get_model_option_order', scope: 'global', session_id: 's1' }, order('s1', { model: ['b', 'a'] })],
      // A key that is not 32 bytes is refused before any ceremony is looked at.
      [{ t: 'e2ee_enroll', device_id: 'd', device_pubkey: 'k', mac: 'm' }, { t: 'e2ee_enroll_error', reason: 'bad_mac' }],
    ];
    for (const [message, reply] of cases) {
      const { items } = await h.client('c1', message);
      assert.deepEqual(items.map((i) => i.payload), [reply], JSON.stringify(message));
    }
    // Push tokens go to the relay, for the device the client authenticated as.
    let { items } = await h.client('c1', { t: 'register_push_token', token: 'tok', platform: 'android' });
    assert.deepEqual(items.map((i) => i.envelope), [
      { type: 'push_register', payload: { device_id: paired.plain.device_id, token: 'tok', platform: 'android' } },
    ]);
    ({ items } = await h.client('c1', { t: 'unregister_push_token' }));
    assert.deepEqual(items.map((i) => i.envelope), [{ type: 'push_unregister', payload: { device_id: paired.plain.device_id } }]);
  },

  // A connection's end forgets the client: its next message is refused.
  // Terminals through the handler: the launch options, a command that prints
  // and exits, a shell stopped with its jobs, an unknown id, and a closed
  // connection that leaves its terminal running, detached.
  async terminals(h) {
    await login(h, 'c1');
    const decode = (items) => items.map((i) => Buffer.from(i.payload.data, 'base64').toString()).join('');
    let { items } = await h.client('c1', { t: 'terminal_launch_options_request' });
    assert.equal(items.length, 1, h.transcript());
    assert.deepEqual(items[0].payload.options[0], {
      id: 'shell', label: 'Shell', command: null, args: [], working_dir_mode: 'selected', source: 'shell',
      platform: ['linux'], available: true,
    });

    let from = h.mark();
    ({ items } = await h.client('c1', { t: 'terminal_start', session_id: 'echo', cwd: setup.repo, command: '/bin/echo hi' }));
    assert.equal(items[0].payload.t, 'terminal_started', h.transcript());
    const { session } = items[0].payload;
    assert.deepEqual([session.id, session.status, session.title, session.cols, session.rows, session.source, session.host_os, session.attached],
      ['echo', 'running', 'echo hi', 80, 24, 'manual', 'linux', true]);
    const exit = await h.message('c1', 'terminal_exit', from);
    const output = h.items.slice(from).filter((i) => i.target === 'c1' && i.payload?.t === 'terminal_output');
    assert.equal(output[0].payload.seq, 1);
    assert.equal(decode(output), 'hi\r\n');
    assert.deepEqual(exit.payload, { t: 'terminal_exit', session_id: 'echo', seq: output.at(-1).payload.seq + 1, exit_code: 0 });
    ({ items } = await h.client('c1', { t: 'terminal_launch_options_request' }));
    const recent = items[0].payload.options.find((o) => o.command === '/bin/echo hi');
    assert.deepEqual([recent?.source, recent?.use_count, recent?.available], ['recent', 1, false], h.transcript());

    ({ items } = await h.client('c1', { t: 'terminal_attach', session_id: 'echo' }));
    assert.deepEqual(items.at(-1).payload, { t: 'terminal_exit', session_id: 'echo', seq: 0, exit_code: 0, reason: 'already_exited' });
    ({ items } = await h.client('c1', { t: 'terminal_attach', session_id: 'nope' }));
    assert.deepEqual(items.map((i) => i.payload), [
      { t: 'terminal_error', code: 'terminal_not_found', message: 'no such terminal session', session_id: 'nope' },
    ]);
    ({ items } = await h.client('c1', { t: 'terminal_input', session_id: 'nope', data: 'aGk=' }));
    assert.deepEqual(items, []);

    from = h.mark();
    await h.client('c1', { t: 'terminal_start', session_id: 'sh', cwd: setup.repo });
    await h.message('c1', 'terminal_started', from);
    await h.client('c1', { t: 'terminal_input', session_id: 'sh', data: Buffer.from('stty size\n').toString('base64') });
    await h.until(() => decode(h.items.slice(from).filter((i) => i.payload?.t === 'terminal_output' && i.payload.session_id === 'sh')).includes('24 80'), 'stty size');
    ({ items } = await h.client('c1', { t: 'terminal_stop', session_id: 'sh', kill: false }));
    assert.deepEqual(items.map((i) => i.payload).filter((p) => p.t !== 'terminal_output'),
      [{ t: 'terminal_exit', session_id: 'sh', seq: 0, reason: 'stopped' }]);
    ({ items } = await h.client('c1', { t: 'terminal_stop', session_id: 'sh' }));
    assert.deepEqual(items, [], 'a second stop gets no reply');

    from = h.mark();
    await h.client('c1', { t: 'terminal_start', session_id: 'kept', cwd: setup.repo, command: 'sleep', args: ['600'] });
    await h.message('c1', 'terminal_started', from);
    assert.deepEqual((await h.command('disconnect', { client: 'c1' })).items, []);
    await login(h, 'c2', paired.other);
    ({ items } = await h.client('c2', { t: 'terminal_list' }));
    const kept = items[0].payload.list.find((t) => t.id === 'kept');
    assert.deepEqual([kept?.status, kept?.attached], ['running', false], h.transcript());
    ({ items } = await h.client('c2', { t: 'terminal_stop', session_id: 'kept' }));
    assert.deepEqual(items.map((i) => i.payload.t), ['terminal_exit']);
  },

  async disconnect(h) {
    await login(h, 'c1');
    assert.deepEqual((await h.command('disconnect', { client: 'c1' })).items, []);
    const { items } = await h.client('c1', { t: 'list_dir', path: '/' });
    assert.deepEqual(items.map((i) => i.envelope), [
      { type: 'close_client', target_client_id: 'c1', payload: { reason: 'unauthorized' } },
    ]);
  },

  // The enrolled phone: handshake, sealed auth, a sealed session whose every
  // reply counts up, then a tampered frame; from then on nothing reaches its
  // client id in the clear while its session runs.
  async e2ee_session(h) {
    const phone = new Phone();
    phone.staticKey = x25519KeyPair(fromB64u(paired.enrolled.static_secret));
    phone.deviceId = paired.enrolled.device_id;
    const identity = fromB64u(paired.identity_public);

    const { ephemeral, hs1 } = phone.beginHandshake();
    let { items } = await h.client('p', hs1);
    assert.equal(items.length, 1, h.transcript());
    assert.deepEqual(Object.keys(items[0].payload), ['t', 'eph_pub', 'confirm'], 'e2ee_hs2 in the clear');
    const channel = phone.finishHandshake(ephemeral, items[0].payload, identity);
    h.channels.set('p', channel);

    ({ items } = await h.client('p', channel.seal({ t: 'auth', credential: paired.enrolled.credential })));
    assert.deepEqual(items.map((i) => [i.type, i.sealed, i.payload]), [
      ['daemon_message', true, { t: 'auth_ok' }],
      ['client_authed', false, { client_id: 'p', device_id: paired.enrolled.device_id }],
    ]);

    const from = h.mark();
    await h.client('p', channel.seal({ t: 'start_session', agent_id: 'agent', cwd: setup.repo }));
    const id = (await h.message('p', 'session_started', from)).payload.session_id;
    await h.client('p', channel.seal({ t: 'prompt', session_id: id, text: 'hello' }));
    await h.message('p', 'turn_done', from);
    await h.client('p', channel.seal({ t: 'prompt', session_id: id, text: 'hold' }));
    await h.message('p', 'plan', from);

    // Every message to the phone so far was sealed, with n = 1, 2, 3 ...
    const toPhone = h.items.filter((i) => i.type === 'daemon_message' && i.target === 'p').slice(1);
    assert.ok(toPhone.length >= 6, h.transcript());
    assert.ok(toPhone.every((i) => i.sealed), h.transcript());
    assert.deepEqual(toPhone.map((i) => i.n), toPhone.map((_, k) => k + 1));

    // A tampered frame: e2ee_error in the clear, then the close request.
    const tampered = h.mark();
    ({ items } = await h.client('p', tamper.flipBit(channel.seal({ t: 'list_dir', path: '/' }))));
    assert.deepEqual(items.map((i) => i.envelope), [
      { type: 'daemon_message', target_client_id: 'p', payload: { t: 'e2ee_error', reason: 'decrypt_failed' } },
      { type: 'close_client', target_client_id: 'p', payload: { reason: 'e2ee_decrypt_failed' } },
    ]);

    // The session runs on, its reply target still that id: a second phone
    // ends the held turn and then starts another one there.
    await login(h, 'c2', paired.other);
    await h.client('c2', { t: 'interrupt', session_id: id });
    // The held turn (its user_message is event 4) is complete once its turn_done is recorded.
    for (;;) {
      ({ items } = await h.client('c2', { t: 'load_session_turn', session_id: id, event_index: 4 }));
      if (items[0]?.payload?.t === 'session_turn') break;
      assert.equal(items[0]?.payload?.message, 'Session turn is not complete yet', h.transcript());
      await h.command('sleep', { ms: 20 });
    }
    assert.equal(calls('session/cancel').length, 1);
    const leaked = h.items.slice(tampered).filter((i) => i.target === 'p' && i.type === 'daemon_message'
      && i.payload?.t !== 'e2ee_error');
    assert.deepEqual(leaked, [], 'a message reached the forgotten channel\'s id in the clear');
    assert.equal(items[0].payload.history.at(-1).t, 'turn_done');

    // A new handshake on the same id brings sealed messages back.
    const again = phone.beginHandshake();
    ({ items } = await h.client('p', again.hs1));
    const fresh = phone.finishHandshake(again.ephemeral, items[0].payload, identity);
    h.channels.set('p', fresh);
    ({ items } = await h.client('p', fresh.seal({ t: 'auth', credential: paired.enrolled.credential })));
    assert.deepEqual(items.map((i) => [i.sealed, i.n, i.payload.t ?? i.type]), [[true, 1, 'auth_ok'], [false, undefined, 'client_authed']]);
  },
};

const name = process.argv[2];
const scenario = scenarios[name];
if (!scenario) {
  console.error(`unknown scenario ${name}`);
  process.exit(2);
}
const h = startHarness();
try {
  await scenario(h);
  await h.close();
} catch (error) {
  console.error(error);
  console.error(`--- harness transcript ---\n${h.transcript()}`);
  h.child.kill('SIGKILL');
  process.exit(1);
}
