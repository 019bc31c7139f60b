#!/usr/bin/env python3
"""A stand-in management server for bench/fleet_bench.sh, on 127.0.0.1.

It plays four phases, counted from its start (seconds given on the command line):
  steady   check-ins answered with no command, reports taken;
  pile     check-ins answered with one command whose result is a log report, and every report
           refused with 503: each agent keeps one more report per cycle;
  outage   every request answered 503 (no Retry-After): the agents back off;
  recovery everything answered, no command: the kept reports come back.
Each request is written to LOG as "<seconds since start> <agent id> <endpoint> <status>".

    fleet_server.py PORT_FILE LOG STEADY PILE OUTAGE
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port_file, log_path = sys.argv[1], sys.argv[2]
steady, pile, outage = (float(x) for x in sys.argv[3:6])
start = time.monotonic()
log = open(log_path, "w", buffering=1)
log_mu = threading.Lock()
counter = [0]


def phase(t):
    if t < steady:
        return "steady"
    if t < steady + pile:
        return "pile"
    if t < steady + pile + outage:
        return "outage"
    return "recovery"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        t = time.monotonic() - start
        parts = self.path.split("/")
        agent = parts[4] if len(parts) > 4 else "-"
        endpoint = parts[-1]
        p = phase(t)
        status, body = 200, "{}"
        if p == "outage":
            status, body = 503, "down for maintenance"
        elif endpoint == "commands":
            commands = []
            if p == "pile":
                with log_mu:
                    counter[0] += 1
                    n = counter[0]
                commands = [{"id": f"cmd-{n}", "type": "disable_heartbeat", "params": {}}]
            body = json.dumps({"commands": commands})
        elif p == "pile" and endpoint in ("logs", "updates", "dependencies"):
            status, body = 503, "database unavailable"
        with log_mu:
            log.write(f"{t:.3f} {agent} {endpoint} {status}\n")
        self.answer(status, body)

    do_GET = handle_any
    do_POST = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os  # noqa: E402

os.rename(port_file + ".tmp", port_file)
server.serve_forever()
