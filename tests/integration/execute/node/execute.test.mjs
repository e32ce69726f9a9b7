// Execute through the npm Connect clients: the Connect protocol and gRPC-Web over HTTP/1.1, and
// gRPC over HTTP/2, against the real server under the backend named by SANDBOX_EXEC_BACKEND.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, readFileSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { createClient, ConnectError, Code } from "@connectrpc/connect";
import { createConnectTransport, createGrpcTransport, createGrpcWebTransport } from "@connectrpc/connect-node";

const gen = await import(pathToFileURL(path.join(process.env.SANDBOX_CLIENTS_GEN, "sandbox/v2/sandbox_pb.js")).href);
const { Sandbox, ScriptType, NetworkMode } = gen;
const BACKEND = process.env.SANDBOX_EXEC_BACKEND || "none";
const enc = new TextEncoder();

let server;
let workDir;
let logPath;
let baseUrl;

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

async function waitListening(port) {
  const deadline = Date.now() + 15000;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, "127.0.0.1", () => { c.end(); resolve(true); });
      c.once("error", () => resolve(false));
    });
    if (ok) return;
    if (server.exitCode !== null) throw new Error(`server exited: ${readFileSync(logPath, "utf8")}`);
    if (Date.now() > deadline) throw new Error("server did not start listening");
    await new Promise((r) => setTimeout(r, 50));
  }
}

before(async () => {
  workDir = mkdtempSync(path.join(os.tmpdir(), "exec-node-work-"));
  logPath = path.join(workDir, "..", path.basename(workDir) + ".log");
  const port = await freePort();
  baseUrl = `http://127.0.0.1:${port}`;
  const env = Object.fromEntries(Object.entries(process.env).filter(
    ([k]) => !k.toLowerCase().endsWith("_proxy") && !k.startsWith("SANDBOX_")));
  env.NO_COLOR = "1";
  env.SANDBOX_BACKEND = BACKEND;
  const { openSync } = await import("node:fs");
  const log = openSync(logPath, "w");
  server = spawn(process.env.SANDBOX_TEST_SERVER,
    ["--addr", `127.0.0.1:${port}`, "--work-dir", workDir, "--fetch-root", workDir, "--max-runtime-s", "30"],
    { env, stdio: ["ignore", log, log] });
  await waitListening(port);
});

after(() => {
  const alive = server.exitCode === null;
  server.kill("SIGTERM");
  const log = readFileSync(logPath, "utf8");
  rmSync(workDir, { recursive: true, force: true });
  rmSync(logPath, { force: true });
  assert.ok(alive, `the server died during the tests: ${log.slice(-4000)}`);
});

function backendAvailable() {
  return readFileSync(logPath, "utf8").includes(`backend="${BACKEND}"`);
}

const transports = {
  "connect/http1.1": () => createConnectTransport({ baseUrl, httpVersion: "1.1" }),
  "grpc-web/http1.1": () => createGrpcWebTransport({ baseUrl, httpVersion: "1.1" }),
  "grpc/http2": () => createGrpcTransport({ baseUrl }),
};

async function run(transport, request) {
  const client = createClient(Sandbox, transport);
  const events = [];
  for await (const res of client.execute(request, { timeoutMs: 60000 })) events.push(res.event);
  return events;
}

function stdoutOf(events) {
  const parts = events.filter((e) => e.case === "stdout").map((e) => Buffer.from(e.value));
  return Buffer.concat(parts);
}

for (const [name, make] of Object.entries(transports)) {
  test(`${name}: 100000 bytes of stdout arrive whole, in order, before the termination`, async (t) => {
    if (!backendAvailable()) return t.skip(`backend ${BACKEND} not available`);
    const events = await run(make(), {
      input: enc.encode("head -c 100000 /dev/zero | tr '\\0' 'x'; printf end"),
      streamStdout: true,
      scriptType: ScriptType.SHELL,
    });
    assert.equal(events[0].case, "sessionInfo");
    assert.equal(events[0].value.backend, BACKEND);
    assert.equal(events[0].value.version, "0.0.1-beta.0");
    const last = events.at(-1);
    assert.equal(last.case, "termination");
    assert.equal(last.value.exitCode, 0);
    assert.equal(last.value.reason, "");
    const middle = events.slice(1, -1);
    assert.ok(middle.every((e) => e.case === "stdout" && e.value.length >= 1 && e.value.length <= 32768));
    assert.equal(stdoutOf(events).toString(), "x".repeat(100000) + "end");
  });

  test(`${name}: no capture gives exactly SessionInfo and the termination`, async (t) => {
    if (!backendAvailable()) return t.skip(`backend ${BACKEND} not available`);
    const events = await run(make(), { input: enc.encode("echo out; echo err >&2") });
    assert.deepEqual(events.map((e) => e.case), ["sessionInfo", "termination"]);
  });

  test(`${name}: exit statuses and signals`, async (t) => {
    if (!backendAvailable()) return t.skip(`backend ${BACKEND} not available`);
    const killed = BACKEND === "bubblewrap" ? "Process exited with status: 137" : "Process terminated by signal: 9";
    const cases = [
      ["exit 3", 3, "Process exited with status: 3"],
      ["exit 0", 0, ""],
      ["kill -9 $$", 137, killed],
    ];
    for (const [script, code, reason] of cases) {
      const events = await run(make(), { input: enc.encode(script) });
      const term = events.at(-1);
      assert.equal(term.case, "termination", script);
      assert.equal(term.value.exitCode, code, script);
      assert.equal(term.value.reason, reason, script);
    }
  });

  test(`${name}: refusals arrive as errors with their code and message`, async (t) => {
    if (!backendAvailable()) return t.skip(`backend ${BACKEND} not available`);
    const cases = [
      [{ input: new Uint8Array([0x65, 0xff]) }, "input is not valid utf-8"],
      [{ input: enc.encode("true"), workingDir: "/" }, `working_dir "/" must be under server work_dir ${workDir}`],
      [{ input: enc.encode("true"), networkMode: NetworkMode.OPEN, networkAllowlist: ["a.example"] },
        "network_allowlist is only valid with network_mode=ALLOWLIST"],
      [{ input: enc.encode("true"), networkMode: NetworkMode.ALLOWLIST },
        "network_mode=ALLOWLIST requires network_allowlist"],
    ];
    for (const [request, message] of cases) {
      await assert.rejects(run(make(), request), (err) => {
        assert.ok(err instanceof ConnectError);
        assert.equal(err.code, Code.InvalidArgument);
        assert.equal(err.rawMessage, message);
        return true;
      });
    }
  });
}
