// Multi-line grouping: continuation lines (stack traces, indented detail) join the line before them
// from the same source, so that one exception is one event.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "logs/event.h"

namespace tamro::logs {

// Whether a message continues the previous line: a leading blank or tab, "Caused by:", "... N more",
// "at ...", a goroutine header or a Go source position.
bool isContinuationLine(std::string_view message);

class MultilineBuffer {
 public:
  // Limits below 1 take the defaults: 50 lines, 32 KiB, 2 seconds.
  MultilineBuffer(int64_t maxLines, int64_t maxBytesKB, int64_t timeoutSeconds);
  MultilineBuffer(const MultilineBuffer&) = delete;  // last_ points into groups_
  MultilineBuffer& operator=(const MultilineBuffer&) = delete;

  // The group this line completes, if any; the line itself waits in the buffer.
  std::optional<RawLine> Feed(const std::string& key, Time t, RawLine line);
  std::optional<RawLine> flush(const std::string& key);
  // Every group whose last line came `timeout` or longer before now.
  std::vector<RawLine> FlushTimedOut(Time now);

  size_t size() const { return groups_.size(); }
  // Calls `f` with the origin of the first line of every group.
  template <class F>
  void forEachHeld(F&& f) const {
    for (const auto& [key, g] : groups_) f(g.raw.origin);
  }

 private:
  struct Group {
    std::vector<std::string> lines;
    int64_t byteCount = 0;
    Time lastAt;
    RawLine raw;
  };
  using Groups = std::unordered_map<std::string, Group>;
  static RawLine release(Group& g);
  // The group of `key`: lines come in runs from one source, so the last one found is looked at first.
  Groups::iterator find(const std::string& key);
  Groups::iterator erase(Groups::iterator it);

  int64_t maxLines_;
  int64_t maxBytes_;
  core::Duration timeout_;
  Groups groups_;
  Groups::iterator last_ = groups_.end();  // reset whenever groups come or go
};

}  // namespace tamro::logs
