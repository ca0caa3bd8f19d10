// The HTTP API of `quillvane run --local`, driven with curl and raw sockets:
//   node local_api.mjs SCENARIO
// The environment names the program and a prepared data directory:
//   QV_BIN, QV_HOME        the program and the HOME holding .quillvane
//   QV_CREDENTIAL          a credential from `quillvane mint-pairing`
//   QV_AGENT, QV_PROJECT   the SDK test agent and the folder its session runs in
//   QV_WORK                a scratch folder (request bodies)
// The update check and the registry fetch point at a dead loopback address.
// Exits 0 when the scenario holds; prints what failed otherwise.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { LocalDaemon, freePort } from '../phone/local_daemon.mjs';

const env = process.env;
const cred = env.QV_CREDENTIAL;
const DEAD = { QUILLVANE_UPDATE_ORIGIN: 'https://127.0.0.1:1', QUILLVANE_REGISTRY_URL: 'http://127.0.0.1:1/registry.json' };

async function withDaemon(extraEnv, body) {
  const port = await freePort();
  const daemon = new LocalDaemon({ bin: env.QV_BIN, home: env.QV_HOME, port, env: { ...DEAD, ...extraEnv } });
  try {
    await daemon.listening();
    await body(daemon, port);
    // The credential never reaches the log.
    assert.ok(!daemon.log().includes(cred), 'the credential was logged');
  } catch (error) {
    console.error(daemon.log());
    throw error;
  } finally {
    daemon.kill();
  }
}

// curl on the daemon: the final reply's status, headers (lower-case names)
// and body; interim "100 Continue" replies are skipped.
function curl(port, method, target, { credential = cred, args = [] } = {}) {
  const auth = credential === null ? [] : ['-H', `x-quillvane-credential: ${credential}`];
  const how = method === 'HEAD' ? ['-I'] : ['-X', method];
  return new Promise((resolve, reject) => {
    execFile('curl', ['-s', '-i', '--max-time', '60', '--path-as-is', ...how, ...auth, ...args,
      `http://127.0.0.1:${port}${target}`], { encoding: 'latin1', maxBuffer: 1 << 26 }, (error, stdout) => {
      if (error) { reject(error); return; }
      let rest = stdout;
      for (;;) {
        const split = rest.indexOf('\r\n\r\n');
        const head = rest.slice(0, split).split('\r\n');
        const status = Number(head[0].split(' ')[1]);
        rest = rest.slice(split + 4);
        if (status === 100) continue;
        const headers = {};
        for (const line of head.slice(1)) {
          const colon = line.indexOf(':');
          headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
        }
        resolve({ status, headers, body: Buffer.from(rest, 'latin1').toString('utf8') });
        return;
      }
    });
  });
}

// A JSON body from a file (curl sends it byte for byte, with its length declared).
function jsonBody(name, text, contentType = 'application/json') {
  const file = path.join(env.QV_WORK, name);
  fs.writeFileSync(file, text);
  const type = contentType === null ? ['-H', 'Content-Type:'] : ['-H', `Content-Type: ${contentType}`];
  return [...type, '--data-binary', `@${file}`];
}

function assertCors(reply, what) {
  assert.equal(reply.headers['access-control-allow-origin'], '*', what);
  assert.match(reply.headers.vary ?? '', /origin/, what);
}

// Raw bytes on one connection; everything the daemon sends until it closes
// or `ms` pass without anything new.
function raw(port, bytes, ms = 3000) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let got = '';
    let timer = setTimeout(() => socket.end(), ms);
    socket.on('data', (d) => {
      got += d.toString('latin1');
      clearTimeout(timer);
      timer = setTimeout(() => socket.end(), ms);
    });
    socket.on('error', reject);
    socket.on('close', () => { clearTimeout(timer); resolve(got); });
    socket.write(bytes);
  });
}

function statuses(text) {
  return [...text.matchAll(/HTTP\/1\.1 (\d{3}) /g)].map((m) => Number(m[1]));
}

const API = [
  ['GET', '/agents'], ['DELETE', '/agents/x'], ['POST', '/agents/x/install'], ['POST', '/agents/x/update'],
  ['GET', '/catalog'], ['POST', '/catalog/refresh'], ['GET', '/dir?path=/'], ['GET', '/launch-prefs?agent_id=x'],
  ['GET', '/model-option-order?scope=global'], ['POST', '/model-option-order'], ['GET', '/recent-project-launches'],
  ['GET', '/sessions'], ['POST', '/sessions'], ['DELETE', '/sessions/x'], ['POST', '/sessions/x/cancel'],
  ['POST', '/sessions/x/commit'], ['GET', '/sessions/x/history'], ['GET', '/sessions/x/turn'], ['GET', '/version'],
];

