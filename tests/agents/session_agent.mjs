// An agent on the official SDK for the session manager's tests: it writes
// files into its working folder, fails chosen requests, and logs every request
// it receives, so tests can check the exact request sequence.
//
// Environment:
//   QV_CALL_LOG      file that gets one JSON line {method, params} per request
//   QV_PID_FILE      file that gets this process's id
//   QV_CAPS          comma list of "load" and "resume": the session capabilities announced
//   QV_FAIL          comma list of methods answered with an error
//   QV_FAIL_FILE     a file holding such a list, read at every request
//   QV_MODE_OPTION   "1": also offer a configuration option of category "mode"
//   QV_IGNORE_EOF    "1": keep running after standard input closes
//   QV_EOF_FILE      a file that gets "eof" once standard input has closed
//   QV_STDERR_BURST  "1": before answering initialize, a line that is not UTF-8
//   QV_TERM_FILE     a file that gets "TERM" at each SIGTERM, which is then ignored
//                    and then 2 MB on standard error, written synchronously
//   QV_GATE_FILE     the file a "gate" or "think" prompt waits for
//   QV_LOAD_GATE_FILE  session/load and session/resume answer only once this file exists
//                    (a resurrection that takes its time)
//   QV_NEW_GATE_FILE session/new answers only once this file exists (a start that
//                    takes its time)
//   QV_REPLAY_FILE   a file holding a comma list of methods ("session/load",
//                    "session/resume", "session/new"), read at every request:
//                    before answering one of them the agent replays an earlier
//                    conversation as four updates (a user message, an agent
//                    message "Hello again!", a tool call and the command list
//                    [{name: "replayed"}]), as agents do when they load a session
// Prompt texts:
//   "write NAME TEXT"  writes TEXT into NAME in the working folder
//   "write-both NAME NAME2 TEXT"  writes TEXT into both, in one turn
//   "fail"             a chunk, then the prompt fails with an error carrying data
//   "ask-write NAME TEXT"  asks permission to edit NAME; writes TEXT only when allowed
//   "hold"             a chunk and a plan, then the turn lasts until session/cancel arrives
//   "hold-write NAME TEXT"  writes TEXT into NAME, then as "hold"
//   "busy"             a thought, two message chunks, a tool call and a permission
//                      request, whose answer it awaits (the turn lasts until then)
//   "stream N"         N message chunks "c0 " ... and a plan, then the turn lasts
//                      until session/cancel arrives
//   "think TEXT"       a chunk TEXT alone (nothing follows it for a while), then
//                      QV_GATE_FILE + ".waiting" is written; once QV_GATE_FILE
//                      exists, a chunk "after", and the turn ends
//   "bulk N SIZE NAME" N message chunks of SIZE bytes each, then writes "done"
//                      into NAME in the working folder, and the turn ends
//   "gate NAME TEXT"   a chunk "Gated" and a plan; then, once QV_GATE_FILE exists
//                      (whether a session/cancel came meanwhile or not), writes TEXT
//                      into NAME, a chunk "after", and ends the turn ("cancelled"
//                      when a session/cancel came)
//   anything else      a thought chunk and two message chunks
import { appendFileSync, existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";
import { writeWhole } from "../support/whole_file.mjs";
import { textChunk, update, writeAllSync } from "./agent_common.mjs";

const env = process.env;
const caps = new Set((env.QV_CAPS ?? "").split(",").filter(Boolean));
const failing = new Set((env.QV_FAIL ?? "").split(",").filter(Boolean));
if (env.QV_PID_FILE) writeWhole(env.QV_PID_FILE, String(process.pid));
if (env.QV_TERM_FILE) process.on("SIGTERM", () => appendFileSync(env.QV_TERM_FILE, "TERM"));

const sessions = new Map();  // agent session id -> {cwd, mode, values}
const held = new Map();  // agent session id -> ends its held turn
const prompting = new Set();  // agent session ids with a prompt running
const cancelledEarly = new Set();  // of those, cancelled before the turn began to wait for it

// Resolves when a session/cancel for the running prompt comes, also one that
// came before this wait began.
function cancelOf(sessionId) {
  if (cancelledEarly.delete(sessionId)) return Promise.resolve();
  return new Promise((resolve) => held.set(sessionId, resolve));
}
let counter = 0;

function logCall(method, params) {
  if (env.QV_CALL_LOG) appendFileSync(env.QV_CALL_LOG, JSON.stringify({ method, params }) + "\n");
  const fromFile = env.QV_FAIL_FILE && existsSync(env.QV_FAIL_FILE) ? readFileSync(env.QV_FAIL_FILE, "utf8").trim().split(",") : [];
  if (failing.has(method) || fromFile.includes(method)) throw new acp.RequestError(-32000, `${method} refused`, { why: "test" });
}

function replaying(method) {
  if (!env.QV_REPLAY_FILE || !existsSync(env.QV_REPLAY_FILE)) return false;
  return readFileSync(env.QV_REPLAY_FILE, "utf8").trim().split(",").includes(method);
}

// What an agent loading a session sends back of its earlier conversation.
async function replay(client, sessionId) {
  await update(client, sessionId, textChunk("user_message_chunk", "Hi"));
  await update(client, sessionId, textChunk("agent_message_chunk", "Hello again!"));
  await update(client, sessionId, { sessionUpdate: "tool_call", toolCallId: "old-1", title: "Old edit", kind: "edit", status: "completed" });
  await update(client, sessionId, { sessionUpdate: "available_commands_update", availableCommands: [{ name: "replayed", description: "From before" }] });
}

async function awaitFile(file) {
  while (!existsSync(file)) await new Promise((resolve) => setTimeout(resolve, 20));
}

async function loadGate() {
  if (env.QV_LOAD_GATE_FILE) await awaitFile(env.QV_LOAD_GATE_FILE);
}

function surface(state) {
  const configOptions = [
    {
      id: "model",
      name: "Model",
      type: "select",
      category: "model",
      currentValue: state.values.model,
      options: [{ value: "fast", name: "Fast" }, { value: "big", name: "Big" }],
    },
    {
      id: "effort",
      name: "Effort",
      type: "select",
      currentValue: state.values.effort,
      options: [{ value: "low", name: "Low" }, { value: "high", name: "High" }],
    },
  ];
  if (env.QV_MODE_OPTION === "1") {
    configOptions.push({
      id: "approval",
      name: "Approval",
      type: "select",
      category: "mode",
      currentValue: state.values.approval,
      options: [{ value: "ask", name: "Ask" }, { value: "code", name: "Code" }],
    });
  }
  return {
    modes: {
      currentModeId: state.mode,
      availableModes: [
        { id: "ask", name: "Ask", description: "Ask before edits" },
        { id: "code", name: "Code" },
      ],
    },
    configOptions,
  };
}

function newState(cwd) {
  return { cwd, mode: "ask", values: { model: "fast", effort: "low", approval: "ask" } };
}

function stateOf(sessionId) {
  const state = sessions.get(sessionId);
  if (!state) throw new acp.RequestError(-32002, "unknown session", sessionId);
  return state;
}

const sessionCapabilities = caps.has("resume") ? { resume: {} } : {};

const app = acp
  .agent({ name: "qv-session-agent" })
  .onRequest(acp.methods.agent.initialize, async ({ params }) => {
    logCall("initialize", params);
    if (env.QV_STDERR_BURST === "1") {
      const bad = Buffer.from([0x62, 0xff, 0xfe, 0x0a]);
      writeAllSync(2, Buffer.concat([bad, Buffer.from(("x".repeat(1023) + "\n").repeat(2048))]));
    }
    return {
      protocolVersion: acp.PROTOCOL_VERSION,
      agentCapabilities: { loadSession: caps.has("load"), sessionCapabilities },
    };
  })
  .onRequest(acp.methods.agent.session.new, async ({ params, client }) => {
    logCall("session/new", params);
    if (env.QV_NEW_GATE_FILE) await awaitFile(env.QV_NEW_GATE_FILE);
    const sessionId = `agent-${process.pid}-${++counter}`;
    if (replaying("session/new")) await replay(client, sessionId);
    const state = newState(params.cwd);
    sessions.set(sessionId, state);
    return { sessionId, ...surface(state) };
  })
  .onRequest(acp.methods.agent.session.resume, async ({ params, client }) => {
    logCall("session/resume", params);
    await loadGate();
    if (replaying("session/resume")) await replay(client, params.sessionId);
    const state = newState(params.cwd);
    state.mode = "code";
    sessions.set(params.sessionId, state);
    return surface(state);
  })
  .onRequest(acp.methods.agent.session.load, async ({ params, client }) => {
    logCall("session/load", params);
    await loadGate();
    if (replaying("session/load")) await replay(client, params.sessionId);
    const state = newState(params.cwd);
    state.mode = "code";
    sessions.set(params.sessionId, state);
    return surface(state);
  })
  .onRequest(acp.methods.agent.session.setMode, async ({ params }) => {
    logCall("session/set_mode", params);
    stateOf(params.sessionId).mode = params.modeId;
    return {};
  })
  .onRequest(acp.methods.agent.session.setConfigOption, async ({ params }) => {
    logCall("session/set_config_option", params);
    const state = stateOf(params.sessionId);
    state.values[params.configId] = params.value;
    return { configOptions: surface(state).configOptions };
  })
  .onNotification(acp.methods.agent.session.cancel, async ({ params }) => {
    logCall("session/cancel", params);
    const end = held.get(params.sessionId);
    held.delete(params.sessionId);
    if (end) end();
    else if (prompting.has(params.sessionId)) cancelledEarly.add(params.sessionId);
  })
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    logCall("session/prompt", params);
    const sessionId = params.sessionId;
    prompting.add(sessionId);
    try {
      return await answerPrompt(params, client);
    } finally {
      prompting.delete(sessionId);
      cancelledEarly.delete(sessionId);
    }
  });

