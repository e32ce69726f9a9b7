#pragma once
// Reading and reading-off the CONNECT request: a bounded line reader over the client socket, the
// method check and the target parser.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"
#include "util/result.h"

namespace sandbox::proxy {

inline constexpr size_t REQUEST_READER_BUFFER = 8192;
// A request line or header line may hold at most this many bytes, line feed included; a longer
// one ends the connection as malformed instead of growing without bound.
inline constexpr size_t MAX_REQUEST_LINE = 8192;
inline constexpr size_t MAX_HEADER_LINES = 100;

// Buffered reader of whole lines from a socket.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // Reads up to and including the next line feed (or to the end of input) into `line`, which must
  // be valid UTF-8. An empty `line` means end of input. Errors: the read's own, "stream did not
  // contain valid UTF-8", and a line longer than MAX_REQUEST_LINE.
  Status<Error> read_line(std::string& line);

  // Bytes already read from the socket past the last line returned.
  std::string_view buffered() const { return {buf_ + pos_, len_ - pos_}; }

 private:
  int fd_;
  char buf_[REQUEST_READER_BUFFER];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Drops header lines up to the empty line ("\n" or "\r\n") or the end of input.
Status<Error> skip_request_headers(LineReader& reader);

// "CONNECT" in any ASCII case, nothing else.
bool is_connect_method(std::string_view method);

// "host:port" or "[host]:port" -> (host without brackets, port). The port is decimal, an optional
// "+", at most 65535.
std::optional<std::pair<std::string, uint16_t>> parse_connect_target(std::string_view target);

}  // namespace sandbox::proxy
