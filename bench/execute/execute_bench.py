"""Latency of one Execute of `true` through the real server (grpcio over h2c), per backend, and the
server's peak RSS. Report only: it never fails on the numbers.

Usage: execute_bench.py SERVER_BINARY BACKEND [COUNT] [CONCURRENCY]
"""

import concurrent.futures
import os
import socket
import subprocess
import sys
import tempfile
import time
import shutil

import grpc


def stubs(root, out):
    schema = os.path.join(root, "proto", "sandbox", "v2", "sandbox.proto")
    subprocess.run(["protoc", f"-I{os.path.join(root, 'proto')}", f"--python_out={out}", f"--grpc_out={out}",
                    "--plugin=protoc-gen-grpc=/usr/bin/grpc_python_plugin", schema], check=True)
    sys.path.insert(0, out)
    from sandbox.v2 import sandbox_pb2, sandbox_pb2_grpc
    return sandbox_pb2, sandbox_pb2_grpc


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    binary, backend = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    conc = int(sys.argv[4]) if len(sys.argv) > 4 else 8
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    tmp = tempfile.mkdtemp(prefix="exec-bench-")
    pb2, pb2_grpc = stubs(root, tmp)
    work = os.path.join(tmp, "work")
    os.mkdir(work)
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy") and not k.startswith("SANDBOX_")}
    env.update(NO_COLOR="1", SANDBOX_BACKEND=backend)
    log = open(os.path.join(tmp, "server.log"), "wb")
    proc = subprocess.Popen([binary, "--addr", f"127.0.0.1:{port}", "--work-dir", work], env=env,
                            stdout=log, stderr=log, stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 15
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                break
            except OSError:
                if time.monotonic() > deadline or proc.poll() is not None:
                    raise SystemExit("server did not start")
                time.sleep(0.05)
        with open(os.path.join(tmp, "server.log"), "rb") as f:
            if f'backend="{backend}"'.encode() not in f.read():
                print(f"{backend:12s} not available here")
                return
        ch = grpc.insecure_channel(f"127.0.0.1:{port}", options=[("grpc.enable_http_proxy", 0)])
        stub = pb2_grpc.SandboxStub(ch)
        req = pb2.ExecuteRequest(input=b"true", stream_stdout=True, stream_stderr=True)

        def one():
            t0 = time.perf_counter()
            events = list(stub.Execute(req, timeout=60))
            assert events[-1].WhichOneof("event") == "termination"
            return (time.perf_counter() - t0) * 1000

        for _ in range(10):
            one()
        lat = sorted(one() for _ in range(count))
        p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))]
        print(f"{backend:12s} Execute serial  n={count}  p50={p(.5):.2f} ms  p90={p(.9):.2f} ms  p99={p(.99):.2f} ms")
        t0 = time.perf_counter()
        with concurrent.futures.ThreadPoolExecutor(conc) as pool:
            lat = sorted(pool.map(lambda _: one(), range(count)))
        wall = time.perf_counter() - t0
        print(f"{backend:12s} Execute x{conc}      n={count}  p50={p(.5):.2f} ms  p99={p(.99):.2f} ms  "
              f"{count / wall:.0f} runs/s")
        print(f"{backend:12s} server peak RSS {peak_rss_kib(proc.pid) / 1024:.1f} MiB")
        ch.close()
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        log.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
