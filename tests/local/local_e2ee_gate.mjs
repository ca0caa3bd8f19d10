// `quillvane run --local` with a paired phone that is not enrolled for
// end-to-end encryption, and an identity of its own:
//   node local_e2ee_gate.mjs
// The environment: QV_BIN, QV_HOME (the HOME holding .quillvane) and
// QV_CREDENTIAL, QV_DEVICE_ID, the phone's. Exits 0 when all holds.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';

import { LocalDaemon, freePort } from '../phone/local_daemon.mjs';
import { PhoneSocket } from '../phone/transport.mjs';

const env = process.env;
const cred = env.QV_CREDENTIAL;
const DEAD = { QUILLVANE_UPDATE_ORIGIN: 'https://127.0.0.1:1', QUILLVANE_REGISTRY_URL: 'http://127.0.0.1:1/registry.json' };

const port = await freePort();
const daemon = new LocalDaemon({ bin: env.QV_BIN, home: env.QV_HOME, port, env: DEAD });
try {
  await daemon.listening();

  // On the provisional form "/?e2ee=1" the first frame must be the handshake:
  // a plaintext "auth" ends the connection before anything is served, with
  // or without the credential in the address.
  for (const query of ['/?e2ee=1', `/?e2ee=1&credential=${encodeURIComponent(cred)}`]) {
    const socket = await PhoneSocket.connect(daemon.url(query));
    socket.send({ t: 'auth', credential: cred });
    socket.send({ t: 'list_dir', path: env.QV_HOME });
    // The first thing to happen: an answer, or the end of the connection.
    const outcome = await socket.next(60000).then((message) => `answered ${message}`, (error) => error.message);
    assert.equal(outcome, 'connection closed', `${query}: a plaintext first frame was served`);
  }
  const refusal = "e2ee provisional connection's first frame was not e2ee_hs1; closing";
  await daemon.until(() => daemon.countLines(refusal) === 2, 'both refusals logged');

  // The same phone on the plaintext form is served: the refusal above is the gate's.
  const plain = await PhoneSocket.connect(daemon.url(`/?credential=${encodeURIComponent(cred)}`));
  plain.send({ t: 'list_dir', path: env.QV_HOME });
  assert.equal(JSON.parse(await plain.next(20000)).t, 'dir_listing');
  await plain.close();

  // `quillvane e2ee status` asks this daemon over its control channel.
  const toolEnv = { ...env, HOME: env.QV_HOME };
  for (const name of Object.keys(toolEnv)) if (name.startsWith('QUILLVANE_')) delete toolEnv[name];
  const out = await new Promise((resolve, reject) => {
    execFile(env.QV_BIN, ['e2ee', 'status'], { env: toolEnv, timeout: 60000 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`${error.message}\n${stdout}${stderr}`));
      else resolve(stdout);
    });
  });
  assert.match(out, /\n {2}E2EE identity: [0-9a-f]{16}\n/);
  assert.ok(out.includes(`    plain phone (${env.QV_DEVICE_ID}) · 🔓 not encrypted\n`), out);
} catch (error) {
  console.error(daemon.log());
  throw error;
} finally {
  daemon.kill();
}
process.exit(0);
