"""The protocol layer over both HTTP versions, driven with curl and raw sockets."""

import json
import re
import socket
import struct
import time

import pytest

from conftest import fake_only
from rpcwire import (HTTP_IDS, HTTP_VERSIONS, curl, envelope, gz, post_head, raw_http1, split_envelopes,
                     zstd_compress, zstd_decompress)

HEALTH = "/sandbox.v2.Sandbox/Health"
EXECUTE = "/sandbox.v2.Sandbox/Execute"
PUT = "/sandbox.v2.Sandbox/PutBytes"
GET_BYTES = "/sandbox.v2.Sandbox/GetBytes"
FETCH_FILE = "/sandbox.v2.Sandbox/FetchFile"


def proto_field_bytes(num, data):
    n, out = len(data), bytearray()
    out.append((num << 3) | 2)
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out) + data


def execute_request(pb, settings):
    return pb.pb2.ExecuteRequest(input=settings.encode()).SerializeToString()


@pytest.mark.parametrize("ver", HTTP_VERSIONS, ids=HTTP_IDS)
def test_connect_unary_health_in_both_codecs(server, pb, ver):
    r = curl(server.url + HEALTH, *ver, "-H", "content-type: application/proto", data=b"")
    assert r.status == 200
    assert r.headers["content-type"] == "application/proto"
    h = pb.pb2.HealthResponse.FromString(r.body)
    assert h.version == "0.0.1-beta.0"
    assert h.backend in ("bubblewrap", "userns-lite", "none")
    assert h.resource_ceiling.cpu_milli == 4000

    r = curl(server.url + HEALTH, *ver, "-H", "content-type: application/json; charset=utf-8", data=b"{}")
    assert r.status == 200
    assert r.headers["content-type"] == "application/json"
    assert r.json()["resourceCeiling"]["memoryBytes"] == "1073741824"


@pytest.mark.parametrize("ver", HTTP_VERSIONS, ids=HTTP_IDS)
@pytest.mark.parametrize("path", ["sandbox.v2.Sandbox/health", "sandbox.v2.Sandbox/Missing", "", "x/y/z"])
def test_unknown_route_is_unimplemented_404(server, ver, path):
    r = curl(f"{server.url}/{path}", *ver, "-H", "content-type: application/json", data=b"{}")
    assert r.status == 404
    assert r.json() == {"code": "unimplemented", "message": f"method not found: {path}"}


@pytest.mark.parametrize("ver", HTTP_VERSIONS, ids=HTTP_IDS)
@pytest.mark.parametrize("method,message", [
    ("GET", "GET requests are only supported for idempotent methods"),
    ("PUT", "only GET and POST methods are supported"),
    ("DELETE", "only GET and POST methods are supported"),
])
@pytest.mark.parametrize("path", [HEALTH, EXECUTE])
def test_methods_other_than_post_are_405(server, ver, method, message, path):
    r = curl(server.url + path, *ver, "-X", method, "-H", "content-type: application/json")
    assert r.status == 405
    assert r.json()["message"] == message


@pytest.mark.parametrize("ver", HTTP_VERSIONS, ids=HTTP_IDS)
@pytest.mark.parametrize("path,ctype", [
    (HEALTH, "text/plain"),
    (HEALTH, "application/connect+proto"),   # a streaming type on a unary route
    (EXECUTE, "application/proto"),          # a unary type on the streaming route
    (EXECUTE, "application/grpc-web-text"),
    (HEALTH, None),
])
def test_unsupported_content_types_are_415(server, ver, path, ctype):
    args = ["-H", f"content-type: {ctype}"] if ctype else ["-H", "content-type:"]
    r = curl(server.url + path, *ver, *args, data=b"")
    assert r.status == 415
    assert "application/grpc" in r.headers["accept-post"]


def test_grpc_needs_http2(server):
    r = curl(server.url + HEALTH, "--http1.1", "-H", "content-type: application/grpc", data=envelope(b""))
    assert r.status == 415