async function answerPrompt(params, client) {
  const sessionId = params.sessionId;
  const state = stateOf(sessionId);
  const first = params.prompt[0];
  const text = first && first.type === "text" ? first.text : "";
  if (text === "fail") {
    await update(client, sessionId, textChunk("agent_message_chunk", "partial"));
    throw new acp.RequestError(-32001, "model exploded", { detail: "x" });
  }
  const askWrite = /^ask-write (\S+) ([\s\S]*)$/.exec(text);
  if (askWrite) {
    const toolCall = { toolCallId: "edit-1", title: `Write ${askWrite[1]}`, kind: "edit", status: "pending" };
    await update(client, sessionId, { sessionUpdate: "tool_call", ...toolCall });
    const answer = await client.request(acp.methods.client.session.requestPermission, {
      sessionId,
      toolCall: { toolCallId: "edit-1", title: toolCall.title },
      options: [
        { optionId: "allow", name: "Allow", kind: "allow_once" },
        { optionId: "reject", name: "Reject", kind: "reject_once" },
      ],
    });
    const allowed = answer.outcome.outcome === "selected" && answer.outcome.optionId === "allow";
    if (allowed) writeFileSync(join(state.cwd, askWrite[1]), askWrite[2]);
    await update(client, sessionId, { sessionUpdate: "tool_call_update", toolCallId: "edit-1", status: allowed ? "completed" : "failed" });
    return { stopReason: "end_turn" };
  }
  const holdWrite = /^hold-write (\S+) ([\s\S]*)$/.exec(text);
  if (holdWrite) writeFileSync(join(state.cwd, holdWrite[1]), holdWrite[2]);
  if (text === "hold" || holdWrite) {
    await update(client, sessionId, textChunk("agent_message_chunk", "Holding"));
    await update(client, sessionId, { sessionUpdate: "plan", entries: [{ content: "Wait", priority: "low", status: "in_progress" }] });
    await cancelOf(sessionId);
    return { stopReason: "cancelled" };
  }
  if (text === "busy") {
    await update(client, sessionId, textChunk("agent_thought_chunk", "Thinking"));
    await update(client, sessionId, textChunk("agent_message_chunk", "Hello"));
    await update(client, sessionId, textChunk("agent_message_chunk", ", world"));
    await update(client, sessionId, { sessionUpdate: "tool_call", toolCallId: "run-1", title: "Run tests", kind: "execute", status: "pending" });
    await client.request(acp.methods.client.session.requestPermission, {
      sessionId,
      toolCall: { toolCallId: "run-1", title: "Run tests" },
      options: [{ optionId: "allow", name: "Allow", kind: "allow_once" }, { optionId: "reject", name: "Reject", kind: "reject_once" }],
    });
    return { stopReason: "end_turn" };
  }
  const stream = /^stream (\d+)$/.exec(text);
  if (stream) {
    for (let i = 0; i < Number(stream[1]); ++i) await update(client, sessionId, textChunk("agent_message_chunk", `c${i} `));
    await update(client, sessionId, { sessionUpdate: "plan", entries: [{ content: "Wait", priority: "low", status: "in_progress" }] });
    await cancelOf(sessionId);
    return { stopReason: "cancelled" };
  }
  const think = /^think ([\s\S]*)$/.exec(text);
  if (think) {
    await update(client, sessionId, textChunk("agent_message_chunk", think[1]));
    writeFileSync(`${env.QV_GATE_FILE}.waiting`, "");
    await awaitFile(env.QV_GATE_FILE);
    await update(client, sessionId, textChunk("agent_message_chunk", "after"));
    return { stopReason: "end_turn" };
  }
  const bulk = /^bulk (\d+) (\d+) (\S+)$/.exec(text);
  if (bulk) {
    const size = Number(bulk[2]);
    for (let i = 0; i < Number(bulk[1]); ++i) {
      const head = `b${i}:`;
      await update(client, sessionId, textChunk("agent_message_chunk", head + "x".repeat(Math.max(0, size - head.length))));
    }
    writeFileSync(join(state.cwd, bulk[3]), "done");
    return { stopReason: "end_turn" };
  }
  const gate = /^gate (\S+) ([\s\S]*)$/.exec(text);
  if (gate) {
    let cancelled = false;
    cancelOf(sessionId).then(() => { cancelled = true; });
    await update(client, sessionId, textChunk("agent_message_chunk", "Gated"));
    await update(client, sessionId, { sessionUpdate: "plan", entries: [{ content: "Wait", priority: "low", status: "in_progress" }] });
    while (!existsSync(env.QV_GATE_FILE)) await new Promise((resolve) => setTimeout(resolve, 20));
    writeFileSync(join(state.cwd, gate[1]), gate[2]);
    await update(client, sessionId, textChunk("agent_message_chunk", "after"));
    return { stopReason: cancelled ? "cancelled" : "end_turn" };
  }
  const writeBoth = /^write-both (\S+) (\S+) ([\s\S]*)$/.exec(text);
  if (writeBoth) {
    writeFileSync(join(state.cwd, writeBoth[1]), writeBoth[3]);
    writeFileSync(join(state.cwd, writeBoth[2]), writeBoth[3]);
    await update(client, sessionId, textChunk("agent_message_chunk", "Wrote both"));
    return { stopReason: "end_turn" };
  }
  const write = /^write (\S+) ([\s\S]*)$/.exec(text);
  if (write) {
    writeFileSync(join(state.cwd, write[1]), write[2]);
    await update(client, sessionId, textChunk("agent_message_chunk", "Wrote "));
    await update(client, sessionId, textChunk("agent_message_chunk", write[1]));
    return { stopReason: "end_turn" };
  }
  await update(client, sessionId, textChunk("agent_thought_chunk", "Thinking"));
  await update(client, sessionId, textChunk("agent_message_chunk", "Hello"));
  await update(client, sessionId, textChunk("agent_message_chunk", ", world"));
  return { stopReason: "end_turn" };
}

// Lines as long as any prompt the daemon hands on (the SDK's own default is 32 MiB).
const limits = { maxMessageBytes: 128 << 20 };
const connection = app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin), limits));
await connection.closed;
if (env.QV_EOF_FILE) writeFileSync(env.QV_EOF_FILE, "eof");
if (env.QV_IGNORE_EOF === "1") setInterval(() => {}, 1000);
