"""Back-pressure and release of server streams: a slow client holds the producer back, and a client
that goes away releases the stream (the producer's next send fails)."""

import os
import socket
import time

import grpc
import pytest

from conftest import fake_only

from conftest import Server, server_binary
from rpcwire import curl, envelope, post_head, split_envelopes

EXECUTE = "/sandbox.v2.Sandbox/Execute"
EVENT_SIZE = 32768
EVENTS = 4000  # 125 MiB in total, far more than any buffer on the way


@pytest.fixture()
def fresh_server():
    s = Server(server_binary())
    yield s
    alive = s.alive()
    s.stop()
    assert alive


def produced(server):
    text = server.read_work_file("produced")
    return int(text) if text else 0


def wait_for(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def dechunk(data):
    out, pos = bytearray(), 0
    while True:
        eol = data.index(b"\r\n", pos)
        n = int(data[pos:eol], 16)
        if n == 0:
            return bytes(out)
        out += data[eol + 2:eol + 2 + n]
        pos = eol + 4 + n


@fake_only
def test_slow_http1_reader_blocks_the_producer(fresh_server, pb):
    req = envelope(pb.pb2.ExecuteRequest(input=f"count={EVENTS} size={EVENT_SIZE}".encode()).SerializeToString())
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    s.connect(("127.0.0.1", fresh_server.port))
    s.sendall(post_head(EXECUTE, "application/connect+proto", len(req)) + req)
    first = s.recv(4096)
    assert first.startswith(b"HTTP/1.1 200 OK")

    # Not reading: the producer stops once the channel and the socket buffers are full.
    time.sleep(1.5)
    stalled = produced(fresh_server)
    time.sleep(1.0)
    assert produced(fresh_server) == stalled
    assert stalled < EVENTS // 10, f"{stalled} events produced while the client read nothing"
    assert fresh_server.rss_kib() < 100 * 1024

    # Reading again lets everything through, in order and complete.
    data = bytearray(first)
    s.settimeout(30)
    while not data.endswith(b"\r\n0\r\n\r\n"):
        b = s.recv(1 << 20)
        assert b, "connection closed before the end of the stream"
        data += b
    s.close()
    frames = split_envelopes(dechunk(bytes(data).partition(b"\r\n\r\n")[2]))
    assert len(frames) == EVENTS + 3  # session info, output, termination, end-stream
    assert frames[-1] == (2, b"{}")
    assert produced(fresh_server) == EVENTS
    assert fresh_server.read_work_file("released") == "ended"


@fake_only
def test_slow_grpc_reader_blocks_the_producer(fresh_server, pb):
    with grpc.insecure_channel(fresh_server.addr, options=[("grpc.enable_http_proxy", 0)]) as ch:
        stub = pb.grpc.SandboxStub(ch)
        it = stub.Execute(pb.pb2.ExecuteRequest(input=f"count={EVENTS} size={EVENT_SIZE}".encode()), timeout=60)
        assert next(it).WhichOneof("event") == "session_info"
        time.sleep(1.5)
        stalled = produced(fresh_server)
        time.sleep(1.0)
        assert produced(fresh_server) == stalled
        assert stalled < EVENTS // 10
        rest = list(it)
    assert len(rest) == EVENTS + 1
    assert produced(fresh_server) == EVENTS


@fake_only
@pytest.mark.parametrize("ver", [["--http1.1"], ["--http2-prior-knowledge"]], ids=["http1.1", "h2c"])
@pytest.mark.parametrize("ctype", ["application/connect+proto", "application/grpc-web"])
def test_client_gone_releases_the_stream(fresh_server, pb, ver, ctype):
    req = envelope(pb.pb2.ExecuteRequest(input=b"count=100000 delay_ms=20").SerializeToString())
    start = time.monotonic()
    curl(fresh_server.url + EXECUTE, *ver, "-H", f"content-type: {ctype}", data=req, timeout=1)
    assert produced(fresh_server) > 0
    # The producer learns of it at its next send, 20 ms later at most.
    assert wait_for(lambda: fresh_server.read_work_file("released") == "released", timeout=3)
    assert time.monotonic() - start < 4


@fake_only
def test_idle_stream_notices_a_gone_http1_client(fresh_server, pb):
    # The stream sends nothing for a long time; the client closes while the call waits.
    req = envelope(pb.pb2.ExecuteRequest(input=b"count=2 delay_ms=1500").SerializeToString())
    s = socket.create_connection(("127.0.0.1", fresh_server.port))
    s.sendall(post_head(EXECUTE, "application/connect+proto", len(req)) + req)
    assert s.recv(4096).startswith(b"HTTP/1.1 200 OK")
    s.close()
    # The first output is due at 1.5 s: by then the receiver must be gone, so that send fails.
    assert wait_for(lambda: fresh_server.read_work_file("released") == "released", timeout=4)
    assert produced(fresh_server) == 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    # utime and stime, fields 14 and 15 of the whole line.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@fake_only
def test_pipelined_request_behind_an_idle_stream_does_not_spin(fresh_server, pb):
    # A second request already sits in the socket while the stream waits for its producer: the
    # connection must wait quietly, then answer both in order.
    req = envelope(pb.pb2.ExecuteRequest(input=b"count=1 delay_ms=2000").SerializeToString())
    health = post_head("/sandbox.v2.Sandbox/Health", "application/json", 2, "Connection: close\r\n") + b"{}"
    s = socket.create_connection(("127.0.0.1", fresh_server.port), timeout=10)
    before = cpu_seconds(fresh_server.proc.pid)
    s.sendall(post_head(EXECUTE, "application/connect+proto", len(req)) + req)
    data = bytearray(s.recv(65536))
    assert data.startswith(b"HTTP/1.1 200 OK")
    s.sendall(health)
    while True:
        b = s.recv(65536)
        if not b:
            break
        data += b
    s.close()
    used = cpu_seconds(fresh_server.proc.pid) - before
    assert data.count(b"HTTP/1.1 200 OK") == 2
    assert data.index(b"\r\n0\r\n\r\n") < data.rindex(b"HTTP/1.1 200 OK")
    assert b'"version":"0.0.1-beta.0"' in data
    assert used < 0.5, f"the server burnt {used:.2f} s of CPU while the stream was idle for 2 s"
