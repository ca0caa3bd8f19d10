// Who keeps a place among the strangers of a local server while others
// flood it, scenario by scenario:
//   node local_admission.mjs SCENARIO
// The server runs in the test's own process (tests/local/local_admission_test.cc),
// with room for QV_CAP strangers, and counts each loopback address as a
// host of its own, so that this one machine stands for many.
//   QV_PORT, QV_CAP, QV_HOME        the server, its strangers' cap, a folder to list
//   QV_MOMENT_MS                    how long a connection has to show each step
//   QV_CREDENTIAL                   a paired device's credential
//   QV_ENROLLED_ID, QV_ENROLLED_CREDENTIAL, QV_ENROLLED_SECRET, QV_DAEMON_PUBLIC
//                                   an enrolled device and the daemon's identity key
// Exits 0 when the scenario holds; prints what failed otherwise.
import assert from 'node:assert/strict';

import { flood, rawSocket, runScenario, strangers } from '../phone/local_daemon.mjs';
import { Phone } from '../phone/phone.mjs';
import { fromB64u, x25519KeyPair } from '../phone/phone_crypto.mjs';
import { PhoneSocket } from '../phone/transport.mjs';

const env = process.env;
const port = Number(env.QV_PORT);
const cap = Number(env.QV_CAP);
const moment = Number(env.QV_MOMENT_MS);
const url = (path) => `ws://127.0.0.1:${port}${path}`;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// `test()` holding, within a minute.
async function until(test, what) {
  const deadline = Date.now() + 60000;
  while (!test()) {
    if (Date.now() > deadline) throw new Error(`no ${what} in time`);
    await sleep(20);
  }
}

// Strangers of each kind from `address`.
const silentConnection = (address) => strangers.silent(port, address);
const silentPairSocket = (address) => strangers.pair(port, address);
// Sockets whose upgrade is answered, "/pair" and "/?e2ee=1" by turns.
const upgradedStranger = (address, index) => (index % 2 ? strangers.pair : strangers.provisional)(port, address);

// `count` addresses of their own, 127.0.1.1 on.
const hosts = (count) => Array.from({ length: count }, (_, i) => `127.0.${1 + Math.floor(i / 250)}.${1 + (i % 250)}`);

// An address never used before in this run, from 127.100.1.1 on.
let used = 0;
function freshAddress() {
  const n = used++;
  return `127.${100 + Math.floor(n / 62500)}.${1 + (Math.floor(n / 250) % 250)}.${1 + (n % 250)}`;
}

// The enrolled phone, on a provisional connection of its own address.
class EnrolledPhone {
  static async connect(localAddress) {
    const phone = new EnrolledPhone();
    phone.socket = await PhoneSocket.connect(url('/?e2ee=1'), { localAddress });
    phone.socket.ws.on('error', () => {});
    return phone;
  }

  async handshake() {
    const phone = new Phone();
    phone.staticKey = x25519KeyPair(fromB64u(env.QV_ENROLLED_SECRET));
    phone.deviceId = env.QV_ENROLLED_ID;
    const { ephemeral, hs1 } = phone.beginHandshake();
    this.socket.send(hs1);
    this.channel = phone.finishHandshake(ephemeral, JSON.parse(await this.socket.next(60000)),
      fromB64u(env.QV_DAEMON_PUBLIC));
  }

  // The daemon's sealed answer to `message`, opened.
  async ask(message) {
    this.socket.send(this.channel.seal(message));
    return JSON.parse(this.channel.open(JSON.parse(await this.socket.next(60000))));
  }

  async auth() {
    return (await this.ask({ t: 'auth', credential: env.QV_ENROLLED_CREDENTIAL })).t;
  }
}

// An enrolled phone on a slow link: `pause` ms before each step of its
// admission. The outcome: "auth_ok", or what went wrong.
async function slowPhone(localAddress, pause) {
  let phone;
  try {
    phone = await EnrolledPhone.connect(localAddress);
    await sleep(pause);
    await phone.handshake();
    await sleep(pause);
    return await phone.auth();
  } catch (error) {
    return error.message;
  } finally {
    phone?.socket.ws.terminate();
  }
}

