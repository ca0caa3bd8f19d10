// The test phone, end-to-end encrypted (through a relay, or a local daemon's
// "/?e2ee=1" socket), that sends management requests one right behind the
// other, as an app that does not await each answer before the next:
//   node rest_sequence_phone.mjs URL DEVICE_ID CREDENTIAL DEVICE_SECRET DAEMON_PUBLIC REQUESTS OUT_FILE [LEAVE_AFTER]
// REQUESTS is a JSON array of {method, path, query?, body?, after?}; each goes as a
// sealed `rest_request` with the id "q-<its index>", all of them before any
// answer is read. One with `after`, a file's path, is sent once that file
// exists (the test's seam to send it while an earlier one is held), and
// that path with ".sent" added is written once it is sent. Once each has its
// `rest_response`, the opened replies, in the order they came, are written
// to OUT_FILE as a JSON array. Prints one JSON
// line per step; exits 0 when every step held. With LEAVE_AFTER, a file's
// path, the phone reads no answer: once that file exists it closes its
// connection (LEAVE_AFTER + ".closing" is written once the close is sent)
// and exits.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';

import { writeWhole } from '../support/whole_file.mjs';

import { connectSealed } from './sealed_connection.mjs';

const [url, deviceId, credential, deviceSecret, daemonPublic, requestsText, outFile, leaveAfter] =
  process.argv.slice(2);
const until = async (file) => {
  while (!existsSync(file)) await new Promise((resolve) => setTimeout(resolve, 10));
};
const step = (name, detail = {}) => console.log(JSON.stringify({ step: name, ...detail }));

const { socket, channel } = await connectSealed(url, deviceId, credential, deviceSecret, daemonPublic);
step('auth_ok');

const requests = JSON.parse(requestsText);
for (const [i, request] of requests.entries()) {
  if (request.after !== undefined) await until(request.after);
  const message = { t: 'rest_request', id: `q-${i}`, method: request.method, path: request.path };
  if (request.query !== undefined) message.query = request.query;
  if (request.body !== undefined) message.body = request.body;
  socket.send(channel.seal(message));
  if (request.after !== undefined) writeWhole(`${request.after}.sent`, '');
}
step('sent', { count: requests.length });
if (leaveAfter !== undefined) {
  await until(leaveAfter);
  // Its close is on its way once LEAVE_AFTER + ".closing" exists.
  const closed = socket.close();
  writeWhole(`${leaveAfter}.closing`, '');
  await closed;
  step('left');
  process.exit(0);
}

const replies = [];
while (replies.length < requests.length) {
  const message = JSON.parse(await socket.next(120000));
  assert.equal(message.t, 'enc', JSON.stringify(message));
  const reply = JSON.parse(channel.open(message));
  if (reply.t !== 'rest_response') continue;
  assert.ok(!replies.some((r) => r.id === reply.id), `a second reply to ${reply.id}`);
  replies.push(reply);
  step('rest_response', { id: reply.id, status: reply.status });
}
writeWhole(outFile, JSON.stringify(replies));
socket.ws.close();
process.exit(0);
