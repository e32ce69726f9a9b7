/*
 * Handles paths lexically, plus two text-quoting helpers. The components function splits a path
 * into a list where a leading "/" is its own entry. Most functions compare or rebuild these lists,
 * rebuilding through append_component. resolve_fetch_target adds an lstat walk over the
 * directories between the fetch root and the target. quoted and display both step through text
 * with decode_utf8: quoted escapes per character using the sorted range table, and display
 * replaces ill-formed bytes.
 */
#include "service/paths.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace sandbox::service {
namespace {

// Components of a path: "/" for the root, then names and ".."; "." and empty pieces dropped.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  // Example: "//a/./b" gives ["/", "a", "b"]; the root entry keeps absolute paths from matching
  // relative ones.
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

// "/" restarts at the root, and other names get one separator: "a" then "b" appended to "/" give
// "/a/b".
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
  // The lead bytes E0, ED, F0 and F4 narrow the first continuation's range to shut out overlong
  // forms, surrogates and values past U+10FFFF; later bytes use 80..BF.
  uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 fall outside every branch, since they could only start overlong forms.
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
    // A sequence cut off by the end is invalid: E2 82 at the end gives 0 with len_invalid 2.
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

// Characters that are not printable or that extend the grapheme before them, sorted and disjoint.
constexpr Range kEscaped[] = {
#include "service/quote_tables.inc"
};

// Only the range before the first one starting above cp can hold it. With ranges {10,20},{30,40}:
// cp 35 is inside {30,40}, while cp 25 lands before {30,40} and exceeds 20.
bool needs_unicode_escape(uint32_t cp) {
  const Range* end = std::end(kEscaped);
  const Range* it =
      std::upper_bound(std::begin(kEscaped), end, cp, [](uint32_t v, const Range& r) { return v < r.lo; });
  return it != std::begin(kEscaped) && cp <= (it - 1)->hi;
}

}  // namespace

std::string normalize_path(std::string_view path) {
  std::string result;
  for (std::string_view comp : components(path)) append_component(result, comp);
  return result;
}

// Whole components are compared, so "/ab" does not start with "/a", and ".." counts as a plain
// name.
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

// An empty base keeps the leading "/": strip_prefix("/a/b", "") gives "/a/b".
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
  // The ".." check must come first: normalising keeps "..", so "/root/../x" would otherwise pass
  // the prefix check for root "/root".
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
  // Example: root "/srv/f" (3 components) and target "/srv/f/a/b/t". Only "/srv/f/a" and
  // "/srv/f/a/b" are checked.
  const size_t root_len = components(root).size();
  std::string cur;
  for (size_t i = 0; i < comps.size(); ++i) {
    append_component(cur, comps[i]);
    if (i + 1 == comps.size()) break;
    if (i + 1 <= root_len) continue;
    // c_str() would cut the name at the NUL, so lstat would look at another path.
    if (cur.find('\0') != std::string::npos) return unexpected(nul_in_path_error());
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      int err = errno;
      // Nothing can exist below a missing ancestor, so no deeper link needs checking.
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
    // E0 80 escapes only E0 here, because 80 fails the narrowed range; the lone 80 is escaped on
    // the next pass.
    size_t n = decode_utf8(text, i, &cp, &bad);
    if (n == 0) {
      for (size_t k = 0; k < bad; ++k) out += fmt::format("\\x{:02x}", static_cast<uint8_t>(text[i + k]));
      i += bad;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (needs_unicode_escape(cp)) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          // Kept characters are copied as their original bytes.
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
  // Each replacement takes three bytes, so the string may still outgrow this reserve.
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
  // A relative single name "a" gives parent "" and true.
  if (comps.empty() || comps.back() == "/") return false;
  std::string out;
  for (size_t i = 0; i + 1 < comps.size(); ++i) append_component(out, comps[i]);
  *parent = std::move(out);
  return true;
}

std::string_view last_component(std::string_view normalised) {
  // The result views into `normalised`, which must outlive it.
  auto comps = components(normalised);
  if (comps.empty() || comps.back() == "/") return {};
  return comps.back();
}

}  // namespace sandbox::service
