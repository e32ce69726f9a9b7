// One import point for the tests: the Connect clients and the code generated from the schema
// (gen/, made by scripts/install-test-clients.sh). Bare package names resolve from this folder.
export { createClient, ConnectError, Code } from "@connectrpc/connect";
export {
  createConnectTransport,
  createGrpcTransport,
  createGrpcWebTransport,
  compressionGzip,
} from "@connectrpc/connect-node";
export { create } from "@bufbuild/protobuf";
export * from "./gen/sandbox/v2/sandbox_pb.js";
