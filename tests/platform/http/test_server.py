"""Loopback HTTP(S) server for the client tests.

Prints the port it listens on, then serves until killed:
  /echo         the request as JSON: method, path, headers, body
  /status/<n>   status n, header X-Status, body "status <n>"
  /stream?n=&gap_ms=&size=   n chunks of size bytes, gap_ms apart
  /stall        headers and one chunk, then silence
  /trickle?n=&gap_ms=        n one-byte chunks, gap_ms apart
  /redirect     302 to /echo
"""

import json
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, ctype="text/plain", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def handle_any(self):
        url = urlparse(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query).items()}
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if url.path == "/echo":
            reply = {
                "method": self.command,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
            }
            self.send_body(200, json.dumps(reply).encode(), "application/json")
        elif url.path.startswith("/status/"):
            n = int(url.path.rsplit("/", 1)[1])
            self.send_body(n, b"status %d" % n, extra=[("X-Status", str(n))])
        elif url.path == "/redirect":
            self.send_body(302, b"", extra=[("Location", "/echo")])
        elif url.path == "/trickle":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            gap = int(query.get("gap_ms", "100")) / 1000.0
            for _ in range(int(query.get("n", "100"))):
                self.chunk(b"t")
                time.sleep(gap)
            self.wfile.write(b"0\r\n\r\n")
        elif url.path in ("/stream", "/stall"):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            size = int(query.get("size", "16"))
            if url.path == "/stall":
                self.chunk(b"x" * size)
                time.sleep(30)
                return
            n = int(query.get("n", "5"))
            gap = int(query.get("gap_ms", "0")) / 1000.0
            for i in range(n):
                if i and gap:
                    time.sleep(gap)
                self.chunk(bytes([ord("a") + i % 26]) * size)
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_body(404, b"not found")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) == 3:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[1], sys.argv[2])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