// The same phone as a phone app runs it: a connection that fails opens a
// new one, three times at most. Until the daemon has read its upgrade, a
// socket counts as silent as any stranger's, and at a thousand strangers a
// second a daemon slowed for a few tens of milliseconds can close it then.
// Closed in its pauses, as by age alone, every one of its tries would fail.
async function slowPhoneThatRetries(localAddress, pause, tries) {
  const outcomes = [];
  while (outcomes.length < 3 && outcomes.at(-1) !== 'auth_ok') outcomes.push(await slowPhone(localAddress, pause));
  tries.push(...outcomes.slice(0, -1));
  return outcomes.at(-1);
}

// A paired phone on a plaintext connection: what its `list_dir` is
// answered with, or what went wrong.
async function plaintextPhone(localAddress) {
  let socket;
  try {
    socket = await PhoneSocket.connect(url(`/?credential=${encodeURIComponent(env.QV_CREDENTIAL)}`), { localAddress });
    socket.ws.on('error', () => {});
    socket.send({ t: 'list_dir', path: env.QV_HOME });
    return JSON.parse(await socket.next(60000)).t;
  } catch (error) {
    return error.message;
  } finally {
    socket?.ws.terminate();
  }
}

// A pairing claim sent as soon as its socket is open: why it was refused
// (no code is live: "expired"), or what went wrong.
async function pairingClaim(localAddress) {
  let socket;
  try {
    socket = await PhoneSocket.connect(url('/pair'), { localAddress });
    socket.ws.on('error', () => {});
    socket.send({ code: '123456' });
    return JSON.parse(await socket.next(60000)).reason;
  } catch (error) {
    return error.message;
  } finally {
    socket?.ws.terminate();
  }
}

// `phone()` `times` times in a row, after `pause` ms each time: its outcomes.
async function inARow(times, phone, pause = 0) {
  const outcomes = [];
  for (let i = 0; i < times; ++i) {
    await sleep(pause);
    outcomes.push(await phone());
  }
  return outcomes;
}

// The kinds of phone, by name: the answer that shows one served, and the
// phone from a given address. A plaintext phone, an enrolled phone pausing
// 400 ms before each step of its admission, and a pairing claim sent at once.
const phones = {
  plaintext: ['dir_listing', (address) => plaintextPhone(address)],
  enrolled: ['auth_ok', (address) => slowPhone(address, 400)],
  pairing: ['expired', (address) => pairingClaim(address)],
};

// The floods of `phonesUnderFlood`, by name, each closed stranger opened
// again at once unless `late` says how many ms after its close:
//   pushedOut  as many addresses as there is room for, less one for each
//              phone, and each phone's address pushed out once before it
//              tries, once a second
//   spare      as many addresses as there is room for and ten spare,
//              turning every place over three times before the phones try
//   spareLate  the same, each stranger back 100 ms after its close
//   strikes    as many addresses as there is room for, and a stranger more
//              from a new address on each of the phones' connections, kept
//              up as the others are
const floods = {
  pushedOut: { addresses: cap - Object.keys(phones).length, pushOut: true, pause: 1000 },
  spare: { addresses: cap + 10, turnOver: true },
  spareLate: { addresses: cap + 10, late: 100, turnOver: true },
  strikes: { addresses: cap, strike: true },
};

// Each kind of phone 20 times in a row, the kinds side by side, each from
// an address of its own and on its first connection. Every one is served.
async function everyPhoneServed(flooding) {
  const kinds = Object.values(phones).map(([served, phone], i) => [served, () => phone(`127.0.0.${2 + i}`)]);
  const outcomes = await Promise.all(kinds.map(([, phone]) => inARow(20, phone)));
  const tally = kinds.map(([served], i) => `${served} ${outcomes[i].filter((one) => one === served).length} of 20`);
  assert.deepEqual(outcomes, kinds.map(([served]) => Array(20).fill(served)),
    `${tally.join(', ')}; ${flooding.opened} flood connections`);
}

