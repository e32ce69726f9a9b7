#pragma once
// Incremental SHA-256 with a lowercase hexadecimal result.

#include <memory>
#include <string>
#include <string_view>

namespace sandbox::service {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view data);
  // 64 lowercase hexadecimal characters; the object is then reset.
  std::string hex_digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view data);

}  // namespace sandbox::service
