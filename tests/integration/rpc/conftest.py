"""Harness for the RPC integration tests.

The server binary comes from SANDBOX_TEST_SERVER (the test-only server by default under ctest; the
real build/sandbox-server takes the same --addr and --work-dir options). Every server gets its own
temporary work directory, binds 127.0.0.1 on a free port and runs without proxy variables.
"""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import sandbox_harness  # noqa: E402
from sandbox_harness import SOURCE_DIR, free_port, generate_stubs, serve  # noqa: E402,F401

# Passed through to the server under test; every other SANDBOX_ variable is dropped.
KEPT_SANDBOX_VARS = {"SANDBOX_BACKEND", "SANDBOX_LOG"}


def clean_env():
    return sandbox_harness.clean_env(keep=KEPT_SANDBOX_VARS)


class Server(sandbox_harness.Server):
    def __init__(self, binary, extra_args=()):
        super().__init__(binary, extra_args, env=clean_env(), prefix="rpc-test-")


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
    yield from serve(Server(server_binary()))


@pytest.fixture(scope="session")
def small_server():
    """A server whose request-size limit is 1 MiB + 4 MiB = 5242880 bytes."""
    yield from serve(Server(server_binary(), ["--max-put-bytes-mb", "1"]))


@pytest.fixture(scope="session")
def pb(tmp_path_factory):
    """Python protobuf and grpcio stubs generated from the schema."""
    return generate_stubs(tmp_path_factory.mktemp("stubs"))
