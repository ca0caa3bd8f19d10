// The test phone against `quillvane run --local` while one phone's session
// starts wait for a slow git:
//   node held_git_phone.mjs heldProbes
// The environment names the program, a prepared data directory with two
// paired phones, and a git that holds every run naming one folder:
//   QV_BIN, QV_HOME               the program and the HOME holding .quillvane
//   QV_CREDENTIAL                 phone A's credential
//   QV_SECOND_CREDENTIAL          phone B's, another paired device
//   QV_AGENT, QV_PROJECT          the SDK test agent and B's project (a git work tree)
//   QV_SLOW_FOLDER, QV_STARTS     A's folder, whose git is held, and how many starts A sends
//   QV_GIT_PATH, QV_GIT_HELD, QV_GIT_RELEASE
//                                 PATH with the held git first; the file its held
//                                 runs write a line to; the file that releases them
// Exits 0 when the scenario holds; prints what failed otherwise.
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { curl, runScenario, withDaemon } from '../phone/local_daemon.mjs';
import { PhoneSocket } from '../phone/transport.mjs';

const env = process.env;

// Every text message the socket receives from now on, parsed; each wakes
// the daemon's waits.
function received(socket, daemon) {
  const got = [];
  socket.ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    got.push(JSON.parse(data.toString('utf8')));
    daemon.wake();
  });
  return got;
}

function heldRuns() {
  try {
    return fs.readFileSync(env.QV_GIT_HELD, 'utf8').split('\n').filter(Boolean).length;
  } catch {
    return 0;
  }
}

const scenarios = {
  // A's starts each wait in git for its folder's probe, all at once; B's
  // prompt on its own session reaches its turn's end, with the change its
  // agent made, and B's listing of sessions is answered, while they wait.
  async heldProbes() {
    const starts = Number(env.QV_STARTS);
    const daemonEnv = {
      PATH: env.QV_GIT_PATH,
      QUILLVANE_DM_ACP_COMMAND: `node '${env.QV_AGENT}'`,
      // A's agent ends at once: its starts only have to be answered.
      QUILLVANE_DM_ACP_AGENTS: 'quiet-agent=true',
    };
    await withDaemon({ bin: env.QV_BIN, home: env.QV_HOME, env: daemonEnv }, async (daemon, port) => {
      const b = await PhoneSocket.connect(daemon.url(`/?credential=${encodeURIComponent(env.QV_SECOND_CREDENTIAL)}`));
      const toB = received(b, daemon);
      const seenByB = (test, what) => daemon.until(() => toB.some(test), what);
      b.send({ t: 'start_session', agent_id: 'test-agent', cwd: env.QV_PROJECT });
      await seenByB((m) => m.t === 'session_started', 'B\'s session_started');
      const sessionId = toB.find((m) => m.t === 'session_started').session_id;

      const a = await PhoneSocket.connect(daemon.url(`/?credential=${encodeURIComponent(env.QV_CREDENTIAL)}`));
      const toA = received(a, daemon);
      for (let i = 0; i < starts; i += 1) a.send({ t: 'start_session', agent_id: 'quiet-agent', cwd: env.QV_SLOW_FOLDER });
      await daemon.until(() => heldRuns() >= starts, `${starts} probes held in git`);

      b.send({ t: 'prompt', session_id: sessionId, text: 'write note.txt hello' });
      await seenByB((m) => m.t === 'turn_done' && m.session_id === sessionId, 'B\'s turn_done while A\'s probes wait');
      const diffs = toB.filter((m) => m.t === 'diff');
      assert.equal(diffs.length, 1, JSON.stringify(diffs));
      assert.ok(diffs[0].path.endsWith('note.txt'), diffs[0].path);
      assert.equal(diffs[0].new, 'hello');
      const listed = await curl(port, '/sessions', ['-H', `x-quillvane-credential: ${env.QV_SECOND_CREDENTIAL}`]);
      assert.equal(listed.status, 200, listed.body);
      assert.ok(JSON.parse(listed.body).some((s) => s.id === sessionId), listed.body);
      // Still all waiting: nothing of A's went past its probe.
      assert.equal(heldRuns(), starts);
      assert.deepEqual(toA, []);

      fs.writeFileSync(env.QV_GIT_RELEASE, '');
      // Each of A's starts goes on and is answered, its agent gone at once.
      const answered = () => new Set(toA.filter((m) => m.session_id).map((m) => m.session_id)).size;
      await daemon.until(() => answered() >= starts, `an answer to each of A's ${starts} starts`, 120000);
    });
  },
};

await runScenario(scenarios);