@fake_only
@pytest.mark.parametrize("ver", HTTP_VERSIONS, ids=HTTP_IDS)
def test_connect_unary_request_and_response_compression(server, pb, ver):
    req = pb.pb2.GetBytesRequest(source_path="/x", max_bytes=100000).SerializeToString()
    # gzip request, zstd response.
    r = curl(server.url + GET_BYTES, *ver, "-H", "content-type: application/proto", "-H", "content-encoding: gzip",
             "-H", "accept-encoding: zstd", data=gz(req))
    assert r.status == 200
    assert r.headers["content-encoding"] == "zstd"
    msg = pb.pb2.GetBytesResponse.FromString(zstd_decompress(r.body))
    assert msg.data == b"a" * 100000 and msg.source_path == "/x"
    # zstd request; without Accept-Encoding the response follows the request's encoding.
    r = curl(server.url + GET_BYTES, *ver, "-H", "content-type: application/proto", "-H", "content-encoding: zstd",
             data=zstd_compress(req))
    assert r.headers["content-encoding"] == "zstd"
    assert pb.pb2.GetBytesResponse.FromString(zstd_decompress(r.body)).bytes_read == 100000
    # Small responses are not worth compressing.
    small = pb.pb2.PutBytesRequest(target_path="/t", data=b"abc").SerializeToString()
    r = curl(server.url + PUT, *ver, "-H", "content-type: application/proto", "-H", "content-encoding: gzip",
             data=gz(small))
    assert "content-encoding" not in r.headers
    assert pb.pb2.PutBytesResponse.FromString(r.body).bytes_written == 3


@pytest.mark.parametrize("ver", HTTP_VERSIONS, ids=HTTP_IDS)
def test_unsupported_or_corrupt_encodings(server, ver):
    r = curl(server.url + HEALTH, *ver, "-H", "content-type: application/json", "-H", "content-encoding: br",
             data=b"{}")
    assert r.status == 501
    assert r.json() == {"code": "unimplemented",
                        "message": 'unknown compression "br": supported encodings are gzip, zstd'}
    r = curl(server.url + HEALTH, *ver, "-H", "content-type: application/json", "-H", "content-encoding: gzip",
             data=b"not gzip at all")
    assert r.status == 400
    assert r.json()["code"] == "invalid_argument"
    assert r.json()["message"].startswith("failed to decompress message: ")
    r = curl(server.url + HEALTH, *ver, "-H", "content-type: application/json", "-H", "content-encoding: gzip",
             data=gz(b"{}")[:-6])
    assert r.status == 400 and r.json()["message"].startswith("failed to decompress message: ")


@fake_only
@pytest.mark.parametrize("ver", HTTP_VERSIONS, ids=HTTP_IDS)
def test_body_limit(small_server, pb, ver):
    limit = 5242880
    # A PutBytes body of exactly the limit reaches the handler.
    payload = b"x" * (limit - 5)
    body = proto_field_bytes(2, payload)
    assert len(body) == limit
    r = curl(small_server.url + PUT, *ver, "-H", "content-type: application/proto", data=body)
    assert r.status == 200
    assert pb.pb2.PutBytesResponse.FromString(r.body).bytes_written == limit - 5
    # One byte more is refused, whichever protocol carries it.
    over = proto_field_bytes(2, payload + b"y")
    r = curl(small_server.url + PUT, *ver, "-H", "content-type: application/proto", data=over)
    assert r.status == 429
    assert r.json() == {"code": "resource_exhausted", "message": f"request body size exceeds limit {limit}"}
    r = curl(small_server.url + PUT, *ver, "-H", "content-type: application/grpc-web", data=envelope(over))
    assert r.status == 200
    frames = split_envelopes(r.body)
    assert frames[-1][0] == 0x80
    assert f"grpc-message: request body size exceeds limit {limit}".encode() in frames[-1][1]
    assert b"grpc-status: 8" in frames[-1][1]
    # The server still answers on a fresh connection.
    assert curl(small_server.url + HEALTH, *ver, "-H", "content-type: application/json", data=b"{}").status == 200


@pytest.mark.parametrize("ver", HTTP_VERSIONS, ids=HTTP_IDS)
def test_decompression_is_bounded_by_the_message_limit(small_server, ver):
    limit = 5242880
    bomb = gz(b"\0" * (64 << 20))  # 64 MiB of zeros in about 64 KiB
    assert len(bomb) < limit
    r = curl(small_server.url + PUT, *ver, "-H", "content-type: application/proto", "-H", "content-encoding: gzip",
             data=bomb)
    assert r.status == 429
    m = re.fullmatch(r"message size (\d+) exceeds limit (\d+)", r.json()["message"])
    assert m and int(m.group(1)) > limit and int(m.group(2)) == limit
    # The same inside an envelope (gRPC-Web), and with zstd.
    r = curl(small_server.url + PUT, *ver, "-H", "content-type: application/grpc-web", "-H", "grpc-encoding: zstd",
             data=envelope(zstd_compress(b"\0" * (64 << 20)), flags=1))
    trailer = split_envelopes(r.body)[-1][1].decode()
    assert "grpc-status: 8" in trailer and re.search(r"message size \d+ exceeds limit 5242880", trailer)
    assert small_server.rss_kib() < 200 * 1024


