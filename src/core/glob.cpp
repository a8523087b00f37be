#include "core/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace tamro::core {

namespace {

constexpr char32_t kRuneError = 0xFFFD;

Error bad_pattern() { return Error("syntax error in pattern"); }

struct Decoded {
  char32_t rune;
  size_t size;  // bytes consumed; 1 for an invalid byte, 0 only for empty input
};

// Strict UTF-8: overlong forms, surrogates and values past U+10FFFF are invalid and consume one byte.
Decoded decode_rune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&s](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    if (i >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[i]);
    return b >= lo && b <= hi;
  };
  auto bits = [&s](size_t i) { return char32_t(static_cast<unsigned char>(s[i]) & 0x3F); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {(char32_t(b0 & 0x1F) << 6) | bits(1), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) return {(char32_t(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2), 3};
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {(char32_t(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3), 4};
    }
  }
  return {kRuneError, 1};
}

// A chunk is a run of pattern text after any leading stars, up to the next star outside a class.
struct Chunk {
  bool star;
  std::string_view chunk;
  std::string_view rest;
};

Chunk scan_chunk(std::string_view pattern) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      // A trailing backslash is reported by match_chunk.
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// One character of a class, possibly escaped; `-` and `]` cannot start one.
std::expected<char32_t, Error> get_esc(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return std::unexpected(bad_pattern());
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return std::unexpected(bad_pattern());
  }
  const Decoded d = decode_rune(chunk);
  chunk.remove_prefix(d.size);
  // The class must still be closed after this character.
  if ((d.rune == kRuneError && d.size == 1) || chunk.empty()) return std::unexpected(bad_pattern());
  return d.rune;
}

// Matches `chunk` at the start of `s`; on success returns the rest of `s`. After a mismatch the
// chunk is still parsed to the end so that a malformed pattern is reported as such.
std::expected<std::optional<std::string_view>, Error> match_chunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          const Decoded d = decode_rune(s);
          r = d.rune;
          s.remove_prefix(d.size);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool matched = false;
        int nrange = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = get_esc(chunk);
          if (!lo) return std::unexpected(lo.error());
          char32_t hi = *lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            auto h = get_esc(chunk);
            if (!h) return std::unexpected(h.error());
            hi = *h;
          }
          if (*lo <= r && r <= hi) matched = true;
          ++nrange;
        }
        if (matched == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(decode_rune(s).size);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return std::unexpected(bad_pattern());
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return std::optional<std::string_view>{};
  return std::optional<std::string_view>{s};
}

bool has_meta(std::string_view path) { return path.find_first_of("*?[\\") != std::string_view::npos; }

// Lexical clean-up of a path: repeated slashes, "." and ".." resolved, no trailing slash.
std::string clean_path(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    const std::string_view part = path.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Appends the entries of `dir` whose names match `pattern`, sorted; unreadable directories add nothing.
Status glob_dir(const std::string& dir, std::string_view pattern, std::vector<std::string>& matches) {
  if (!is_directory(dir)) return {};
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {};
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto m = path_match(pattern, n);
    if (!m) return std::unexpected(m.error());
    if (*m) matches.push_back(clean_path(dir + "/" + n));
  }
  return {};
}

// Bounds the recursion on patterns made of thousands of separators.
constexpr int kSeparatorLimit = 10000;

Result<std::vector<std::string>> glob_with_limit(std::string_view pattern, int depth) {
  if (depth == kSeparatorLimit) return std::unexpected(bad_pattern());
  if (auto ok = path_match(pattern, ""); !ok) return std::unexpected(ok.error());
  if (!has_meta(pattern)) {
    struct stat st {};
    if (::lstat(std::string(pattern).c_str(), &st) != 0) return std::vector<std::string>{};
    return std::vector<std::string>{std::string(pattern)};
  }

  const size_t slash = pattern.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view{} : pattern.substr(0, slash + 1);
  const std::string_view file = pattern.substr(dir.size());
  std::string dir_path;
  if (dir.empty()) {
    dir_path = ".";
  } else if (dir == "/") {
    dir_path = "/";
  } else {
    dir_path = std::string(dir.substr(0, dir.size() - 1));
  }

  std::vector<std::string> matches;
  if (!has_meta(dir_path)) {
    if (auto st = glob_dir(dir_path, file, matches); !st) return std::unexpected(st.error());
    return matches;
  }
  if (dir_path == pattern) return std::unexpected(bad_pattern());
  auto dirs = glob_with_limit(dir_path, depth + 1);
  if (!dirs) return dirs;
  for (const auto& d : *dirs) {
    if (auto st = glob_dir(d, file, matches); !st) return std::unexpected(st.error());
  }
  return matches;
}

}  // namespace

Result<bool> path_match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    const Chunk c = scan_chunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing star takes the rest of the name unless that crosses a "/".
      return name.find('/') == std::string_view::npos;
    }
    auto m = match_chunk(c.chunk, name);
    // The last chunk must use up the whole name; otherwise a star may still find a later position.
    if (m && *m && ((*m)->empty() || !pattern.empty())) {
      name = **m;
      continue;
    }
    if (!m) return std::unexpected(m.error());
    bool advanced = false;
    if (c.star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto t = match_chunk(c.chunk, name.substr(i + 1));
        if (!t) return std::unexpected(t.error());
        if (*t) {
          if (pattern.empty() && !(*t)->empty()) continue;
          name = **t;
          advanced = true;
          break;
        }
      }
    }
    if (advanced) continue;
    // No match; the rest of the pattern must still be well formed.
    while (!pattern.empty()) {
      const Chunk rest = scan_chunk(pattern);
      pattern = rest.rest;
      if (auto ok = match_chunk(rest.chunk, ""); !ok) return std::unexpected(ok.error());
    }
    return false;
  }
  return name.empty();
}

bool path_matches(std::string_view pattern, std::string_view name) {
  auto m = path_match(pattern, name);
  return m && *m;
}

Result<std::vector<std::string>> glob(std::string_view pattern) { return glob_with_limit(pattern, 0); }

}  // namespace tamro::core
