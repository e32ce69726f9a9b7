// The npm Connect clients (connect-node) against the server: Connect and gRPC-Web over HTTP/1.1
// and HTTP/2, and gRPC, each with the binary and the JSON codec.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import {
  createClient, ConnectError, Code, createConnectTransport, createGrpcTransport, createGrpcWebTransport,
  compressionGzip, Sandbox,
} from "../../../clients/node/clients.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const serverBinary = process.env.SANDBOX_TEST_SERVER ?? path.join(here, "../../../../build/rpc_test_server");
// Most cases need the fake handlers of the test-only server; against the real server only the
// calls that need no sandbox state run.
const fake = path.basename(serverBinary) === "rpc_test_server" || process.env.SANDBOX_TEST_SERVER_FAKE === "1";
const fakeOnly = { skip: fake ? false : "needs the fake handlers of rpc_test_server" };

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, proc) {
  const deadline = Date.now() + 15000;
  for (;;) {
    if (proc.exitCode !== null) throw new Error(`server exited with ${proc.exitCode}`);
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, "127.0.0.1", () => { c.end(); resolve(true); });
      c.once("error", () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > deadline) throw new Error("server did not start listening");
    await new Promise((r) => setTimeout(r, 50));
  }
}

let proc;
let workDir;
let baseUrl;

before(async () => {
  workDir = mkdtempSync(path.join(os.tmpdir(), "rpc-node-"));
  const port = await freePort();
  const env = Object.fromEntries(Object.entries(process.env).filter(
    ([k]) => !/^(https?|all|no)_proxy$/i.test(k) &&
             (!k.startsWith("SANDBOX_") || k === "SANDBOX_BACKEND" || k === "SANDBOX_LOG")));
  proc = spawn(serverBinary, ["--addr", `127.0.0.1:${port}`, "--work-dir", workDir],
               { env, stdio: ["ignore", "ignore", "inherit"] });
  await waitForPort(port, proc);
  baseUrl = `http://127.0.0.1:${port}`;
});

after(() => {
  const alive = proc.exitCode === null;
  proc.kill("SIGTERM");
  rmSync(workDir, { recursive: true, force: true });
  assert.ok(alive, "the server died during the tests");
});

const transports = [
  ["connect http/1.1", (o) => createConnectTransport({ ...o, httpVersion: "1.1" })],
  ["connect http/2", (o) => createConnectTransport({ ...o, httpVersion: "2" })],
  ["grpc-web http/1.1", (o) => createGrpcWebTransport({ ...o, httpVersion: "1.1" })],
  ["grpc-web http/2", (o) => createGrpcWebTransport({ ...o, httpVersion: "2" })],
  ["grpc", (o) => createGrpcTransport({ ...o })],
];

const enc = new TextEncoder();

for (const [name, make] of transports) {
  for (const binary of [true, false]) {
    describe(`${name} ${binary ? "proto" : "json"}`, () => {
      const client = (extra = {}) => createClient(Sandbox, make({ baseUrl, useBinaryFormat: binary, ...extra }));

      test("health", async () => {
        const h = await client().health({});
        assert.equal(h.version, "0.0.1-beta.0");
        assert.equal(h.resourceCeiling.memoryBytes, 1073741824n);
      });

      test("unary calls", fakeOnly, async () => {
        const c = client();
        const p = await c.putBytes({ targetPath: "/w/a", data: new Uint8Array(1 << 20).fill(7) });
        assert.equal(p.targetPath, "/w/a");
        assert.equal(p.bytesWritten, 1048576n);
      });

      test("server stream", fakeOnly, async () => {
        const events = [];
        for await (const ev of client().execute({ input: enc.encode("count=5 size=3") })) events.push(ev);
        assert.deepEqual(events.map((e) => e.event.case),
                         ["sessionInfo", "stdout", "stdout", "stdout", "stdout", "stdout", "termination"]);
        assert.equal(events[0].event.value.version, "0.0.1-beta.0");
        assert.deepEqual(Array.from(events[1].event.value), Array.from(enc.encode("chu")));
        assert.equal(events[6].event.value.runtimeMs, 1n);
      });

      test("stream errors, before and after the first message", fakeOnly, async () => {
        const got = [];
        await assert.rejects(async () => {
          for await (const ev of client().execute({ input: enc.encode("count=5 error_after=2") })) got.push(ev);
        }, (e) => e instanceof ConnectError && e.code === Code.Internal && e.rawMessage === "spawn: fake failure");
        assert.equal(got.length, 3);
        await assert.rejects(async () => {
          for await (const ev of client().execute({ input: enc.encode("refuse=1") })) got.push(ev);
        }, (e) => e.code === Code.InvalidArgument && e.rawMessage === "input is not valid utf-8");
        assert.equal(got.length, 3);
        await assert.rejects(client().fetchDir({}),
          (e) => e.code === Code.Internal && e.rawMessage === 'fetch dir: not in the test server "%\u00e9"');
      });

      test("gzip both ways", fakeOnly, async () => {
        const c = client({ sendCompression: compressionGzip, acceptCompression: [compressionGzip] });
        const g = await c.getBytes({ sourcePath: "/s", maxBytes: 300000n });
        assert.equal(g.data.length, 300000);
        assert.equal(g.bytesRead, 300000n);
        const events = [];
        for await (const ev of c.execute({ input: enc.encode("count=3 size=20000") })) events.push(ev);
        assert.equal(events.length, 5);
        assert.equal(events[2].event.value.length, 20000);
      });

      test("deadline", fakeOnly, async () => {
        await assert.rejects(client().fetchFile({ uri: "sleep:3000" }, { timeoutMs: 200 }),
                             (e) => e.code === Code.DeadlineExceeded);
      });
    });
  }
}