const scenarios = {
  // The guard on every operation, routing answers, rejections with their texts.
  async rejections() {
    await withDaemon({}, async (daemon, port) => {
      for (const [method, target] of API) {
        for (const credential of [null, 'wrong']) {
          const got = await curl(port, method, target, { credential });
          assert.equal(got.status, 401, `${method} ${target} ${credential}`);
          assert.equal(got.body, '{"error":"unauthorized"}');
          assertCors(got, target);
        }
      }

      const big = 'x'.repeat(2_097_152 - '{"agent_id":"<b>","cwd":""}'.length);
      for (const [method, target, args, status, body, extra] of [
        ['GET', '/agents/', [], 404, '', {}],
        ['GET', '/nowhere', [], 404, '', {}],
        ['PUT', '/agents', [], 405, '', { allow: 'GET,HEAD' }],
        ['GET', '/catalog/refresh', [], 405, '', { allow: 'POST' }],
        ['DELETE', '/sessions', [], 405, '', { allow: 'GET,HEAD,POST' }],
        ['POST', '/sessions', jsonBody('plain', '{}', 'text/plain'), 415,
          'Expected request with `Content-Type: application/json`', {}],
        ['POST', '/sessions', jsonBody('over', `{"agent_id":"<b>","cwd":"${big}x"}`), 413,
          'Failed to buffer the request body: length limit exceeded', {}],
        ['POST', '/sessions', [...jsonBody('over', `{"agent_id":"<b>","cwd":"${big}x"}`), '-H', 'Expect:'], 413,
          'Failed to buffer the request body: length limit exceeded', {}],
        // At the limit the body is read whole: the validation answers.
        ['POST', '/sessions', jsonBody('limit', `{"agent_id":"<b>","cwd":"${big}"}`), 400,
          'body.agent_id: Validation error: xss detected [{"value": String("<b>")}]', { 'content-type': undefined }],
        ['POST', '/sessions', jsonBody('missing', '{"agent_id":"x"}'), 422,
          'Failed to deserialize the JSON body into the target type: missing field `cwd` at line 1 column 16', {}],
        ['POST', '/sessions', jsonBody('trailing', '{"agent_id":"x","cwd":"c"} {"a":1}', 'application/vnd.x+json'), 400,
          'Failed to parse the request body as JSON: trailing characters at line 1 column 28', {}],
        ['POST', '/sessions', jsonBody('xss', '{"agent_id":"x","cwd":"<b>x</b>"}'), 400,
          'body.cwd: Validation error: xss detected [{"value": String("<b>x</b>")}]', { 'content-type': undefined }],
        ['DELETE', '/sessions/%FF', [], 400, 'Invalid URL: Invalid UTF-8 in `id`', {}],
        // "+" is a blank; "%2B" is a sign.
        ['GET', '/sessions/x/turn?event_index=+7', [], 400,
          'Failed to deserialize query string: event_index: invalid digit found in string', {}],
      ]) {
        const what = `${method} ${target} ${status}`;
        const got = await curl(port, method, target, { args });
        assert.equal(got.status, status, `${what}: ${got.body.slice(0, 200)}`);
        assert.equal(got.body, body, what);
        for (const [name, value] of Object.entries(extra)) assert.equal(got.headers[name], value, `${what} ${name}`);
        assertCors(got, what);
      }

      // HEAD answers as GET, without the body.
      const get = await curl(port, 'GET', '/version');
      assert.equal(get.status, 200);
      const version = JSON.parse(get.body);
      assert.equal(version.update_available, false);
      const head = await curl(port, 'HEAD', '/version');
      assert.equal(head.status, 200);
      assert.equal(head.body, '');
      assert.equal(head.headers['content-length'], String(Buffer.byteLength(get.body)));
      assert.equal(head.headers['content-type'], 'application/json');
      assertCors(head, 'HEAD /version');

      // Pipelined on one connection: an unread small body is drained and
      // the next request still parses; a request without Host is refused.
      const auth = `x-quillvane-credential: ${cred}\r\n`;
      const replies = await raw(port,
        `GET /agents/ HTTP/1.1\r\nHost: a\r\n${auth}\r\n` +
        `POST /sessions HTTP/1.1\r\nHost: a\r\n${auth}Content-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello` +
        `GET /version HTTP/1.1\r\n${auth}\r\n` +
        `HEAD /version HTTP/1.1\r\nHost: a\r\n${auth}Connection: close\r\n\r\n`);
      assert.deepEqual(statuses(replies), [404, 415, 400, 200], replies);
      assert.ok(replies.includes('Header of type `host` was missing'), replies);
      assert.equal((replies.match(/access-control-allow-origin: \*/gi) ?? []).length, 4, replies);
      // A target in absolute form, as sent through a proxy, is routed by its path.
      const absolute = await raw(port,
        `GET http://127.0.0.1:${port}/version HTTP/1.1\r\nHost: a\r\n${auth}Connection: close\r\n\r\n`);
      assert.deepEqual(statuses(absolute), [200], absolute);

      // A router refusal: 500, nothing but the status, and one ERROR line.
      const refused = await curl(port, 'GET', '/sessions/nope/history');
      assert.equal(refused.status, 500);
      assert.equal(refused.body, '');
      assert.equal(refused.headers['content-type'], undefined);
      await daemon.waitLine('Unhandled error: ()');
      assert.equal(daemon.countLines('Unhandled error: ()'), 1);

      const queued = await curl(port, 'POST', '/agents/nope/install');
      assert.equal(queued.status, 200);
      assert.equal(queued.body, '{"queued":true,"agent_id":"nope"}');

      const stored = await curl(port, 'POST', '/model-option-order',
        { args: jsonBody('order', '{"scope":"global","config_id":"m","values":["x","","x","y"]}') });
      assert.equal(stored.status, 200, stored.body);
      assert.equal(stored.body, '{"m":["x","y"]}');
      const read = await curl(port, 'GET', '/model-option-order?scope=global');
      assert.equal(read.body, '{"m":["x","y"]}');

      // The stop still ends the run once the connections are idle.
      daemon.signal('SIGTERM');
      const { code } = await daemon.exited;
      assert.equal(code, 0, daemon.log());
    });
  },

  // A session with the SDK test agent through the API: started, listed,
  // paged, committed, cancelled, deleted; ids reach the router as named.
  async session() {
    await withDaemon({ QUILLVANE_DM_ACP_COMMAND: `node '${env.QV_AGENT}'` }, async (daemon, port) => {
      const started = await curl(port, 'POST', '/sessions',
        { args: jsonBody('start', JSON.stringify({ agent_id: 'test-agent', cwd: env.QV_PROJECT })) });
      assert.equal(started.status, 200, started.body);
      const reply = JSON.parse(started.body);
      assert.equal(reply.t, 'session_started');
      const id = reply.session_id;
      assert.equal(reply.session.id, id);

      const listed = async () => JSON.parse((await curl(port, 'GET', '/sessions')).body).map((s) => s.id);
      assert.ok((await listed()).includes(id));

      const page = await curl(port, 'GET', `/sessions/${id}/history?limit=10`);
      assert.equal(page.status, 200, page.body);
      assert.deepEqual(Object.keys(JSON.parse(page.body)),
        ['t', 'session_id', 'history', 'history_start', 'history_total', 'has_more_history']);
      assert.equal(JSON.parse(page.body).session_id, id);

      const ok = (sid) => JSON.stringify({ ok: true, session_id: sid });
      for (const [method, target, args, body] of [
        ['POST', `/sessions/${id}/commit`, [], ok(id)],
        // Decoded once: the router acts on exactly the id named.
        ['DELETE', `/sessions/${id}%26x`, [], ok(`${id}&x`)],
        ['DELETE', '/sessions/a+b', [], ok('a+b')],
      ]) {
        const got = await curl(port, method, target, { args });
        assert.equal(got.status, 200, `${method} ${target}: ${got.body}`);
        assert.equal(got.body, body, `${method} ${target}`);
      }
      assert.ok((await listed()).includes(id), 'deleting "<id>&x" took <id>');

      const cancelled = await curl(port, 'POST', `/sessions/${id}/cancel`, { args: jsonBody('null', 'null') });
      assert.equal(cancelled.status, 200, cancelled.body);
      assert.equal(cancelled.body, ok(id));

      const deleted = await curl(port, 'DELETE', `/sessions/${id}`);
      assert.equal(deleted.body, ok(id));
      assert.ok(!(await listed()).includes(id));

      daemon.signal('SIGINT');
      const { code } = await daemon.exited;
      assert.equal(code, 0, daemon.log());
    });
  },
};

const scenario = scenarios[process.argv[2]];
if (!scenario) {
  console.error(`unknown scenario ${process.argv[2]}`);
  process.exit(2);
}
await scenario();
