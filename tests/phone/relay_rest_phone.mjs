// The test phone through a relay, end-to-end encrypted, that asks a
// management request over its channel:
//   node relay_rest_phone.mjs URL DEVICE_ID CREDENTIAL DEVICE_SECRET DAEMON_PUBLIC METHOD PATH OUT_FILE
// Handshake and sealed auth, then a sealed `rest_request` {id "q-1", METHOD,
// PATH}; the opened text of its `rest_response`, exactly as it came, is
// written to OUT_FILE. Prints one JSON line per step; exits 0 when every
// step held.
import assert from 'node:assert/strict';

import { writeWhole } from '../support/whole_file.mjs';

import { connectSealed } from './sealed_connection.mjs';

const [url, deviceId, credential, deviceSecret, daemonPublic, method, path, outFile] = process.argv.slice(2);
const step = (name, detail = {}) => console.log(JSON.stringify({ step: name, ...detail }));

const { socket, channel } = await connectSealed(url, deviceId, credential, deviceSecret, daemonPublic);
step('auth_ok');

// The next message's opened text: every message to this phone must be sealed.
async function nextText() {
  const message = JSON.parse(await socket.next(120000));
  assert.equal(message.t, 'enc', JSON.stringify(message));
  return channel.open(message);
}

socket.send(channel.seal({ t: 'rest_request', id: 'q-1', method, path }));
for (;;) {
  const text = await nextText();
  const reply = JSON.parse(text);
  if (reply.t !== 'rest_response') continue;
  assert.equal(reply.id, 'q-1');
  writeWhole(outFile, text);
  step('rest_response', { status: reply.status });
  break;
}
socket.ws.close();
process.exit(0);