// Runs `body` under a flood of strangers from `addresses`, once every place
// has turned over three times.
async function underFlood(addresses, open, body) {
  const flooding = flood(addresses, open);
  try {
    await until(() => flooding.closed >= cap * 3, 'the flood under way');
    await body(flooding);
  } finally {
    await flooding.stop();
  }
}

// The floods of `phonesUnderFastFlood`, by name: each keeps `inFlight`
// connections opening from `from()` (one address, or loopback's many, all
// one address to the server), each opened again as soon as the server has
// closed it, as fast as this process can; `fill` first fills the room from
// a /24, two connections from each address, each sending a request without
// a credential every two seconds (answered 401, the connection kept), and
// each opened again from its address as it is closed.
const fastFloods = {
  keptAliveFill: { fill: true, from: () => '127.0.8.1', inFlight: 100 },
  oneAddress: { from: () => '127.0.0.1', inFlight: 500 },
  loopback: { from: freshAddress, inFlight: 500 },
};

// A connection from `address` that sends a request without a credential
// now and every two seconds.
async function keptAlive(address) {
  const socket = await rawSocket(port, address);
  const ask = () => socket.write('GET /version HTTP/1.1\r\nHost: a\r\n\r\n');
  ask();
  const timer = setInterval(ask, 2000);
  socket.ended.then(() => clearInterval(timer));
  return { ended: socket.ended, end: () => socket.destroy() };
}

// `phone()` timed: its outcome, and how long it took past its own pauses;
// given up on after 10 s.
async function timed(phone, pauses) {
  const start = Date.now();
  const late = sleep(pauses + 10000).then(() => 'not served within 10 s');
  const outcome = await Promise.race([phone(), late]);
  return { outcome, waited: Date.now() - start - pauses };
}

// `phone()` up to `times` times in a row, until one is not `served` within
// 2 s: the tries made.
async function servedInARow(times, served, phone) {
  const tries = [];
  while (tries.length < times && (tries.length === 0 || held(tries.at(-1), served))) tries.push(await phone());
  return tries;
}
const held = (one, served) => one.outcome === served && one.waited <= 2000;

