// The test phone through a relay whose daemon connection is reset while the
// phone reads a stream of sealed frames:
//   node relay_reset_phone.mjs URL DEVICE_ID CREDENTIAL DEVICE_SECRET DAEMON_PUBLIC CWD
// Handshake and sealed auth, then a sealed terminal that prints without end
// (in CWD); every frame from the daemon must open with the next counter. A
// sealed probe goes out every 250 ms: once the daemon's connection to the
// relay is new, the probe meets a daemon that has forgotten the channel and
// is refused in the clear. The phone then connects anew, handshakes again,
// attaches to its terminal and reads on past where it was, counters in order. Prints one JSON
// line per step; exits 0 when every step held.
import assert from 'node:assert/strict';

import { connectSealed } from './sealed_connection.mjs';

const [url, deviceId, credential, deviceSecret, daemonPublic, cwd] = process.argv.slice(2);
const step = (name, detail = {}) => console.log(JSON.stringify({ step: name, ...detail }));

// A new connection with a new channel, authenticated.
const connect = () => connectSealed(url, deviceId, credential, deviceSecret, daemonPublic);

// The next message, opened when sealed (which checks its counter).
async function nextMessage(socket, channel, timeoutMs = 30000) {
  const message = JSON.parse(await socket.next(timeoutMs));
  return message.t === 'enc' ? JSON.parse(channel.open(message)) : message;
}

let { socket, channel } = await connect();
step('handshake');
socket.send(channel.seal({
  t: 'terminal_start', session_id: 'flood', cwd, command: 'sh', args: ['-c', 'while :; do echo tick; done'],
}));

let lastSeq = 0;
let outputs = 0;
const probe = setInterval(() => socket.send(channel.seal({ t: 'terminal_list' })), 250);
for (;;) {
  const message = await nextMessage(socket, channel);
  if (message.t === 'terminal_output') {
    lastSeq = message.seq;
    outputs += 1;
  } else if (message.t === 'e2ee_error') {
    assert.equal(message.reason, 'decrypt_failed', JSON.stringify(message));
    break;
  }
}
clearInterval(probe);
const closed = await socket.closed;
assert.equal(closed.code, 4000);
assert.equal(closed.reason, 'e2ee_decrypt_failed');
step('refused_after_reset', { outputs, last_seq: lastSeq });

({ socket, channel } = await connect());
step('handshake_again');
socket.send(channel.seal({ t: 'terminal_attach', session_id: 'flood', from_seq: lastSeq }));
const started = await nextMessage(socket, channel);
assert.equal(started.t, 'terminal_started', JSON.stringify(started));
// Replayed and live output may interleave (the phone orders by seq); what
// counts is that every frame opens and the output goes on past where it was.
const seen = new Set();
while (seen.size < 20) {
  const message = await nextMessage(socket, channel);
  assert.equal(message.t, 'terminal_output', JSON.stringify(message));
  if (message.seq > lastSeq) seen.add(message.seq);
}
step('reads_after_rehandshake', { frames: channel.recvCounter, new_output: seen.size });
process.exit(0);
