"""Small helpers shared by the tests: curl runs, envelopes, raw HTTP/1.1 exchanges."""

import gzip
import json
import socket
import struct
import subprocess

from conftest import clean_env

HTTP_VERSIONS = [["--http1.1"], ["--http2-prior-knowledge"]]
HTTP_IDS = ["http1.1", "h2c"]


class CurlResult:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)


def curl(url, *args, data=None, timeout=30):
    """Runs curl and returns the last response's status, headers (lower-case names) and body."""
    cmd = ["curl", "-s", "-S", "--noproxy", "*", "-D", "-", "-o", "-", "--max-time", str(timeout),
           *args]
    if data is not None:
        cmd += ["--data-binary", "@-"]
    cmd.append(url)
    p = subprocess.run(cmd, input=data, capture_output=True, env=clean_env(), timeout=timeout + 10)
    out = p.stdout
    # Headers blocks (100 Continue first, maybe) then the body.
    status, headers = 0, {}
    while out.startswith(b"HTTP/"):
        head, _, out = out.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            k, _, v = line.decode().partition(":")
            headers[k.strip().lower()] = v.strip()
        if status != 100:
            break
    return CurlResult(status, headers, out)


def envelope(payload, flags=0):
    return struct.pack(">BI", flags, len(payload)) + payload


def split_envelopes(body):
    out, pos = [], 0
    while pos < len(body):
        assert len(body) - pos >= 5, f"truncated envelope {body[pos:]!r}"
        flags, n = struct.unpack_from(">BI", body, pos)
        assert len(body) - pos >= 5 + n, "truncated payload"
        out.append((flags, bytes(body[pos + 5:pos + 5 + n])))
        pos += 5 + n
    return out


def gz(data):
    return gzip.compress(data)


def zstd_compress(data):
    return subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True, check=True).stdout


def zstd_decompress(data):
    return subprocess.run(["zstd", "-q", "-d", "-c"], input=data, capture_output=True, check=True).stdout


def raw_http1(port, request, timeout=5):
    """Sends raw bytes and returns everything the server sends until it closes or goes quiet."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(request)
        chunks = []
        while True:
            try:
                b = s.recv(65536)
            except (socket.timeout, ConnectionResetError):
                break
            if not b:
                break
            chunks.append(b)
        return b"".join(chunks)
    finally:
        s.close()


def post_head(path, content_type, length, extra=""):
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {length}\r\n{extra}\r\n").encode()
