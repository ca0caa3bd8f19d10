#!/usr/bin/env python3
"""A minimal agent that answers from prepared text, so that a benchmark
measures the client rather than the agent: initialize, session/new, then one
prompt answered with N message chunks written at once."""
import json
import sys

n = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
out = sys.stdout.buffer


def reply(line, result):
    request = json.loads(line)
    return json.dumps({"jsonrpc": "2.0", "id": request["id"], "result": result}).encode() + b"\n"


line = sys.stdin.readline()
out.write(reply(line, {"protocolVersion": 1, "agentCapabilities": {"loadSession": False}}))
out.flush()
line = sys.stdin.readline()
out.write(reply(line, {"sessionId": "s"}))
out.flush()
line = sys.stdin.readline()
chunk = json.dumps({"jsonrpc": "2.0", "method": "session/update", "params": {
    "sessionId": "s", "update": {"sessionUpdate": "agent_message_chunk",
                                 "content": {"type": "text", "text": "tok "}}}}).encode() + b"\n"
out.write(chunk * n + reply(line, {"stopReason": "end_turn"}))
out.flush()
sys.stdin.read()
