#!/usr/bin/env python3
"""A loopback DNS server for tests. argv[1]: JSON mapping of lower-case names
(no final dot) to {"A": [...], "AAAA": [...]}, or to "nxdomain", "servfail" or
"silent". Names not listed get an answer without records. Prints its port,
then answers UDP queries on 127.0.0.1 until killed."""
import json
import socket
import struct
import sys

zones = json.loads(sys.argv[1])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 0))
print(sock.getsockname()[1], flush=True)

while True:
    query, peer = sock.recvfrom(4096)
    qid, flags = struct.unpack(">HH", query[:4])
    labels, at = [], 12
    while query[at]:
        labels.append(query[at + 1 : at + 1 + query[at]].decode().lower())
        at += 1 + query[at]
    question = query[12 : at + 5]
    qtype = struct.unpack(">H", query[at + 1 : at + 3])[0]
    zone = zones.get(".".join(labels))
    if zone == "silent":
        continue
    rcode = {"nxdomain": 3, "servfail": 2}.get(zone, 0) if isinstance(zone, str) else 0
    records = []
    if isinstance(zone, dict):
        if qtype == 1:
            records = [(1, socket.inet_pton(socket.AF_INET, a)) for a in zone.get("A", [])]
        elif qtype == 28:
            records = [(28, socket.inet_pton(socket.AF_INET6, a)) for a in zone.get("AAAA", [])]
    answer = b"".join(struct.pack(">HHHIH", 0xC00C, t, 1, 60, len(d)) + d for t, d in records)
    header = struct.pack(">HHHHHH", qid, 0x8180 | (flags & 0x0100) | rcode, 1, len(records), 0, 0)
    sock.sendto(header + question + answer, peer)
