#!/usr/bin/env python3
"""A loopback backend for the package test: answers every request with 200 and "{}" and appends one
line per request to LOG: "<CLOCK_REALTIME ns> <method> <path> <authorization header>".

    recorder.py PORTFILE LOG

Listens on 127.0.0.1 only, on a port the kernel picks, written to PORTFILE once it accepts.
"""
import http.server
import os
import sys
import time

port_file, log_file = sys.argv[1], sys.argv[2]
MAX_BODY = 16 << 20


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            self.send_error(413)
            return
        if length:
            self.rfile.read(length)
        path = self.path.split("?", 1)[0]
        auth = (self.headers.get("Authorization") or "-").replace(" ", "_")
        with open(log_file, "a") as log:
            log.write(f"{time.time_ns()} {self.command} {path} {auth}\n")
        body = b"{}"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_PUT = answer

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
tmp = port_file + ".tmp"
with open(tmp, "w") as f:
    f.write(str(server.server_address[1]))
os.rename(tmp, port_file)
server.serve_forever()
