// The primitives a phone needs, on node:crypto only: strict base64url,
// X25519 on raw 32-byte keys, SHA-256, HMAC-SHA256, HKDF-SHA256 (RFC 5869,
// written out from its two steps) and ChaCha20-Poly1305 (RFC 8439).
import crypto from 'node:crypto';

// base64url without padding; decoding accepts exactly the texts encoding
// gives (no "=", no other alphabet, no stray bits in the last character).
export function b64u(bytes) {
  return Buffer.from(bytes).toString('base64url');
}

export function fromB64u(text) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) {
    throw new Error(`not base64url: ${JSON.stringify(text)}`);
  }
  const bytes = Buffer.from(text, 'base64url');
  if (b64u(bytes) !== text) throw new Error(`not canonical base64url: ${JSON.stringify(text)}`);
  return bytes;
}

export function sha256(...parts) {
  const hash = crypto.createHash('sha256');
  for (const part of parts) hash.update(part);
  return hash.digest();
}

export function hmacSha256(key, ...parts) {
  const mac = crypto.createHmac('sha256', key);
  for (const part of parts) mac.update(part);
  return mac.digest();
}

export function hkdfSha256(ikm, salt, info, length) {
  const prk = hmacSha256(salt, ikm);  // an empty salt is the same HMAC key as 32 zero bytes
  const blocks = [];
  let previous = Buffer.alloc(0);
  for (let i = 1; blocks.length * 32 < length; i++) {
    previous = hmacSha256(prk, previous, info, Buffer.from([i]));
    blocks.push(previous);
  }
  return Buffer.concat(blocks).subarray(0, length);
}

// DER wrappers that let node:crypto take raw X25519 keys.
const PKCS8_X25519 = Buffer.from('302e020100300506032b656e04220420', 'hex');
const SPKI_X25519 = Buffer.from('302a300506032b656e032100', 'hex');

function privateKey(secret) {
  return crypto.createPrivateKey({ key: Buffer.concat([PKCS8_X25519, secret]), format: 'der', type: 'pkcs8' });
}

function publicKey(pub) {
  return crypto.createPublicKey({ key: Buffer.concat([SPKI_X25519, pub]), format: 'der', type: 'spki' });
}

// X25519(secret, 9); the secret is used as stored, clamped by the function.
export function x25519PublicKey(secret) {
  return crypto.createPublicKey(privateKey(secret)).export({ format: 'der', type: 'spki' }).subarray(SPKI_X25519.length);
}

export function x25519(secret, pub) {
  return crypto.diffieHellman({ privateKey: privateKey(secret), publicKey: publicKey(pub) });
}

export function x25519KeyPair(secret = crypto.randomBytes(32)) {
  return { secret, public: x25519PublicKey(secret) };
}

export function aeadSeal(key, nonce, plaintext, aad) {
  const cipher = crypto.createCipheriv('chacha20-poly1305', key, nonce, { authTagLength: 16 });
  cipher.setAAD(aad, { plaintextLength: plaintext.length });
  return Buffer.concat([cipher.update(plaintext), cipher.final(), cipher.getAuthTag()]);
}

// Throws on a short frame or a tag that does not verify.
export function aeadOpen(key, nonce, sealed, aad) {
  if (sealed.length < 16) throw new Error('sealed bytes shorter than the tag');
  const body = sealed.subarray(0, sealed.length - 16);
  const decipher = crypto.createDecipheriv('chacha20-poly1305', key, nonce, { authTagLength: 16 });
  decipher.setAAD(aad, { plaintextLength: body.length });
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([decipher.update(body), decipher.final()]);
}
