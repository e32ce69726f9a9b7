"""The real server binary: start-up line, options, failures, and both HTTP versions on one port."""
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

BIN = os.environ.get("SANDBOX_SERVER_BIN", os.path.join(os.path.dirname(__file__), "../../../build/sandbox-server"))
LINE_RE = re.compile(r'^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO sandbox-server listening '
                     r'version="0\.0\.1-beta\.0" backend="[a-z-]+" addr=(\S+) work_dir=(\S+)$')


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("SANDBOX_") and k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
    env["SANDBOX_BACKEND"] = "none"
    env.update(extra)
    return env


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def workdir():
    d = tempfile.mkdtemp(prefix="sbx-startup-")
    yield d
    shutil.rmtree(d, ignore_errors=True)


def wait_port(port, proc, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise AssertionError("server exited: %s" % proc.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("server did not listen")


class Server:
    def __init__(self, workdir, env=None, args=()):
        self.port = free_port()
        self.out = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([BIN, "--addr", "127.0.0.1:%d" % self.port, "--work-dir", workdir, *args],
                                     env=env or clean_env(NO_COLOR="1"), stdout=self.out, stderr=subprocess.PIPE)
        wait_port(self.port, self.proc)

    def stdout(self):
        self.out.seek(0)
        return self.out.read().decode()

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def run(args, env=None, timeout=20):
    return subprocess.run([BIN, *args], env=env or clean_env(), capture_output=True, timeout=timeout)


def test_version_and_help():
    r = run(["--version"])
    assert (r.returncode, r.stdout, r.stderr) == (0, b"sandbox-server 0.0.1-beta.0\n", b"")
    r = run(["--help"])
    assert r.returncode == 0 and r.stdout.startswith(b"ConnectRPC sandbox server (orvane-sandbox).\n")


@pytest.mark.parametrize("args,env,first_line", [
    (["--addr", "localhost:50051"], {}, "error: invalid value 'localhost:50051' for '--addr <ADDR>': invalid socket address syntax"),
    (["--addr", "50051"], {}, "error: invalid value '50051' for '--addr <ADDR>': invalid socket address syntax"),
    ([], {"SANDBOX_FORCE_NO_NETWORK": "1"}, "error: invalid value '1' for '--force-no-network'"),
    ([], {"SANDBOX_FORCE_NO_NETWORK": ""}, "error: a value is required for '--force-no-network' but none was supplied"),
    (["--work-dir", "/a", "--work-dir", "/b"], {}, "error: the argument '--work-dir <WORK_DIR>' cannot be used multiple times"),
    (["extra"], {}, "error: unexpected argument 'extra' found"),
])
def test_usage_errors_exit_2_and_start_nothing(args, env, first_line, workdir):
    target = os.path.join(workdir, "never")
    r = run([*args, "--work-dir" if "--work-dir" not in args else "--python", target], env=clean_env(**env))
    assert r.returncode == 2
    assert r.stdout == b""
    assert r.stderr.decode().splitlines()[0] == first_line
    assert r.stderr.decode().endswith("For more information, try '--help'.\n")
    assert not os.path.exists(target)


def test_startup_line_plain_and_work_dir_created(workdir):
    wd = os.path.join(workdir, "a", "b", "c")
    s = Server(wd)
    try:
        assert os.path.isdir(wd)
        lines = s.stdout().splitlines()
        m = LINE_RE.match(lines[-1])
        assert m, lines
        assert m.group(1) == "127.0.0.1:%d" % s.port and m.group(2) == wd
    finally:
        s.stop()


def test_colour_unless_no_color(workdir):
    for env, coloured in ((clean_env(), True), (clean_env(NO_COLOR=""), True), (clean_env(NO_COLOR="1"), False)):
        s = Server(workdir, env=env)
        try:
            out = s.stdout()
            assert ("\x1b[" in out) == coloured, out
        finally:
            s.stop()


def test_empty_log_filter_writes_nothing(workdir):
    s = Server(workdir, env=clean_env(SANDBOX_LOG="", NO_COLOR="1"))
    try:
        assert s.stdout() == ""
    finally:
        s.stop()


def test_bind_conflict_reports_os_error_after_startup_line(workdir):
    s = Server(workdir)
    try:
        r = subprocess.run([BIN, "--addr", "127.0.0.1:%d" % s.port, "--work-dir", workdir],
                           env=clean_env(NO_COLOR="1"), capture_output=True, timeout=20)
        assert r.returncode == 1
        assert "sandbox-server listening" in r.stdout.decode()
        assert r.stderr.decode() == "Error: Address already in use (os error 98)\n"
    finally:
        s.stop()


def test_work_dir_that_cannot_be_made(workdir):
    blocker = os.path.join(workdir, "file")
    open(blocker, "w").close()
    r = run(["--addr", "127.0.0.1:%d" % free_port(), "--work-dir", blocker + "/sub"], env=clean_env(NO_COLOR="1"))
    assert r.returncode == 1
    assert r.stderr.decode() == ("Error: init service\n\nCaused by:\n    0: create work dir %s/sub\n"
                                 "    1: Not a directory (os error 20)\n" % blocker)
    assert "sandbox-server listening" not in r.stdout.decode()
    assert "isolation backend resolved" not in r.stdout.decode()


def test_bad_worker_count_is_fatal(workdir):
    r = run(["--work-dir", workdir], env=clean_env(SANDBOX_WORKER_THREADS="0"))
    assert r.returncode == 101
    assert b"SANDBOX_WORKER_THREADS" in r.stderr


def test_runtime_that_cannot_be_built_is_fatal(workdir):
    # Three descriptors at most and stdin closed: the loader and the /dev/null reopening still fit,
    # but the runtime's I/O driver cannot get a descriptor of its own.
    r = subprocess.run(["/bin/sh", "-c", 'exec <&-; ulimit -n 3 && exec "$0" --addr 127.0.0.1:%d --work-dir "$1"'
                        % free_port(), BIN, workdir],
                       env=clean_env(NO_COLOR="1"), capture_output=True, timeout=20)
    assert r.returncode == 101, r.stderr
    assert b"Failed building the Runtime" in r.stderr
    assert b"sandbox-server listening" not in r.stdout


def test_closed_standard_streams(workdir):
    port = free_port()
    log = os.path.join(workdir, "out")
    # stdin closed: the server must still start, and must not hand descriptor 0 to the listener.
    p = subprocess.Popen(["/bin/sh", "-c", 'exec "$0" --addr 127.0.0.1:%d --work-dir "$1" <&- >"$2"' % port,
                          BIN, workdir, log], env=clean_env(NO_COLOR="1"))
    try:
        wait_port(port, p)
        fd0 = os.readlink("/proc/%d/fd/0" % p.pid)
        assert fd0 == "/dev/null"
    finally:
        p.kill()
        p.wait()


def test_http1_and_h2c_on_one_port(workdir):
    s = Server(workdir)
    try:
        url = "http://127.0.0.1:%d/sandbox.v2.Sandbox/Missing" % s.port
        for extra in ([], ["--http2-prior-knowledge"]):
            r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_version} %{http_code}",
                                "-X", "POST", "-H", "content-type: application/json", "-d", "{}", *extra, url],
                               capture_output=True, timeout=20, env=clean_env())
            version, code = r.stdout.decode().split()
            assert version == ("2" if extra else "1.1"), r.stderr
            assert code == "404"
    finally:
        s.stop()
