"""Harness for the RPC integration tests.

The server binary comes from SANDBOX_TEST_SERVER (the test-only server by default under ctest; the
real build/sandbox-server takes the same --addr and --work-dir options). Every server gets its own
temporary work directory, binds 127.0.0.1 on a free port and runs without proxy variables.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import pytest

PROXY_VARS = {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("SANDBOX_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..", "..")))


# Passed through to the server under test; every other SANDBOX_ variable is dropped so that the
# command line alone decides address and directories.
KEPT_SANDBOX_VARS = {"SANDBOX_BACKEND", "SANDBOX_LOG"}


def clean_env():
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in PROXY_VARS and (not k.startswith("SANDBOX_") or k in KEPT_SANDBOX_VARS)}
    env["NO_COLOR"] = "1"
    return env


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, binary, extra_args=()):
        self.work_dir = tempfile.mkdtemp(prefix="rpc-test-")
        self.port = free_port()
        self.addr = f"127.0.0.1:{self.port}"
        self.url = f"http://{self.addr}"
        self.log_path = os.path.join(tempfile.gettempdir(), f"rpc-test-server-{self.port}.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [binary, "--addr", self.addr, "--work-dir", self.work_dir, *extra_args],
            env=clean_env(), stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited with {self.proc.returncode}: {self.read_log()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("server did not start listening")
                time.sleep(0.05)

    def read_log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def alive(self):
        return self.proc.poll() is None

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def read_work_file(self, name):
        try:
            with open(os.path.join(self.work_dir, name)) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        shutil.rmtree(self.work_dir, ignore_errors=True)
        try:
            os.unlink(self.log_path)
        except OSError:
            pass


def server_binary():
    binary = os.environ.get("SANDBOX_TEST_SERVER")
    if not binary:
        binary = os.path.join(SOURCE_DIR, "build", "rpc_test_server")
    return binary


def is_fake_server():
    """True for the test-only server, whose fake handlers some tests rely on."""
    return os.path.basename(server_binary()) == "rpc_test_server" or os.environ.get("SANDBOX_TEST_SERVER_FAKE") == "1"


fake_only = pytest.mark.skipif(not is_fake_server(), reason="needs the fake handlers of rpc_test_server")


@pytest.fixture(scope="session")
def server():
    s = Server(server_binary())
    yield s
    alive = s.alive()
    log = s.read_log()
    s.stop()
    assert alive, f"the server died during the tests: {log[-4000:]}"


@pytest.fixture(scope="session")
def small_server():
    """A server whose request-size limit is 1 MiB + 4 MiB = 5242880 bytes."""
    s = Server(server_binary(), ["--max-put-bytes-mb", "1"])
    yield s
    alive = s.alive()
    log = s.read_log()
    s.stop()
    assert alive, f"the server died during the tests: {log[-4000:]}"


@pytest.fixture(scope="session")
def pb(tmp_path_factory):
    """Python protobuf and grpcio stubs generated from the schema."""
    out = tmp_path_factory.mktemp("stubs")
    schema = os.path.join(SOURCE_DIR, "proto", "sandbox", "v2", "sandbox.proto")
    root = os.path.join(SOURCE_DIR, "proto")
    subprocess.run(["protoc", f"-I{root}", f"--python_out={out}", f"--grpc_out={out}",
                    "--plugin=protoc-gen-grpc=/usr/bin/grpc_python_plugin", schema], check=True)
    sys.path.insert(0, str(out))
    from sandbox.v2 import sandbox_pb2, sandbox_pb2_grpc  # noqa: E402
    return type("Stubs", (), {"pb2": sandbox_pb2, "grpc": sandbox_pb2_grpc})
