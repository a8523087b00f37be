// A systemctl for the unit tests that answers from outputs recorded on a real systemd
// (tests/data/systemd, made by tests/systemd/record-outputs.sh), and remembers what it was asked.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "collectors/systemd/systemctl.h"

namespace tamro::collectors::testing {

// One recorded invocation: standard output, standard error and exit code, each read from its own
// data file.
struct Recording {
  std::string out;
  std::string err;
  int rc = 0;
};

// Reads the whole file as bytes; a missing file records a non-fatal test failure and yields an
// empty string.
inline std::string readDataFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "missing recording " << path;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// tests/data/systemd/<name>.{out,err,rc}
inline Recording recording(const std::string& name) {
  const std::string base = std::string(TAMRO_TEST_DATA) + "/systemd/" + name;
  // The .rc file holds the exit code as text; std::stoi skips leading whitespace, stops at the
  // trailing newline, and throws on an empty string such as a missing file gives.
  return Recording{readDataFile(base + ".out"), readDataFile(base + ".err"), std::stoi(readDataFile(base + ".rc"))};
}

// The arguments the collector gives "systemctl show".
inline std::vector<std::string> showArgs(const std::string& unit) {
  // The property order must match the collector's call exactly, because answers are looked up by
  // the whole argument vector; "--" keeps a unit name beginning with a dash from being read as an
  // option.
  return {"show",         "--property=LoadState", "--property=ActiveState", "--property=SubState",
          "--property=UnitFileState", "--property=MainPID", "--property=ExecMainPID", "--no-pager", "--", unit};
}

// The arguments of one "systemctl show" of several units.
inline std::vector<std::string> showUnitsArgs(const std::vector<std::string>& units) {
  std::vector<std::string> args = {"show", "--property=Id", "--property=Names"};
  // With an empty unit, showArgs gives the shared tail; dropping its first element, "show", and
  // its last, the empty unit, leaves the properties, "--no-pager" and "--".
  const auto one = showArgs("");
  args.insert(args.end(), one.begin() + 1, one.end() - 1);  // the properties, "--no-pager", "--"
  args.insert(args.end(), units.begin(), units.end());
  return args;
}

inline std::vector<std::string> statusArgs(const std::string& unit) { return {"status", "--no-pager", "-l", "--", unit}; }

// Arguments for listing failed units without header, footer or tree drawing.
inline const std::vector<std::string> kFailedArgs = {"--failed", "--plain", "--no-legend"};

class RecordedSystemctl {
 public:
  // Registers the answer for one exact argument vector; registering the same vector again replaces
  // the earlier answer. Returns the object so registrations chain.
  RecordedSystemctl& on(const std::vector<std::string>& args, Recording r) {
    answers_[args] = std::move(r);
    return *this;
  }
  RecordedSystemctl& on(const std::vector<std::string>& args, const std::string& name) {
    return on(args, recording(name));
  }
  // Answers the single-unit show with the recording named show.<unit>.
  RecordedSystemctl& onShow(const std::string& unit) { return on(showArgs(unit), "show." + unit); }

  // The seam; this object must outlive it.
  Systemctl seam() {
    Systemctl s;
    // Program lookup always succeeds with a fixed path.
    s.lookPath = [](const std::string&) -> core::Result<std::string> { return std::string("/usr/bin/systemctl"); };
    // Captures this, so every call appends to calls and captures on this object, one entry each,
    // in call order.
    s.run = [this](const core::Context&, const std::string& program, const std::vector<std::string>& args,
                   const core::CommandOptions& options) {
      EXPECT_EQ(program, "systemctl");
      calls.push_back(args);
      captures.push_back(options.capture);
      // Exact match on the whole argument vector, order included.
      const auto it = answers_.find(args);
      Recording r;
      if (it == answers_.end()) {
        ADD_FAILURE() << "unexpected systemctl call: " << ::testing::PrintToString(args);
        // An unregistered call fails the test but still answers like a failing systemctl with exit
        // code 1, so the code under test keeps running.
        r = Recording{"", "unexpected call\n", 1};
      } else {
        r = it->second;
      }
      core::CommandResult res;
      // Combined capture joins stdout then stderr; any other mode returns stdout alone.
      res.output = options.capture == core::Capture::Combined ? r.out + r.err : r.out;
      res.exit_code = r.rc;
      // Only a nonzero exit code sets an error, with the text "exit status N"; stderr never goes
      // into the error.
      if (r.rc != 0) {
        res.error_text = "exit status " + std::to_string(r.rc);
        res.error = core::Error(res.error_text);
      }
      return res;
    };
    return s;
  }

  // Argument vectors of every run in order; captures holds each run's capture mode at the same
  // index.
  std::vector<std::vector<std::string>> calls;
  std::vector<core::Capture> captures;

 private:
  std::map<std::vector<std::string>, Recording> answers_;
};

}  // namespace tamro::collectors::testing
