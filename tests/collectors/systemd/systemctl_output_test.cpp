/*
 * Tests the systemctl output parsers and helpers on outputs recorded from a real systemd and on
 * hand-built strings. Recordings are read through recording(name), and only their standard output
 * is used here. Each test covers one function: property parsing for one or several units,
 * unit-name completion, process id choice, the failed-unit listing with ignore patterns, state
 * words, status shortening and the JSON form of failed units.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collectors/systemd/systemctl_output.h"
#include "collectors/systemd/recorded_systemctl.h"
#include "core/json.h"

namespace {

using namespace tamro::collectors;
using tamro::collectors::testing::recording;

// Checks UTF-8 structure only: the lead byte gives the length (0xxxxxxx one, 110xxxxx two,
// 1110xxxx three, 11110xxx four, anything else invalid), the sequence must fit in the string, and
// each following byte must be 10xxxxxx.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

TEST(SystemctlOutput, ShowOutputOfARealUnit) {
  // The recording of a failed oneshot unit.
  auto props = parseSystemctlShowOutput(recording("show.tamro-fail").out);
  // A failed oneshot: no main process any more, the process id of its last run is kept.
  const std::string execPid = props.at("ExecMainPID");
  // MainPID is 0, so the process id falls back to ExecMainPID.
  EXPECT_EQ(parseSystemdPID(props), std::stoll(execPid));
  // The recorded PID is not fixed by the test, only required to be above 1, and is reused in the
  // expected map.
  EXPECT_GT(std::stoll(execPid), 1);
  EXPECT_EQ(props, (UnitProperties{{"ActiveState", "failed"},
                                   {"ExecMainPID", execPid},
                                   {"LoadState", "loaded"},
                                   {"MainPID", "0"},
                                   {"SubState", "failed"},
                                   {"UnitFileState", "static"}}));
}

TEST(SystemctlOutput, ShowLinesAreTrimmedSplitAtTheFirstEqualsAndTheLastRepeatWins) {
  // Keys and values are trimmed, a trailing \r included; a line without '=' is dropped; only the
  // first '=' splits, so a=b=c stays whole; the later ActiveState wins; an empty key and an empty
  // value are both kept.
  const auto props = parseSystemctlShowOutput(
      "\n  LoadState = loaded \r\nno equals sign here\nDescription=a=b=c\nActiveState=activating\n"
      "ActiveState=active\n=orphan value\nUnitFileState=");
  EXPECT_EQ(props, (UnitProperties{{"", "orphan value"},
                                   {"ActiveState", "active"},
                                   {"Description", "a=b=c"},
                                   {"LoadState", "loaded"},
                                   {"UnitFileState", ""}}));
  // An error message from systemctl yields no properties.
  EXPECT_TRUE(parseSystemctlShowOutput("Failed to connect to bus: No such file or directory\n").empty());
}

TEST(SystemctlOutput, ShowOfSeveralUnitsGivesOneBlockPerUnitInOrder) {
  // Eleven blocks, in the order the units were asked.
  const auto blocks = parseSystemctlShowUnits(recording("show-units.debian").out);
  std::vector<std::string> ids;
  for (const auto& b : blocks) ids.push_back(b.at("Id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"ssh.service", "systemd-journald.service", "cron.service", "sshd.service",
                                           "systemd-resolved.service", "NetworkManager.service",
                                           "tamro-extra-ok.service", "tamro-extra-inactive.service",
                                           "tamro-extra-masked.service", "tamro-extra-missing.service",
                                           "tamro-fail.service"}));
  // Block 8 is tamro-extra-masked, whose load state is masked.
  EXPECT_EQ(blocks[8].at("LoadState"), "masked");
  // A property shown with no value is present as an empty string, not absent.
  EXPECT_EQ(blocks[0].at("UnitFileState"), "");
  // Blank or whitespace-only lines separate blocks, and runs of them make no empty blocks: two
  // blocks here, {A} and {B, C}.
  EXPECT_EQ(parseSystemctlShowUnits("\n\nA=1\n\n\n  \nB=2\nC=3\n").size(), 2u);
  EXPECT_TRUE(parseSystemctlShowUnits("").empty());
}

TEST(SystemctlOutput, UnitNameForAName) {
  // A name gets .service appended unless it already ends in a unit suffix such as .service, .mount
  // or .socket; .bar is not one, and a name that is only ".service" still gets the suffix.
  const std::pair<const char*, const char*> cases[] = {
      {"cron", "cron.service"},         {"cron.service", "cron.service"}, {"-.mount", "-.mount"},
      {"dbus.socket", "dbus.socket"},   {"foo.bar", "foo.bar.service"},  {".service", ".service.service"},
      {"getty@tty1", "getty@tty1.service"},
  };
  for (const auto& [name, unit] : cases) EXPECT_EQ(unitNameFor(name), unit) << name;
}

TEST(SystemctlOutput, ProcessIdIsTheFirstPositiveIntegerOfMainPIDThenExecMainPID) {
  struct Case {
    UnitProperties props;
    int64_t pid;
  };
  // Each value is trimmed and must parse completely as a positive integer that fits in 64 bits;
  // the first of MainPID and ExecMainPID that passes wins, else 0. The twenty-digit MainPID
  // overflows, so 8 is chosen.
  const Case cases[] = {
      {{{"MainPID", "0"}, {"ExecMainPID", "1234"}}, 1234},
      {{{"MainPID", " 77 "}, {"ExecMainPID", "1234"}}, 77},
      {{{"MainPID", "abc"}, {"ExecMainPID", "12x"}}, 0},
      {{{"MainPID", "-5"}, {"ExecMainPID", ""}}, 0},
      {{{"MainPID", "99999999999999999999"}, {"ExecMainPID", "8"}}, 8},
      {{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSystemdPID(c.props), c.pid) << ::testing::PrintToString(c.props);
}

TEST(SystemctlOutput, FailedUnitsOfARealDegradedSystem) {
  // No ignore patterns; the degraded recording lists two failed units.
  const auto units = parseFailedUnits(recording("degraded.failed").out, {});
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].Unit, "nginx-tamro-test.service");
  EXPECT_EQ(units[0].Load, "loaded");
  EXPECT_EQ(units[0].Active, "failed");
  EXPECT_EQ(units[0].Sub, "failed");
  EXPECT_EQ(units[0].Description, "Test oneshot named like a critical service that always fails");
  EXPECT_EQ(units[1].Unit, "tamro-fail.service");
  EXPECT_EQ(units[1].Description, "Test oneshot that always fails (start it to make the system degraded)");
  // A system with no failed units lists none.
  EXPECT_TRUE(parseFailedUnits(recording("running.failed").out, {}).empty());
}

TEST(SystemctlOutput, FailedUnitsIgnorePatternsMatchTheWholeNameAndShortLinesAreSkipped) {
  // Fields split on runs of whitespace, tabs included; the first four are unit, load, active and
  // sub, and the rest is rejoined with single spaces as the description.
  const std::string text =
      "a.service loaded failed failed   Many    spaces\there\n"
      "short.service loaded failed\n"
      "\n"
      "foo.service loaded failed failed\n"
      "bar.socket loaded failed failed Bar\n";
  struct Case {
    std::vector<std::string> ignore;
    std::vector<std::string> kept;
  };
  // Patterns are shell globs matched against the whole unit name; a malformed one matches nothing
  // while the others in the list still apply, so b?r.* still drops bar.socket.
  const Case cases[] = {
      {{}, {"a.service", "foo.service", "bar.socket"}},
      {{"foo"}, {"a.service", "foo.service", "bar.socket"}},  // no suffix, no wildcard: no match
      {{"foo.service"}, {"a.service", "bar.socket"}},
      {{"*.service"}, {"bar.socket"}},
      {{"[", "b?r.*"}, {"a.service", "foo.service"}},  // a malformed pattern matches nothing
  };
  for (const auto& c : cases) {
    std::vector<std::string> kept;
    for (const auto& u : parseFailedUnits(text, c.ignore)) kept.push_back(u.Unit);
    EXPECT_EQ(kept, c.kept) << ::testing::PrintToString(c.ignore);
  }
  const auto units = parseFailedUnits(text, {});
  EXPECT_EQ(units[0].Description, "Many spaces here");
  // Exactly four fields give an empty description; the three-field line and the blank line are
  // skipped.
  EXPECT_EQ(units[1].Description, "");
}

TEST(SystemctlOutput, StateWords) {
  // Only the exact lowercase words count; other case, a trailing newline or an error message fail.
  for (const char* w : {"initializing", "starting", "running", "degraded", "maintenance", "stopping", "offline", "unknown"})
    EXPECT_TRUE(isSystemdStateWord(w)) << w;
  for (const char* w : {"", "Running", "running\n", "Failed to connect to bus: No such file or directory"})
    EXPECT_FALSE(isSystemdStateWord(w)) << w;
}

TEST(SystemctlOutput, StatusIsCutAt500BytesOnACharacterBoundary) {
  const std::string exact(500, 'x');
  // The limit is 500 bytes: 500 pass unchanged, 501 are cut and marked.
  EXPECT_EQ(shortenUnitStatus(exact), exact);
  EXPECT_EQ(shortenUnitStatus(exact + "y"), exact + "...[truncated]");

  // Real status text ("●", "└─" are multi-byte) shifted byte by byte, so that the limit falls inside
  // each of its characters in turn.
  const std::string status = recording("status.cron").out;
  // Guards that the recording holds multi-byte characters, without which the loop would test
  // nothing.
  ASSERT_NE(status.find("└─"), std::string::npos);
  for (std::size_t pad = 0; pad <= 500; ++pad) {
    // The status is doubled so the text always exceeds the limit; padding from 0 to 500 bytes
    // moves each of its bytes across the cut point.
    const std::string text = std::string(pad, '.') + status + status;
    const std::string cut = shortenUnitStatus(text);
    ASSERT_TRUE(cut.ends_with("...[truncated]"));
    const std::string kept = cut.substr(0, cut.size() - std::string_view("...[truncated]").size());
    EXPECT_TRUE(validUtf8(kept)) << "pad " << pad;
    // The cut backs off to the start of a character; these characters take at most three bytes, so
    // at most two bytes are lost.
    EXPECT_GE(kept.size(), 498u) << "pad " << pad;
    // What is kept is an exact prefix of the input.
    EXPECT_EQ(text.compare(0, kept.size(), kept), 0);
  }
}

TEST(SystemctlOutput, FailedUnitJsonLeavesOutAnEmptyStatusAndAnEmptyListIsNull) {
  // Fields in order: unit, load, active, sub, description, status.
  std::vector<FailedUnit> units = {{"a.service", "loaded", "failed", "failed", "A <b>", ""},
                                   {"b.service", "loaded", "failed", "failed", "", "× b.service"}};
  EXPECT_EQ(*tamro::core::encode_json(failed_units_json(units)),
            R"([{"unit":"a.service","load":"loaded","active":"failed","sub":"failed","description":"A \u003cb\u003e"},)"
            R"({"unit":"b.service","load":"loaded","active":"failed","sub":"failed","description":"","status":"× b.service"}])");
  // No units encode as null, not as an empty array.
  EXPECT_TRUE(failed_units_json({}).is_null());
}

}  // namespace
