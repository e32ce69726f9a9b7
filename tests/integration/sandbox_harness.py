"""What the integration suites share: a server process on 127.0.0.1 with its own temporary work
directory and no proxy variables, and Python stubs generated from the schema."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("SANDBOX_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..")))
ANSI = re.compile(r"\x1b\[[0-9;]*m")
PROXY_VARS = {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}


def clean_env(keep=()):
    """The test's environment without proxy variables and without SANDBOX_ variables except `keep`,
    so that the command line alone decides address and directories."""
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in PROXY_VARS and (not k.startswith("SANDBOX_") or k in keep)}
    env["NO_COLOR"] = "1"
    return env


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """A server binary on a free loopback port; its output goes to a temporary log file."""

    def __init__(self, binary, extra_args=(), env=None, prefix="test-", fetch_root_is_work_dir=False):
        self.work_dir = tempfile.mkdtemp(prefix=prefix)
        self.port = free_port()
        self.addr = f"127.0.0.1:{self.port}"
        self.url = f"http://{self.addr}"
        fd, self.log_path = tempfile.mkstemp(prefix=prefix + "server-", suffix=".log")
        self.log = os.fdopen(fd, "wb")
        args = [binary, "--addr", self.addr, "--work-dir", self.work_dir]
        if fetch_root_is_work_dir:
            args += ["--fetch-root", self.work_dir]
        self.proc = subprocess.Popen([*args, *extra_args], env=env if env is not None else clean_env(),
                                     stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL)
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
            return ANSI.sub("", f.read().decode(errors="replace"))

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


def serve(server):
    """Body of a server fixture: yields the server, then fails the suite if it died meanwhile."""
    yield server
    alive = server.alive()
    log = server.read_log()
    server.stop()
    assert alive, f"the server died during the tests: {log[-4000:]}"


def generate_stubs(out):
    """Python protobuf and grpcio stubs generated from the schema into `out`."""
    root = os.path.join(SOURCE_DIR, "proto")
    schema = os.path.join(root, "sandbox", "v2", "sandbox.proto")
    subprocess.run(["protoc", f"-I{root}", f"--python_out={out}", f"--grpc_out={out}",
                    "--plugin=protoc-gen-grpc=/usr/bin/grpc_python_plugin", schema], check=True)
    sys.path.insert(0, str(out))
    from sandbox.v2 import sandbox_pb2, sandbox_pb2_grpc  # noqa: E402
    return type("Stubs", (), {"pb2": sandbox_pb2, "grpc": sandbox_pb2_grpc})
