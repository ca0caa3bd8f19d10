// The test phone against the daemon's end-to-end-encryption harness.
//   node e2ee_suite.mjs SCENARIO     (QV_E2EE_HARNESS names the harness program)
// Exits 0 when the scenario holds; prints what failed otherwise.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { WebSocketServer } from 'ws';

import { DaemonHarness } from './daemon_harness.mjs';
import { LABELS, Phone, buildFrame, parseFrame, tamper } from './phone.mjs';
import {
  aeadOpen, aeadSeal, b64u, fromB64u, hkdfSha256, x25519, x25519KeyPair, x25519PublicKey,
} from './phone_crypto.mjs';
import { PhoneSocket } from './transport.mjs';

const hex = (text) => Buffer.from(text.replace(/\s+/g, ''), 'hex');

// A daemon with an identity and one enrolled, paired phone.
async function withDaemon(body) {
  const daemon = new DaemonHarness(process.env.QV_E2EE_HARNESS);
  try {
    const { ack } = await daemon.command('mint');
    const identity = fromB64u(ack.public_key);
    const phone = new Phone();
    phone.deviceId = (await daemon.command('pair', { enrolled_pubkey: phone.enrolledKey })).ack.device_id;
    await body({ daemon, identity, phone });
  } finally {
    await daemon.close();
  }
}

async function handshake(daemon, phone, identity, clientId) {
  const { ephemeral, hs1 } = phone.beginHandshake();
  const { messages } = await daemon.command('hs1', { client_id: clientId, device_id: hs1.device_id, eph_pub: hs1.eph_pub });
  assert.equal(messages.length, 1, JSON.stringify(messages));
  const { envelope } = messages[0];
  assert.deepEqual(Object.keys(envelope), ['type', 'target_client_id', 'payload']);
  assert.equal(envelope.type, 'daemon_message');
  assert.equal(envelope.target_client_id, clientId);
  assert.deepEqual(Object.keys(envelope.payload), ['t', 'eph_pub', 'confirm'], 'e2ee_hs2 travels in the clear');
  return { channel: phone.finishHandshake(ephemeral, envelope.payload, identity), hs2: envelope.payload };
}

// The daemon's sealed payload in an envelope, opened by the phone.
function openEnvelope(channel, envelope) {
  assert.deepEqual(Object.keys(envelope.payload), ['t', 'n', 'c']);
  return channel.open(envelope.payload);
}

