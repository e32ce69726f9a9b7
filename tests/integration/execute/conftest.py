"""Harness for the Execute tests: the real sandbox-server under one backend, driven by real clients.

SANDBOX_TEST_SERVER names the server binary and SANDBOX_EXEC_BACKEND the backend to run under
(bubblewrap, userns-lite or none). Every server gets its own temporary work directory, binds
127.0.0.1 on a free port and runs without proxy variables.
"""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import sandbox_harness  # noqa: E402
from sandbox_harness import SOURCE_DIR, free_port, generate_stubs, serve  # noqa: E402,F401

BACKEND = os.environ.get("SANDBOX_EXEC_BACKEND", "none")


def clean_env():
    return sandbox_harness.clean_env()


class Server(sandbox_harness.Server):
    """The real server under BACKEND; skips the module when that backend is not available here."""

    def __init__(self, extra_args=()):
        binary = os.environ.get("SANDBOX_TEST_SERVER") or os.path.join(SOURCE_DIR, "build", "sandbox-server")
        env = clean_env()
        env["SANDBOX_BACKEND"] = BACKEND
        super().__init__(binary, extra_args, env=env, prefix="exec-test-", fetch_root_is_work_dir=True)
        if f'backend="{BACKEND}"' not in self.read_log():
            log = self.read_log()
            self.stop()
            pytest.skip(f"backend {BACKEND} is not available here: {log}")


def _server(extra):
    yield from serve(Server(extra))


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
    return generate_stubs(tmp_path_factory.mktemp("stubs"))
