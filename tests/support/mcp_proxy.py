#!/usr/bin/env python3
"""A loopback proxy in front of a streamable HTTP MCP server.

Usage: mcp_proxy.py UPSTREAM_PORT. Prints its own port on the first line of
stdout. It forwards POST and DELETE to http://127.0.0.1:UPSTREAM_PORT/mcp and
logs every request; POST /control changes the next answers:
  {"fail": [500, ...]}         answer the next POSTs with these statuses
  {"expire": true}             answer every POST that carries a session id with 404
  {"redirect": {"status": 307, "location": "..."}}   redirect the next POST
  {"reply": {"content_type": "...", "body": "..."}}  answer the next request with
                               this body ("{id}" becomes the request's id)
  {"prepend": [message, ...]}  send these messages as events before the next answer
  {"clear_log": true}
GET /log answers the log as JSON. JSON-RPC responses of the client are logged
and answered 202, never forwarded.
"""
import http.client
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

UPSTREAM = int(sys.argv[1])
FORWARDED = ("content-type", "accept", "mcp-session-id", "mcp-protocol-version")
lock = threading.Lock()
state = {"fail": [], "expire": False, "redirect": None, "reply": None, "prepend": [], "log": []}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", content_type="application/json", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def do_GET(self):
        if self.path == "/log":
            with lock:
                data = json.dumps(state["log"]).encode()
            return self.answer(200, data)
        self.answer(405)

    def record(self, body):
        entry = {"method": self.command, "path": self.path, "host": self.headers.get("Host"),
                 "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body.decode("utf-8", "replace")}
        with lock:
            state["log"].append(entry)

    def do_POST(self):
        body = self.body()
        if self.path == "/control":
            change = json.loads(body)
            with lock:
                if change.get("clear_log"):
                    state["log"] = []
                for key in ("fail", "prepend"):
                    state[key] += change.get(key, [])
                for key in ("expire", "redirect", "reply"):
                    if key in change:
                        state[key] = change[key]
            return self.answer(200, b"{}")
        self.record(body)
        message = json.loads(body) if body else {}
        with lock:
            if state["fail"]:
                status = state["fail"].pop(0)
                return self.answer(status, b'{"error":"injected"}')
            if state["expire"] and self.headers.get("Mcp-Session-Id"):
                return self.answer(404, b'{"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null}')
            redirect, state["redirect"] = state["redirect"], None
            reply, state["reply"] = state["reply"], None
            prepend, state["prepend"] = state["prepend"], []
        if redirect:
            return self.answer(redirect["status"], b"", headers=[("Location", redirect["location"])])
        if isinstance(message, dict) and "method" not in message:
            return self.answer(202)
        if reply:
            text = reply["body"].replace("{id}", json.dumps(message.get("id")))
            return self.answer(200, text.encode(), reply["content_type"])
        self.forward(body, prepend)

    def do_DELETE(self):
        self.record(b"")
        self.forward(None, [])

    def forward(self, body, prepend):
        conn = http.client.HTTPConnection("127.0.0.1", UPSTREAM, timeout=60)
        headers = {k: v for k, v in self.headers.items() if k.lower() in FORWARDED}
        conn.request(self.command, "/mcp", body=body, headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        extra = [("mcp-session-id", resp.getheader("mcp-session-id"))] if resp.getheader("mcp-session-id") else []
        if prepend:
            events = "".join("event: message\ndata: %s\n\n" % json.dumps(m) for m in prepend)
            data = events.encode() + data
        try:
            self.answer(resp.status, data, resp.getheader("Content-Type") or "application/json", extra)
        except (BrokenPipeError, ConnectionResetError):
            pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
