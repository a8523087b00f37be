// Scratch directories and file helpers for the log collection tests.
#pragma once

#include "support/scratch.h"

namespace tamro::logs::testing {

using tamro::testing::read_text_file;
using tamro::testing::TempDir;
using tamro::testing::write_text_file;

}  // namespace tamro::logs::testing
