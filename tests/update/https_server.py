#!/usr/bin/python3
"""Serves a folder over HTTPS on a loopback port for the download tests.
Arguments: folder, certificate, key. Prints the port, then serves until
killed.

Beside a served file F, marker files change how F is answered:
  F.location  a 302 redirect to the address the marker holds (F need not exist)
  F.hold      F's length is announced and half of F sent, then nothing more
              until the client goes away
  F.nolength  F is sent without announcing its length"""
import functools
import http.server
import os
import ssl
import sys

folder, cert, key = sys.argv[1:4]


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def marker(self, kind):
        path = self.translate_path(self.path) + "." + kind
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def do_GET(self):
        location = self.marker("location")
        if location is not None:
            self.send_response(302)
            self.send_header("Location", location.decode().strip())
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        held = self.marker("hold") is not None
        unsized = self.marker("nolength") is not None
        if not held and not unsized:
            return super().do_GET()
        with open(self.translate_path(self.path), "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if held:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not held:
            self.wfile.write(body)
            return
        self.wfile.write(body[: len(body) // 2])
        self.wfile.flush()
        # Blocks until the client closes the connection.
        self.rfile.read()


handler = functools.partial(Handler, directory=folder)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