@fake_only
@pytest.mark.parametrize("ver", HTTP_VERSIONS, ids=HTTP_IDS)
@pytest.mark.parametrize("codec", ["proto", "json"])
def test_connect_streaming_execute(server, pb, ver, codec):
    if codec == "proto":
        body = envelope(execute_request(pb, "count=3 size=7"))
    else:
        body = envelope(json.dumps({"input": "Y291bnQ9MyBzaXplPTc="}).encode())  # "count=3 size=7"
    r = curl(server.url + EXECUTE, *ver, "-H", f"content-type: application/connect+{codec}", data=body)
    assert r.status == 200
    assert r.headers["content-type"] == f"application/connect+{codec}"
    frames = split_envelopes(r.body)
    assert [f for f, _ in frames] == [0, 0, 0, 0, 0, 2]
    assert frames[-1][1] == b"{}"
    if codec == "proto":
        events = [pb.pb2.ExecuteResponse.FromString(p) for _, p in frames[:-1]]
        assert events[0].session_info.version == "0.0.1-beta.0"
        assert [e.stdout for e in events[1:4]] == [b"chunkch"] * 3
        assert events[4].termination.runtime_ms == 1
    else:
        events = [json.loads(p) for _, p in frames[:-1]]
        assert events[1] == {"stdout": "Y2h1bmtjaA=="}
        assert events[4] == {"termination": {"runtimeMs": "1"}}


@fake_only
@pytest.mark.parametrize("ver", HTTP_VERSIONS, ids=HTTP_IDS)
def test_connect_streaming_errors_travel_in_the_end_stream_message(server, pb, ver):
    r = curl(server.url + EXECUTE, *ver, "-H", "content-type: application/connect+proto",
             data=envelope(execute_request(pb, "count=5 error_after=2")))
    assert r.status == 200
    frames = split_envelopes(r.body)
    assert [f for f, _ in frames] == [0, 0, 0, 2]
    assert json.loads(frames[-1][1]) == {"error": {"code": "internal", "message": "spawn: fake failure"}}
    # Refused before the stream exists: still HTTP 200, the end-stream message alone.
    r = curl(server.url + EXECUTE, *ver, "-H", "content-type: application/connect+proto",
             data=envelope(execute_request(pb, "refuse=1")))
    assert r.status == 200
    frames = split_envelopes(r.body)
    assert frames == [(2, b'{"error":{"code":"invalid_argument","message":"input is not valid utf-8"}}')]


@pytest.mark.parametrize("ver", HTTP_VERSIONS, ids=HTTP_IDS)
@pytest.mark.parametrize("body,message", [
    (b"\x00\x00\x00", "protocol error: incomplete envelope: 3 of 5 header bytes"),
    (b"\x00\x00\x00\x00\x09abc", "protocol error: incomplete envelope: 3 of 9 payload bytes"),
    (b"", "protocol error: missing request message"),
    (envelope(b"") + envelope(b""), "protocol error: more than one request message"),
    (envelope(b"", flags=0x02), "protocol error: unexpected end-of-stream message in request"),
    (envelope(b"", flags=0x40), "protocol error: invalid envelope flags 0x40"),
])
def test_malformed_envelopes(server, ver, body, message):
    r = curl(server.url + EXECUTE, *ver, "-H", "content-type: application/connect+proto", data=body)
    assert r.status == 200
    frames = split_envelopes(r.body)
    assert json.loads(frames[-1][1]) == {"error": {"code": "invalid_argument", "message": message}}


@fake_only
@pytest.mark.parametrize("ver", HTTP_VERSIONS, ids=HTTP_IDS)
def test_grpc_web_stream_and_unary(server, pb, ver):
    r = curl(server.url + EXECUTE, *ver, "-H", "content-type: application/grpc-web+proto",
             data=envelope(execute_request(pb, "count=2")))
    assert r.status == 200
    assert r.headers["content-type"] == "application/grpc-web+proto"
    frames = split_envelopes(r.body)
    assert [f for f, _ in frames] == [0, 0, 0, 0, 0x80]
    assert frames[-1][1] == b"grpc-status: 0\r\n"
    r = curl(server.url + "/sandbox.v2.Sandbox/FetchDir", *ver, "-H", "content-type: application/grpc-web",
             data=envelope(b""))
    frames = split_envelopes(r.body)
    assert frames == [(0x80, b'grpc-status: 13\r\ngrpc-message: fetch dir: not in the test server "%25%C3%A9"\r\n')]


