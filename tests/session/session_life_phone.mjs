// A phone, and a second client (another paired phone, or the HTTP API),
// against `quillvane run --local`, ending sessions under what the phone
// waits on. Each ordering is forced: by a gate file of the SDK agent's, a
// git on the PATH that holds one probe of a folder until released, or an
// agent that closes its input before it answers a turn.
//   node session_life_phone.mjs SCENARIO [http|phone]
//     cancel_stuck        a cancel of a turn whose agent ignores session/cancel
//     cancel_then_prompt  the next prompt while the cancelled launch still ends
//     delete_coming_back  a delete between the prompt's read of the record and
//                         its launch entering the live sessions
//     prompt_goes_back    a prompt the agent never takes up: its write meets
//                         the agent's closed input, or the agent reads it and
//                         exits without a word
//     exits_on_every_prompt  the agent reads each prompt and exits without a
//                         word: each prompt goes back once, then fails, and
//                         the next brings the session back
//     waiting_commands    a delete while session/new is at the agent, while a
//                         prompt is (with a set_mode queued behind it), and
//                         while session/load is, which never answers
//     grace_holds_no_one  while a prompt waits out a cancelled agent's grace,
//                         the phone's own connection, a second connection of
//                         the device, a second phone and the HTTP API are
//                         answered, and the session's own messages keep their
//                         order
//     delete_in_grace     a delete while a cancelled agent has its grace
//     attach_while_loading  a new connection of the device (the first one
//                         gone, or staying) attaches while the prompt that
//                         brings the session back waits on session/load
//     cancel_behind_prompt  a cancel while the next prompt waits out the
//                         cancelled agent's grace
//     attach_in_grace     a second phone and a new connection of the device
//                         attach while a prompt waits out that grace
//     command_in_revival  a second connection's set_mode or set_live_preview
//                         while the prompter's prompt brings the session back
//     prompt_flood        a thousand prompts of 1 MiB behind a waiting one
//     undo_before_end     an undo, and right behind it an end
//     command_moves_turn  a second phone's command while the first's turn runs
//     commands_flood      300 set_modes of 1 MiB while a turn runs
//     device_waiting      prompts of 9.5 MiB, each with a full line behind
//                         it, waiting to bring back a hundred sessions of
//                         one device (or a dozen, each sent on a connection
//                         of its own that then goes), and another device's
//     stop_while_commands_wait  32 set_modes of a second connection wait for
//                         a turn's end; the first one's interrupt, then its undo
//     turn_to_last_sent   a second phone's set_mode waits in the line behind
//                         the first phone's prompt; the first phone attaches
//     start_over_then_delete  the HTTP API's start naming a live session's
//                         id, and a delete of each session
//     stop_in_idle_teardown  SIGTERM while a session suspended for idleness
//                         gives its agent, which outlives its closed input,
//                         its grace
//   http|phone: the second client, which deletes; forget_phone|forget_http|
//   forget_alone: a cancel that deletes the record instead, after a cancel
//   by phone or by HTTP, or alone; leave|stay: whether the first connection
//   goes before the second attaches; close_stdin_in_prompt|exit_unanswered:
//   how the agent leaves the prompt; set_mode|set_config_option|
//   set_live_preview: the second connection's command; delete|cancel|forget:
//   the end behind the undo; one|reconnecting: whether the device's prompts
//   come on one connection or on one each
// Environment: QV_BIN, QV_HOME (the HOME holding .quillvane), QV_CREDENTIAL
// and QV_CREDENTIAL_2 (two paired devices), QV_AGENT (the SDK session agent),
// QV_MISBEHAVING (the raw test agent), QV_PROJECT (an empty folder for the
// project), QV_WORK (a folder for the test's own files).
// Exits 0 when the scenario holds; prints what failed otherwise.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { children, curl, runScenario, withDaemon as withLocalDaemon } from '../phone/local_daemon.mjs';
import { PhoneSocket } from '../phone/transport.mjs';
import { historyOf, mergeChunks, recordFiles, storedEvents } from './phone_history.mjs';

const env = process.env;
const home = env.QV_HOME;
const project = env.QV_PROJECT;
const work = env.QV_WORK;
const deleter = process.argv[3] ?? 'http';
const callLog = path.join(work, 'calls.jsonl');
const pidFile = path.join(work, 'agent.pid');
const gate = path.join(work, 'gate');
const loadGate = path.join(work, 'load-gate');
const newGate = path.join(work, 'new-gate');
const noLonger = 'session is no longer running';
// A cancelled agent's time to end its turn, far longer than any test.
const longGrace = { QUILLVANE_DM_ACP_GRACEFUL_MS: '600000' };

// The SDK agent, every gate of it open unless a scenario shuts one.
function sdkAgent(extra = {}) {
  for (const file of [gate, loadGate, newGate]) setGate(file, true);
  return {
    QUILLVANE_DM_ACP_COMMAND: `node '${env.QV_AGENT}'`, QV_CALL_LOG: callLog, QV_PID_FILE: pidFile, QV_CAPS: 'load',
    QV_GATE_FILE: gate, QV_LOAD_GATE_FILE: loadGate, QV_NEW_GATE_FILE: newGate, ...extra,
  };
}

function setGate(file, open) {
  if (open) fs.writeFileSync(file, 'go');
  else fs.rmSync(file, { force: true });
}

function initRepo() {
  const git = (...args) => execFileSync('git', ['-C', project, ...args]);
  git('init', '-q');
  git('config', 'user.email', 'test@example.invalid');
  git('config', 'user.name', 'Test');
  fs.writeFileSync(path.join(project, 'README.md'), 'readme\n');
  git('add', 'README.md');
  git('commit', '-q', '-m', 'init');
}

// How many requests of `method` the agents got so far.
function calls(method) {
  if (!fs.existsSync(callLog)) return 0;
  return fs.readFileSync(callLog, 'utf8').split('\n').filter(Boolean).filter((l) => JSON.parse(l).method === method).length;
}

function agentPid() {
  return Number(fs.readFileSync(pidFile, 'utf8'));
}

// Whether the process runs (a zombie counts as ended).
function running(pid) {
  let stat;
  try {
    stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  } catch {
    return false;
  }
  const state = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[0];
  return state !== 'Z' && state !== 'X';
}

// An agent's exit writes nothing: looked for often.
function noAgent(daemon, what) {
  return daemon.until(() => children(daemon.child.pid).length === 0, what, 60000, 25);
}

const withDaemon = (extraEnv, body) => withLocalDaemon({ bin: env.QV_BIN, home, env: extraEnv }, body);

async function stop(daemon) {
  daemon.signal('SIGINT');
  const { code } = await daemon.exited;
  assert.equal(code, 0, daemon.log());
}

