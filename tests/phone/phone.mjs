// The phone's side of end-to-end encryption, written from the protocol: the
// initiator's key schedule, the daemon's confirmation check, sealed JSON
// payloads and binary history frames in both directions under strict
// counters, and helpers that break frames the ways an attacker would.
import {
  aeadOpen, aeadSeal, b64u, fromB64u, hkdfSha256, hmacSha256, sha256, x25519, x25519KeyPair,
} from './phone_crypto.mjs';

// Shared with the daemon byte for byte.
export const LABELS = {
  transcript: 'qv-e2ee-th-v1',
  keys: 'qv-e2ee-keys-v1',
  confirm: 'qv-e2ee-confirm-v1',
};

export const KIND_JSON = 1;
export const KIND_BINARY = 2;
const JSON_AAD = Buffer.from([1, 1]);
const BINARY_AAD_PREFIX = Buffer.from([1, 2]);

export function nonce(kind, n) {
  const out = Buffer.alloc(12);
  out[0] = kind;
  out.writeBigUInt64BE(BigInt(n), 4);
  return out;
}

// The device as initiator: DH terms with the roles mirrored, the same
// transcript order (daemon identity, device static, device ephemeral, daemon
// ephemeral) and the same split of the 64 HKDF bytes.
export function initiatorKeys({ deviceStatic, deviceEphemeral, daemonIdentity, daemonEphemeral, deviceId }) {
  const ikm = Buffer.concat([
    x25519(deviceEphemeral.secret, daemonEphemeral),
    x25519(deviceStatic.secret, daemonEphemeral),
    x25519(deviceEphemeral.secret, daemonIdentity),
  ]);
  const transcriptHash = sha256(
    Buffer.from(LABELS.transcript, 'ascii'), Buffer.from(deviceId, 'utf8'),
    daemonIdentity, deviceStatic.public, deviceEphemeral.public, daemonEphemeral);
  const okm = hkdfSha256(ikm, transcriptHash, Buffer.from(LABELS.keys, 'ascii'), 64);
  return { deviceToDaemon: okm.subarray(0, 32), daemonToDevice: okm.subarray(32, 64), transcriptHash };
}

export function confirmTag(key, transcriptHash) {
  return hmacSha256(key, Buffer.from(LABELS.confirm, 'ascii'), transcriptHash);
}

export class CounterError extends Error {}

// The binary history frame: "QVH1", version 1, metadata length (u32 BE), metadata, body.
export function parseFrame(bytes) {
  if (bytes.length < 9 || bytes.subarray(0, 4).toString('latin1') !== 'QVH1' || bytes[4] !== 1) {
    throw new Error('not a binary history frame');
  }
  const length = bytes.readUInt32BE(5);
  const metadataText = bytes.subarray(9, 9 + length).toString('utf8');
  return { metadataText, metadata: JSON.parse(metadataText), body: bytes.subarray(9 + length) };
}

export function buildFrame(metadataText, body) {
  const metadata = Buffer.from(metadataText, 'utf8');
  const header = Buffer.alloc(9);
  header.write('QVH1', 0, 'latin1');
  header[4] = 1;
  header.writeUInt32BE(metadata.length, 5);
  return Buffer.concat([header, metadata, body]);
}

// One established channel as the phone keeps it. Frames from the daemon,
// JSON and binary alike, share one counter, as do the phone's own.
export class Channel {
  constructor(keys) {
    this.keys = keys;
    this.sendCounter = 0;
    this.recvCounter = 0;
  }

  // {"t":"enc","n","c"} for one client message (an object or its text).
  seal(message) {
    const text = typeof message === 'string' ? message : JSON.stringify(message);
    const n = ++this.sendCounter;
    const sealed = aeadSeal(this.keys.deviceToDaemon, nonce(KIND_JSON, n), Buffer.from(text, 'utf8'), JSON_AAD);
    return { t: 'enc', n, c: b64u(sealed) };
  }

  #accept(n) {
    if (n !== this.recvCounter + 1) throw new CounterError(`expected counter ${this.recvCounter + 1}, got ${n}`);
  }

  // The compact JSON text inside a sealed payload from the daemon.
  open(enc) {
    if (enc?.t !== 'enc') throw new Error('not a sealed payload');
    this.#accept(enc.n);
    const plain = aeadOpen(this.keys.daemonToDevice, nonce(KIND_JSON, enc.n), fromB64u(enc.c), JSON_AAD);
    this.recvCounter = enc.n;
    return plain.toString('utf8');
  }

  // The inner frame of a sealed binary frame, exactly as the daemon built it.
  openFrame(bytes) {
    const { metadataText, metadata, body } = parseFrame(bytes);
    if (metadata.type !== 'e2ee_enc') throw new Error(`not a sealed frame: ${metadataText}`);
    this.#accept(metadata.n);
    const aad = Buffer.concat([BINARY_AAD_PREFIX, Buffer.from(metadataText, 'utf8')]);
    const inner = aeadOpen(this.keys.daemonToDevice, nonce(KIND_BINARY, metadata.n), body, aad);
    this.recvCounter = metadata.n;
    return inner;
  }
}

// A paired phone with its enrolled static key.
export class Phone {
  constructor() {
    this.staticKey = x25519KeyPair();
    this.deviceId = null;
  }

  get enrolledKey() {
    return b64u(this.staticKey.public);
  }

  // A fresh ephemeral key and the e2ee_hs1 message that carries it.
  beginHandshake() {
    const ephemeral = x25519KeyPair();
    return { ephemeral, hs1: { t: 'e2ee_hs1', device_id: this.deviceId, eph_pub: b64u(ephemeral.public) } };
  }

  // The channel from e2ee_hs2, after checking the daemon's confirmation tag.
  finishHandshake(ephemeral, hs2, daemonIdentity) {
    if (hs2?.t !== 'e2ee_hs2') throw new Error(`expected e2ee_hs2, got ${JSON.stringify(hs2)}`);
    const keys = initiatorKeys({
      deviceStatic: this.staticKey, deviceEphemeral: ephemeral, daemonIdentity,
      daemonEphemeral: fromB64u(hs2.eph_pub), deviceId: this.deviceId,
    });
    const expected = confirmTag(keys.daemonToDevice, keys.transcriptHash);
    if (!expected.equals(fromB64u(hs2.confirm))) throw new Error('e2ee_hs2 confirm does not verify');
    return new Channel(keys);
  }
}

// Ways to break a sealed payload on its way in.
export const tamper = {
  flipBit(enc, byte = 0, bit = 0) {
    const c = fromB64u(enc.c);
    c[byte] ^= 1 << bit;
    return { ...enc, c: b64u(c) };
  },
  padC(enc) {
    return { ...enc, c: `${enc.c}=` };
  },
  truncate(enc, length) {
    return { ...enc, c: b64u(fromB64u(enc.c).subarray(0, length)) };
  },
  withCounter(enc, n) {
    return { ...enc, n };
  },
};
