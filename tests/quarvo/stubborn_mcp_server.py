#!/usr/bin/env python3
"""A stdio MCP server that ignores SIGTERM and the end of its input.

Usage: stubborn_mcp_server.py PIDFILE. Writes its pid to PIDFILE, starts a child
that ignores SIGTERM as well, answers "initialize" and every other request with
an empty result, and keeps running after its input ends.
"""
import json
import os
import signal
import subprocess
import sys
import time

signal.signal(signal.SIGTERM, signal.SIG_IGN)
subprocess.Popen([sys.executable, "-c",
                  "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); time.sleep(600)"])
with open(sys.argv[1], "w") as f:
    f.write(str(os.getpid()))

for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message or "method" not in message:
        continue
    result = {}
    if message["method"] == "initialize":
        result = {"protocolVersion": message["params"]["protocolVersion"], "capabilities": {"tools": {}},
                  "serverInfo": {"name": "stubborn", "version": "1"}}
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}) + "\n")
    sys.stdout.flush()
while True:
    time.sleep(60)
