// The test phone through a relay, end-to-end encrypted, that leaves while
// its session is still at work:
//   node relay_leave_phone.mjs URL DEVICE_ID CREDENTIAL DEVICE_SECRET DAEMON_PUBLIC CWD MODE READY_FILE
// Handshake and sealed auth, then a sealed session in CWD. MODE:
//   cancel, delete  prompts "gate note.txt hello", and once the turn is under
//                   way sends a sealed `cancel` (or `delete_session`, and waits
//                   for the prompt's answer that the delete cut it short);
//                   then it leaves (closes its connection)
//   stay            the same with `cancel`, but it stays connected until
//                   READY_FILE exists (the test drops the relay link meanwhile)
//   idle            no prompt: it leaves with the session idle
// Before leaving, a sealed management request is answered, so every message
// before it was handled; then READY_FILE + ".sent" is written. Prints one
// JSON line per step; exits 0 when every step held.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';

import { writeWhole } from '../support/whole_file.mjs';

import { connectSealed } from './sealed_connection.mjs';

const [url, deviceId, credential, deviceSecret, daemonPublic, cwd, mode, readyFile] = process.argv.slice(2);
const step = (name, detail = {}) => console.log(JSON.stringify({ step: name, ...detail }));

const { socket, channel } = await connectSealed(url, deviceId, credential, deviceSecret, daemonPublic);

// The next message, opened: every message to this phone must be sealed.
async function next() {
  const message = JSON.parse(await socket.next(60000));
  assert.equal(message.t, 'enc', JSON.stringify(message));
  return JSON.parse(channel.open(message));
}
async function until(match) {
  for (;;) {
    const message = await next();
    if (match(message)) return message;
  }
}

step('auth_ok');
socket.send(channel.seal({ t: 'start_session', agent_id: 'test-agent', cwd }));
const { session_id: sessionId } = await until((m) => m.t === 'session_started');
step('session_started', { session_id: sessionId });

if (mode !== 'idle') {
  socket.send(channel.seal({ t: 'prompt', session_id: sessionId, text: 'gate note.txt hello' }));
  await until((m) => m.t === 'chunk' && JSON.stringify(m).includes('Gated'));
  step('turn_under_way');
  socket.send(channel.seal(mode === 'delete' ? { t: 'delete_session', session_id: sessionId }
                                             : { t: 'cancel', session_id: sessionId }));
  // A delete cuts the turn short and answers the prompt it cut; the phone
  // waits for that answer, the last message of the session, before leaving.
  if (mode === 'delete') {
    const cut = await until((m) => m.t === 'error' && m.session_id === sessionId);
    assert.equal(cut.message, 'session is no longer running');
    step('prompt_cut_short');
  }
}
socket.send(channel.seal({ t: 'rest_request', id: 'sync', method: 'GET', path: '/nowhere' }));
await until((m) => m.t === 'rest_response' && m.id === 'sync');
writeWhole(`${readyFile}.sent`, sessionId);
step('handled');

if (mode === 'stay') {
  while (!existsSync(readyFile)) await new Promise((resolve) => setTimeout(resolve, 20));
}
socket.ws.close();
step('left');
process.exit(0);