@fake_only
@pytest.mark.parametrize("ver", HTTP_VERSIONS, ids=HTTP_IDS)
def test_connect_timeout_ends_the_call(server, pb, ver):
    req = pb.pb2.FetchFileRequest(uri="sleep:3000", target_path="/t").SerializeToString()
    start = time.monotonic()
    r = curl(server.url + FETCH_FILE, *ver, "-H", "content-type: application/proto", "-H", "connect-timeout-ms: 200",
             data=req)
    assert time.monotonic() - start < 2.5
    assert r.status == 504
    assert r.json() == {"code": "deadline_exceeded", "message": "deadline exceeded"}
    # A slow stream is cut off the same way, after what it already sent.
    r = curl(server.url + EXECUTE, *ver, "-H", "content-type: application/connect+proto",
             "-H", "connect-timeout-ms: 300", data=envelope(execute_request(pb, "count=50 delay_ms=100")))
    frames = split_envelopes(r.body)
    assert 1 < len(frames) < 10
    assert json.loads(frames[-1][1])["error"]["code"] == "deadline_exceeded"
    # Malformed timeouts are refused.
    for bad in ["0", "abc", "12345678901", "-5"]:
        r = curl(server.url + HEALTH, *ver, "-H", "content-type: application/json", "-H", f"connect-timeout-ms: {bad}",
                 data=b"{}")
        assert r.status == 400, bad
        assert r.json()["code"] == "invalid_argument"


def test_http1_keep_alive_and_pipelining(server):
    one = post_head(HEALTH, "application/json", 2) + b"{}"
    reply = raw_http1(server.port, one * 3 + post_head(HEALTH, "application/json", 2, "Connection: close\r\n") + b"{}")
    assert reply.count(b"HTTP/1.1 200 OK") == 4
    assert reply.count(b'"version":"0.0.1-beta.0"') == 4


@pytest.mark.parametrize("request_bytes,status", [
    (b"GARBAGE\r\n\r\n", b"400"),
    (b"POST /x HTTP/1.1\r\nContent-Length: abc\r\n\r\n", b"400"),
    (b"POST /x HTTP/1.1\r\nHost: a\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n", b"431"),
    (b"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", b"400"),
    # A TLS ClientHello is not understood.
    (bytes.fromhex("16030100a5010000a10303") + b"\0" * 40, b"400"),
])
def test_malformed_http1_ends_only_that_connection(server, request_bytes, status):
    reply = raw_http1(server.port, request_bytes)
    assert reply.startswith(b"HTTP/1.1 " + status)
    assert curl(server.url + HEALTH, "-H", "content-type: application/json", data=b"{}").status == 200


