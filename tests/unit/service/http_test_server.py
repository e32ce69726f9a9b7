#!/usr/bin/env python3
"""A loopback HTTP server for the download tests.

Usage: http_test_server.py origin|proxy|https
Binds 127.0.0.1 on a free port, prints the port on stdout, and serves until its stdin closes.
"https" serves the origin routes over TLS with a freshly made self-signed certificate.
"""
import gzip
import os
import ssl
import subprocess
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MODE = sys.argv[1] if len(sys.argv) > 1 else "origin"
GZIP_BODY = gzip.compress(b"compressed payload", mtime=0)
BIG = (bytes(range(251)) * (5 * 1024 * 1024 // 251 + 1))[: 5 * 1024 * 1024]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if MODE == "proxy":
            self.send(200, b"via proxy: " + self.path.encode())
            return
        path = self.path
        if path == "/ok":
            self.send(200, b"hello from origin")
        elif path == "/empty":
            self.send(200)
        elif path == "/notfound":
            self.send(404, b"missing page")
        elif path == "/teapot":
            self.send(418)
        elif path == "/weird":
            self.send(599)
        elif path.startswith("/redirect/"):
            n = int(path.rsplit("/", 1)[1])
            if n > 0:
                self.send(302, b"redirect body", [("Location", f"/redirect/{n - 1}")])
            else:
                self.send(200, b"end of chain")
        elif path == "/gzip":
            self.send(200, GZIP_BODY, [("Content-Encoding", "gzip"), ("Content-Type", "text/plain")])
        elif path == "/big":
            self.send(200, BIG)
        elif path == "/headers":
            body = "".join(f"{k.lower()}: {v}\n" for k, v in self.headers.items()).encode()
            self.send(200, body)
        elif path == "/to-file":
            self.send(302, b"", [("Location", "file:///etc/passwd")])
        elif path == "/truncated":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
        else:
            self.send(404, b"no such route")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if MODE == "https":
        tmp = tempfile.mkdtemp(prefix="sandbox-tls-")
        key, cert = os.path.join(tmp, "key.pem"), os.path.join(tmp, "cert.pem")
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
             "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
            check=True, capture_output=True)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)

    def watch_stdin():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
