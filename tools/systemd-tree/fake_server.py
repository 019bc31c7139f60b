#!/usr/bin/env python3
"""A recording management server for scripts run in a booted tree (./dev systemd-tree).

Listens on 127.0.0.1 only, on a free port written to STATE/port. Everything lives in the folder
STATE, which the tree sees as /harness/server:

  queue/*.json       commands waiting to be handed out, one JSON object {"id", "type", "params"}
                     each, handed out in name order at the next check-in and then moved to sent/
  requests.jsonl     every request: {"at", "method", "path", "body"} (body parsed when JSON)
  logs/ID.N.json     the N-th log report (1, 2, ...) of command ID, as sent
  checkins           one line per check-in: the instant and the agent's version
  fail-check-ins     while this file exists, every check-in is answered 503

Register answers a fixed identity; renew a fresh token; a check-in the queued commands, the ids
of every log report received so far as acknowledged, and rapid polling (5 s check-ins) for an hour
when started with --rapid. The reports answer 200 "{}".
"""

import argparse
import datetime
import json
import os
import threading
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

AGENT_ID = str(uuid.UUID("6f1b3c1e-8d2a-4b6e-9a57-2f0c4d8e1a90"))
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = "."
    rapid = False
    interval = 30

    def log_message(self, fmt, *args):  # quiet: everything goes to requests.jsonl
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n > 0 else b""
        try:
            return raw, json.loads(raw) if raw else None
        except ValueError:
            return raw, None

    def _answer(self, status, obj):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _record(self, body_json, raw):
        entry = {
            "at": datetime.datetime.now(datetime.timezone.utc).isoformat(),
            "method": self.command,
            "path": self.path,
            "body": body_json if body_json is not None else raw.decode("utf-8", "replace"),
        }
        with LOCK, open(os.path.join(self.state, "requests.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")

    def _handle(self):
        raw, body = self._body()
        self._record(body, raw)
        path = self.path.split("?", 1)[0]
        if path.endswith("/agents/register"):
            return self._answer(200, {"agent_id": AGENT_ID, "token": "tree-token", "refresh_token": "tree-refresh",
                                      "config": {"check_in_interval": self.interval}})
        if path.endswith("/agents/renew"):
            return self._answer(200, {"token": "tree-token"})
        if path.endswith("/commands"):
            if os.path.exists(os.path.join(self.state, "fail-check-ins")):
                return self._answer(503, {"error": "check-ins refused for this run"})
            return self._answer(200, self._check_in(body or {}))
        if path.endswith("/logs"):
            self._keep_log(body or {}, raw)
            return self._answer(200, {})
        if path.rsplit("/", 1)[-1] in ("updates", "dependencies", "system-info"):
            return self._answer(200, {})
        return self._answer(404, {"error": "not found"})

    def _check_in(self, body):
        with LOCK:
            with open(os.path.join(self.state, "checkins"), "a") as f:
                f.write("%s %s\n" % (datetime.datetime.now(datetime.timezone.utc).isoformat(), body.get("version")))
            queue = os.path.join(self.state, "queue")
            commands = []
            for name in sorted(os.listdir(queue)):
                if not name.endswith(".json"):
                    continue
                src = os.path.join(queue, name)
                with open(src) as f:
                    commands.append(json.load(f))
                os.rename(src, os.path.join(self.state, "sent", name))
            acked = sorted({n.split(".", 1)[0] for n in os.listdir(os.path.join(self.state, "logs"))})
        answer = {"commands": commands, "acknowledged_ids": acked}
        if self.rapid:
            until = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1)
            answer["rapid_polling"] = {"enabled": True, "until": until.strftime("%Y-%m-%dT%H:%M:%SZ")}
        return answer

    def _keep_log(self, body, raw):
        command_id = str(body.get("command_id") or "unknown").replace("/", "_")
        with LOCK:
            logs = os.path.join(self.state, "logs")
            n = 1
            while os.path.exists(os.path.join(logs, "%s.%d.json" % (command_id, n))):
                n += 1
            tmp = os.path.join(logs, ".%s.%d.tmp" % (command_id, n))
            with open(tmp, "wb") as f:
                f.write(raw)
            os.rename(tmp, os.path.join(logs, "%s.%d.json" % (command_id, n)))

    do_GET = _handle
    do_POST = _handle


def main():
    p = argparse.ArgumentParser()
    p.add_argument("state")
    p.add_argument("--rapid", action="store_true")
    p.add_argument("--interval", type=int, default=30)
    a = p.parse_args()
    for d in ("queue", "sent", "logs"):
        os.makedirs(os.path.join(a.state, d), exist_ok=True)
    Handler.state, Handler.rapid, Handler.interval = a.state, a.rapid, a.interval
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    tmp = os.path.join(a.state, ".port")
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, os.path.join(a.state, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
