"""The four file-transfer methods through the real server binary, with clients nobody here wrote:
curl speaking Connect JSON over HTTP/1.1 and HTTP/2, and Python grpcio speaking gRPC.

Every server gets its own temporary work directory and fetch root, binds 127.0.0.1 on a free port
and starts with the proxy variables cleared (unless a test sets one on purpose)."""
import base64
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import grpc
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("SANDBOX_SERVER_BIN", os.path.join(HERE, "../../../build/sandbox-server"))
PROTO_ROOT = os.path.join(HERE, "../../../proto")
PROXY_VARS = ("http_proxy", "https_proxy", "all_proxy", "no_proxy")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="session")
def pb():
    """sandbox_pb2 generated from the schema with Debian's protoc."""
    out = tempfile.mkdtemp(prefix="sbx-files-pb-")
    subprocess.run(["protoc", "-I", PROTO_ROOT, "--python_out", out, "sandbox/v2/sandbox.proto"], check=True)
    sys.path.insert(0, out)
    from sandbox.v2 import sandbox_pb2  # noqa: E402
    yield sandbox_pb2
    sys.path.remove(out)
    shutil.rmtree(out, ignore_errors=True)


class Server:
    def __init__(self, args=(), env_extra=None):
        self.tmp = tempfile.mkdtemp(prefix="sbx-files-e2e-")
        self.root = os.path.join(self.tmp, "work")
        self.port = free_port()
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("SANDBOX_") and k.lower() not in PROXY_VARS}
        env.update({"SANDBOX_BACKEND": "none", "NO_COLOR": "1"})
        env.update(env_extra or {})
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [BIN, "--addr", "127.0.0.1:%d" % self.port, "--work-dir", self.root, "--fetch-root", self.root, *args],
            env=env, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 10
        while True:
            if self.proc.poll() is not None:
                raise AssertionError("server exited with %s" % self.proc.returncode)
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    break
            except OSError:
                if time.time() > deadline:
                    raise AssertionError("server did not listen")
                time.sleep(0.05)

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def connect(self, method, body, http2=False):
        """One Connect unary call with curl; returns (HTTP status, decoded JSON body)."""
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump(body, f)
            name = f.name
        try:
            cmd = ["curl", "-sS", "--noproxy", "*", "-o", "-", "-w", "\n%{http_code}",
                   "-H", "Content-Type: application/json", "--data-binary", "@" + name,
                   "http://127.0.0.1:%d/sandbox.v2.Sandbox/%s" % (self.port, method)]
            if http2:
                cmd.insert(1, "--http2-prior-knowledge")
            r = subprocess.run(cmd, capture_output=True, timeout=60, check=True)
        finally:
            os.unlink(name)
        text, _, code = r.stdout.decode().rpartition("\n")
        return int(code), json.loads(text)

    def grpc_call(self, pb, method, request, response_type):
        with grpc.insecure_channel("127.0.0.1:%d" % self.port, options=[("grpc.enable_http_proxy", 0)]) as ch:
            call = ch.unary_unary("/sandbox.v2.Sandbox/" + method,
                                  request_serializer=lambda m: m.SerializeToString(),
                                  response_deserializer=response_type.FromString)
            return call(request, timeout=60)


@pytest.fixture
def server():
    s = Server()
    yield s
    s.stop()


def b64(data):
    return base64.b64encode(data).decode()


@pytest.mark.parametrize("http2", [False, True])
def test_put_then_get_over_connect_json(server, http2):
    target = server.root + "/./dir//f.bin"
    payload = bytes(range(256)) * 4
    code, body = server.connect("PutBytes", {"targetPath": target, "data": b64(payload), "mode": 0o600}, http2)
    assert code == 200, body
    assert body == {"targetPath": server.root + "/dir/f.bin", "bytesWritten": str(len(payload)),
                    "sha256": hashlib.sha256(payload).hexdigest()}
    assert os.stat(server.root + "/dir/f.bin").st_mode & 0o7777 == 0o600

    code, body = server.connect("GetBytes", {"source_path": server.root + "/dir/f.bin"}, http2)
    assert code == 200, body
    assert base64.b64decode(body["data"]) == payload
    assert body["bytesRead"] == str(len(payload))
    assert body["sha256"] == hashlib.sha256(payload).hexdigest()


