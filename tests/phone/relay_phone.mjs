// The test phone through a relay, end-to-end encrypted:
//   node relay_phone.mjs URL DEVICE_ID CREDENTIAL DEVICE_SECRET DAEMON_PUBLIC
// URL is the relay's phone endpoint; DEVICE_SECRET is the enrolled device's
// static X25519 secret and DAEMON_PUBLIC the daemon's identity key (both
// base64url). Handshake, sealed auth, a sealed push token, a sealed
// management request; then a plaintext message on the channel, which the
// daemon must refuse. Prints one JSON line per step; exits 0 when every step
// held.
import assert from 'node:assert/strict';

import { Phone } from './phone.mjs';
import { fromB64u, x25519KeyPair } from './phone_crypto.mjs';
import { PhoneSocket } from './transport.mjs';

const [url, deviceId, credential, deviceSecret, daemonPublic] = process.argv.slice(2);

const phone = new Phone();
phone.staticKey = x25519KeyPair(fromB64u(deviceSecret));
phone.deviceId = deviceId;
const socket = await PhoneSocket.connect(url);
const step = (name, detail = {}) => console.log(JSON.stringify({ step: name, ...detail }));

const nextJson = async () => JSON.parse(await socket.next(20000));

const { ephemeral, hs1 } = phone.beginHandshake();
socket.send(hs1);
const hs2 = await nextJson();
assert.equal(hs2.t, 'e2ee_hs2', JSON.stringify(hs2));
const channel = phone.finishHandshake(ephemeral, hs2, fromB64u(daemonPublic));
step('handshake');

socket.send(channel.seal({ t: 'auth', credential }));
const authOk = JSON.parse(channel.open(await nextJson()));
assert.equal(authOk.t, 'auth_ok', JSON.stringify(authOk));
step('auth_ok');

socket.send(channel.seal({ t: 'register_push_token', token: 'sealed-push-token', platform: 'ios' }));
socket.send(channel.seal({ t: 'rest_request', id: 'q-1', method: 'GET', path: '/nowhere' }));
const reply = JSON.parse(channel.open(await nextJson()));
assert.equal(reply.t, 'rest_response', JSON.stringify(reply));
assert.equal(reply.id, 'q-1');
step('rest_response', { status: reply.status });

socket.send({ t: 'list_dir', path: '/' });
const refusal = await nextJson();
assert.deepEqual(refusal, { t: 'e2ee_error', reason: 'plaintext_refused' });
const closed = await socket.closed;
assert.equal(closed.code, 4000);
assert.equal(closed.reason, 'e2ee_plaintext_refused');
step('plaintext_refused');
process.exit(0);
