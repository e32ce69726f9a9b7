// Reads hex-encoded URL inputs, one per line, and prints what our parser makes of each:
// "ok<TAB>href-hex<TAB>scheme<TAB>file-path-hex-or-dash" or "fail". Used by url_oracle.test.mjs.
#include <iostream>
#include <string>

#include "service/url.h"

namespace {

std::string from_hex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto url = sandbox::service::parse_url(from_hex(line));
    if (!url) {
      std::cout << "fail\n";
      continue;
    }
    std::string path = "-";
    if (url->scheme == "file") {
      auto p = sandbox::service::file_url_to_path(*url);
      if (p) path = to_hex(*p);
    }
    std::cout << "ok\t" << to_hex(url->href()) << "\t" << url->scheme << "\t" << path << "\n";
  }
  return 0;
}
