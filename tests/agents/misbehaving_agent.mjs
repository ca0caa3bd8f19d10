// A raw JSON-RPC agent (no SDK) that misbehaves on purpose, for the session
// manager's robustness tests. It answers initialize and session/new, and
// answers each prompt with one message chunk and "end_turn", except as its
// misbehaviour says. Everything is synchronous, so what it does happens in
// exactly the order written here.
//
// Environment:
//   QV_PID_FILE     file that gets this process's id
//   QV_MISBEHAVE    what goes wrong:
//     oversized       after session/new, one line of 65 MiB (past the client's
//                     limit) with no prompt running; then it sleeps
//     close_stdin     it closes its standard input before answering session/new,
//                     then sleeps (with QV_ONCE_FILE, as below, only the first
//                     agent does)
//     close_stdin_in_prompt  it closes its standard input, then answers the
//                     prompt with one chunk and "end_turn" and sleeps with its
//                     output open (with QV_ONCE_FILE only the first agent does)
//     answer_as_undelivered  each prompt is answered with the error the client
//                     gives a request that never reached its agent; the agent
//                     stays
//     stderr_flood    before answering initialize, QV_FLOOD_MB MiB of "\r" on
//                     standard error, without a line feed; then it behaves
//     exit_in_prompt  a prompt gets one chunk, then the agent exits (code 3;
//                     with QV_ONCE_FILE, as below, only the first agent does)
//     exit_unanswered the prompt after the first turn is read and the agent
//                     exits (code 0) without a word, as one that had gone
//                     before reading it (with QV_ONCE_FILE only the first
//                     agent does)
//     exit_on_prompt  every prompt is read and the agent exits without a word
//                     (QV_EXIT_STATUS, a number, default 7), as one whose
//                     model call failed
//     exit_when_idle  after the first turn it exits (code 0), no prompt running;
//                     QV_EXIT_AFTER=open: right after answering session/new
//                     instead; QV_EXIT_STATUS: the exit code, a signal name
//                     ("SIGKILL") to end by, or "linger": it closes its output
//                     and stays (with QV_IGNORE_TERM=1 it ignores SIGTERM, so
//                     only SIGKILL ends it); QV_ONCE_FILE: a file it creates
//                     on leaving, and leaves only while the file does not exist
//     ask             a prompt asks for permission and waits for the answer,
//                     which it appends to QV_ANSWER_FILE as one JSON line; with
//                     QV_EXIT_AFTER_ASK=1 it exits (code 4) right after asking
//   (anything else: no misbehaviour; it exits when its input ends)
import { appendFileSync, closeSync, existsSync, readSync, writeFileSync } from "node:fs";
import { writeWhole } from "../support/whole_file.mjs";
import { writeAllSync } from "./agent_common.mjs";

const env = process.env;
const mode = env.QV_MISBEHAVE ?? "";
if (env.QV_PID_FILE) writeWhole(env.QV_PID_FILE, String(process.pid));

function send(message) {
  writeAllSync(1, Buffer.from(JSON.stringify(message) + "\n"));
}

function sleepForever() {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0);
}

// The lines of standard input, read synchronously; ends at end of input.
function* lines() {
  const buf = Buffer.alloc(65536);
  let pending = "";
  for (;;) {
    let n;
    try {
      n = readSync(0, buf);
    } catch (e) {
      if (e.code === "EAGAIN") continue;
      if (e.code === "EOF") return;
      throw e;
    }
    if (n === 0) return;
    pending += buf.toString("utf8", 0, n);
    let nl;
    while ((nl = pending.indexOf("\n")) >= 0) {
      yield pending.slice(0, nl);
      pending = pending.slice(nl + 1);
    }
  }
}

// Whether to leave now: always, or with QV_ONCE_FILE only the first time.
function leaving() {
  if (!env.QV_ONCE_FILE) return true;
  if (existsSync(env.QV_ONCE_FILE)) return false;
  writeFileSync(env.QV_ONCE_FILE, "left");
  return true;
}

// exit_when_idle's departure.
function leave() {
  if (!leaving()) return;
  const status = env.QV_EXIT_STATUS ?? "0";
  if (status === "linger") {
    if (env.QV_IGNORE_TERM === "1") process.on("SIGTERM", () => {});
    closeSync(1);
    sleepForever();
  }
  if (status.startsWith("SIG")) {
    process.kill(process.pid, status);
    sleepForever();
  }
  process.exit(Number(status));
}

function chunk(sessionId, text) {
  send({
    jsonrpc: "2.0",
    method: "session/update",
    params: { sessionId, update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } } },
  });
}

if (mode === "stderr_flood") {
  const mib = Buffer.alloc(1 << 20, "\r");
  for (let i = 0; i < Number(env.QV_FLOOD_MB ?? "64"); ++i) writeAllSync(2, mib);
}

let turns = 0;
const input = lines();
for (const line of input) {
  const message = JSON.parse(line);
  const { id, method, params } = message;
  if (method === "initialize") {
    send({ jsonrpc: "2.0", id, result: { protocolVersion: 1, agentCapabilities: { loadSession: false } } });
  } else if (method === "session/new") {
    // Closed before the answer, so every later write of the client fails.
    const closing = mode === "close_stdin" && leaving();
    if (closing) closeSync(0);
    send({ jsonrpc: "2.0", id, result: { sessionId: "m1" } });
    if (mode === "oversized") {
      const mib = Buffer.alloc(1 << 20, "x");
      for (let i = 0; i < 65; ++i) writeAllSync(1, mib);
      sleepForever();
    }
    if (closing) sleepForever();
    if (mode === "exit_when_idle" && env.QV_EXIT_AFTER === "open") leave();
  } else if (method === "session/prompt") {
    if (mode === "exit_unanswered" && turns === 1 && leaving()) process.exit(0);
    if (mode === "exit_on_prompt") process.exit(Number(env.QV_EXIT_STATUS ?? "7"));
    // Closed before the answer: the client's next write is the first to fail.
    const closing = mode === "close_stdin_in_prompt" && leaving();
    if (closing) closeSync(0);
    chunk(params.sessionId, "working");
    if (mode === "exit_in_prompt" && leaving()) process.exit(3);
    if (mode === "answer_as_undelivered") {
      const data = "agent connection closed before the request reached it";
      send({ jsonrpc: "2.0", id, error: { code: -32603, message: "Internal error", data } });
      continue;
    }
    if (mode === "ask") {
      send({
        jsonrpc: "2.0",
        id: "ask-1",
        method: "session/request_permission",
        params: {
          sessionId: params.sessionId,
          toolCall: { toolCallId: "t1", title: "write" },
          options: [
            { optionId: "yes", name: "Yes", kind: "allow_once" },
            { optionId: "no", name: "No", kind: "reject_once" },
          ],
        },
      });
      if (env.QV_EXIT_AFTER_ASK === "1") process.exit(4);
      for (const answerLine of input) {
        const answer = JSON.parse(answerLine);
        if (answer.id !== "ask-1") continue;
        if (env.QV_ANSWER_FILE) appendFileSync(env.QV_ANSWER_FILE, JSON.stringify(answer.result ?? answer.error) + "\n");
        break;
      }
    }
    send({ jsonrpc: "2.0", id, result: { stopReason: "end_turn" } });
    if (closing) sleepForever();
    ++turns;
    if (mode === "exit_when_idle" && turns === 1 && env.QV_EXIT_AFTER !== "open") leave();
  } else if (id !== undefined && method !== undefined) {
    send({ jsonrpc: "2.0", id, error: { code: -32601, message: "Method not found" } });
  }
}
