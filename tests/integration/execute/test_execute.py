"""Execute end to end: the real server under one backend, grpcio and curl as clients."""

import hashlib
import http.server
import os
import re
import socket
import struct
import subprocess
import threading
import time
import uuid

import grpc
import pytest

from conftest import BACKEND, clean_env

GRPC_OPTIONS = [("grpc.enable_http_proxy", 0), ("grpc.max_receive_message_length", 8 << 20)]


def call(server, pb, script, timeout=60, **fields):
    """Runs one Execute over gRPC and gives every message of the stream."""
    with grpc.insecure_channel(server.addr, options=GRPC_OPTIONS) as ch:
        stub = pb.grpc.SandboxStub(ch)
        req = pb.pb2.ExecuteRequest(input=script.encode() if isinstance(script, str) else script, **fields)
        return list(stub.Execute(req, timeout=timeout))


def refused(server, pb, script="true", **fields):
    with grpc.insecure_channel(server.addr, options=GRPC_OPTIONS) as ch:
        stub = pb.grpc.SandboxStub(ch)
        req = pb.pb2.ExecuteRequest(input=script.encode() if isinstance(script, str) else script, **fields)
        got = []
        with pytest.raises(grpc.RpcError) as e:
            for m in stub.Execute(req, timeout=30):
                got.append(m)
        assert got == [], "a refused request must not open a stream"
        return e.value.code(), e.value.details()


def kinds(events):
    return [e.WhichOneof("event") for e in events]


def stdout_of(events):
    return b"".join(e.stdout for e in events if e.WhichOneof("event") == "stdout")


def termination(events):
    assert kinds(events)[-1] == "termination", kinds(events)
    return events[-1].termination


def processes_with(token):
    """Pids of processes on this host whose command line holds `token`."""
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                if token.encode() in f.read():
                    pids.append(int(name))
        except OSError:
            pass
    return pids


def kill_leftovers(token):
    for pid in processes_with(token):
        try:
            os.kill(pid, 9)
        except OSError:
            pass


def unique_sleep():
    """A sleep argument no other process on the host uses, to find the run's processes by."""
    return f"1000.{uuid.uuid4().int % 10**9:09d}"


# --- output and exit -----------------------------------------------------------------------------

def test_100000_bytes_arrive_complete_in_order_before_the_termination(server, pb):
    script = "import sys\nsys.stdout.write(''.join(chr(97 + i % 26) for i in range(100000)))\n"
    events = call(server, pb, script, script_type=pb.pb2.SCRIPT_TYPE_PYTHON, stream_stdout=True)
    k = kinds(events)
    assert k[0] == "session_info"
    info = events[0].session_info
    assert info.version == "0.0.1-beta.0" and info.backend == BACKEND
    assert info.HasField("resources")
    assert k[-1] == "termination" and set(k[1:-1]) == {"stdout"}
    chunks = [e.stdout for e in events[1:-1]]
    assert all(1 <= len(c) <= 32768 for c in chunks)
    assert b"".join(chunks) == bytes(97 + i % 26 for i in range(100000))
    t = termination(events)
    assert (t.exit_code, t.reason) == (0, "")


def test_both_streams_off_give_session_info_and_termination_only(server, pb):
    events = call(server, pb, "echo out; echo err >&2; exit 0")
    assert kinds(events) == ["session_info", "termination"]


def test_stdout_and_stderr_are_kept_apart(server, pb):
    events = call(server, pb, "echo out; echo err >&2", stream_stdout=True, stream_stderr=True)
    assert stdout_of(events) == b"out\n"
    assert b"".join(e.stderr for e in events if e.WhichOneof("event") == "stderr") == b"err\n"


@pytest.mark.parametrize("script,code,reason", [
    ("exit 3", 3, "Process exited with status: 3"),
    ("exit 0", 0, ""),
    ("kill -9 $$", 137, "Process exited with status: 137" if BACKEND == "bubblewrap"
     else "Process terminated by signal: 9"),
])
def test_exit_status_and_reason(server, pb, script, code, reason):
    t = termination(call(server, pb, script))
    assert (t.exit_code, t.reason) == (code, reason)


