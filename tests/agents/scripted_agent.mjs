// A scripted agent on the official SDK, the real peer of the client tests.
//
// Scenario: first argument, else QV_AGENT_SCENARIO, else "normal".
//   normal          thought and message chunks, a tool call, one permission
//                   request, an image chunk, a plan, a usage update; end_turn
//   init_error      initialize answers with a JSON-RPC error
//   crash_after_new session/new succeeds, then the process exits mid-turn
//   stderr_burst    2 MB on stderr before answering initialize, then normal
//   refusal         the prompt ends with the refusal stop reason
//   stream          QV_AGENT_CHUNKS (default 20000) message chunks; end_turn
//   echo_env        replies with the values of QV_ECHO_* variables and argv
//   unknown_request asks the client for fs/read_text_file and reports the error
//   permissions     three permission requests with the option lists of
//                   QV_PERMISSION_SETS (JSON list of kind lists)
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";
import { textChunk, update, writeAllSync } from "./agent_common.mjs";

const scenario = process.argv[2] ?? process.env.QV_AGENT_SCENARIO ?? "normal";

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));

async function normalTurn(client, sessionId) {
  await update(client, sessionId, textChunk("agent_thought_chunk", "Thinking "));
  await update(client, sessionId, textChunk("agent_thought_chunk", "hard."));
  await update(client, sessionId, textChunk("agent_message_chunk", "Hello"));
  await update(client, sessionId, textChunk("agent_message_chunk", ", world!"));
  await update(client, sessionId, {
    sessionUpdate: "agent_message_chunk",
    content: { type: "image", mimeType: "image/png", data: "iVBORw0KGgo=" },
  });
  await update(client, sessionId, {
    sessionUpdate: "tool_call",
    toolCallId: "call-1",
    title: "Write notes.txt",
    kind: "edit",
    status: "pending",
  });
  const answer = await client.request(acp.methods.client.session.requestPermission, {
    sessionId,
    toolCall: { toolCallId: "call-1", title: "Write notes.txt" },
    options: [
      { optionId: "allow", name: "Allow", kind: "allow_once" },
      { optionId: "reject", name: "Reject", kind: "reject_once" },
    ],
  });
  const picked = answer.outcome.outcome === "selected" ? answer.outcome.optionId : "cancelled";
  await update(client, sessionId, {
    sessionUpdate: "tool_call_update",
    toolCallId: "call-1",
    status: picked === "allow" ? "completed" : "failed",
  });
  await update(client, sessionId, {
    sessionUpdate: "plan",
    entries: [{ content: "Say hello", priority: "high", status: "completed" }],
  });
  await update(client, sessionId, { sessionUpdate: "usage_update", used: 10, size: 1000 });
  await update(client, sessionId, textChunk("agent_message_chunk", ` [permission: ${picked}]`));
}

async function permissionSets(client, sessionId) {
  const sets = JSON.parse(process.env.QV_PERMISSION_SETS ?? "[]");
  const picks = [];
  for (const kinds of sets) {
    const options = kinds.map((kind, i) => ({ optionId: `${kind}-${i}`, name: kind, kind }));
    const answer = await client.request(acp.methods.client.session.requestPermission, {
      sessionId,
      toolCall: { toolCallId: "call-p" },
      options,
    });
    picks.push(answer.outcome.outcome === "selected" ? answer.outcome.optionId : "cancelled");
  }
  await update(client, sessionId, textChunk("agent_message_chunk", picks.join(",")));
}

const app = acp
  .agent({ name: "qv-scripted-agent" })
  .onRequest(acp.methods.agent.initialize, async () => {
    if (scenario === "init_error") {
      throw new acp.RequestError(-32000, "Authentication required", { reason: "no token" });
    }
    if (scenario === "stderr_burst") {
      // Written synchronously: the agent stalls until the client reads it all.
      writeAllSync(2, Buffer.from(("x".repeat(1023) + "\n").repeat(2048)));
    }
    return {
      protocolVersion: acp.PROTOCOL_VERSION,
      agentCapabilities: {
        loadSession: true,
        sessionCapabilities: scenario === "refusal" ? {} : { resume: {} },
      },
    };
  })
  .onRequest(acp.methods.agent.session.new, async ({ params }) => {
    if (params.cwd === "/fail-new") {
      throw new acp.RequestError(-32002, "Resource not found", params.cwd);
    }
    return {
      sessionId: "sess-1",
      modes: {
        currentModeId: "code",
        availableModes: [
          { id: "ask", name: "Ask", description: "Ask before edits" },
          { id: "code", name: "Code" },
        ],
      },
      configOptions: [
        {
          id: "model",
          name: "Model",
          type: "select",
          category: "model",
          currentValue: "fast",
          options: [
            { group: "g1", name: "Quick ones", options: [{ value: "fast", name: "Fast" }] },
            { group: "g2", name: "Big ones", options: [{ value: "big", name: "Big", description: "Slow" }] },
          ],
        },
        {
          id: "effort",
          name: "Effort",
          type: "select",
          description: "How hard to think",
          currentValue: "low",
          options: [{ value: "low", name: "Low" }],
        },
      ],
    };
  })
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    const sessionId = params.sessionId;
    switch (scenario) {
      case "crash_after_new":
        await update(client, sessionId, textChunk("agent_message_chunk", "partial"));
        setTimeout(() => process.exit(3), 50);
        return new Promise(() => {});
      case "refusal":
        await update(client, sessionId, textChunk("agent_message_chunk", "No."));
        return { stopReason: "refusal" };
      case "stream": {
        const n = Number(process.env.QV_AGENT_CHUNKS ?? "20000");
        for (let i = 0; i < n; i++) {
          await update(client, sessionId, textChunk("agent_message_chunk", "tok "));
        }
        return { stopReason: "end_turn" };
      }
      case "echo_env": {
        const vars = Object.keys(process.env)
          .filter((k) => k.startsWith("QV_ECHO_"))
          .sort()
          .map((k) => `${k}=${process.env[k]}`);
        const text = JSON.stringify({ vars, argv: process.argv.slice(2), cwd: process.cwd(), prompt: params.prompt });
        await update(client, sessionId, textChunk("agent_message_chunk", text));
        return { stopReason: "end_turn" };
      }
      case "unknown_request": {
        let text;
        try {
          await client.request(acp.methods.client.fs.readTextFile, { sessionId, path: "/etc/hostname" });
          text = "unexpected success";
        } catch (e) {
          text = `error ${e.code}: ${e.message}`;
        }
        await update(client, sessionId, textChunk("agent_message_chunk", text));
        return { stopReason: "end_turn" };
      }
      case "permissions":
        await permissionSets(client, sessionId);
        return { stopReason: "end_turn" };
      default:
        await normalTurn(client, sessionId);
        return { stopReason: "end_turn" };
    }
  });

const connection = app.connect(stream);
await connection.closed;