const scenarios = {
  // Strangers from many more addresses than there is room for, each opened
  // again as soon as it is closed, hold one place per address: by age alone
  // an enrolled phone that pauses 400 ms before each step of its admission
  // would be the oldest before it is through. It has shown more than they
  // have at each step (an accepted upgrade, then an answered handshake) and
  // is admitted every time (within its three tries).
  async slowPhonesUnderFlood() {
    const strangers = flood(hosts(cap + 8), silentConnection);
    try {
      await until(() => strangers.closed >= cap * 10, 'flood under way');
      const outcomes = [];
      const failedTries = [];
      for (let i = 0; i < 20; ++i) outcomes.push(await slowPhoneThatRetries('127.0.0.2', 400, failedTries));
      assert.deepEqual(outcomes, Array(20).fill('auth_ok'),
        `${strangers.opened} flood connections; tries that failed: ${JSON.stringify(failedTries)}`);
    } finally {
      await strangers.stop();
    }
  },

  // The same, one step at a time, each flood turning every place over three
  // times while the phone waits: silent connections while its socket is
  // open and it has said nothing, then silent "/pair" sockets (an accepted
  // upgrade each, as much as the phone had shown before) while its sealed
  // `auth` is a round trip away.
  async phoneOutlastsFloodsAtEachStep() {
    const phone = await EnrolledPhone.connect('127.0.0.2');
    const connections = flood(hosts(cap + 8), silentConnection);
    await until(() => connections.closed >= cap * 3, 'silent connections turned over');
    await connections.stop();
    await phone.handshake();

    const sockets = flood(hosts(cap + 8), silentPairSocket);
    try {
      await until(() => sockets.closed >= cap * 3, '"/pair" sockets turned over');
      assert.equal(await phone.auth(), 'auth_ok');
      assert.equal((await phone.ask({ t: 'list_dir', path: env.QV_HOME })).t, 'dir_listing');
    } finally {
      await sockets.stop();
      phone.socket.ws.terminate();
    }
  },

  // Sockets whose upgrade was answered and that say nothing, from one
  // address, more than twice as many as there is room for, each opened
  // again as soon as it is closed: the address displaces only its own, and
  // every phone from elsewhere gets in at once.
  async upgradedFloodFromOneAddress() {
    await underFlood(Array(Math.ceil(cap * 2.4)).fill('127.0.0.1'), upgradedStranger, everyPhoneServed);
  },

  // The same from one /24: three sockets from each of as many addresses as
  // half the room.
  async upgradedFloodFromOneSubnet() {
    const addresses = Array.from({ length: cap / 2 }, (_, i) => `127.0.9.${1 + i}`);
    await underFlood(addresses.flatMap((address) => [address, address, address]), upgradedStranger, everyPhoneServed);
  },

  // One socket from each of more than twice as many sources as there is
  // room for, upgraded sockets and then silent connections: the enrolled
  // phone pausing 400 ms before each step gets in every time, at once.
  async slowPhoneAgainstManySources() {
    for (const [kind, open] of [['upgraded sockets', upgradedStranger], ['silent connections', silentConnection]]) {
      await underFlood(hosts(Math.ceil(cap * 2.4)), open, async (flooding) => {
        const outcomes = await inARow(20, () => slowPhone('127.0.0.2', 400));
        const served = outcomes.filter((one) => one === 'auth_ok').length;
        assert.deepEqual(outcomes, Array(20).fill('auth_ok'),
          `${kind}: auth_ok ${served} of 20; ${flooding.opened} flood connections`);
      });
    }
  },

  // Silent "/?e2ee=1" sockets from as many addresses as there is room for,
  // less one, each opened again as soon as it is closed. A phone's first
  // connection, that sends nothing, is pushed out once it has had its
  // moment, by the connection from a fresh address sent beside it or by the
  // stranger that one pushed out, reopened. The phone (the kind named by
  // the second argument) tries again every half moment: its first two
  // tries may still be turned away, every later one gets in.
  async pushedOutOnce() {
    const [served, phone] = phones[process.argv[3]];
    const flooding = flood(hosts(cap - 1), (stranger) => strangers.provisional(port, stranger));
    const opened = [];
    try {
      await until(() => flooding.live.size === cap - 1, 'every stranger in');
      // Of the two silent newcomers the server took in first goes; should
      // the fresh one have come first, both try again from new addresses.
      let address;
      for (let attempt = 1; !address; ++attempt) {
        const first = await rawSocket(port, `127.0.4.${attempt}`);
        const fresh = await rawSocket(port, `127.0.5.${attempt}`);
        opened.push(first, fresh);
        const gone = await Promise.race([first.ended.then(() => first), fresh.ended.then(() => fresh)]);
        if (gone === first) address = `127.0.4.${attempt}`;
        else first.destroy();
        assert.ok(attempt < 10, 'the fresh connection came first every time');
      }
      const outcomes = await inARow(20, () => phone(address), moment / 2);
      const count = outcomes.filter((one) => one === served).length;
      assert.deepEqual(outcomes.slice(2), Array(18).fill(served),
        `${served} ${count} of 20: ${JSON.stringify(outcomes)}; ${flooding.opened} flood connections`);
    } finally {
      for (const socket of opened) socket.destroy();
      await flooding.stop();
    }
  },

  // Silent upgraded strangers ("/pair" and "/?e2ee=1" by turns) from
  // addresses of their own, each closed one opened again from an address
  // never seen before, as the flood named by the second argument has it
  // (`floods`): every kind of phone, side by side, each from an address of
  // its own, gets in 20 times in a row, all but at most its first two tries.
  async phonesUnderFlood() {
    const { addresses, late, turnOver, pushOut, strike, pause } = floods[process.argv[3]];
    const open = async (_, index) => {
      if (late) await sleep(late);
      return upgradedStranger(freshAddress(), index);
    };
    const flooding = flood(Array(addresses).fill(undefined), open);
    const from = Object.keys(phones).map((_, i) => `127.0.0.${2 + i}`);
    try {
      await until(() => flooding.live.size >= Math.min(addresses, cap) && (!turnOver || flooding.closed >= cap * 3),
        'the flood under way');
      if (pushOut) {
        // A connection from each phone's address that sends nothing, each
        // pushed out by a stranger from a new address, who stays.
        const first = await Promise.all(from.map((address) => rawSocket(port, address)));
        for (const _ of first) flooding.add();
        await Promise.all(first.map((socket) => socket.ended));
      }
      const kinds = Object.values(phones).map(([served, phone], i) => [served, () => {
        const outcome = phone(from[i]);
        if (strike) flooding.add();
        return outcome;
      }]);
      const outcomes = await Promise.all(kinds.map(([, phone]) => inARow(20, phone, pause)));
      const tally = kinds.map(([served], i) => `${served} ${outcomes[i].filter((one) => one === served).length} of 20`);
      assert.deepEqual(outcomes.map((one) => one.slice(2)), kinds.map(([served]) => Array(18).fill(served)),
        `${tally.join(', ')}: ${JSON.stringify(outcomes)}; ${flooding.opened} flood connections`);
    } finally {
      await flooding.stop();
    }
  },

  // The flood named by the second argument (`fastFloods`): every kind of
  // phone, side by side, each from an address of its own, is served on each
  // of its ten tries in a row, none waiting more than 2 s.
  async phonesUnderFastFlood() {
    const { fill, from, inFlight } = fastFloods[process.argv[3]];
    const filling = fill ? flood(Array.from({ length: cap / 2 }, (_, i) => `127.0.9.${1 + i}`).flatMap((a) => [a, a]),
      keptAlive) : undefined;
    if (filling) await until(() => filling.live.size >= cap, 'the room filled');
    const flooding = flood(Array(inFlight).fill(undefined), () => strangers.silent(port, from()));
    try {
      // Under way: the room turned over twice, or five seconds of it where
      // the server takes so few.
      const began = Date.now();
      await until(() => flooding.closed >= cap * 2 || Date.now() - began >= 5000, 'the flood under way');
      const pauses = { plaintext: 0, enrolled: 800, pairing: 0 };
      const kinds = Object.entries(phones).map(([name, [served, phone]], i) =>
        [served, () => timed(() => phone(`127.0.0.${2 + i}`), pauses[name])]);
      const tries = await Promise.all(kinds.map(([served, phone]) => servedInARow(10, served, phone)));
      const tally = kinds.map(([served], i) => `${served} ${tries[i].filter((one) => held(one, served)).length}` +
        ` of ${tries[i].length}, longest wait ${Math.max(...tries[i].map((one) => one.waited))} ms`);
      assert.ok(kinds.every(([served], i) => tries[i].length === 10 && tries[i].every((one) => held(one, served))),
        `${tally.join('; ')}: ${JSON.stringify(tries)}; ${flooding.opened} flood connections, ${flooding.closed} closed`);
    } finally {
      await flooding.stop();
      await filling?.stop();
    }
  },

  // One address opens connections without pause while 20 paired clients
  // from another take 300 ms each to show their credential: every one is
  // served; the flood displaces its own.
  async floodFromOneAddress() {
    const strangers = flood(Array(150).fill('127.0.0.1'), silentConnection);
    try {
      await until(() => strangers.opened >= 1000, 'the flood under way');
      const client = async () => {
        const socket = await rawSocket(port, '127.0.0.2');
        let reply = '';
        socket.on('data', (d) => { reply += d; });
        await sleep(300);
        socket.write(`GET /version HTTP/1.1\r\nHost: a\r\nx-quillvane-credential: ${env.QV_CREDENTIAL}\r\n` +
          'Connection: close\r\n\r\n');
        await socket.ended;
        return reply.split('\r\n')[0];
      };
      const answers = await Promise.all(Array.from({ length: 20 }, client));
      assert.deepEqual(answers, Array(20).fill('HTTP/1.1 200 OK'), `${strangers.opened} flood connections`);
    } finally {
      await strangers.stop();
    }
  },
};

await runScenario(scenarios);
