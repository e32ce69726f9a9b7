"""gRPC over HTTP/2 with Python grpcio (Debian's), with and without gzip."""

import time

import grpc
import pytest

from conftest import fake_only

OPTIONS = [("grpc.enable_http_proxy", 0), ("grpc.max_receive_message_length", 64 << 20)]
COMPRESSIONS = [grpc.Compression.NoCompression, grpc.Compression.Gzip]
COMPRESSION_IDS = ["identity", "gzip"]


@pytest.fixture()
def stub(server, pb):
    with grpc.insecure_channel(server.addr, options=OPTIONS) as ch:
        yield pb.grpc.SandboxStub(ch)


@pytest.mark.parametrize("compression", COMPRESSIONS, ids=COMPRESSION_IDS)
def test_health(stub, pb, compression):
    h = stub.Health(pb.pb2.HealthRequest(), compression=compression, timeout=10)
    assert h.version == "0.0.1-beta.0"
    assert h.HasField("resource_ceiling")


@fake_only
@pytest.mark.parametrize("compression", COMPRESSIONS, ids=COMPRESSION_IDS)
def test_unary_calls(stub, pb, compression):
    h = stub.Health(pb.pb2.HealthRequest(), compression=compression, timeout=10)
    assert (h.version, h.backend, h.resource_ceiling.memory_bytes) == ("0.0.1-beta.0", "none", 1073741824)
    r = stub.PutBytes(pb.pb2.PutBytesRequest(target_path="/w/f", data=b"z" * (3 << 20)), compression=compression,
                      timeout=10)
    assert (r.target_path, r.bytes_written) == ("/w/f", 3 << 20)
    g = stub.GetBytes(pb.pb2.GetBytesRequest(source_path="/s", max_bytes=200000), compression=compression, timeout=10)
    assert g.data == b"a" * 200000 and g.bytes_read == 200000


@fake_only
@pytest.mark.parametrize("compression", COMPRESSIONS, ids=COMPRESSION_IDS)
def test_server_stream(stub, pb, compression):
    events = list(stub.Execute(pb.pb2.ExecuteRequest(input=b"count=40 size=4096"), compression=compression, timeout=20))
    assert len(events) == 42
    assert events[0].WhichOneof("event") == "session_info"
    assert all(e.stdout == (b"chunk" * 820)[:4096] for e in events[1:41])
    assert events[41].WhichOneof("event") == "termination"


@fake_only
def test_errors_carry_code_and_message(stub, pb):
    it = stub.Execute(pb.pb2.ExecuteRequest(input=b"count=5 error_after=3"), timeout=10)
    got = []
    with pytest.raises(grpc.RpcError) as e:
        for ev in it:
            got.append(ev)
    assert len(got) == 4
    assert e.value.code() == grpc.StatusCode.INTERNAL
    assert e.value.details() == "spawn: fake failure"

    with pytest.raises(grpc.RpcError) as e:
        list(stub.Execute(pb.pb2.ExecuteRequest(input=b"refuse=1"), timeout=10))
    assert e.value.code() == grpc.StatusCode.INVALID_ARGUMENT
    assert e.value.details() == "input is not valid utf-8"

    # Non-ASCII and '%' survive the percent-encoding of grpc-message.
    with pytest.raises(grpc.RpcError) as e:
        stub.FetchDir(pb.pb2.FetchDirRequest(), timeout=10)
    assert e.value.code() == grpc.StatusCode.INTERNAL
    assert e.value.details() == 'fetch dir: not in the test server "%\u00e9"'


def test_unknown_method_is_unimplemented(server, pb):
    with grpc.insecure_channel(server.addr, options=OPTIONS) as ch:
        call = ch.unary_unary("/sandbox.v2.Sandbox/Nope", request_serializer=lambda x: x,
                              response_deserializer=lambda x: x)
        with pytest.raises(grpc.RpcError) as e:
            call(b"", timeout=10)
    assert e.value.code() == grpc.StatusCode.UNIMPLEMENTED
    assert e.value.details() == "method not found: sandbox.v2.Sandbox/Nope"


@fake_only
def test_deadline_exceeded(stub, pb):
    start = time.monotonic()
    with pytest.raises(grpc.RpcError) as e:
        stub.FetchFile(pb.pb2.FetchFileRequest(uri="sleep:3000"), timeout=0.3)
    assert e.value.code() == grpc.StatusCode.DEADLINE_EXCEEDED
    assert time.monotonic() - start < 2.5
    # The server side of the deadline, seen with a generous client timeout replaced by grpc-timeout.
    with pytest.raises(grpc.RpcError) as e:
        list(stub.Execute(pb.pb2.ExecuteRequest(input=b"count=100 delay_ms=50"), timeout=0.4))
    assert e.value.code() == grpc.StatusCode.DEADLINE_EXCEEDED


@fake_only
def test_many_concurrent_calls_on_one_connection(stub, pb):
    futures = [stub.PutBytes.future(pb.pb2.PutBytesRequest(target_path=f"/p{i}", data=b"q" * i), timeout=20)
               for i in range(300)]
    results = [f.result() for f in futures]
    assert [r.bytes_written for r in results] == list(range(300))
    assert [r.target_path for r in results] == [f"/p{i}" for i in range(300)]
