#!/usr/bin/env python3
"""A plain HTTP forward proxy on 127.0.0.1 for tests/systemd/operator_week.sh.

Takes absolute-form requests ("GET http://host:port/path HTTP/1.1", a body by Content-Length),
sends each to that port on 127.0.0.1 (whatever the host name: nothing is looked up) with the same
method, headers and body, and answers with what came back.
Writes its port to PREFIX.port and one line per request ("METHOD URL") to PREFIX.log.
"""

import http.client
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PREFIX = sys.argv[1]


class Proxy(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _forward(self):
        with open(PREFIX + ".log", "a") as f:
            f.write("%s %s\n" % (self.command, self.path))
        url = urllib.parse.urlsplit(self.path)
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n > 0 else None
        headers = {k: v for k, v in self.headers.items() if k.lower() not in ("proxy-connection", "connection")}
        conn = http.client.HTTPConnection("127.0.0.1", url.port or 80, timeout=30)
        target = url.path + ("?" + url.query if url.query else "")
        conn.request(self.command, target, body=body, headers=headers)
        answer = conn.getresponse()
        data = answer.read()
        self.send_response(answer.status, answer.reason)
        for k, v in answer.getheaders():
            if k.lower() not in ("transfer-encoding", "connection", "content-length"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = _forward
    do_POST = _forward


server = ThreadingHTTPServer(("127.0.0.1", 0), Proxy)
with open(PREFIX + ".port.tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os  # noqa: E402

os.rename(PREFIX + ".port.tmp", PREFIX + ".port")
server.serve_forever()
