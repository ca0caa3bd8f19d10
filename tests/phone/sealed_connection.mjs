// An enrolled phone's connection through the relay: a new socket with a new
// end-to-end-encrypted channel, authenticated by a sealed `auth` whose
// `auth_ok` has been read.
import assert from 'node:assert/strict';

import { Phone } from './phone.mjs';
import { fromB64u, x25519KeyPair } from './phone_crypto.mjs';
import { PhoneSocket } from './transport.mjs';

// DEVICE_SECRET is the enrolled device's static X25519 secret and
// DAEMON_PUBLIC the daemon's identity key, both base64url.
export async function connectSealed(url, deviceId, credential, deviceSecret, daemonPublic) {
  const phone = new Phone();
  phone.staticKey = x25519KeyPair(fromB64u(deviceSecret));
  phone.deviceId = deviceId;
  const socket = await PhoneSocket.connect(url);
  const { ephemeral, hs1 } = phone.beginHandshake();
  socket.send(hs1);
  const channel = phone.finishHandshake(ephemeral, JSON.parse(await socket.next(20000)), fromB64u(daemonPublic));
  socket.send(channel.seal({ t: 'auth', credential }));
  const authOk = JSON.parse(channel.open(JSON.parse(await socket.next(20000))));
  assert.equal(authOk.t, 'auth_ok', JSON.stringify(authOk));
  return { socket, channel };
}
