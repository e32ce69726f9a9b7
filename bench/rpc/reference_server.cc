// Reference for the RPC benchmark: the same sandbox.v2 Health method served by gRPC C++ (test-only;
// it never ships). Answers the fixed HealthResponse of the test server.
//
//   rpc_reference_server 127.0.0.1:PORT

#include <grpcpp/grpcpp.h>

#include <iostream>

#include "sandbox/v2/sandbox.grpc.pb.h"

class Service final : public sandbox::v2::Sandbox::Service {
  grpc::Status Health(grpc::ServerContext*, const sandbox::v2::HealthRequest*,
                      sandbox::v2::HealthResponse* out) override {
    out->set_version("0.0.1-beta.0");
    out->set_backend("none");
    auto* r = out->mutable_resource_ceiling();
    r->set_cpu_milli(4000);
    r->set_memory_bytes(1073741824);
    r->set_ephemeral_storage_bytes(268435456);
    return grpc::Status::OK;
  }
};

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: rpc_reference_server ADDR\n";
    return 2;
  }
  Service service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(argv[1], grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server) return 1;
  std::cout << "reference server listening addr=" << argv[1] << std::endl;
  server->Wait();
  return 0;
}
