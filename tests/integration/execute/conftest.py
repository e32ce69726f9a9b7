"""Harness for the Execute tests: the real sandbox-server under one backend, driven by real clients.

SANDBOX_TEST_SERVER names the server binary and SANDBOX_EXEC_BACKEND the backend to run under
(bubblewrap, userns-lite or none). Every server gets its own temporary work directory, binds
127.0.0.1 on a free port and runs without proxy variables.
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("SANDBOX_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..", "..")))
BACKEND = os.environ.get("SANDBOX_EXEC_BACKEND", "none")
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def clean_env():
    env = {k: v for k, v in os.environ.items()
           if not k.lower().endswith("_proxy") and not k.startswith("SANDBOX_")}
    env["NO_COLOR"] = "1"
    return env


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, extra_args=()):
        binary = os.environ.get("SANDBOX_TEST_SERVER") or os.path.join(SOURCE_DIR, "build", "sandbox-server")
        self.work_dir = tempfile.mkdtemp(prefix="exec-test-")
        self.port = free_port()
        self.addr = f"127.0.0.1:{self.port}"
        self.url = f"http://{self.addr}"
        fd, self.log_path = tempfile.mkstemp(prefix="exec-test-server-", suffix=".log")
        self.log = os.fdopen(fd, "wb")
        env = clean_env()
        env["SANDBOX_BACKEND"] = BACKEND
        self.proc = subprocess.Popen(
            [binary, "--addr", self.addr, "--work-dir", self.work_dir, "--fetch-root", self.work_dir, *extra_args],
            env=env, stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL)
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
        if f'backend="{BACKEND}"' not in self.read_log():
            log = self.read_log()
            self.stop()
            pytest.skip(f"backend {BACKEND} is not available here: {log}")

    def read_log(self):
        with open(self.log_path, "rb") as f:
            return ANSI.sub("", f.read().decode(errors="replace"))

    def alive(self):
        return self.proc.poll() is None

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.proc.poll() is None:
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


def _server(extra):
    s = Server(extra)
    yield s
    alive = s.alive()
    log = s.read_log()
    s.stop()
    assert alive, f"the server died during the tests: {log[-4000:]}"


@pytest.fixture(scope="module")
def server():
    """A server with a run-time limit of 30 s."""
    yield from _server(["--max-runtime-s", "30"])


@pytest.fixture(scope="module")
def short_server():
    """A server whose run-time limit is 2 s."""
    yield from _server(["--max-runtime-s", "2"])


@pytest.fixture(scope="module")
def forced_server():
    """A server started with --force-no-network."""
    yield from _server(["--max-runtime-s", "30", "--force-no-network"])


@pytest.fixture(scope="session")
def pb(tmp_path_factory):
    """Python protobuf and grpcio stubs generated from the schema."""
    out = tmp_path_factory.mktemp("stubs")
    schema = os.path.join(SOURCE_DIR, "proto", "sandbox", "v2", "sandbox.proto")
    root = os.path.dirname(os.path.dirname(os.path.dirname(schema)))
    subprocess.run(["protoc", f"-I{root}", f"--python_out={out}", f"--grpc_out={out}",
                    "--plugin=protoc-gen-grpc=/usr/bin/grpc_python_plugin", schema], check=True)
    sys.path.insert(0, str(out))
    from sandbox.v2 import sandbox_pb2, sandbox_pb2_grpc  # noqa: E402
    return type("Stubs", (), {"pb2": sandbox_pb2, "grpc": sandbox_pb2_grpc})
