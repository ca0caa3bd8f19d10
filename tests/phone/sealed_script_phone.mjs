// The test phone, end-to-end encrypted (through a relay, or a local daemon's
// "/?e2ee=1" socket), that follows a script of steps:
//   node sealed_script_phone.mjs URL DEVICE_ID CREDENTIAL DEVICE_SECRET DAEMON_PUBLIC SCRIPT OUT_FILE
// SCRIPT is a JSON array of steps, each one of:
//   {"send": MESSAGE}                sealed; "$NAME" in a text is the value saved as NAME
//   {"wait": PATTERN, "save": {NAME: MEMBER}}
//                                    the next message received (or one received earlier and
//                                    not yet waited for) whose members equal PATTERN's, with
//                                    the same "$NAME" values; its MEMBERs are saved
//   {"wait_any": [PATTERN, ...]}     the next message that matches any of them
//   {"after": FILE}                  waits until FILE exists (the test's seam)
//   {"write": FILE}                  writes FILE (the test's signal)
// Every message received, opened, is kept in the order it came; once the
// last step has held, OUT_FILE gets {"received": [...], "saved": {...}}.
// Prints one JSON line per step; exits 0 when every step held.
import { existsSync } from 'node:fs';

import { writeWhole } from '../support/whole_file.mjs';

import { connectSealed } from './sealed_connection.mjs';

const [url, deviceId, credential, deviceSecret, daemonPublic, scriptText, outFile] = process.argv.slice(2);
const step = (name, detail = {}) => console.log(JSON.stringify({ step: name, ...detail }));

const { socket, channel } = await connectSealed(url, deviceId, credential, deviceSecret, daemonPublic);
step('auth_ok');

const saved = {};
const received = [];
let looked = 0;  // messages before this one were waited for, or passed by a wait

const resolve = (value) => {
  if (typeof value === 'string') return value.replace(/\$([A-Za-z_]+)/g, (_, name) => saved[name]);
  if (Array.isArray(value)) return value.map(resolve);
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([key, v]) => [key, resolve(v)]));
  }
  return value;
};
const matches = (message, pattern) =>
  Object.entries(resolve(pattern)).every(([key, value]) => JSON.stringify(message[key]) === JSON.stringify(value));

async function receive() {
  for (;;) {
    const data = await socket.next(120000);
    if (typeof data !== 'string') continue;  // a sealed history frame: not a step's business
    const message = JSON.parse(data);
    received.push(message.t === 'enc' ? JSON.parse(channel.open(message)) : message);
    return;
  }
}
async function waitFor(patterns) {
  for (;;) {
    while (looked < received.length) {
      const message = received[looked++];
      if (patterns.some((pattern) => matches(message, pattern))) return message;
    }
    await receive();
  }
}

for (const s of JSON.parse(scriptText)) {
  if (s.send !== undefined) {
    socket.send(channel.seal(resolve(s.send)));
    step('sent', { t: s.send.t });
  } else if (s.wait !== undefined || s.wait_any !== undefined) {
    const message = await waitFor(s.wait !== undefined ? [s.wait] : s.wait_any);
    for (const [name, member] of Object.entries(s.save ?? {})) saved[name] = message[member];
    step('got', { t: message.t });
  } else if (s.after !== undefined) {
    while (!existsSync(s.after)) await new Promise((r) => setTimeout(r, 10));
  } else if (s.write !== undefined) {
    writeWhole(s.write, JSON.stringify(saved));
  }
}
writeWhole(outFile, JSON.stringify({ received, saved }));
socket.ws.close();
process.exit(0);