def test_truncated_http1_body_and_bad_h2_frames_do_not_hurt_the_server(server):
    # The client promises 100 bytes, sends 10 and goes away.
    s = socket.create_connection(("127.0.0.1", server.port))
    s.sendall(post_head(HEALTH, "application/json", 100) + b"0123456789")
    s.close()
    # HTTP/2 preface followed by garbage frames: nghttp2 answers with GOAWAY.
    reply = raw_http1(server.port, b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\xff" * 64, timeout=3)
    frames = []
    while len(reply) >= 9:
        n = int.from_bytes(reply[:3], "big")
        frames.append(reply[3])
        reply = reply[9 + n:]
    assert 0x7 in frames  # GOAWAY
    assert curl(server.url + HEALTH, "--http2-prior-knowledge", "-H", "content-type: application/json",
                data=b"{}").status == 200


@fake_only
def test_nghttp_sees_settings_and_grpc_trailers(server, pb, tmp_path):
    import subprocess
    from conftest import clean_env
    req = tmp_path / "req"
    req.write_bytes(envelope(execute_request(pb, "count=1")))
    p = subprocess.run(["nghttp", "-v", "-n", "-d", str(req), "-H", "content-type: application/grpc", "-H", "te: trailers",
                        server.url + EXECUTE], capture_output=True, text=True, env=clean_env(), timeout=30)
    out = p.stdout
    assert "SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100" in out
    assert "SETTINGS_MAX_HEADER_LIST_SIZE(0x06):65536" in out
    assert ":status: 200" in out
    assert "grpc-status: 0" in out
    # Trailers-only error: the status comes in the one HEADERS frame that ends the stream.
    req.write_bytes(envelope(execute_request(pb, "refuse=1")))
    p = subprocess.run(["nghttp", "-v", "-n", "-d", str(req), "-H", "content-type: application/grpc",
                        server.url + EXECUTE], capture_output=True, text=True, env=clean_env(), timeout=30)
    assert "grpc-status: 3" in p.stdout
    assert "grpc-message: input is not valid utf-8" in p.stdout
    assert re.search(r"recv HEADERS frame <length=\d+, flags=0x05", p.stdout)  # END_STREAM | END_HEADERS


@fake_only
@pytest.mark.parametrize("ver", HTTP_VERSIONS, ids=HTTP_IDS)
@pytest.mark.parametrize("protocol", ["connect", "grpc-web"])
def test_stream_messages_compressed_both_ways(server, pb, ver, protocol):
    req = envelope(gz(execute_request(pb, "count=2 size=5000")), flags=1)
    if protocol == "connect":
        headers = ["-H", "content-type: application/connect+proto", "-H", "connect-content-encoding: gzip",
                   "-H", "connect-accept-encoding: zstd"]
    else:
        headers = ["-H", "content-type: application/grpc-web+proto", "-H", "grpc-encoding: gzip",
                   "-H", "grpc-accept-encoding: zstd"]
    r = curl(server.url + EXECUTE, *ver, *headers, data=req)
    assert r.status == 200
    assert r.headers["connect-content-encoding" if protocol == "connect" else "grpc-encoding"] == "zstd"
    frames = split_envelopes(r.body)
    # The session info is below the compression threshold; the 5000-byte chunks are compressed.
    assert [f for f, _ in frames[:4]] == [0, 1, 1, 0]
    chunks = [pb.pb2.ExecuteResponse.FromString(zstd_decompress(p)).stdout for _, p in frames[1:3]]
    assert chunks == [(b"chunk" * 1000)] * 2
    assert frames[-1][0] in (0x02, 0x80)


def test_random_bytes_never_take_the_server_down(server):
    """A bounded, seeded run of garbage: raw bytes, mangled HTTP/1.1 requests and HTTP/2 frames."""
    import random
    rng = random.Random(1234)
    base = post_head(HEALTH, "application/json", 2) + b"{}"
    preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
    for i in range(150):
        kind = i % 3
        if kind == 0:
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 400)))
        elif kind == 1:
            data = bytearray(base)
            for _ in range(rng.randrange(1, 6)):
                data[rng.randrange(len(data))] = rng.randrange(256)
            data = bytes(data)
        else:
            frame_len = rng.randrange(0, 64)
            data = preface + frame_len.to_bytes(3, "big") + bytes([rng.randrange(10), rng.randrange(256)]) + \
                rng.randrange(1 << 31).to_bytes(4, "big") + bytes(rng.randrange(256) for _ in range(frame_len))
        try:
            raw_http1(server.port, data, timeout=0.2)
        except OSError:
            pass
    assert server.alive()
    assert curl(server.url + HEALTH, "-H", "content-type: application/json", data=b"{}").status == 200
    assert curl(server.url + HEALTH, "--http2-prior-knowledge", "-H", "content-type: application/json",
                data=b"{}").status == 200


@pytest.mark.parametrize("ver", HTTP_VERSIONS, ids=HTTP_IDS)
def test_head_is_refused_without_a_body(server, ver):
    r = curl(server.url + HEALTH, *ver, "-I", timeout=5)
    assert r.status == 405
    assert r.body.strip() == b""
    # The connection stays usable (HTTP/1.1 keep-alive: no stray body bytes are left behind).
    reply = raw_http1(server.port, b"HEAD /sandbox.v2.Sandbox/Health HTTP/1.1\r\nHost: a\r\n\r\n" +
                      post_head(HEALTH, "application/json", 2, "Connection: close\r\n") + b"{}")
    assert reply.startswith(b"HTTP/1.1 405 ")
    assert reply.count(b"HTTP/1.1 200 OK") == 1


def test_error_bodies_stay_json_when_the_request_carries_raw_bytes(server):
    # json.loads of bytes insists on UTF-8, as a strict client does.
    reply = raw_http1(server.port, b"POST /sandbox.v2.Sandbox/\xff\xfe HTTP/1.1\r\nHost: a\r\n"
                      b"Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}")
    assert reply.startswith(b"HTTP/1.1 404 ")
    assert json.loads(reply.partition(b"\r\n\r\n")[2]) == {
        "code": "unimplemented", "message": "method not found: sandbox.v2.Sandbox/\ufffd\ufffd"}
    reply = raw_http1(server.port, post_head(HEALTH, "application/json", 2, "Connection: close\r\n").replace(
        b"\r\n\r\n", b"\r\nContent-Encoding: gz\xe9\r\n\r\n") + b"{}")
    assert reply.startswith(b"HTTP/1.1 501 ")
    assert json.loads(reply.partition(b"\r\n\r\n")[2])["message"].startswith('unknown compression "gz\ufffd"')
