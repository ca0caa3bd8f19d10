// The phone that leaves its relay connection while its session still works
// for it, and the one the relay gives the ended connection's id to next:
//   node relay_reuse_phone.mjs holder URL DIR OPTIONS
//   node relay_reuse_phone.mjs next URL DIR OPTIONS
// OPTIONS is one JSON object:
//   auth       {credential} to authenticate in the clear; with device_id,
//              device_secret and daemon_public, through a channel (handshake,
//              then a sealed auth); absent (next only): it never authenticates
//   start      (holder) a folder: starts a session there, writes DIR/session
//   go         (holder) waits for DIR/go before it prompts
//   prompt     (holder) {session_id, text}: prompts that session (the one it
//              started when no id is given)
//   leave_on   (holder) leaves once a message with this "t" arrives; absent:
//              once DIR/leave exists
// The holder writes DIR/left once it has closed its connection. The next
// phone writes DIR/connected once it has sent what it sends, and takes every
// message until DIR/stop exists; when authenticated, it then asks for a
// folder listing, whose answer comes behind everything sent to it before.
// Both print one JSON line per message received ({"got": ...}) and exit 0.
import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { writeWhole } from '../support/whole_file.mjs';

import { Phone } from './phone.mjs';
import { fromB64u, x25519KeyPair } from './phone_crypto.mjs';
import { PhoneSocket } from './transport.mjs';

const [role, url, dir, optionsText] = process.argv.slice(2);
const options = JSON.parse(optionsText);
const print = (line) => console.log(JSON.stringify(line));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const socket = await PhoneSocket.connect(url);
let channel = null;

// Opens sealed messages once there is a channel; binary frames as their size.
function read(raw) {
  if (typeof raw !== 'string') return { binary: raw.length };
  const message = JSON.parse(raw);
  if (channel && message.t === 'enc') return JSON.parse(channel.open(message));
  return message;
}
const send = (message) => socket.send(channel ? channel.seal(message) : message);

async function next(timeoutMs) {
  const message = read(await socket.next(timeoutMs));
  print({ got: message });
  return message;
}
async function until(match, timeoutMs = 120000) {
  for (;;) {
    const message = await next(timeoutMs);
    if (match(message)) return message;
  }
}

async function authenticate(auth) {
  if (!auth.device_id) {
    send({ t: 'auth', credential: auth.credential });
    return;
  }
  const phone = new Phone();
  phone.staticKey = x25519KeyPair(fromB64u(auth.device_secret));
  phone.deviceId = auth.device_id;
  const { ephemeral, hs1 } = phone.beginHandshake();
  socket.send(hs1);
  const hs2 = JSON.parse(await socket.next(20000));
  channel = phone.finishHandshake(ephemeral, hs2, fromB64u(auth.daemon_public));
  send({ t: 'auth', credential: auth.credential });
  await until((m) => m.t === 'auth_ok');
}

if (role === 'holder') {
  await authenticate(options.auth);
  let sessionId = options.prompt?.session_id;
  if (options.start) {
    send({ t: 'start_session', agent_id: 'test-agent', cwd: options.start });
    ({ session_id: sessionId } = await until((m) => m.t === 'session_started'));
    writeWhole(join(dir, 'session'), sessionId);
  }
  if (options.go) {
    while (!existsSync(join(dir, 'go'))) await sleep(20);
  }
  if (options.prompt) send({ t: 'prompt', session_id: sessionId, text: options.prompt.text });
  if (options.leave_on) {
    await until((m) => m.t === options.leave_on);
  } else {
    while (!existsSync(join(dir, 'leave'))) await sleep(20);
  }
  await socket.close();
  writeFileSync(join(dir, 'left'), '');
  print({ step: 'left' });
} else {
  assert.equal(role, 'next');
  if (options.auth) await authenticate(options.auth);
  writeFileSync(join(dir, 'connected'), '');
  // Nothing waits on the socket meanwhile: what arrives stays in its queue.
  const drain = () => {
    while (socket.queue.length) print({ got: read(socket.queue.shift()) });
  };
  while (!existsSync(join(dir, 'stop'))) {
    drain();
    await sleep(20);
  }
  if (options.auth) {
    send({ t: 'list_dir', path: dir });
    await until((m) => m.t === 'dir_listing');
  } else {
    // Whatever was on its way by now.
    await sleep(500);
    drain();
  }
  await socket.close();
  print({ step: 'stopped' });
}
process.exit(0);
