"""The listener: binding errors, IPv6, and many connections at once."""

import socket
import subprocess
import tempfile
import threading

import pytest

from conftest import clean_env, free_port, server_binary
from rpcwire import curl, post_head


def test_second_server_on_the_same_port_fails_with_the_os_error(server):
    with tempfile.TemporaryDirectory() as work:
        p = subprocess.run([server_binary(), "--addr", server.addr, "--work-dir", work], env=clean_env(),
                           capture_output=True, text=True, timeout=20)
    assert p.returncode == 1
    assert "Address already in use" in p.stderr
    assert server.alive()


def test_ipv6_loopback_listener():
    if not socket.has_ipv6:
        pytest.skip("no IPv6")
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
    except OSError:
        pytest.skip("no IPv6 loopback")
    port = free_port()
    with tempfile.TemporaryDirectory() as work:
        proc = subprocess.Popen([server_binary(), "--addr", f"[::1]:{port}", "--work-dir", work], env=clean_env(),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(200):
                try:
                    socket.create_connection(("::1", port), timeout=0.5).close()
                    break
                except OSError:
                    threading.Event().wait(0.05)
            r = curl(f"http://[::1]:{port}/sandbox.v2.Sandbox/Health", "-g", "-H", "content-type: application/json",
                     data=b"{}")
            assert r.status == 200
        finally:
            proc.terminate()
            proc.wait(timeout=10)


def test_many_connections_at_once(server):
    """200 simultaneous keep-alive connections, each making two calls; a bounded, loopback-only load."""
    req = post_head("/sandbox.v2.Sandbox/Health", "application/json", 2) + b"{}"
    results = []
    lock = threading.Lock()

    def client():
        try:
            with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
                s.sendall(req + req)
                data = b""
                while data.count(b"HTTP/1.1 200 OK") < 2 or not data.endswith(b"}"):
                    b = s.recv(65536)
                    if not b:
                        break
                    data += b
                ok = data.count(b'"version":"0.0.1-beta.0"') == 2
        except OSError:
            ok = False
        with lock:
            results.append(ok)

    threads = [threading.Thread(target=client) for _ in range(200)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert results.count(True) == 200


def test_accept_survives_running_out_of_descriptors():
    """With too few descriptors accept fails (EMFILE); the loop pauses and goes on, and the server
    answers again once connections are gone."""
    import resource
    import time

    port = free_port()

    def limit_fds():
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

    with tempfile.TemporaryDirectory() as work:
        proc = subprocess.Popen([server_binary(), "--addr", f"127.0.0.1:{port}", "--work-dir", work], env=clean_env(),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=limit_fds)
        socks = []
        try:
            for _ in range(200):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                    break
                except OSError:
                    time.sleep(0.05)
            for _ in range(100):
                try:
                    socks.append(socket.create_connection(("127.0.0.1", port), timeout=2))
                except OSError:
                    break
            time.sleep(1.5)
            assert proc.poll() is None
            for s in socks:
                s.close()
            socks = []
            deadline = time.monotonic() + 10
            status = 0
            while time.monotonic() < deadline and status != 200:
                status = curl(f"http://127.0.0.1:{port}/sandbox.v2.Sandbox/Health", "-H",
                              "content-type: application/json", data=b"{}", timeout=3).status
            assert status == 200
            assert proc.poll() is None
        finally:
            for s in socks:
                s.close()
            proc.terminate()
            proc.wait(timeout=10)
