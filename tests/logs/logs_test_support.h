// Scratch directories, file helpers and a played-back journal for the log collection tests.
#pragma once

#include <algorithm>
#include <memory>
#include <string>

#include "logs/journal.h"
#include "support/scratch.h"

namespace tamro::logs::testing {

using tamro::testing::read_text_file;
using tamro::testing::TempDir;
using tamro::testing::write_text_file;

// A journal follower's stream that plays back `output`, then ends; it exits cleanly.
inline JournalStream played_back_journal(std::string output) {
  auto left = std::make_shared<std::string>(std::move(output));
  return JournalStream{[left](const core::Context&, char* buf, size_t n, std::chrono::milliseconds)
                           -> core::Result<std::optional<size_t>> {
                         const size_t k = std::min(n, left->size());
                         std::copy_n(left->data(), k, buf);
                         left->erase(0, k);
                         return std::optional<size_t>(k);
                       },
                       [](const core::Context&, bool) { return std::optional<core::Error>(); }};
}

}  // namespace tamro::logs::testing