def test_refusals_reach_the_client_with_their_codes():
    s = Server(args=("--max-put-bytes-mb", "1"))
    try:
        code, body = s.connect("PutBytes", {"targetPath": "", "data": b64(b"x" * (1048576 + 1))})
        assert (code, body) == (400, {"code": "invalid_argument",
                                      "message": "put_bytes payload 1048577 bytes exceeds server cap 1048576"})
        code, body = s.connect("GetBytes", {"sourcePath": "relative/x"})
        assert (code, body) == (500, {"code": "internal",
                                      "message": 'target_path must be absolute, got "relative/x"'})
        os.makedirs(s.root + "/real")
        os.symlink(s.tmp, s.root + "/link")
        code, body = s.connect("PutBytes", {"targetPath": s.root + "/link/evil", "data": b64(b"e")})
        assert (code, body["message"]) == (
            500, "refusing fetch: %s/link is a symlink (planted-symlink attack defense)" % s.root)
        assert not os.path.exists(s.tmp + "/evil")
        code, body = s.connect("GetBytes", {"sourcePath": s.root + "/link"})
        assert (code, body["message"]) == (500, "open %s/link" % s.root)
    finally:
        s.stop()


def test_fetch_file_and_dir_over_grpc(server, pb):
    src = os.path.join(server.tmp, "src")
    os.makedirs(src + "/sub")
    with open(src + "/a.txt", "wb") as f:
        f.write(b"alpha")
    with open(src + "/sub/b.txt", "wb") as f:
        f.write(b"beta!")
    os.symlink(src + "/a.txt", src + "/link")

    r = server.grpc_call(pb, "FetchFile",
                         pb.FetchFileRequest(uri="file://" + src + "/a.txt", target_path=server.root + "/one", mode=0o4755),
                         pb.FetchFileResponse)
    assert (r.target_path, r.bytes_written, r.sha256) == (server.root + "/one", 5, hashlib.sha256(b"alpha").hexdigest())
    assert os.stat(server.root + "/one").st_mode & 0o7777 == 0o4755

    r = server.grpc_call(pb, "FetchDir", pb.FetchDirRequest(uri="file://" + src, target_path=server.root + "/tree"),
                         pb.FetchDirResponse)
    assert (r.target_path, r.file_count, r.bytes_written) == (server.root + "/tree", 2, 10)
    assert not os.path.lexists(server.root + "/tree/link")

    with pytest.raises(grpc.RpcError) as err:
        server.grpc_call(pb, "FetchDir", pb.FetchDirRequest(uri="http://127.0.0.1:1/", target_path=server.root + "/x"),
                         pb.FetchDirResponse)
    assert err.value.code() == grpc.StatusCode.INTERNAL
    assert err.value.details() == 'fetch_dir scheme "http" not supported in v2.0 (only file:// for now)'


class _Proxy(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = ("via proxy: " + self.path).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def test_fetch_file_over_http_through_an_upper_case_proxy(pb):
    proxy = ThreadingHTTPServer(("127.0.0.1", 0), _Proxy)
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    s = Server(env_extra={"HTTP_PROXY": "http://127.0.0.1:%d" % proxy.server_address[1]})
    try:
        # Nothing listens at this loopback address: only the proxy can answer.
        url = "http://127.0.0.2:9/file.txt"
        r = s.grpc_call(pb, "FetchFile", pb.FetchFileRequest(uri=url, target_path=s.root + "/p"), pb.FetchFileResponse)
        with open(s.root + "/p", "rb") as f:
            assert f.read() == b"via proxy: " + url.encode()
        assert r.bytes_written == len(b"via proxy: " + url.encode())
    finally:
        s.stop()
        proxy.shutdown()