// A paired phone on the session socket, with every message it got, parsed, in order.
async function phone(daemon, credential) {
  const socket = await PhoneSocket.connect(daemon.url(`/?credential=${encodeURIComponent(credential)}`));
  const got = [];
  socket.ws.on('message', (data, isBinary) => {
    if (!isBinary) got.push(JSON.parse(data.toString('utf8')));
    daemon.wake();
  });
  return {
    got,
    send: (message) => socket.send(message),
    close: () => socket.close(),
    // Resolves once a message from index `from` on passes `test`.
    seen: (test, what, from = 0) => daemon.until(() => got.slice(from).some(test), what),
    // The messages of the session from index `from` on.
    of: (id, from = 0) => got.slice(from).filter((m) => m.session_id === id),
    // Calls `fn` with each message as it arrives, before anything else looks.
    onArrival: (fn) => socket.ws.on('message', (data, isBinary) => {
      if (!isBinary) fn(JSON.parse(data.toString('utf8')));
    }),
  };
}

async function startSession(daemon, p, { configured = true } = {}) {
  const from = p.got.length;
  p.send({ t: 'start_session', agent_id: 'test-agent', cwd: project });
  await p.seen((m) => m.t === 'session_started', 'session_started', from);
  const id = p.got.slice(from).find((m) => m.t === 'session_started').session_id;
  // The agent's modes follow the start; no turn is judged by them.
  if (configured) await p.seen((m) => m.t === 'session_config_update' && m.session_id === id, 'its modes', from);
  return id;
}

// A new session whose turn the agent holds at its gate, closed here, cancelled:
// the agent ignores the cancel until the gate opens. The session's id and
// the agent's process id.
async function cancelGatedTurn(daemon, p, text) {
  setGate(gate, false);
  const id = await startSession(daemon, p);
  p.send({ t: 'prompt', session_id: id, text });
  await p.seen((m) => m.t === 'plan' && m.session_id === id, 'the gated turn');
  const agent = agentPid();
  p.send({ t: 'cancel', session_id: id });
  return { id, agent };
}

// The same, and the phone's next prompt, `waiting`, which waits in the
// session's line for the cancelled launch to go.
async function promptWaitingOutGrace(daemon, p, waiting) {
  const cancelled = await cancelGatedTurn(daemon, p, 'gate cancelled.txt from the cancelled turn');
  p.send({ t: 'prompt', session_id: cancelled.id, text: waiting });
  await daemon.waitLine('prompt waits for the session\'s launch to come or go');
  return cancelled;
}

// A stored session, and the phone's prompt that brings it back, whose
// session/load the agent holds: the session's id and where the phone's
// messages from the prompt on begin.
async function promptHeldAtLoad(daemon, p) {
  const id = await startSession(daemon, p);
  await turn(p, id, 'hello');
  p.send({ t: 'cancel', session_id: id });
  await noAgent(daemon, 'the cancelled session\'s agent to go');
  setGate(loadGate, false);
  const from = p.got.length;
  p.send({ t: 'prompt', session_id: id, text: 'write loaded.txt from the loaded session' });
  await daemon.until(() => calls('session/load') === 1, 'the agent\'s session/load');
  return { id, from };
}

async function turn(p, id, text) {
  const from = p.got.length;
  p.send({ t: 'prompt', session_id: id, text });
  await p.seen((m) => m.t === 'turn_done' && m.session_id === id, `the turn "${text}"`, from);
}

function api(daemon, route, args = []) {
  return curl(daemon.port, route, ['-H', `x-quillvane-credential: ${env.QV_CREDENTIAL}`, ...args]);
}

async function listed(daemon) {
  return JSON.parse((await api(daemon, '/sessions')).body);
}

async function deleteOverHttp(daemon, id) {
  const reply = await api(daemon, `/sessions/${id}`, ['-X', 'DELETE']);
  assert.equal(reply.status, 200, reply.body);
  assert.deepEqual(JSON.parse(reply.body), { ok: true, session_id: id });
}

async function forgetOverHttp(daemon, id) {
  const reply = await api(daemon, `/sessions/${id}/cancel`,
    ['-X', 'POST', '-H', 'content-type: application/json', '--data', '{"persist":false}']);
  assert.equal(reply.status, 200, reply.body);
}

// The second client's delete: the HTTP API's, answered once done, or a
// second phone's, which is not answered; or a cancel that deletes the
// record, which is a delete: by HTTP, or by a second phone.
async function secondClient(daemon) {
  if (deleter === 'http') return { remove: (id) => deleteOverHttp(daemon, id) };
  if (deleter.startsWith('forget_http')) return { remove: (id) => forgetOverHttp(daemon, id) };
  const other = await phone(daemon, env.QV_CREDENTIAL_2);
  if (deleter.startsWith('forget')) return { remove: async (id) => other.send({ t: 'cancel', session_id: id, persist: false }) };
  return { remove: async (id) => other.send({ t: 'delete_session', session_id: id }) };
}

// Types of the session's messages without chunks and mode updates (their cut and presence are the agent's).
function types(messages) {
  return messages.map((m) => m.t).filter((t) => t !== 'chunk' && t !== 'session_config_update');
}

