// The phone's side of enrollment, written from the protocol: reading the
// enrollment link, the MAC that proves the phone saw the link's secret, and
// the eight verification words both sides show.
import { b64u, fromB64u, hmacSha256, sha256 } from './phone_crypto.mjs';

// Shared with the daemon byte for byte.
export const ENROLL_LABEL = 'qv-e2ee-enroll-v1';
export const ENROLL_PAGE = 'https://quillvane.app/e2ee';
export const WORDS = [
  'acorn', 'adobe', 'agent', 'album', 'amber', 'anchor', 'apple', 'arrow',
  'atlas', 'badge', 'bamboo', 'beacon', 'birch', 'blaze', 'bronze', 'cabin',
  'candle', 'cedar', 'cherry', 'cliff', 'cobalt', 'coral', 'crane', 'dawn',
  'delta', 'desert', 'dolphin', 'dragon', 'eagle', 'ember', 'fable', 'falcon',
  'fern', 'flint', 'forest', 'galaxy', 'garnet', 'glacier', 'granite', 'harbor',
  'hazel', 'hollow', 'island', 'ivory', 'jasmine', 'jungle', 'kettle', 'lagoon',
  'lantern', 'lemon', 'lotus', 'maple', 'meadow', 'mirror', 'nectar', 'oasis',
  'orbit', 'pepper', 'quartz', 'raven', 'saddle', 'tiger', 'velvet', 'willow',
];

// The daemon's key and the one-time secret from the link the QR code holds.
export function readEnrollLink(link) {
  const prefix = `${ENROLL_PAGE}?p=`;
  if (!link.startsWith(prefix)) throw new Error(`not an enrollment link: ${link}`);
  const payload = JSON.parse(fromB64u(link.slice(prefix.length)).toString('utf8'));
  if (payload.v !== 1 || payload.kind !== 'e2ee-enroll') throw new Error(`unknown payload: ${JSON.stringify(payload)}`);
  const daemonPub = fromB64u(payload.daemonPub);
  const secret = fromB64u(payload.secret);
  if (daemonPub.length !== 32 || secret.length !== 32) throw new Error('payload keys are not 32 bytes');
  return { daemonPub, secret };
}

// HMAC-SHA256(secret, label ++ device id (UTF-8) ++ the device's 32-byte key).
export function enrollMac(secret, deviceId, devicePub) {
  return hmacSha256(secret, Buffer.from(ENROLL_LABEL, 'ascii'), Buffer.from(deviceId, 'utf8'), devicePub);
}

export function enrollMessage(secret, deviceId, devicePub) {
  return { t: 'e2ee_enroll', device_id: deviceId, device_pubkey: b64u(devicePub), mac: b64u(enrollMac(secret, deviceId, devicePub)) };
}

// Word i is WORDS[digest byte i mod 64] of SHA-256(daemon key ++ device key).
export function verificationWords(daemonPub, devicePub) {
  const digest = sha256(daemonPub, devicePub);
  return Array.from(digest.subarray(0, 8), (byte) => WORDS[byte % 64]);
}
