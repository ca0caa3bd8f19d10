// What the session tests' phones compare: the history events among the
// messages a phone was sent, and the stored history of a session.
import fs from 'node:fs';
import path from 'node:path';

// Every message until (and with) the first of type `tag`.
export async function until(phone, tag, ms = 90000) {
  const got = [];
  const deadline = Date.now() + ms;
  for (;;) {
    const message = JSON.parse(await phone.next(Math.max(1, deadline - Date.now())));
    got.push(message);
    if (message.t === tag) return got;
  }
}

// What a history holds of the messages: the session's control messages and
// errors are not history.
export function historyOf(messages) {
  return messages.filter((m) => !m.t.startsWith('session_') && m.t !== 'error');
}

// Adjacent chunks of one kind as one: their cut into frames depends on timing.
export function mergeChunks(events) {
  const out = [];
  for (const e of events) {
    const last = out[out.length - 1];
    if (e.t === 'chunk' && last && last.t === 'chunk' && last.kind === e.kind) {
      out[out.length - 1] = { ...last, data: last.data + e.data };
    } else {
      out.push(e);
    }
  }
  return out;
}

// The events of the session's log on disk, in order ([] when there is none).
export function storedEvents(home, sessionId) {
  const log = path.join(home, '.quillvane', 'sessions', `log-${sessionId}.jsonl`);
  if (!fs.existsSync(log)) return [];
  return fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line).event);
}

// The session's two record files that exist.
export function recordFiles(home, sessionId) {
  const dir = path.join(home, '.quillvane', 'sessions');
  return [`meta-${sessionId}.json`, `log-${sessionId}.jsonl`].filter((name) => fs.existsSync(path.join(dir, name)));
}
