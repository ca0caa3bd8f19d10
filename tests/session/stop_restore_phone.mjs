// A phone against `quillvane run --local` that stops the daemon in the middle
// of a turn, starts it again and attaches: the stored history must hold every
// event the phone was sent before the stop, in order.
//   node stop_restore_phone.mjs SCENARIO
//     sigterm  a turn waiting on a permission answer; SIGTERM; no periodic
//              write (the interval is a day), so the stop alone must store it
//     sigkill  a turn that streams 300 chunks and goes on; the periodic write
//              (every 50 ms) brings them to the disk; SIGKILL
// Environment: QV_BIN, QV_HOME (the HOME holding .quillvane), QV_CREDENTIAL (a
// paired device), QV_AGENT (the SDK session agent), QV_PROJECT (its folder).
// Exits 0 when the scenario holds; prints what failed otherwise.
import assert from 'node:assert/strict';
import { LocalDaemon, freePort, runScenario } from '../phone/local_daemon.mjs';
import { PhoneSocket } from '../phone/transport.mjs';
import { historyOf, mergeChunks, storedEvents, until } from './phone_history.mjs';

const env = process.env;

async function startDaemon(extra) {
  const daemon = new LocalDaemon({
    bin: env.QV_BIN,
    home: env.QV_HOME,
    port: await freePort(),
    env: { QUILLVANE_DM_ACP_COMMAND: `node '${env.QV_AGENT}'`, ...extra },
  });
  await daemon.listening();
  const phone = await PhoneSocket.connect(daemon.url(`/?credential=${encodeURIComponent(env.QV_CREDENTIAL)}`));
  return { daemon, phone };
}

function logLines(sessionId) {
  return storedEvents(env.QV_HOME, sessionId).length;
}

// The second daemon's view of the session: the history a phone attaching gets.
async function storedHistory(sessionId) {
  const { daemon, phone } = await startDaemon({});
  try {
    phone.send({ t: 'attach_session', session_id: sessionId });
    const [state] = (await until(phone, 'session_state')).slice(-1);
    assert.equal(state.session.status, 'suspended', JSON.stringify(state.session));
    return state.history;
  } catch (error) {
    console.error(daemon.log());
    throw error;
  } finally {
    daemon.kill();
  }
}

// A daemon, a session and a turn prompted with `text`: the history events
// the phone was sent up to the first of type `tag`, checked by `check`, then
// `stop`. The daemon is killed in the end whatever happened.
async function turnThenStop(extra, text, tag, check, stop) {
  const { daemon, phone } = await startDaemon(extra);
  try {
    phone.send({ t: 'start_session', agent_id: 'test-agent', cwd: env.QV_PROJECT });
    const sessionId = (await until(phone, 'session_started')).pop().session_id;
    phone.send({ t: 'prompt', session_id: sessionId, text });
    const sent = mergeChunks(historyOf(await until(phone, tag)));
    check(sent, sessionId);
    await stop(daemon, sessionId);
    return { sessionId, sent };
  } catch (error) {
    console.error(daemon.log());
    throw error;
  } finally {
    daemon.kill();
  }
}

const scenarios = {
  async sigterm() {
    const { sessionId, sent } = await turnThenStop(
      { QUILLVANE_DM_TURN_PERSIST_MS: '86400000' }, 'busy', 'permission_request',
      (events, id) => {
        assert.deepEqual(events.map((m) => m.t), ['user_message', 'chunk', 'chunk', 'tool_call', 'permission_request']);
        assert.equal(logLines(id), 1, 'only the user message was stored before the stop');
      },
      async (daemon) => {
        daemon.signal('SIGTERM');
        const { code } = await daemon.exited;
        assert.equal(code, 0, daemon.log());
      });
    assert.deepEqual(mergeChunks(await storedHistory(sessionId)), sent);
  },

  async sigkill() {
    const { sessionId, sent } = await turnThenStop(
      { QUILLVANE_DM_TURN_PERSIST_MS: '50' }, 'stream 300', 'plan',
      (events) => assert.deepEqual(events.map((m) => m.t), ['user_message', 'chunk', 'plan']),
      async (daemon, id) => {
        // The turn goes on; its events reach the disk without it ending.
        await daemon.until(() => logLines(id) === 302, 'the running turn on disk');
        daemon.kill();
        await daemon.exited;
      });
    assert.deepEqual(mergeChunks(await storedHistory(sessionId)), sent);
  },
};

await runScenario(scenarios);
