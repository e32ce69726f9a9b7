/*
 * Parses a comma-separated filter text into an ordered list of directives and answers, for an
 * event's level and target, whether it passes. parse turns each piece into a Directive with an
 * optional target prefix and an optional level, failing the whole text on one bad piece; parse_env
 * wraps it with an "info" fallback. enabled picks the longest matching target prefix and compares
 * levels by their numeric values.
 */
#include "log/filter.h"

#include <algorithm>
#include <cctype>

#include "util/utf8.h"

namespace sandbox::log {
namespace {

// "off" parses to a directive with no level.
bool parse_level(std::string_view s, std::optional<Level>& out) {
  // Case-insensitive through ASCII tolower: "WARN" and "Warn" both give Level::Warn; out is
  // written only for a known word.
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "error") out = Level::Error;
  else if (lower == "warn") out = Level::Warn;
  else if (lower == "info") out = Level::Info;
  else if (lower == "debug") out = Level::Debug;
  else if (lower == "trace") out = Level::Trace;
  else if (lower == "off") out = std::nullopt;
  else return false;
  return true;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  size_t pos = 0;
  // The <= lets the last piece be read; an empty text or a trailing comma yields an empty piece,
  // which is skipped. "warn,net=debug" gives ("", Warn) then ("net", Debug). Pieces are not
  // trimmed, so " warn" fails as a target containing a space.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = text.substr(pos, comma - pos);
    pos = comma + 1;
    if (piece.empty()) continue;
    Directive d;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is tried as a level first and only then as a target, so a target named like a
      // level cannot be written bare; a bare target lets every level through.
      if (parse_level(piece, d.level)) {
        f.directives_.push_back(std::move(d));
        continue;
      }
      if (!valid_target(piece)) return std::nullopt;
      d.target = std::string(piece);
      d.level = Level::Trace;
    } else {
      std::string_view target = piece.substr(0, eq);
      std::string_view level = piece.substr(eq + 1);
      if (!valid_target(target) || !parse_level(level, d.level)) return std::nullopt;
      d.target = std::string(target);
    }
    f.directives_.push_back(std::move(d));
  }
  return f;
}

Filter Filter::parse_env(const char* value) {
  // The fallback text "info" always parses, so both dereferences hold.
  if (value == nullptr || !is_valid_utf8(value)) return *parse("info");
  if (auto f = parse(value)) return std::move(*f);
  return *parse("info");
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    // Matching is a plain prefix test: a directive "sandbox" also covers "sandbox_core::proxy",
    // and the empty target covers every target.
    if (!target.starts_with(d.target)) continue;
    // Later directives of equal specificity win, as a later setting overrides an earlier one.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  if (best == nullptr || !best->level) return false;
  // Lower values are more severe: under Info (3) a Warn (2) event passes and a Debug (4) one does
  // not.
  return static_cast<uint8_t>(level) <= static_cast<uint8_t>(*best->level);
}

std::optional<Level> Filter::max_level() const {
  std::optional<Level> max;
  for (const Directive& d : directives_) {
    // Off directives carry no level and are skipped, so a filter of only "off" gives nullopt.
    if (d.level && (!max || *d.level > *max)) max = d.level;
  }
  return max;
}

}  // namespace sandbox::log
