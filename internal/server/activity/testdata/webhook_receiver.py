#!/usr/bin/env python3
"""A webhook receiver for tests.

webhook_receiver.py DIR STATUSES [CERT KEY]

Listens on 127.0.0.1 (HTTPS with CERT and KEY), prints "ready PORT" and, for
the n-th POST (from 1), writes DIR/n.body (the exact body bytes), DIR/n.headers
(one "name: value" line each) and DIR/n.time (seconds of a monotonic clock),
then answers with the n-th status of the comma-separated STATUSES (the last one
repeats) and a short body. With WEBHOOK_RECEIVER_DELAY set, it waits that many
seconds before each answer, as a slow receiver would.
"""
import http.server
import os
import ssl
import sys
import threading
import time

out_dir = sys.argv[1]
statuses = [int(s) for s in sys.argv[2].split(",")]
lock = threading.Lock()
count = 0
delay = float(os.environ.get("WEBHOOK_RECEIVER_DELAY", "0"))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        global count
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with lock:
            count += 1
            n = count
        base = os.path.join(out_dir, str(n))
        with open(base + ".body.tmp", "wb") as f:
            f.write(body)
        with open(base + ".headers", "w") as f:
            for k, v in self.headers.items():
                f.write(f"{k}: {v}\n")
        with open(base + ".time", "w") as f:
            f.write(repr(time.monotonic()))
        os.rename(base + ".body.tmp", base + ".body")
        status = statuses[min(n, len(statuses)) - 1]
        reply = f"  reply {n}\n".encode()
        if delay > 0:
            time.sleep(delay)
        try:
            self.send_response(status)
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)
        except OSError:
            pass  # the sender gave up waiting

    def log_message(self, *args):
        pass


srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if len(sys.argv) > 4:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print("ready", srv.server_address[1], flush=True)
srv.serve_forever()
