/*
 * Reads a CONNECT request off a client socket one line at a time and interprets its parts.
 * LineReader keeps one fixed buffer and a read window (pos_, len_) across calls, so bytes read
 * past a line stay for the next call or for buffered(). skip_request_headers drives the reader
 * until the blank line. is_connect_method and parse_connect_target then check the method word and
 * split the target into host and port.
 */
#include "core/proxy/request.h"

#include <cstring>

#include <fmt/format.h>

#include "core/proxy/socket.h"
#include "core/proxy/text.h"

namespace sandbox::proxy {

// Refills the buffer only once it is fully consumed, then copies up to and including the first
// line feed; a line spanning several reads grows over the loop's passes. With buffered bytes
// "GET\nX" it returns "GET\n" and leaves "X" in buffered(). UTF-8 is checked only on the whole
// line, so a character split across two reads is accepted.
Status<Error> LineReader::read_line(std::string& line) {
  line.clear();
  for (;;) {
    if (pos_ == len_) {
      auto n = read_some(fd_, buf_, sizeof buf_);
      if (!n) return unexpected(std::move(n).error());
      pos_ = 0;
      len_ = *n;
      if (len_ == 0) break;  // end of input: what was read so far is the line
    }
    const char* start = buf_ + pos_;
    size_t avail = len_ - pos_;
    const void* lf = std::memchr(start, '\n', avail);
    size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) + 1 : avail;
    // The limit counts the line feed: a line of exactly MAX_REQUEST_LINE bytes passes, and one
    // byte more fails before anything is appended.
    if (line.size() + take > MAX_REQUEST_LINE)
      return unexpected(Error(fmt::format("malformed request: line longer than {} bytes", MAX_REQUEST_LINE)));
    line.append(start, take);
    pos_ += take;
    if (lf) break;
  }
  if (!is_valid_utf8(line)) return unexpected(Error("stream did not contain valid UTF-8"));
  return Ok{};
}

Status<Error> skip_request_headers(LineReader& reader) {
  std::string line;
  for (size_t headers = 0;;) {
    if (auto r = reader.read_line(line); !r) return r;
    // The count rises only after the blank-line check, so 100 header lines pass and the 101st
    // fails; end of input (an empty line) also ends the headers without error.
    if (line.empty() || line == "\n" || line == "\r\n") return Ok{};
    if (++headers > MAX_HEADER_LINES)
      return unexpected(Error(fmt::format("malformed request: more than {} header lines", MAX_HEADER_LINES)));
  }
}

// Folds only a–z to upper case, so "connect" and "CoNnEcT" match while any non-ASCII byte fails.
bool is_connect_method(std::string_view method) {
  static constexpr std::string_view kConnect = "CONNECT";
  if (method.size() != kConnect.size()) return false;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kConnect[i]) return false;
  }
  return true;
}

namespace {

// Checking after each digit keeps v from overflowing: "65535" passes, "65536" fails at its last
// digit. Leading zeros are accepted ("0080" is 80), and so is "0"; a lone "+" is empty after the
// prefix and fails.
std::optional<uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

std::optional<std::pair<std::string, uint16_t>> parse_connect_target(std::string_view target) {
  std::string_view host;
  std::string_view port_text;
  // A bracketed host must be followed directly by ':'. Without brackets the last colon splits, so
  // "::1:443" gives host "::1" and port 443; either form may yield an empty host.
  if (target.starts_with('[')) {
    size_t close = target.find(']', 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 >= target.size() || target[close + 1] != ':') return std::nullopt;
    host = target.substr(1, close - 1);
    port_text = target.substr(close + 2);
  } else {
    size_t colon = target.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = target.substr(0, colon);
    port_text = target.substr(colon + 1);
  }
  auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  return std::make_pair(std::string(host), *port);
}

}  // namespace sandbox::proxy
