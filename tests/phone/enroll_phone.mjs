// The test phone enrolling through a relay, driven by one JSON argument:
//   node enroll_phone.mjs '{"url","deviceId","credential","link","mode","staticSecret"}'
// Modes:
//   enroll     plaintext auth, enroll from the link (words must match its own),
//              then: plaintext auth refused, handshake + sealed auth admitted,
//              a sealed rest_request and a sealed e2ee_enroll answered sealed
//   attempts   four wrong MACs, the fifth, then the right one
//   savefail   the right MAC refused with no_ceremony; plaintext auth still works
//   handshake  a handshake with `staticSecret`, which the daemon must refuse
// Prints one JSON line per step; exits 0 when every step held.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';

import { enrollMessage, readEnrollLink, verificationWords } from './enrollment.mjs';
import { Phone } from './phone.mjs';
import { b64u, fromB64u, x25519KeyPair } from './phone_crypto.mjs';
import { PhoneSocket } from './transport.mjs';

const config = JSON.parse(process.argv[2]);
const step = (name, detail = {}) => console.log(JSON.stringify({ step: name, ...detail }));

async function connect() {
  const socket = await PhoneSocket.connect(config.url);
  socket.json = async () => JSON.parse(await socket.next(20000));
  return socket;
}

// A plaintext connection authorized with the credential (the daemon answers
// nothing to a plaintext auth; the next reply proves it was let in).
async function plaintextLogin() {
  const socket = await connect();
  socket.send({ t: 'auth', credential: config.credential });
  return socket;
}

async function enrollError(socket, message, reason) {
  socket.send(message);
  assert.deepEqual(await socket.json(), { t: 'e2ee_enroll_error', reason });
}

const staticKey = config.staticSecret ? x25519KeyPair(fromB64u(config.staticSecret)) : x25519KeyPair();

if (config.mode === 'enroll') {
  const { daemonPub, secret } = readEnrollLink(config.link);
  const socket = await plaintextLogin();
  socket.send(enrollMessage(secret, config.deviceId, staticKey.public));
  const ok = await socket.json();
  assert.equal(ok.t, 'e2ee_enroll_ok', JSON.stringify(ok));
  assert.deepEqual(ok.fingerprint, verificationWords(daemonPub, staticKey.public));
  step('enrolled', { words: ok.fingerprint, staticSecret: b64u(staticKey.secret) });
  await socket.close();

  const refused = await plaintextLogin();
  assert.deepEqual(await refused.json(), { t: 'e2ee_error', reason: 'plaintext_refused' });
  assert.equal((await refused.closed).reason, 'e2ee_plaintext_refused');
  step('plaintext_refused');

  const phone = new Phone();
  phone.staticKey = staticKey;
  phone.deviceId = config.deviceId;
  const sealed = await connect();
  const { ephemeral, hs1 } = phone.beginHandshake();
  sealed.send(hs1);
  const channel = phone.finishHandshake(ephemeral, await sealed.json(), daemonPub);
  sealed.send(channel.seal({ t: 'auth', credential: config.credential }));
  assert.deepEqual(JSON.parse(channel.open(await sealed.json())), { t: 'auth_ok' });
  step('sealed_auth');
  sealed.send(channel.seal({ t: 'rest_request', id: 'q-404', method: 'GET', path: '/no/such/route' }));
  assert.deepEqual(JSON.parse(channel.open(await sealed.json())),
    { t: 'rest_response', id: 'q-404', status: 404, body: { error: 'not_found', path: '/no/such/route' } });
  sealed.send(channel.seal(enrollMessage(secret, config.deviceId, staticKey.public)));
  assert.deepEqual(JSON.parse(channel.open(await sealed.json())), { t: 'e2ee_enroll_error', reason: 'no_ceremony' });
  step('sealed_replies');
} else if (config.mode === 'attempts') {
  const { secret } = readEnrollLink(config.link);
  const socket = await plaintextLogin();
  const right = enrollMessage(secret, config.deviceId, staticKey.public);
  const wrong = { ...right, mac: b64u(crypto.randomBytes(32)) };
  for (let i = 0; i < 4; i++) await enrollError(socket, wrong, 'bad_mac');
  await enrollError(socket, wrong, 'too_many_attempts');
  await enrollError(socket, right, 'no_ceremony');
  step('attempts');
} else if (config.mode === 'savefail') {
  const { secret } = readEnrollLink(config.link);
  const socket = await plaintextLogin();
  await enrollError(socket, enrollMessage(secret, config.deviceId, staticKey.public), 'no_ceremony');
  await socket.close();
  const again = await plaintextLogin();
  again.send({ t: 'list_dir', path: '/' });
  assert.equal((await again.json()).t, 'dir_listing');
  step('plaintext_still_works');
} else if (config.mode === 'handshake') {
  const phone = new Phone();
  phone.staticKey = staticKey;
  phone.deviceId = config.deviceId;
  const socket = await connect();
  socket.send(phone.beginHandshake().hs1);
  assert.deepEqual(await socket.json(), { t: 'e2ee_error', reason: 'not_enrolled' });
  step('not_enrolled');
} else {
  throw new Error(`unknown mode ${config.mode}`);
}
process.exit(0);