def test_effective_resources_in_session_info(server, pb):
    events = call(server, pb, "true", resources=pb.pb2.Resources(memory_bytes=0, cpu_milli=1000, gpu=2))
    r = events[0].session_info.resources
    assert (r.memory_bytes, r.cpu_milli, r.gpu) == (1 << 30, 1000, 2)
    events = call(server, pb, "true", resources=pb.pb2.Resources(memory_bytes=1 << 40))
    assert events[0].session_info.resources.memory_bytes == 1 << 30


def test_timeout_s_bounds_only_cpu_time(server, pb):
    # Sleeping uses no CPU: a timeout of 1 s does not end a 3 s sleep.
    events = call(server, pb, "sleep 3; echo done", stream_stdout=True, timeout_s=1,
                  resources=pb.pb2.Resources(cpu_milli=1000))
    t = termination(events)
    assert (t.exit_code, t.reason) == (0, "")
    assert stdout_of(events) == b"done\n" and t.runtime_ms >= 3000
    # Spinning does: the CPU-time limit of 1 s ends it long before the 30 s run-time limit.
    start = time.monotonic()
    t = termination(call(server, pb, "while :; do :; done", timeout_s=1, resources=pb.pb2.Resources(cpu_milli=1000)))
    assert t.exit_code != 0 and "timeout" not in t.reason
    assert time.monotonic() - start < 20


# --- the run-time limit and processes that outlive the child ------------------------------------

@pytest.mark.parametrize("shape", ["sleep", "background", "setsid"])
def test_max_runtime_kills_the_run(short_server, pb, shape):
    token = unique_sleep()
    script = {
        "sleep": f"sleep {token}",
        "background": f"sleep {token} & sleep {token}",
        "setsid": f"setsid sleep {token} & sleep {token}",
    }[shape]
    start = time.monotonic()
    try:
        events = call(short_server, pb, script, stream_stdout=True, stream_stderr=True)
        elapsed = time.monotonic() - start
        t = termination(events)
        assert (t.exit_code, t.reason) == (-1, "Process killed due to timeout (2000 ms)")
        assert t.runtime_ms >= 2000
        assert elapsed < 8, elapsed
        assert "execute timed out after 2s; SIGKILLing tree" in short_server.read_log()
        if BACKEND == "bubblewrap" or shape != "setsid":
            # Only a process that left the group under a backend without a pid namespace survives.
            deadline = time.monotonic() + 3
            while processes_with(token) and time.monotonic() < deadline:
                time.sleep(0.05)
            assert processes_with(token) == []
    finally:
        kill_leftovers(token)


def test_background_output_after_the_exit_still_arrives(server, pb):
    events = call(server, pb, "(sleep 1; echo late) & echo early", stream_stdout=True)
    t = termination(events)
    assert (t.exit_code, t.reason) == (0, "")
    if BACKEND == "bubblewrap":
        # The sandbox's processes end with its first process.
        assert stdout_of(events) == b"early\n"
    else:
        assert stdout_of(events) == b"early\nlate\n"
        assert t.runtime_ms >= 1000


def test_a_background_process_holding_the_pipes_does_not_hold_the_termination(short_server, pb):
    token = unique_sleep()
    start = time.monotonic()
    try:
        events = call(short_server, pb, f"sleep {token} & echo early", stream_stdout=True, stream_stderr=True)
        assert time.monotonic() - start < 8
        t = termination(events)
        assert (t.exit_code, t.reason) == (0, "")
        assert stdout_of(events) == b"early\n"
        deadline = time.monotonic() + 3
        while processes_with(token) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert processes_with(token) == []
    finally:
        kill_leftovers(token)


def test_a_client_that_goes_away_does_not_stop_the_run(server, pb):
    marker = os.path.join(server.work_dir, f"marker-{uuid.uuid4().hex}")
    with grpc.insecure_channel(server.addr, options=GRPC_OPTIONS) as ch:
        stub = pb.grpc.SandboxStub(ch)
        req = pb.pb2.ExecuteRequest(input=f"echo started; sleep 2; echo finished > {marker}".encode(),
                                    stream_stdout=True)
        stream = stub.Execute(req, timeout=30)
        assert next(stream).WhichOneof("event") == "session_info"
        assert next(stream).stdout == b"started\n"
        stream.cancel()
    deadline = time.monotonic() + 10
    while not os.path.exists(marker) and time.monotonic() < deadline:
        time.sleep(0.1)
    with open(marker) as f:
        assert f.read() == "finished\n"


