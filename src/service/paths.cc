#include "service/paths.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

namespace sandbox::service {
namespace {

// Components of a path: "/" for the root, then names and ".."; "." and empty pieces dropped.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.push_back("/");
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view piece = path.substr(i, j - i);
    if (!piece.empty() && piece != ".") out.push_back(piece);
    i = j + 1;
  }
  return out;
}

void append_component(std::string& result, std::string_view comp) {
  if (comp == "/") {
    result.assign(1, '/');  // assigning a literal trips a false -Wrestrict in GCC 12
    return;
  }
  if (!result.empty() && result.back() != '/') result.push_back('/');
  result.append(comp);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes there are not a
// well-formed sequence. `len_invalid` receives the length of the maximal invalid subpart.
size_t decode_utf8(std::string_view s, size_t i, uint32_t* cp, size_t* len_invalid) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  *len_invalid = 1;
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t need;
  uint32_t v;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    uint8_t t = b(i + k);
    if (t < lo || t > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    v = (v << 6) | (t & 0x3F);
    *len_invalid = k + 1;
  }
  *cp = v;
  return need + 1;
}

struct Range {
  uint32_t lo, hi;
};

bool in_ranges(uint32_t cp, const Range* ranges, size_t n) {
  for (size_t k = 0; k < n; ++k)
    if (cp >= ranges[k].lo && cp <= ranges[k].hi) return true;
  return false;
}

// Separators, format characters, surrogates, private use and noncharacters: shown escaped.
constexpr Range kNotPrintable[] = {
    {0x00, 0x1F},       {0x7F, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
    {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE00FF}, {0xF0000, 0x10FFFF},
};

// The common blocks of combining marks that extend the character before them.
constexpr Range kGraphemeExtend[] = {
    {0x300, 0x36F},   {0x483, 0x489},   {0x591, 0x5BD},   {0x5BF, 0x5BF},   {0x5C1, 0x5C2},
    {0x5C4, 0x5C5},   {0x5C7, 0x5C7},   {0x610, 0x61A},   {0x64B, 0x65F},   {0x670, 0x670},
    {0x6D6, 0x6DC},   {0x6DF, 0x6E4},   {0x6E7, 0x6E8},   {0x6EA, 0x6ED},   {0x900, 0x902},
    {0x93A, 0x93A},   {0x93C, 0x93C},   {0x941, 0x948},   {0x94D, 0x94D},   {0x951, 0x957},
    {0xE31, 0xE31},   {0xE34, 0xE3A},   {0xE47, 0xE4E},   {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200C, 0x200C}, {0x20D0, 0x20FF}, {0x302A, 0x302F}, {0x3099, 0x309A}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFF9E, 0xFF9F}, {0x1F3FB, 0x1F3FF}, {0xE0100, 0xE01EF},
};

bool needs_unicode_escape(uint32_t cp) {
  return in_ranges(cp, kNotPrintable, std::size(kNotPrintable)) ||
         in_ranges(cp, kGraphemeExtend, std::size(kGraphemeExtend));
}

}  // namespace

std::string normalize_path(std::string_view path) {
  std::string result;
  for (std::string_view comp : components(path)) append_component(result, comp);
  return result;
}

bool path_starts_with(std::string_view path, std::string_view base) {
  auto p = components(path);
  auto b = components(base);
  if (b.size() > p.size()) return false;
  for (size_t i = 0; i < b.size(); ++i)
    if (p[i] != b[i]) return false;
  return true;
}

bool is_under(std::string_view path, std::string_view root) { return path_starts_with(path, root); }

bool has_parent_component(std::string_view path) {
  for (std::string_view comp : components(path))
    if (comp == "..") return true;
  return false;
}

std::optional<std::string> strip_prefix(std::string_view path, std::string_view base) {
  auto p = components(path);
  auto b = components(base);
  if (b.size() > p.size()) return std::nullopt;
  for (size_t i = 0; i < b.size(); ++i)
    if (p[i] != b[i]) return std::nullopt;
  std::string out;
  for (size_t i = b.size(); i < p.size(); ++i) append_component(out, p[i]);
  return out;
}

Error nul_in_path_error() { return Error("file name contained an unexpected NUL byte"); }

Result<std::string, Error> resolve_fetch_target(std::string_view text, std::string_view fetch_root) {
  if (text.empty() || text.front() != '/')
    return unexpected(Error(fmt::format("target_path must be absolute, got {}", quoted(text))));
  if (has_parent_component(text))
    return unexpected(Error(fmt::format("target_path must not contain '..' components, got {}", quoted(text))));
  std::string target = normalize_path(text);
  std::string root = normalize_path(fetch_root);
  if (!path_starts_with(target, root))
    return unexpected(
        Error(fmt::format("target_path {} must be under server fetch_root {}", quoted(text), display(root))));

  // A symbolic link planted on a directory between the root and the target would redirect the
  // write (or read) elsewhere; refuse it. Ancestors at or above the root are the operator's.
  // target starts with root, so a prefix of target lies strictly below root exactly when it has
  // more components than root.
  auto comps = components(target);
  const size_t root_len = components(root).size();
  std::string cur;
  for (size_t i = 0; i < comps.size(); ++i) {
    append_component(cur, comps[i]);
    if (i + 1 == comps.size()) break;
    if (i + 1 <= root_len) continue;
    if (cur.find('\0') != std::string::npos) return unexpected(nul_in_path_error());
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      int err = errno;
      if (err == ENOENT) break;
      return unexpected(Error::from_errno(err));
    }
    if (S_ISLNK(st.st_mode))
      return unexpected(
          Error(fmt::format("refusing fetch: {} is a symlink (planted-symlink attack defense)", display(cur))));
  }
  return target;
}

Result<std::string, std::string> resolve_working_dir(std::string_view text, std::string_view work_dir) {
  if (text.empty()) return std::string(work_dir);
  if (text.front() != '/') return unexpected(fmt::format("working_dir must be absolute, got {}", quoted(text)));
  if (has_parent_component(text))
    return unexpected(fmt::format("working_dir must not contain '..' components, got {}", quoted(text)));
  std::string wd = normalize_path(text);
  std::string root = normalize_path(work_dir);
  if (!path_starts_with(wd, root))
    return unexpected(fmt::format("working_dir {} must be under server work_dir {}", quoted(text), display(root)));
  return wd;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    size_t bad = 1;
    size_t n = decode_utf8(text, i, &cp, &bad);
    if (n == 0) {
      for (size_t k = 0; k < bad; ++k) out += fmt::format("\\x{:02x}", static_cast<uint8_t>(text[i + k]));
      i += bad;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (needs_unicode_escape(cp)) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += "\"";
  return out;
}

std::string display(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t i = 0;
  while (i < path.size()) {
    uint32_t cp = 0;
    size_t bad = 1;
    size_t n = decode_utf8(path, i, &cp, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(path.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool parent_of(std::string_view normalised, std::string* parent) {
  auto comps = components(normalised);
  if (comps.empty() || comps.back() == "/") return false;
  std::string out;
  for (size_t i = 0; i + 1 < comps.size(); ++i) append_component(out, comps[i]);
  *parent = std::move(out);
  return true;
}

std::string_view last_component(std::string_view normalised) {
  auto comps = components(normalised);
  if (comps.empty() || comps.back() == "/") return {};
  return comps.back();
}

}  // namespace sandbox::service
