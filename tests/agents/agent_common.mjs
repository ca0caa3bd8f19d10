// What both test agents share: blocking writes to a possibly non-blocking
// pipe, and session updates carrying text.
import { writeSync } from "node:fs";
import * as acp from "@agentclientprotocol/sdk";

// Writes every byte, waiting (busily) while a non-blocking pipe is full.
export function writeAllSync(fd, buf) {
  let off = 0;
  while (off < buf.length) {
    try {
      off += writeSync(fd, buf, off, buf.length - off);
    } catch (e) {
      if (e.code !== "EAGAIN") throw e;
    }
  }
}

export function textChunk(kind, text) {
  return { sessionUpdate: kind, content: { type: "text", text } };
}

export async function update(client, sessionId, u) {
  await client.notify(acp.methods.client.session.update, { sessionId, update: u });
}