# --- back-pressure -------------------------------------------------------------------------------

def read_connect_stream(data, pb):
    out, pos = [], 0
    while pos < len(data):
        flags, n = struct.unpack_from(">BI", data, pos)
        out.append((flags, data[pos + 5:pos + 5 + n]))
        pos += 5 + n
    return out


def test_slow_reader_bounds_server_memory_and_loses_nothing(server, pb, tmp_path):
    size = 64 << 20
    script = f"yes abcdefghijklmnopqrstuvwxyz0123456789 | head -c {size}"
    line = b"abcdefghijklmnopqrstuvwxyz0123456789\n"
    expected = (line * (size // len(line) + 1))[:size]
    payload = pb.pb2.ExecuteRequest(input=script.encode(), stream_stdout=True).SerializeToString()
    req = tmp_path / "req.bin"
    req.write_bytes(struct.pack(">BI", 0, len(payload)) + payload)
    before = server.rss_kib()
    curl = subprocess.Popen(
        ["curl", "-s", "-S", "--noproxy", "*", "--http1.1", "--max-time", "120", "-H",
         "content-type: application/connect+proto", "--data-binary", f"@{req}", "-o", "-",
         server.url + "/sandbox.v2.Sandbox/Execute"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env())
    try:
        # Nobody reads curl's output for a while: curl, then the socket, then the channel fill up.
        peak = before
        for _ in range(30):
            time.sleep(0.1)
            peak = max(peak, server.rss_kib())
        out, err = curl.communicate(timeout=120)
    finally:
        if curl.poll() is None:
            curl.kill()
    assert curl.returncode == 0, err
    assert peak - before < 32 * 1024, f"server RSS grew by {peak - before} KiB while the client paused"
    frames = read_connect_stream(out, pb)
    assert frames[-1] == (2, b"{}")
    events = [pb.pb2.ExecuteResponse.FromString(p) for _, p in frames[:-1]]
    assert termination(events).exit_code == 0
    data = stdout_of(events)
    assert len(data) == size
    assert hashlib.sha256(data).hexdigest() == hashlib.sha256(expected).hexdigest()


# --- the allow-list proxy ------------------------------------------------------------------------

class Upstream(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"hello from upstream"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def upstream():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.2", 0), Upstream)
    t = threading.Thread(target=httpd.serve_forever, daemon=True)
    t.start()
    yield httpd.server_address[1]
    httpd.shutdown()
    httpd.server_close()


def test_allow_list_proxy_variables_and_tunnels(server, pb, upstream):
    script = "\n".join([
        'echo "$HTTPS_PROXY|$HTTP_PROXY|$https_proxy|$http_proxy|$ALL_PROXY|$NO_PROXY|$no_proxy"',
        f"curl -s -S --max-time 10 --proxytunnel http://127.0.0.2:{upstream}/; echo",
        f"curl -s -o /dev/null --max-time 10 -w '%{{http_connect}}' --proxytunnel http://127.0.0.3:{upstream}/; echo",
    ])
    events = call(server, pb, script, stream_stdout=True, stream_stderr=True,
                  network_mode=pb.pb2.NETWORK_MODE_ALLOWLIST, network_allowlist=["127.0.0.2"],
                  env={"HTTPS_PROXY": "http://127.0.0.1:9"})
    assert termination(events).exit_code == 0
    lines = stdout_of(events).decode().splitlines()
    assert len(lines) == 3, lines
    names = lines[0].split("|")
    assert names[0] == "http://127.0.0.1:9"
    url = names[1]
    assert re.fullmatch(r"http://127\.0\.0\.1:\d+", url), url
    assert names[1:5] == [url] * 4
    assert names[5:] == ["127.0.0.1,localhost"] * 2
    assert lines[1] == "hello from upstream"
    assert lines[2] == "403"
    # The proxy is stopped once the run has ended.
    port = int(url.rsplit(":", 1)[1])
    deadline = time.monotonic() + 3
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        except OSError:
            break
        assert time.monotonic() < deadline, "the proxy still accepts after the run"
        time.sleep(0.05)


# --- refusals ------------------------------------------------------------------------------------

def refusal_cases(pb, work_dir):
    m = pb.pb2
    only = "network_allowlist is only valid with network_mode=ALLOWLIST"
    return [
        (dict(script=b"echo \xff\xfe", working_dir="relative", network_mode=m.NETWORK_MODE_OPEN,
              network_allowlist=["x"]), "input is not valid utf-8"),
        (dict(working_dir="relative"), 'working_dir must be absolute, got "relative"'),
        (dict(working_dir=work_dir + "/a/../b"),
         f'working_dir must not contain \'..\' components, got "{work_dir}/a/../b"'),
        (dict(working_dir="/tmp"), f'working_dir "/tmp" must be under server work_dir {work_dir}'),
        (dict(working_dir="/tmp", network_mode=m.NETWORK_MODE_OPEN, network_allowlist=["x"]),
         f'working_dir "/tmp" must be under server work_dir {work_dir}'),
        (dict(network_mode=m.NETWORK_MODE_OPEN, network_allowlist=["example.com"]), only),
        (dict(network_mode=m.NETWORK_MODE_BLOCKED, network_allowlist=["example.com"]), only),
        (dict(network_allowlist=["example.com"]), only),
        (dict(network_mode=9, network_allowlist=["example.com"]), only),
        (dict(network_mode=m.NETWORK_MODE_ALLOWLIST), "network_mode=ALLOWLIST requires network_allowlist"),
        (dict(network_mode=m.NETWORK_MODE_ALLOWLIST, network_allowlist=["ok.example", "*."]),
         'network_allowlist: bad wildcard pattern: "*."'),
    ]


def test_refusals_carry_their_code_and_message(server, pb):
    for fields, message in refusal_cases(pb, server.work_dir):
        fields = dict(fields)
        script = fields.pop("script", "true")
        code, details = refused(server, pb, script, **fields)
        assert (code, details) == (grpc.StatusCode.INVALID_ARGUMENT, message), fields


def test_accepted_edge_requests(server, pb):
    m = pb.pb2
    # An unknown mode without a list runs blocked; a working directory inside the work dir is fine.
    os.makedirs(os.path.join(server.work_dir, "sub"), exist_ok=True)
    for fields in [dict(network_mode=9), dict(working_dir=server.work_dir + "/sub/."),
                   dict(network_mode=m.NETWORK_MODE_OPEN), dict(script_type=7)]:
        t = termination(call(server, pb, "exit 0", **fields))
        assert t.exit_code == 0, fields


def test_force_no_network(forced_server, pb):
    m = pb.pb2
    warn = "ignoring network_mode / network_allowlist \u2014 server has --force-no-network set"
    # /proc/net follows the network namespace of the reading process.
    probe = "tail -n +3 /proc/net/dev | cut -d: -f1"
    cases = [
        (dict(network_mode=m.NETWORK_MODE_OPEN), 1),
        (dict(network_mode=m.NETWORK_MODE_ALLOWLIST), 1),
        (dict(network_mode=m.NETWORK_MODE_BLOCKED, network_allowlist=["*."]), 0),
    ]
    for fields, warns in cases:
        before = forced_server.read_log().count(warn)
        events = call(forced_server, pb, probe, stream_stdout=True, **fields)
        assert termination(events).exit_code == 0, fields
        if BACKEND != "none":
            assert stdout_of(events).split() == [b"lo"], fields
        deadline = time.monotonic() + 2
        while forced_server.read_log().count(warn) - before < warns and time.monotonic() < deadline:
            time.sleep(0.05)
        assert forced_server.read_log().count(warn) - before == warns, fields


def test_a_failed_spawn_is_an_error_item_after_session_info(pb):
    from conftest import Server
    s = Server(["--max-runtime-s", "30"])
    try:
        os.rmdir(s.work_dir)  # gone since start-up: no backend can start the child there
        with grpc.insecure_channel(s.addr, options=GRPC_OPTIONS) as ch:
            stub = pb.grpc.SandboxStub(ch)
            got = []
            with pytest.raises(grpc.RpcError) as e:
                for m in stub.Execute(pb.pb2.ExecuteRequest(input=b"echo hi", stream_stdout=True), timeout=30):
                    got.append(m)
            assert kinds(got) == ["session_info"]
            assert e.value.code() == grpc.StatusCode.INTERNAL
            assert e.value.details().startswith("spawn: "), e.value.details()
        assert s.alive()
    finally:
        s.stop()