const scenarios = {
  // The agent never ends its turn: it is stopped past the grace time, the
  // prompt is answered, the session stays stored (listed once, as one to
  // bring back) with nothing written after, and a later delete is final.
  async cancel_stuck() {
    await withDaemon(sdkAgent({ QUILLVANE_DM_ACP_GRACEFUL_MS: '1000' }), async (daemon) => {
      setGate(gate, false);
      const a = await phone(daemon, env.QV_CREDENTIAL);
      const id = await startSession(daemon, a);
      a.send({ t: 'prompt', session_id: id, text: 'gate stuck.txt never written' });
      await a.seen((m) => m.t === 'plan' && m.session_id === id, 'the stuck turn');
      const agent = agentPid();
      a.send({ t: 'cancel', session_id: id });
      await a.seen((m) => m.t === 'error' && m.session_id === id, 'the cancelled prompt\'s answer');
      assert.deepEqual(a.of(id).at(-1), { t: 'error', session_id: id, message: noLonger });
      assert.ok(!running(agent), 'the agent runs on after the grace');
      assert.ok(!fs.existsSync(path.join(project, 'stuck.txt')));
      // Stored as the phone had it, the turn left open.
      const stored = storedEvents(home, id);
      assert.deepEqual(mergeChunks(stored), mergeChunks(historyOf(a.of(id))));
      const entries = (await listed(daemon)).filter((s) => s.id === id);
      assert.equal(entries.length, 1, JSON.stringify(entries));
      assert.equal(entries[0].status, 'suspended');
      assert.deepEqual(storedEvents(home, id), stored);

      const back = a.got.length;
      await turn(a, id, 'hello again');
      assert.deepEqual(types(a.of(id, back)),
        ['session_resurrecting', 'session_resurrected', 'user_message', 'turn_done']);
      assert.deepEqual(storedEvents(home, id).slice(0, stored.length), stored);

      await deleteOverHttp(daemon, id);
      await noAgent(daemon, 'the deleted session\'s agent to go');
      assert.deepEqual(recordFiles(home, id), []);
      assert.ok(!(await listed(daemon)).some((s) => s.id === id));
      await stop(daemon);
      assert.deepEqual(recordFiles(home, id), []);
    });
  },

  // The agent honours the cancel only once the gate opens; the next prompt
  // waits for the cancelled launch to end: the cancelled turn ends with its
  // own diff before the session comes back, and the next turn has its own.
  async cancel_then_prompt() {
    initRepo();
    let sent;
    let id;
    await withDaemon(sdkAgent(), async (daemon) => {
      setGate(gate, false);
      const a = await phone(daemon, env.QV_CREDENTIAL);
      id = await startSession(daemon, a);
      a.send({ t: 'prompt', session_id: id, text: 'gate cancelled.txt from the cancelled turn' });
      await a.seen((m) => m.t === 'plan' && m.session_id === id, 'the gated turn');
      const first = agentPid();
      a.send({ t: 'cancel', session_id: id });
      a.send({ t: 'prompt', session_id: id, text: 'write next.txt from the next turn' });
      // The prompt waits for the cancelled launch: no second agent starts meanwhile.
      const waiting = 'prompt waits for the session\'s launch to come or go';
      await daemon.until(() => daemon.countLines(waiting) > 0 || calls('initialize') > 1, 'the prompt to wait');
      assert.equal(calls('initialize'), 1, 'a second agent started beside the cancelled one');
      assert.ok(running(first));
      setGate(gate, true);
      await daemon.until(() => a.of(id).filter((m) => m.t === 'turn_done').length === 2, 'both turns');
      assert.ok(!running(first));
      assert.equal(calls('initialize'), 2);
      const all = a.of(id);
      assert.deepEqual(types(all), [
        'session_started', 'user_message', 'plan', 'diff', 'turn_done',
        'session_resurrecting', 'session_resurrected', 'user_message', 'diff', 'turn_done',
      ]);
      const diffs = all.filter((m) => m.t === 'diff').map((m) => path.basename(m.path));
      assert.deepEqual(diffs, ['cancelled.txt', 'next.txt']);
      sent = mergeChunks(historyOf(all));
      await stop(daemon);
    });
    // After the stop, and after a restart, the stored history holds both turns.
    assert.deepEqual(mergeChunks(storedEvents(home, id)), sent);
    await withDaemon(sdkAgent(), async (daemon) => {
      const b = await phone(daemon, env.QV_CREDENTIAL);
      b.send({ t: 'attach_session', session_id: id });
      await b.seen((m) => m.t === 'session_state', 'session_state');
      const state = b.got.find((m) => m.t === 'session_state');
      assert.deepEqual(mergeChunks(state.history), sent);
    });
  },

  // The prompt has read the record and its launch probes the folder (git
  // held there) when the second client deletes: the prompt is answered, no
  // agent runs for it, and nothing of the session comes back.
  async delete_coming_back() {
    const tools = path.join(work, 'tools');
    const hold = path.join(work, 'git-hold');
    const realGit = execFileSync('sh', ['-c', 'command -v git'], { encoding: 'utf8' }).trim();
    fs.mkdirSync(tools);
    fs.writeFileSync(path.join(tools, 'git'), [
      '#!/bin/sh',
      '# git; a probe of a folder (rev-parse) waits while held, once.',
      `if [ "$3" = rev-parse ] && mv '${hold}' '${hold}.held' 2>/dev/null; then`,
      `  while [ ! -e '${hold}.release' ]; do sleep 0.02; done`,
      'fi',
      `exec '${realGit}' "$@"`,
      '',
    ].join('\n'), { mode: 0o755 });
    await withDaemon(sdkAgent({ PATH: `${tools}:${env.PATH}` }), async (daemon) => {
      const a = await phone(daemon, env.QV_CREDENTIAL);
      const second = await secondClient(daemon);
      const id = await startSession(daemon, a);
      await turn(a, id, 'hello');
      a.send({ t: 'cancel', session_id: id });
      await noAgent(daemon, 'the cancelled session\'s agent to go');
      const agents = calls('initialize');
      fs.writeFileSync(hold, '');
      const from = a.got.length;
      a.send({ t: 'prompt', session_id: id, text: 'write woken.txt from the woken session' });
      await daemon.until(() => fs.existsSync(`${hold}.held`), 'the probe of the folder');
      await second.remove(id);
      await daemon.until(() => recordFiles(home, id).length === 0, 'the delete');
      fs.writeFileSync(`${hold}.release`, '');
      await a.seen((m) => m.t === 'error' && m.session_id === id, 'the prompt\'s answer', from);
      await noAgent(daemon, 'the held probe to end');
      assert.deepEqual(a.of(id, from), [{ t: 'error', session_id: id, message: noLonger }]);
      assert.equal(calls('initialize'), agents, 'an agent ran for the deleted session');
      assert.ok(!fs.existsSync(path.join(project, 'woken.txt')));
      assert.deepEqual(recordFiles(home, id), []);
      assert.ok(!(await listed(daemon)).some((s) => s.id === id));
      await stop(daemon);
      assert.deepEqual(recordFiles(home, id), []);
      assert.equal(calls('initialize'), agents);
    });
  },

  // The agent takes the first turn, then does not take up the second
  // prompt: it closed its input before it answered the first turn, so the
  // prompt's write fails with a broken pipe (close_stdin_in_prompt), or it
  // reads the prompt and exits without a word (exit_unanswered). The prompt
  // goes back, brings the session back and runs there, and nothing reads as
  // an error.
  async prompt_goes_back() {
    const misbehaviour = process.argv[3];
    const once = path.join(work, 'left');
    const agent = { QUILLVANE_DM_ACP_COMMAND: `node '${env.QV_MISBEHAVING}'`, QV_MISBEHAVE: misbehaviour, QV_ONCE_FILE: once };
    await withDaemon(agent, async (daemon) => {
      const a = await phone(daemon, env.QV_CREDENTIAL);
      const id = await startSession(daemon, a, { configured: false });
      await turn(a, id, 'one');
      await turn(a, id, 'two');
      assert.ok(fs.existsSync(once), 'the first agent took the second prompt up');
      assert.deepEqual(types(a.of(id)), [
        'session_started', 'user_message', 'turn_done',
        'user_message', 'session_resurrecting', 'session_resurrected', 'turn_done',
      ]);
      assert.deepEqual(a.got.filter((m) => m.t === 'error'), []);
      const prompts = storedEvents(home, id).filter((e) => e.t === 'user_message').map((e) => e.text);
      assert.deepEqual(prompts, ['one', 'two']);
      await stop(daemon);
    });
  },

  // The agent reads every prompt and exits (code 7) without a word, as one
  // whose model call failed: the prompt goes back once and brings the
  // session back, the agent it came back with exits on it too, and the
  // prompt has failed. The next prompt brings the session back again.
  async exits_on_every_prompt() {
    const agent = { QUILLVANE_DM_ACP_COMMAND: `node '${env.QV_MISBEHAVING}'`, QV_MISBEHAVE: 'exit_on_prompt' };
    await withDaemon(agent, async (daemon) => {
      const a = await phone(daemon, env.QV_CREDENTIAL);
      const id = await startSession(daemon, a, { configured: false });
      const failed = { t: 'error', session_id: id, message: 'prompt failed: Internal error: "agent connection closed"' };
      a.send({ t: 'prompt', session_id: id, text: 'one' });
      await a.seen((m) => m.t === 'error' && m.session_id === id, 'the first prompt\'s answer');
      a.send({ t: 'prompt', session_id: id, text: 'two' });
      await daemon.until(() => a.of(id).filter((m) => m.t === 'error').length === 2, 'the second prompt\'s answer');
      assert.deepEqual(types(a.of(id)), [
        'session_started', 'user_message', 'session_resurrecting', 'session_resurrected', 'error',
        'session_resurrecting', 'session_resurrected', 'user_message', 'session_resurrecting', 'session_resurrected',
        'error',
      ]);
      assert.deepEqual(a.of(id).filter((m) => m.t === 'error'), [failed, failed]);
      const prompts = storedEvents(home, id).filter((e) => e.t === 'user_message').map((e) => e.text);
      assert.deepEqual(prompts, ['one', 'two']);
      await noAgent(daemon, 'every agent to go');
      await stop(daemon);
    });
  },

  // Every command the phone waits on is answered when the second client
  // deletes its session, and the agent goes at once.
  async waiting_commands() {
    await withDaemon(sdkAgent(), async (daemon) => {
      const a = await phone(daemon, env.QV_CREDENTIAL);
      const second = await secondClient(daemon);

      // A start whose session/new the agent holds: the second client finds
      // the session in the list.
      setGate(newGate, false);
      let from = a.got.length;
      a.send({ t: 'start_session', agent_id: 'test-agent', cwd: project });
      await daemon.until(() => calls('session/new') === 1, 'the agent\'s session/new');
      const [starting] = await listed(daemon);
      await second.remove(starting.id);
      await a.seen((m) => m.t === 'error', 'the start\'s answer', from);
      assert.deepEqual(a.got.slice(from), [{ t: 'error', session_id: starting.id, message: noLonger }]);
      await noAgent(daemon, 'the starting agent to go');
      setGate(newGate, true);

      // A prompt at the agent, and a set_mode queued behind it (the listing
      // after it is answered once the set_mode has been queued).
      setGate(gate, false);
      const live = await startSession(daemon, a);
      from = a.got.length;
      a.send({ t: 'prompt', session_id: live, text: 'gate deleted.txt from the deleted turn' });
      await a.seen((m) => m.t === 'plan' && m.session_id === live, 'the gated turn', from);
      a.send({ t: 'set_mode', session_id: live, mode_id: 'code' });
      a.send({ t: 'list_dir', path: work });
      await a.seen((m) => m.t === 'dir_listing', 'the listing', from);
      await second.remove(live);
      await daemon.until(() => a.of(live, from).filter((m) => m.t === 'error').length === 2, 'both answers');
      await noAgent(daemon, 'the deleted session\'s agent to go');
      assert.deepEqual(a.of(live, from).filter((m) => m.t === 'error'),
        [{ t: 'error', session_id: live, message: noLonger }, { t: 'error', session_id: live, message: noLonger }]);
      assert.equal(calls('session/set_mode'), 0, 'the set_mode reached the agent');
      setGate(gate, true);
      assert.ok(!fs.existsSync(path.join(project, 'deleted.txt')));

      // A prompt that brings a session back, whose agent never answers its
      // session/load.
      setGate(loadGate, false);
      const stored = await startSession(daemon, a);
      await turn(a, stored, 'hello');
      a.send({ t: 'cancel', session_id: stored });
      await noAgent(daemon, 'the cancelled session\'s agent to go');
      from = a.got.length;
      a.send({ t: 'prompt', session_id: stored, text: 'write loaded.txt from the loaded session' });
      await daemon.until(() => calls('session/load') === 1, 'the agent\'s session/load');
      await second.remove(stored);
      await noAgent(daemon, 'the loading agent to go');
      await a.seen((m) => m.t === 'error' && m.session_id === stored, 'the prompt\'s answer', from);
      assert.deepEqual(a.of(stored, from),
        [{ t: 'session_resurrecting', session_id: stored }, { t: 'error', session_id: stored, message: noLonger }]);
      assert.ok(!fs.existsSync(path.join(project, 'loaded.txt')));
      assert.deepEqual(recordFiles(home, stored), []);
      assert.deepEqual(await listed(daemon), []);
      await stop(daemon);
    });
  },

  // The agent ignores the cancel until its gate opens, and the grace is
  // long: the next prompt waits for the cancelled launch in the session's
  // line, while everything else, on every connection, is answered as usual.
  // Once the agent ends its turn, the session's messages go on in order.
  async grace_holds_no_one() {
    initRepo();
    await withDaemon(sdkAgent(longGrace), async (daemon) => {
      const a = await phone(daemon, env.QV_CREDENTIAL);
      const again = await phone(daemon, env.QV_CREDENTIAL);
      const b = await phone(daemon, env.QV_CREDENTIAL_2);
      const { id, agent: first } = await promptWaitingOutGrace(daemon, a, 'write next.txt from the next turn');
      a.send({ t: 'set_mode', session_id: id, mode_id: 'ask' });
      for (const p of [a, again, b]) {
        const from = p.got.length;
        p.send({ t: 'list_dir', path: work });
        await p.seen((m) => m.t === 'dir_listing', 'a listing while the agent has its grace', from);
      }
      assert.equal((await api(daemon, '/sessions')).status, 200);
      assert.ok(running(first), 'the cancelled agent went before its grace');
      assert.equal(calls('initialize'), 1);

      setGate(gate, true);
      await a.seen((m) => m.t === 'session_mode_update' && m.session_id === id, 'the mode behind the prompt');
      assert.deepEqual(types(a.of(id)), [
        'session_started', 'user_message', 'plan', 'diff', 'turn_done',
        'session_resurrecting', 'session_resurrected', 'user_message', 'diff', 'turn_done', 'session_mode_update',
      ]);
      assert.ok(!running(first));
      await stop(daemon);
    });
  },

  // The agent ignores the cancel and the grace is long; the second client
  // deletes the session (or cancels it without keeping its record): the
  // agent is stopped at once (its gate, opened afterwards, would have it
  // write), and nothing of the session reaches the phone after the delete
  // but the answer to the prompt it cut short. With forget_alone, nothing
  // cancelled the turn before.
  async delete_in_grace() {
    initRepo();
    await withDaemon(sdkAgent(longGrace), async (daemon) => {
      const a = await phone(daemon, env.QV_CREDENTIAL);
      const second = await secondClient(daemon);
      let id;
      let agent;
      if (deleter === 'forget_alone') {
        setGate(gate, false);
        id = await startSession(daemon, a);
        a.send({ t: 'prompt', session_id: id, text: 'gate late.txt written after the delete' });
        await a.seen((m) => m.t === 'plan' && m.session_id === id, 'the gated turn');
        agent = agentPid();
      } else {
        ({ id, agent } = await cancelGatedTurn(daemon, a, 'gate late.txt written after the delete'));
        await daemon.until(() => calls('session/cancel') === 1, 'the cancel at the agent');
      }
      const from = a.got.length;
      await second.remove(id);
      await daemon.until(() => !running(agent), 'the deleted session\'s agent to go');
      setGate(gate, true);
      await a.seen((m) => m.t === 'error' && m.session_id === id, 'the prompt\'s answer', from);
      await noAgent(daemon, 'every agent to go');
      assert.ok(!fs.existsSync(path.join(project, 'late.txt')));
      assert.deepEqual(a.of(id, from), [{ t: 'error', session_id: id, message: noLonger }]);
      assert.deepEqual(recordFiles(home, id), []);
      assert.ok(!(await listed(daemon)).some((s) => s.id === id));
      await stop(daemon);
      assert.deepEqual(a.of(id, from), [{ t: 'error', session_id: id, message: noLonger }]);
      assert.deepEqual(recordFiles(home, id), []);
    });
  },

  // A stored session; the phone's prompt brings it back and the agent holds
  // session/load; the device attaches on a new connection (after the first
  // has gone, or beside it): the attacher receives the turn, each event
  // once, after its state.
  async attach_while_loading() {
    initRepo();
    const firstGoes = process.argv[3] === 'leave';
    await withDaemon(sdkAgent(), async (daemon) => {
      const a = await phone(daemon, env.QV_CREDENTIAL);
      const { id, from } = await promptHeldAtLoad(daemon, a);
      if (firstGoes) await a.close();
      const again = await phone(daemon, env.QV_CREDENTIAL);
      again.send({ t: 'attach_session', session_id: id });
      await again.seen((m) => m.t === 'session_state', 'the attach\'s state');
      setGate(loadGate, true);
      await again.seen((m) => m.t === 'turn_done' && m.session_id === id, 'the turn on the new connection');
      const got = again.got.filter((m) => m.session_id === id || m.t === 'session_state');
      assert.deepEqual(types(got), ['session_state', 'session_resurrected', 'user_message', 'diff', 'turn_done']);
      const state = got[0];
      assert.ok(!state.history.some((e) => e.t === 'user_message' && e.text.startsWith('write loaded.txt')));
      assert.equal(got.filter((m) => m.t === 'diff').map((m) => path.basename(m.path)).join(), 'loaded.txt');
      if (!firstGoes) {
        // The first connection keeps what it was sent as the prompt's sender, and no more of the turn.
        assert.deepEqual(types(a.of(id, from)), ['session_resurrecting', 'user_message']);
      }
      await stop(daemon);
    });
  },

  // The agent ignores the cancel until its gate opens, and the grace is
  // long; the next prompt waits for the cancelled launch; a second cancel
  // ends what waits: the prompt is answered at once, and nothing of it ever
  // runs, also once the cancelled agent has gone.
  async cancel_behind_prompt() {
    initRepo();
    await withDaemon(sdkAgent(longGrace), async (daemon) => {
      const a = await phone(daemon, env.QV_CREDENTIAL);
      const { id, agent: first } = await promptWaitingOutGrace(daemon, a, 'write next.txt from the waiting prompt');
      const from = a.got.length;
      a.send({ t: 'cancel', session_id: id });
      await a.seen((m) => m.t === 'error' && m.session_id === id, 'the waiting prompt\'s answer', from);
      assert.ok(running(first), 'the cancelled agent went before its grace');
      setGate(gate, true);
      await a.seen((m) => m.t === 'turn_done' && m.session_id === id, 'the cancelled turn\'s end', from);
      await noAgent(daemon, 'every agent to go');
      assert.deepEqual(types(a.of(id, from)), ['error', 'diff', 'turn_done']);
      assert.deepEqual(a.of(id, from)[0], { t: 'error', session_id: id, message: noLonger });
      assert.equal(calls('initialize'), 1, 'an agent started for the cancelled prompt');
      assert.ok(!fs.existsSync(path.join(project, 'next.txt')));
      const [entry] = (await listed(daemon)).filter((s) => s.id === id);
      assert.equal(entry.status, 'suspended');
      await stop(daemon);
      assert.equal(calls('initialize'), 1);
    });
  },

  // While a prompt waits out a stubborn agent's grace, a new connection of
  // the device and a second phone attach: each is answered at once, from
  // the stored session, while the agent still runs; the turn the prompt
  // brings goes to the one that attached last, after its state.
  async attach_in_grace() {
    initRepo();
    await withDaemon(sdkAgent(longGrace), async (daemon) => {
      const a = await phone(daemon, env.QV_CREDENTIAL);
      const again = await phone(daemon, env.QV_CREDENTIAL);
      const b = await phone(daemon, env.QV_CREDENTIAL_2);
      const { id, agent: first } = await promptWaitingOutGrace(daemon, a, 'write next.txt from the waiting prompt');
      for (const p of [again, b]) {
        p.send({ t: 'attach_session', session_id: id });
        await p.seen((m) => m.t === 'session_state', 'the attach\'s state while the agent has its grace');
      }
      assert.ok(running(first), 'the cancelled agent went before its grace');
      const state = b.got.find((m) => m.t === 'session_state');
      assert.equal(state.session.id, id);
      assert.ok(!state.history.some((e) => e.t === 'user_message' && e.text.startsWith('write next.txt')));

      setGate(gate, true);
      await b.seen((m) => m.t === 'turn_done' && m.session_id === id, 'the waiting prompt\'s turn');
      const got = b.got.filter((m) => m.session_id === id || m.t === 'session_state');
      assert.deepEqual(types(got), ['session_state', 'session_resurrected', 'user_message', 'diff', 'turn_done']);
      assert.deepEqual(types(again.got.filter((m) => m.session_id === id || m.t === 'session_state')), ['session_state']);
      await stop(daemon);
    });
  },

  // A stored session; the phone's prompt brings it back and the agent holds
  // session/load; a second connection of the device sends a set_mode (or a
  // set_live_preview): it gets its own answer and, as the session's client
  // now, the rest of the turn; the prompter heard that the session comes
  // back, and no more of the turn.
  async command_in_revival() {
    initRepo();
    const command = process.argv[3];
    await withDaemon(sdkAgent(), async (daemon) => {
      const a = await phone(daemon, env.QV_CREDENTIAL);
      const { id, from } = await promptHeldAtLoad(daemon, a);
      const second = await phone(daemon, env.QV_CREDENTIAL);
      const answer = command === 'set_mode' ? 'session_mode_update' : 'live_preview_update';
      second.send(command === 'set_mode'
        ? { t: 'set_mode', session_id: id, mode_id: 'code' }
        : { t: 'set_live_preview', session_id: id, enabled: false, port: 3999 });
      if (command === 'set_live_preview') await second.seen((m) => m.t === answer, 'the preview\'s answer');
      // Read after the command: the command has been taken.
      second.send({ t: 'list_dir', path: work });
      await second.seen((m) => m.t === 'dir_listing', 'the listing behind the command');
      setGate(loadGate, true);
      await second.seen((m) => m.t === 'turn_done' && m.session_id === id, 'the rest of the turn');
      await second.seen((m) => m.t === answer, 'the command\'s answer');
      assert.deepEqual(types(second.of(id)).filter((t) => t === 'diff' || t === 'turn_done'), ['diff', 'turn_done']);
      assert.ok(types(second.of(id)).includes(answer));
      assert.deepEqual(types(a.of(id, from)).filter((t) => t === 'diff' || t === 'turn_done'), []);
      assert.equal(types(a.of(id, from))[0], 'session_resurrecting');
      await stop(daemon);
    });
  },

  // A prompt waits out a stubborn agent's grace; the phone sends a thousand
  // prompts of 1 MiB behind it as fast as its socket takes them: each is
  // answered at once, and the daemon holds none of them.
  async prompt_flood() {
    // What a sanitizer keeps aside of freed memory would count as held.
    const asan = `${env.ASAN_OPTIONS ?? ''}:quarantine_size_mb=0:thread_local_quarantine_size_kb=0`;
    await withDaemon(sdkAgent({ ...longGrace, ASAN_OPTIONS: asan }), async (daemon) => {
      const a = await phone(daemon, env.QV_CREDENTIAL);
      const { id } = await promptWaitingOutGrace(daemon, a, 'the waiting prompt');
      const idle = memoryOf(daemon.child.pid).rss;
      const from = a.got.length;
      const text = 'x'.repeat(1 << 20);
      for (let i = 0; i < 1000; ++i) a.send({ t: 'prompt', session_id: id, text });
      const busy = (m) => m.t === 'error' && m.message === 'Session is already waiting for an agent response';
      await daemon.until(() => a.got.slice(from).filter(busy).length === 1000, 'every prompt\'s answer', 120000);
      const peak = memoryOf(daemon.child.pid).peak;
      assert.ok(peak <= idle + 64, `peak ${peak.toFixed(1)} MiB, idle ${idle.toFixed(1)} MiB`);
      assert.equal(a.of(id, from).length, 1000);
      // The cancelled turn ends, and the waiting prompt has its own.
      setGate(gate, true);
      await daemon.until(() => a.of(id, from).filter((m) => m.t === 'turn_done').length === 2, 'both turns');
      await stop(daemon);
    });
  },

  // A turn rewrites the committed README.md and creates made.txt; the phone
  // undoes it and right behind the undo ends the session (a delete, a
  // cancel, a cancel that deletes), as a "discard and close" button would.
  // When the end is answered (the phone's next message answered), the files
  // are as committed; the undo itself is answered with nothing. Six rounds,
  // a new session each. (This server's HTTP start takes no session id: a
  // start over the id is tested through the relay.)
  async undo_before_end() {
    initRepo();
    const end = process.argv[3];
    const readme = path.join(project, 'README.md');
    const made = path.join(project, 'made.txt');
    const asCommitted = () => fs.readFileSync(readme, 'utf8') === 'readme\n' && !fs.existsSync(made);
    await withDaemon(sdkAgent(), async (daemon) => {
      const a = await phone(daemon, env.QV_CREDENTIAL);
      let restored;
      a.onArrival((m) => {
        if (m.t === 'dir_listing' && restored === undefined) restored = asCommitted();
      });
      for (let round = 0; round < 6; ++round) {
        const id = await startSession(daemon, a);
        await turn(a, id, 'write-both README.md made.txt rejected');
        assert.equal(a.of(id).filter((m) => m.t === 'diff').length, 2);
        const from = a.got.length;
        restored = undefined;
        a.send({ t: 'reject_changes', session_id: id });
        a.send({
          delete: { t: 'delete_session', session_id: id },
          cancel: { t: 'cancel', session_id: id },
          forget: { t: 'cancel', session_id: id, persist: false },
        }[end]);
        // Answered once the end has been handled: the connection reads on after it.
        a.send({ t: 'list_dir', path: work });
        await a.seen((m) => m.t === 'dir_listing', 'the message behind the end', from);
        assert.ok(restored, `round ${round}: the end was answered before the undo had put the files back`);
        assert.ok(asCommitted());
        assert.deepEqual(a.of(id, from).filter((m) => m.t === 'error'), []);
        await noAgent(daemon, 'the ended session\'s agent to go');
      }
      await stop(daemon);
    });
  },

  // A second phone's set_mode, set_config_option or set_live_preview while
  // the first phone's turn runs: the rest of the turn goes to the second
  // phone, and no more of it to the first.
  async command_moves_turn() {
    initRepo();
    const command = process.argv[3];
    await withDaemon(sdkAgent(), async (daemon) => {
      setGate(gate, false);
      const a = await phone(daemon, env.QV_CREDENTIAL);
      const b = await phone(daemon, env.QV_CREDENTIAL_2);
      const id = await startSession(daemon, a);
      a.send({ t: 'prompt', session_id: id, text: 'gate moved.txt from the first phone\'s turn' });
      await a.seen((m) => m.t === 'plan' && m.session_id === id, 'the gated turn');
      const from = a.got.length;
      b.send({
        set_mode: { t: 'set_mode', session_id: id, mode_id: 'code' },
        set_config_option: { t: 'set_config_option', session_id: id, config_id: 'effort', value: 'high' },
        set_live_preview: { t: 'set_live_preview', session_id: id, enabled: false, port: 3999 },
      }[command]);
      // Read after the command: the command has been taken.
      b.send({ t: 'list_dir', path: work });
      await b.seen((m) => m.t === 'dir_listing', 'the listing behind the command');
      setGate(gate, true);
      await b.seen((m) => m.t === 'turn_done' && m.session_id === id, 'the rest of the turn');
      assert.deepEqual(types(b.of(id)).filter((t) => t === 'diff' || t === 'turn_done'), ['diff', 'turn_done']);
      assert.deepEqual(types(a.of(id, from)).filter((t) => t === 'diff' || t === 'turn_done'), []);
      await stop(daemon);
    });
  },

  // A turn runs (its agent held at its gate), so nothing waits in the
  // session's line; the phone sends 300 set_modes whose mode id is 1 MiB.
  // The session's bound (8 MiB here) counts those queued for the driver:
  // past it each is refused at once, and the daemon holds no more than that.
  async commands_flood() {
    const asan = `${env.ASAN_OPTIONS ?? ''}:quarantine_size_mb=0:thread_local_quarantine_size_kb=0`;
    const bound = 8 << 20;
    await withDaemon(sdkAgent({ ASAN_OPTIONS: asan, QUILLVANE_DM_SESSION_LINE_BYTES: String(bound) }), async (daemon) => {
      setGate(gate, false);
      const a = await phone(daemon, env.QV_CREDENTIAL);
      const id = await startSession(daemon, a);
      a.send({ t: 'prompt', session_id: id, text: 'gate flood.txt from the running turn' });
      await a.seen((m) => m.t === 'plan' && m.session_id === id, 'the gated turn');
      const idle = memoryOf(daemon.child.pid).rss;
      const from = a.got.length;
      const mode = 'm'.repeat(1 << 20);
      for (let i = 0; i < 300; ++i) a.send({ t: 'set_mode', session_id: id, mode_id: mode });
      const refused = `Too many messages waiting for the session: max 32 messages, ${bound} bytes`;
      const over = (m) => m.t === 'error' && m.message === refused;
      await daemon.until(() => a.got.slice(from).filter(over).length === 293, 'every refusal', 120000);
      const peak = memoryOf(daemon.child.pid).peak;
      assert.ok(peak <= idle + 64, `peak ${peak.toFixed(1)} MiB, idle ${idle.toFixed(1)} MiB`);
      setGate(gate, true);
      await a.seen((m) => m.t === 'turn_done' && m.session_id === id, 'the turn', from);
      // The seven held are carried out after the turn.
      const done = (m) => m.t === 'session_mode_update' || (m.t === 'error' && m.message.startsWith('set_mode failed'));
      await daemon.until(() => a.of(id, from).filter(done).length === 7, 'the held commands');
      await stop(daemon);
    });
  },

  // A hundred stored sessions of one device (a dozen when each prompt comes
  // on a connection of its own, which goes once its messages were read, as
  // an app that reconnects); the agent holds session/load, so each prompt
  // that brings one back waits with its text of 9.5 MiB, and behind each
  // prompt the phone fills the session's line with three set_modes of 320
  // KiB. The device's bound (32 MiB) takes the first three prompts and what
  // fits of their commands; every later prompt is refused at once, the
  // daemon within 64 MiB of idle, while a second device's prompt to one of
  // them is taken. Once the sessions are back, every held turn runs, and
  // goes to a connection that attached meanwhile.
  async device_waiting() {
    const asan = `${env.ASAN_OPTIONS ?? ''}:quarantine_size_mb=0:thread_local_quarantine_size_kb=0`;
    const reconnecting = process.argv[3] === 'reconnecting';
    const sessions = reconnecting ? 12 : 100;
    await withDaemon(sdkAgent({ ASAN_OPTIONS: asan }), async (daemon) => {
      const a = await phone(daemon, env.QV_CREDENTIAL);
      const b = await phone(daemon, env.QV_CREDENTIAL_2);
      const ids = [];
      for (let i = 0; i < sessions; ++i) {
        const id = await startSession(daemon, a);
        await turn(a, id, 'hello');
        a.send({ t: 'cancel', session_id: id });
        await noAgent(daemon, 'the cancelled session\'s agent to go');
        ids.push(id);
      }
      setGate(loadGate, false);
      // The peak from here on.
      fs.writeFileSync(`/proc/${daemon.child.pid}/clear_refs`, '5');
      const idle = memoryOf(daemon.child.pid).rss;
      const text = 'x'.repeat(Math.floor(9.5 * (1 << 20)));
      const mode = 'm'.repeat(320 << 10);
      const refused = 'Too much waiting for this device\'s sessions: max 33554432 bytes';
      const refusals = new Set();
      const sendAll = async (p, list) => {
        const from = p.got.length;
        for (const id of list) {
          p.send({ t: 'prompt', session_id: id, text });
          for (let i = 0; i < 3; ++i) p.send({ t: 'set_mode', session_id: id, mode_id: mode });
        }
        // Answered once everything sent before it was read.
        p.send({ t: 'list_dir', path: work });
        await daemon.until(() => p.got.slice(from).some((m) => m.t === 'dir_listing'), 'the listing behind the flood', 300000);
        for (const m of p.got.slice(from)) if (m.t === 'error' && m.message === refused) refusals.add(m.session_id);
      };
      if (reconnecting) {
        for (const id of ids) {
          const c = await phone(daemon, env.QV_CREDENTIAL);
          await sendAll(c, [id]);
          c.close();
        }
      } else {
        await sendAll(a, ids);
      }
      assert.deepEqual([...refusals].sort(), ids.slice(3).sort());
      const peak = memoryOf(daemon.child.pid).peak;
      console.log(`device_waiting: ${sessions} sessions, idle ${idle.toFixed(1)} MiB, peak ${peak.toFixed(1)} MiB`);
      assert.ok(peak <= idle + 64, `peak ${peak.toFixed(1)} MiB, idle ${idle.toFixed(1)} MiB`);
      b.send({ t: 'prompt', session_id: ids[4], text: 'write other.txt from the other device' });
      await b.seen((m) => m.t === 'session_resurrecting' && m.session_id === ids[4], 'the other device\'s prompt');
      // The held turns go to whoever attaches now: the prompts' connections may have gone.
      const watcher = await phone(daemon, env.QV_CREDENTIAL);
      for (const id of ids.slice(0, 3)) {
        watcher.send({ t: 'attach_session', session_id: id });
        await watcher.seen((m) => m.t === 'session_state' && m.session.id === id, 'the attach\'s state');
      }
      setGate(loadGate, true);
      await daemon.until(() => ids.slice(0, 3).every((id) => watcher.of(id).some((m) => m.t === 'turn_done')), 'the three turns');
      await b.seen((m) => m.t === 'turn_done' && m.session_id === ids[4], 'the other device\'s turn');
      assert.ok(fs.existsSync(path.join(project, 'other.txt')));
      await stop(daemon);
    });
  },

  // A turn writes made.txt and runs until it is stopped; a second connection
  // of the device sends 32 set_modes, which wait for the turn's end (and
  // take the rest of the turn). The first connection's stop button, its
  // interrupt, ends the turn, and its undo then takes made.txt away. Nothing
  // is refused.
  async stop_while_commands_wait() {
    initRepo();
    await withDaemon(sdkAgent(), async (daemon) => {
      const a = await phone(daemon, env.QV_CREDENTIAL);
      const again = await phone(daemon, env.QV_CREDENTIAL);
      const id = await startSession(daemon, a);
      const made = path.join(project, 'made.txt');
      a.send({ t: 'prompt', session_id: id, text: 'hold-write made.txt made by the held turn' });
      await a.seen((m) => m.t === 'plan' && m.session_id === id, 'the held turn');
      for (let i = 0; i < 32; ++i) again.send({ t: 'set_mode', session_id: id, mode_id: 'code' });
      again.send({ t: 'list_dir', path: work });
      await again.seen((m) => m.t === 'dir_listing', 'the listing behind the set_modes');
      const from = a.got.length;
      a.send({ t: 'interrupt', session_id: id });
      await again.seen((m) => m.t === 'turn_done' && m.session_id === id, 'the interrupted turn\'s end');
      assert.ok(fs.existsSync(made));
      a.send({ t: 'reject_changes', session_id: id });
      await daemon.until(() => !fs.existsSync(made), 'the undo', 60000, 25);
      await daemon.until(() => again.of(id).filter((m) => m.t === 'session_mode_update').length === 32, 'every set_mode\'s answer');
      assert.deepEqual(a.of(id, from).filter((m) => m.t === 'error'), []);
      assert.deepEqual(again.of(id).filter((m) => m.t === 'error'), []);
      await stop(daemon);
    });
  },

  // While the phone's prompt waits out a stubborn agent's grace, a second
  // phone sends a set_mode, which waits in the session's line behind the
  // prompt, and then the first phone attaches. The set_mode is carried out
  // once the session is back, after the attach: it answers its own phone,
  // and the turn goes to the first phone, whose message was sent last.
  async turn_to_last_sent() {
    initRepo();
    await withDaemon(sdkAgent(longGrace), async (daemon) => {
      const a = await phone(daemon, env.QV_CREDENTIAL);
      const b = await phone(daemon, env.QV_CREDENTIAL_2);
      const { id } = await promptWaitingOutGrace(daemon, a, 'write next.txt from the waiting prompt');
      b.send({ t: 'set_mode', session_id: id, mode_id: 'code' });
      b.send({ t: 'list_dir', path: work });
      await b.seen((m) => m.t === 'dir_listing', 'the listing behind the set_mode');
      const from = a.got.length;
      a.send({ t: 'attach_session', session_id: id });
      await a.seen((m) => m.t === 'session_state', 'the attach\'s state', from);
      setGate(gate, true);
      await b.seen((m) => m.t === 'session_mode_update' && m.session_id === id, 'the set_mode\'s answer');
      assert.ok(fs.existsSync(path.join(project, 'next.txt')));
      assert.deepEqual(types(a.of(id, from)).filter((t) => t === 'diff' || t === 'turn_done'),
        ['diff', 'turn_done', 'diff', 'turn_done']);
      assert.deepEqual(types(b.of(id)), ['session_mode_update']);
      await stop(daemon);
    });
  },

  // The phone starts a session, runs a turn and lists a folder; the HTTP
  // API's start names that session's id, which its request body does not
  // carry: a new session starts under an id of its own, the first stays. A
  // delete of each stops its agent, and the daemon runs none.
  async start_over_then_delete() {
    initRepo();
    await withDaemon(sdkAgent(), async (daemon) => {
      const a = await phone(daemon, env.QV_CREDENTIAL);
      const id = await startSession(daemon, a);
      await turn(a, id, 'hello');
      const first = agentPid();
      a.send({ t: 'list_dir', path: work });
      await a.seen((m) => m.t === 'dir_listing', 'the listing');
      const reply = await api(daemon, '/sessions', ['-X', 'POST', '-H', 'content-type: application/json', '--data',
        JSON.stringify({ session_id: id, agent_id: 'test-agent', cwd: project })]);
      assert.equal(reply.status, 200, reply.body);
      const started = JSON.parse(reply.body).session_id;
      assert.notEqual(started, id);
      await daemon.until(() => agentPid() !== first, 'the new session\'s agent');
      const second = agentPid();
      assert.ok(running(first) && running(second));
      await deleteOverHttp(daemon, id);
      await daemon.until(() => !running(first), 'the first session\'s agent to go');
      assert.ok(running(second));
      await deleteOverHttp(daemon, started);
      await noAgent(daemon, 'every agent to go');
      await stop(daemon);
    });
  },

  // The session is suspended for idleness (the idle reaper looks every
  // 30 s) and its agent outlives its closed input, with a long grace; the
  // daemon gets SIGTERM once the agent has seen its input close: the stop
  // ends the agent, the daemon exits without waiting out its drain, and no
  // agent runs on after it.
  async stop_in_idle_teardown() {
    const eof = path.join(work, 'eof');
    const idle = { ...longGrace, QUILLVANE_DM_ACP_IDLE_MS: '1', QV_IGNORE_EOF: '1', QV_EOF_FILE: eof };
    await withDaemon(sdkAgent(idle), async (daemon) => {
      const a = await phone(daemon, env.QV_CREDENTIAL);
      const id = await startSession(daemon, a);
      await turn(a, id, 'hello');
      const agent = agentPid();
      await a.seen((m) => m.t === 'session_suspended' && m.session_id === id, 'the suspension');
      await daemon.until(() => fs.existsSync(eof), 'the agent\'s closed input');
      assert.ok(running(agent), 'the agent went before its grace');
      daemon.signal('SIGTERM');
      const { code } = await daemon.exited;
      const outlived = running(agent);
      // Not past the test, though: it leads a group of its own, and its daemon has gone.
      if (outlived) process.kill(-agent, 'SIGKILL');
      assert.ok(!outlived, 'the agent outlived the daemon');
      assert.equal(code, 0, daemon.log());
      assert.equal(daemon.countLines('agent session tasks still running after the drain'), 0, daemon.log());
    });
  },
};

// The daemon's resident memory now and at its peak, in MiB.
function memoryOf(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (key) => Number(status.match(new RegExp(`${key}:\\s+(\\d+)`))[1]);
  return { rss: kb('VmRSS') / 1024, peak: kb('VmHWM') / 1024 };
}

await runScenario(scenarios);
