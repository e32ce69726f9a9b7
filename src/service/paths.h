#pragma once
// Confinement of the paths that clients name: lexical normalisation, the fetch-root check with its
// walk over planted symbolic links, plain containment, and the Execute working-directory check.
//
// Everything here works on the text of a path; only resolve_fetch_target looks at the file
// system (lstat of ancestors, on the calling thread) and it never changes anything.

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/result.h"

namespace sandbox::service {

// "/a/./b//c/" -> "/a/b/c", "./a" -> "a", "//a" -> "/a", "" -> "". ".." is kept where it stands
// and symbolic links are not looked at.
std::string normalize_path(std::string_view path);

// True when the component list of `base` is a prefix of that of `path` (both normalised first).
// Every path starts with the empty path; no absolute path starts with a relative base.
bool path_starts_with(std::string_view path, std::string_view base);

// Lexical containment: normalize_path(path) starts with normalize_path(root). No file access.
bool is_under(std::string_view path, std::string_view root);

// True when any "/"-separated component of `path` is "..".
bool has_parent_component(std::string_view path);

// Checks a file-transfer path from a request against the fetch root and returns its normalised
// form. Fails with "target_path must be absolute, got {}", "target_path must not contain '..'
// components, got {}", "target_path {} must be under server fetch_root {}", "refusing fetch: {} is
// a symlink (planted-symlink attack defense)", or the operating-system error of an ancestor lookup
// that failed for a reason other than ENOENT. The target itself is never examined, nor are the
// fetch root and the directories above it.
Result<std::string, Error> resolve_fetch_target(std::string_view text, std::string_view fetch_root);

// Checks an Execute working directory against the work directory. An empty text gives `work_dir`
// exactly as configured. The failure is a plain message for an invalid_argument reply. Nothing is
// looked up on the file system.
Result<std::string, std::string> resolve_working_dir(std::string_view text, std::string_view work_dir);

// The quoted form of a request text: between double quotes, with \" \\ \t \r \n \0 escapes and
// \u{hex} for characters that are not printable or that extend the grapheme before them. Bytes
// that are not valid UTF-8 are shown as \xNN.
std::string quoted(std::string_view text);

// The plain form of a path the server derived: its bytes as text, with sequences that are not
// valid UTF-8 replaced by U+FFFD.
std::string display(std::string_view path);

// The path without its last component ("/a/b" -> "/a", "/a" -> "/"); false for "/" and for
// paths without a name component.
bool parent_of(std::string_view normalised, std::string* parent);

// The last component of a normalised path ("/a/b" -> "b").
std::string_view last_component(std::string_view normalised);

// `path` with the components of `base` removed from its front, joined by "/" ("" when equal);
// nullopt when `path` does not start with `base`.
std::optional<std::string> strip_prefix(std::string_view path, std::string_view base);

// An Error for a path holding a NUL byte, which no system call can take without truncating it.
Error nul_in_path_error();

}  // namespace sandbox::service