const scenarios = {
  // The phone's primitives against the published vectors.
  async vectors() {
    // RFC 7748, section 5.2 (one iteration) and section 6.1.
    assert.equal(x25519(hex('a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4'),
      hex('e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c')).toString('hex'),
    'c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552');
    const alice = hex('77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a');
    const bob = hex('5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb');
    assert.equal(x25519PublicKey(alice).toString('hex'), '8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a');
    assert.equal(x25519PublicKey(bob).toString('hex'), 'de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f');
    const shared = '4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742';
    assert.equal(x25519(alice, x25519PublicKey(bob)).toString('hex'), shared);
    assert.equal(x25519(bob, x25519PublicKey(alice)).toString('hex'), shared);

    // RFC 8439, section 2.8.2.
    const key = hex('808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f');
    const iv = hex('070000004041424344454647');
    const aad = hex('50515253c0c1c2c3c4c5c6c7');
    const plain = Buffer.from("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.");
    const sealed = aeadSeal(key, iv, plain, aad);
    assert.equal(sealed.toString('hex'),
      'd31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b' +
      '1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc' +
      '3ff4def08e4b7a9de576d26586cec64b6116' + '1ae10b594f09e26a7e902ecbd0600691');
    assert.equal(aeadOpen(key, iv, sealed, aad).toString(), plain.toString());
    const flipped = Buffer.from(sealed);
    flipped[0] ^= 1;
    assert.throws(() => aeadOpen(key, iv, flipped, aad));

    // RFC 5869, test cases 1 and 3.
    const ikm = Buffer.alloc(22, 0x0b);
    assert.equal(hkdfSha256(ikm, hex('000102030405060708090a0b0c'), hex('f0f1f2f3f4f5f6f7f8f9'), 42).toString('hex'),
      '3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865');
    assert.equal(hkdfSha256(ikm, Buffer.alloc(0), Buffer.alloc(0), 42).toString('hex'),
      '8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8');

    // Strict base64url: one accepted text per byte string.
    assert.equal(fromB64u('AQID').toString('hex'), '010203');
    for (const bad of ['AQ==', 'AQ=', 'AR', 'A+/B', 'A', ' AQID']) assert.throws(() => fromB64u(bad), bad);
    // The labels' fixed lengths.
    assert.deepEqual([LABELS.transcript.length, LABELS.keys.length, LABELS.confirm.length], [13, 15, 18]);
  },

  // The handshake completes and both sides agree; the daemon's key is new each time.
  async handshake() {
    await withDaemon(async ({ daemon, identity, phone }) => {
      const seen = new Set();
      for (let i = 0; i < 4; i++) {
        const { hs2 } = await handshake(daemon, phone, identity, `client-${i}`);
        seen.add(hs2.eph_pub);
        const { ack } = await daemon.command('counters', { client_id: `client-${i}` });
        assert.deepEqual([ack.send, ack.recv], [0, 0]);
      }
      assert.equal(seen.size, 4, 'a fresh ephemeral key at every handshake');
    });
  },

  // Daemon to phone: counters from 1, JSON and binary frames on one counter,
  // plaintext exactly the compact payload, handshake replies in the clear.
  async outbound() {
    await withDaemon(async ({ daemon, identity, phone }) => {
      const { channel } = await handshake(daemon, phone, identity, 'c1');
      const payload = { t: 'chunk', session_id: 's1', text: 'héllo "world"\n', list: [1, { k: null }] };
      // The unsealed form, as a client without a channel receives it.
      const clear = (await daemon.command('send', { client_id: 'plain', payload })).messages[0];
      assert.deepEqual(clear.envelope.payload, payload);
      const prefix = '{"type":"daemon_message","target_client_id":"plain","payload":';
      assert.ok(clear.text.startsWith(prefix) && clear.text.endsWith('}'), clear.text);
      const clearPayloadText = clear.text.slice(prefix.length, -1);

      const first = (await daemon.command('send', { client_id: 'c1', payload })).messages[0].envelope;
      assert.equal(first.payload.n, 1);
      const text = openEnvelope(channel, first);
      assert.equal(text, clearPayloadText, 'exactly the payload text that goes unsealed');
      const second = (await daemon.command('send', { client_id: 'c1', payload: { t: 'auth_ok' } })).messages[0].envelope;
      assert.equal(second.payload.n, 2);
      assert.equal(openEnvelope(channel, second), '{"t":"auth_ok"}');

      const inner = buildFrame(JSON.stringify({ type: 'binary_history', session_id: 's1' }), crypto.randomBytes(3000));
      const sent = await daemon.command('send_binary', {
        client_id: 'c1', metadata: { type: 'binary_history', session_id: 's1' }, body: b64u(parseFrame(inner).body),
      });
      const { frame } = sent.messages[0];
      const outer = parseFrame(frame);
      assert.equal(outer.metadataText, '{"type":"e2ee_enc","target_client_id":"c1","n":3}');
      const opened = channel.openFrame(frame);
      const original = parseFrame(opened);
      assert.deepEqual(original.metadata, { type: 'binary_history', session_id: 's1', target_client_id: 'c1' });
      assert.ok(original.body.equals(parseFrame(inner).body));

      // The handshake's replies pass in the clear; the envelope around a sealed payload stays readable.
      for (const reply of [{ t: 'e2ee_hs2', eph_pub: 'x', confirm: 'y' }, { t: 'e2ee_error', reason: 'decrypt_failed' }]) {
        const out = (await daemon.command('send', { client_id: 'c1', payload: reply })).messages[0].envelope;
        assert.deepEqual(out.payload, reply);
      }
      const permission = { t: 'permission_request', session_id: 's1', request_id: 'r1' };
      const hinted = (await daemon.command('send', { client_id: 'c1', payload: permission })).messages[0].envelope;
      assert.deepEqual(Object.keys(hinted), ['type', 'target_client_id', 'payload', 'notify']);
      assert.deepEqual(hinted.notify, { kind: 'permission', session_id: 's1' });
      assert.equal(hinted.payload.n, 4);
      assert.deepEqual(JSON.parse(openEnvelope(channel, hinted)), permission);

      // A skipped frame is refused by the phone: its counter stays.
      const fifth = (await daemon.command('send', { client_id: 'c1', payload: { t: 'x' } })).messages[0].envelope;
      const sixth = (await daemon.command('send', { client_id: 'c1', payload: { t: 'y' } })).messages[0].envelope;
      assert.throws(() => channel.open(sixth.payload), /expected counter 5, got 6/);
      assert.equal(channel.open(fifth.payload), '{"t":"x"}');
      assert.throws(() => channel.open(fifth.payload), /expected counter 6, got 5/);
    });
  },

  // Phone to daemon: strict counters; every broken frame opens nothing and
  // leaves the daemon's receive counter where it was.
  async inbound() {
    await withDaemon(async ({ daemon, identity, phone }) => {
      const { channel } = await handshake(daemon, phone, identity, 'c1');
      const enc = (frame) => daemon.command('enc', { client_id: 'c1', n: frame.n, c: frame.c }).then((r) => r.ack.plaintext);
      const recv = async () => (await daemon.command('counters', { client_id: 'c1' })).ack.recv;

      const auth = { t: 'auth', credential: 'secret-credential' };
      const first = channel.seal(auth);
      assert.equal(first.n, 1, 'the first frame carries n = 1');
      assert.equal(await enc(first), JSON.stringify(auth));
      assert.equal(await recv(), 1);

      const second = channel.seal({ t: 'list_dir', path: '/' });
      const third = channel.seal({ t: 'ping' });
      const broken = {
        'flipped bit': tamper.flipBit(second, 3, 5),
        'flipped tag bit': tamper.flipBit(second, fromB64u(second.c).length - 1, 7),
        'padded c': tamper.padC(second),
        'c of 15 bytes': tamper.truncate(second, 15),
        'undecodable c': { ...second, c: 'not base64!' },
        replayed: first,
        'skipped (n = 3 first)': third,
        'counter changed': tamper.withCounter(third, 2),
      };
      for (const [name, frame] of Object.entries(broken)) {
        assert.equal(await enc(frame), null, name);
        assert.equal(await recv(), 1, `${name}: the counter stays`);
      }
      // In order they open.
      assert.equal(await enc(second), '{"t":"list_dir","path":"/"}');
      assert.equal(await enc(third), '{"t":"ping"}');
      assert.equal(await recv(), 3);
      assert.equal(await enc(second), null, 'reordered: an older frame after a newer one');
      assert.equal(await recv(), 3);
    });
  },

  // Each refusal row: the e2ee_error in the clear, then the close, and the client forgotten.
  async refusals() {
    await withDaemon(async ({ daemon, identity, phone }) => {
      const refused = async (clientId, deviceId, ephPub, reason, closeCode) => {
        const { messages } = await daemon.command('hs1', { client_id: clientId, device_id: deviceId, eph_pub: ephPub });
        assert.deepEqual(messages.map((m) => m.envelope), [
          { type: 'daemon_message', target_client_id: clientId, payload: { t: 'e2ee_error', reason } },
          { type: 'close_client', target_client_id: clientId, payload: { reason: closeCode } },
        ], `${clientId}: ${reason}`);
        assert.deepEqual((await daemon.command('counters', { client_id: clientId })).ack.channel, false);
      };
      const eph = () => b64u(x25519KeyPair().public);

      const unenrolled = (await daemon.command('pair')).ack.device_id;
      await refused('r1', unenrolled, eph(), 'not_enrolled', 'e2ee_not_enrolled');
      await refused('r2', 'no-such-device', 'not base64', 'not_enrolled', 'e2ee_not_enrolled');
      await refused('r3', phone.deviceId, `${eph()}=`, 'bad_handshake', 'e2ee_bad_handshake');
      await refused('r4', phone.deviceId, b64u(crypto.randomBytes(31)), 'bad_handshake', 'e2ee_bad_handshake');
      await refused('r5', phone.deviceId, b64u(Buffer.alloc(32)), 'bad_handshake', 'e2ee_bad_handshake');

      // A second handshake on a channel is refused and takes the channel away.
      await handshake(daemon, phone, identity, 'r6');
      await refused('r6', phone.deviceId, eph(), 'bad_handshake', 'e2ee_bad_handshake');
      // A revoked device is no longer enrolled.
      await daemon.command('revoke', { device_id: phone.deviceId });
      await refused('r7', phone.deviceId, eph(), 'not_enrolled', 'e2ee_not_enrolled');
    });
    // A daemon without an identity file refuses even an enrolled phone.
    const daemon = new DaemonHarness(process.env.QV_E2EE_HARNESS);
    try {
      const phone = new Phone();
      phone.deviceId = (await daemon.command('pair', { enrolled_pubkey: phone.enrolledKey })).ack.device_id;
      const { hs1 } = phone.beginHandshake();
      const { messages } = await daemon.command('hs1', { client_id: 'c', device_id: hs1.device_id, eph_pub: hs1.eph_pub });
      assert.deepEqual(messages.map((m) => m.envelope.payload), [{ t: 'e2ee_error', reason: 'bad_handshake' }, { reason: 'e2ee_bad_handshake' }]);
    } finally {
      await daemon.close();
    }
  },

  // 1,000 random secrets with the bits clamping changes set: both sides agree
  // on the public keys; identity files written by the phone load as written.
  async public_keys() {
    const daemon = new DaemonHarness(process.env.QV_E2EE_HARNESS);
    try {
      const secrets = Array.from({ length: 1000 }, () => {
        const s = crypto.randomBytes(32);
        s[0] |= crypto.randomInt(1, 8);
        s[31] |= 0x80;
        return s;
      });
      const { ack } = await daemon.command('pubkeys', { secrets: secrets.map(b64u) });
      assert.deepEqual(ack.public_keys, secrets.map((s) => b64u(x25519PublicKey(s))));
      for (const secret of secrets.slice(0, 5)) {
        const text = `{\n  "schema_version": 1,\n  "secret_key": "${b64u(secret)}",\n  "public_key": "${b64u(x25519PublicKey(secret))}",\n  "created_at": "2024-01-01T00:00:00Z"\n}`;
        const loaded = await daemon.command('load_identity', { text });
        assert.equal(loaded.ack.public_key, b64u(x25519PublicKey(secret)));
      }
    } finally {
      await daemon.close();
    }
  },

  // The transport against a loopback WebSocket server: text and binary both ways.
  async transport() {
    const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
    await new Promise((resolve) => server.once('listening', resolve));
    server.on('connection', (ws) => ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary })));
    try {
      const socket = await PhoneSocket.connect(`ws://127.0.0.1:${server.address().port}/`);
      socket.send({ t: 'e2ee_hs1', device_id: 'd', eph_pub: 'x' });
      assert.deepEqual(JSON.parse(await socket.next()), { t: 'e2ee_hs1', device_id: 'd', eph_pub: 'x' });
      const frame = buildFrame('{"type":"binary_history"}', Buffer.from([0, 1, 2]));
      socket.send(frame);
      assert.ok((await socket.next()).equals(frame));
      await socket.close();
    } finally {
      await new Promise((resolve) => server.close(resolve));
    }
  },
};

const name = process.argv[2];
if (!scenarios[name]) {
  console.error(`unknown scenario ${JSON.stringify(name)}; one of: ${Object.keys(scenarios).join(', ')}`);
  process.exit(2);
}
try {
  await scenarios[name]();
  console.log(`${name}: ok`);
} catch (error) {
  console.error(`${name}: FAILED`);
  console.error(error);
  process.exit(1);
}
