// A phone against `quillvane run --local` that turns a live preview on while
// the tunnel client is not on this machine yet: its first download is under
// way (a curl first on the PATH that never ends, as against a server that
// stalls) when the daemon is told to stop. The stop ends the download at
// once: the daemon exits with 0, and that curl is gone.
//   node stop_download_phone.mjs tunnel_client
// Environment: QV_BIN, QV_HOME (the HOME holding .quillvane), QV_CREDENTIAL (a
// paired device), QV_AGENT (the SDK session agent), QV_PROJECT (its folder).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { LocalDaemon, freePort, runScenario } from '../phone/local_daemon.mjs';
import { PhoneSocket } from '../phone/transport.mjs';

const env = process.env;

async function until(phone, tag, ms = 90000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const message = JSON.parse(await phone.next(Math.max(1, deadline - Date.now())));
    if (message.t === tag) return message;
  }
}

const scenarios = {
  async tunnel_client() {
    const tools = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-stalled-curl-'));
    const started = path.join(tools, 'started');
    fs.writeFileSync(path.join(tools, 'curl'), `#!/bin/sh\necho $$ > '${started}.part'\nmv '${started}.part' '${started}'\nexec sleep 600\n`,
      { mode: 0o755 });
    const daemon = new LocalDaemon({
      bin: env.QV_BIN,
      home: env.QV_HOME,
      port: await freePort(),
      env: { QUILLVANE_DM_ACP_COMMAND: `node '${env.QV_AGENT}'`, PATH: `${tools}:${env.PATH}` },
    });
    try {
      await daemon.listening();
      const phone = await PhoneSocket.connect(daemon.url(`/?credential=${encodeURIComponent(env.QV_CREDENTIAL)}`));
      phone.send({ t: 'start_session', agent_id: 'test-agent', cwd: env.QV_PROJECT });
      const sessionId = (await until(phone, 'session_started')).session_id;
      phone.send({ t: 'set_live_preview', session_id: sessionId, enabled: true, port: 9 });
      await daemon.until(() => fs.existsSync(started), 'the download under way');
      const curl = Number(fs.readFileSync(started, 'utf8'));

      daemon.signal('SIGTERM');
      // Bounded far below the download's own limit (900 s).
      const ended = await Promise.race([daemon.exited, new Promise((resolve) => setTimeout(resolve, 60000, null))]);
      assert.ok(ended, `the daemon did not stop while the download was under way\n${daemon.log()}`);
      assert.equal(ended.code, 0, daemon.log());
      assert.throws(() => process.kill(curl, 0), /ESRCH/, 'the download is gone with the daemon');
    } catch (error) {
      console.error(daemon.log());
      throw error;
    } finally {
      daemon.kill();
      fs.rmSync(tools, { recursive: true, force: true });
    }
  },
};

await runScenario(scenarios);
