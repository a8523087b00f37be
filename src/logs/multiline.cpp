/*
 * Joins continuation lines to the line before them, separately for each key, so one multi-line
 * event leaves as one RawLine. Feed() keeps one Group per key and decides for each line whether it
 * extends the open group. A line that does not extend it starts a new group, and the finished
 * group is returned. A group is also released by the line and byte limits, by flush(), or by
 * FlushTimedOut() once it has been quiet for the timeout. last_ caches the last group looked up,
 * and every change to the map resets or replaces it.
 */
#include "logs/multiline.h"

namespace tamro::logs {
namespace {

// The continuation expressions, written out by hand: they are tried on every line, and all are
// anchored at the start, so a few byte tests decide. \s is [\t\n\f\r ], \d [0-9], \w [0-9A-Za-z_].
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWord(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}
size_t skipDigits(std::string_view s, size_t i) {
  while (i < s.size() && isDigit(s[i])) ++i;
  return i;
}

// ^\s*\.\.\.\s*\d+\s+more$
bool isMoreLine(std::string_view s, size_t i) {
  if (s.substr(i, 3) != "...") return false;
  i = skipSpace(s, i + 3);
  const size_t digits = i;
  i = skipDigits(s, i);
  if (i == digits) return false;
  const size_t spaces = i;
  i = skipSpace(s, i);
  // The space run after the digits must be non-empty and "more" must end the message, so "... 12
  // more" matches but "... 12more" and "... 12 more lines" do not.
  return i > spaces && s.substr(i) == "more";
}

// ^goroutine \d+ \[.*\]:$  (. is any character but a newline)
bool isGoroutineHeader(std::string_view s) {
  if (!s.starts_with("goroutine ")) return false;
  // 10 is the length of "goroutine ". At least one digit must follow it, and then " [".
  size_t i = skipDigits(s, 10);
  if (i == 10 || s.substr(i, 2) != " [") return false;
  i += 2;
  // The size test keeps the closing "]:" after the "[", so "goroutine 1 []:" is the shortest
  // match.
  if (s.size() < i + 2 || !s.ends_with("]:")) return false;
  return s.substr(i, s.size() - 2 - i).find('\n') == std::string_view::npos;
}

// ^\s*/[\w./-]+\.go:\d+  — the longest run of path characters may backtrack to any ".go:" in it.
bool isGoSourceLine(std::string_view s, size_t i) {
  if (i >= s.size() || s[i] != '/') return false;
  size_t end = i + 1;
  while (end < s.size() && (isWord(s[end]) || s[end] == '.' || s[end] == '/' || s[end] == '-')) ++end;
  // A match needs ".go:" then a digit, with at least one path character before the ".go".
  for (size_t p = i + 2; p + 3 < s.size() && p <= end; ++p) {
    if (s.compare(p, 4, ".go:") == 0 && p + 4 < s.size() && isDigit(s[p + 4])) return true;
  }
  return false;
}

}  // namespace

bool isContinuationLine(std::string_view m) {
  if (m.empty()) return false;
  // Only a space or tab counts here; other leading whitespace goes on to the tests after
  // skipSpace.
  if (m[0] == ' ' || m[0] == '\t') return true;
  if (isGoroutineHeader(m)) return true;
  const size_t i = skipSpace(m, 0);
  if (m.substr(i).starts_with("Caused by:")) return true;
  if (isMoreLine(m, i)) return true;
  // "at" needs a whitespace byte after it, so "at com.Foo" continues the previous line but
  // "attempt" does not.
  if (m.substr(i, 2) == "at" && i + 2 < m.size() && isSpace(m[i + 2])) return true;
  return isGoSourceLine(m, i);
}

// Example of the defaults: maxBytesKB 0 becomes 32 × 1024 = 32768 bytes.
MultilineBuffer::MultilineBuffer(int64_t maxLines, int64_t maxBytesKB, int64_t timeoutSeconds)
    : maxLines_(maxLines < 1 ? 50 : maxLines),
      maxBytes_((maxBytesKB < 1 ? 32 : maxBytesKB) * 1024),
      timeout_(core::seconds_duration(timeoutSeconds < 1 ? 2 : timeoutSeconds)) {}

RawLine MultilineBuffer::release(Group& g) {
  RawLine out = std::move(g.raw);
  if (g.lines.size() == 1) {
    out.Message = std::move(g.lines[0]);
    return out;
  }
  // Total length is one '\n' per join plus the line lengths; "a" and "bc" give 1 + 3 = 4 bytes,
  // "a\nbc". The result keeps the other fields of the group's first line.
  size_t total = g.lines.size() - 1;
  for (const auto& l : g.lines) total += l.size();
  out.Message.clear();
  out.Message.reserve(total);
  for (size_t i = 0; i < g.lines.size(); ++i) {
    if (i) out.Message += '\n';
    out.Message += g.lines[i];
  }
  return out;
}

MultilineBuffer::Groups::iterator MultilineBuffer::find(const std::string& key) {
  if (last_ != groups_.end() && last_->first == key) return last_;
  return last_ = groups_.find(key);
}

MultilineBuffer::Groups::iterator MultilineBuffer::erase(Groups::iterator it) {
  it = groups_.erase(it);
  last_ = groups_.end();
  return it;
}

std::optional<RawLine> MultilineBuffer::Feed(const std::string& key, Time t, RawLine line) {
  auto it = find(key);
  // A continuation line with no open group for its key is not dropped: it falls through and starts
  // a new group.
  if (it != groups_.end() && isContinuationLine(line.Message)) {
    Group& g = it->second;
    g.byteCount += int64_t(line.Message.size());
    g.lines.push_back(std::move(line.Message));
    g.lastAt = t;
    // byteCount counts message bytes only, not the joining newlines.
    if (int64_t(g.lines.size()) >= maxLines_ || g.byteCount >= maxBytes_) {
      RawLine out = release(g);
      erase(it);
      return out;
    }
    return std::nullopt;
  }
  std::optional<RawLine> out;
  if (it != groups_.end()) {
    out = release(it->second);
  } else {
    // try_emplace may rehash and invalidate the cached iterator, so last_ is set to the new entry
    // at once.
    last_ = it = groups_.try_emplace(key).first;
  }
  Group& g = it->second;
  // An existing entry is reused for the new group, and release() has already moved its lines out;
  // reusing it leaves last_ valid.
  g.lines.clear();
  g.byteCount = int64_t(line.Message.size());
  g.lines.push_back(std::move(line.Message));
  g.lastAt = t;
  g.raw = std::move(line);
  return out;
}

std::optional<RawLine> MultilineBuffer::flush(const std::string& key) {
  auto it = find(key);
  if (it == groups_.end()) return std::nullopt;
  RawLine out = release(it->second);
  erase(it);
  return out;
}

std::vector<RawLine> MultilineBuffer::FlushTimedOut(Time now) {
  std::vector<RawLine> out;
  for (auto it = groups_.begin(); it != groups_.end();) {
    // A group quiet for exactly the timeout is released too; erase() returns the next iterator so
    // the loop can go on.
    if (now - it->second.lastAt >= timeout_) {
      out.push_back(release(it->second));
      it = erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

}  // namespace tamro::logs
