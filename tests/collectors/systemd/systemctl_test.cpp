/*
 * Checks the systemctl wrappers against recorded runs. RecordedSystemctl maps argument lists to a
 * recorded stdout, stderr and exit status. Its seam() gives a Systemctl whose run answers from
 * that map, logging each call and the Capture mode it asked for. Each test drives one wrapper
 * through success, a nonzero exit and a timeout, and pins the exact error text. hangingSystemctl
 * supplies the timeout case by blocking until the context handed to run ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "collectors/systemd/recorded_systemctl.h"
#include "collectors/systemd/systemctl.h"

namespace {

using namespace std::chrono_literals;
using namespace tamro::collectors;
using tamro::collectors::testing::Recording;
using tamro::collectors::testing::RecordedSystemctl;
using tamro::collectors::testing::recording;
using tamro::collectors::testing::showArgs;
using tamro::collectors::testing::statusArgs;
using tamro::core::Capture;
using tamro::core::Context;

// Background root context shared by every call; deadlines come only from each call's timeout
// argument, as the 20ms cases show.
const Context kCtx = Context::background();

// A systemctl that hangs until its context ends, then is killed like the process runner kills.
Systemctl hangingSystemctl() {
  Systemctl s;
  // wait_for returns as soon as the context passed in ends, so under a 20ms limit the call returns
  // early and the hour is only an upper bound.
  s.run = [](const Context& ctx, const std::string&, const std::vector<std::string>&, const tamro::core::CommandOptions&) {
    ctx.wait_for(std::chrono::hours(1));
    // The result looks like a killed process, with exit code -1 and an error; the wrappers report
    // their own timeout message instead of this text.
    tamro::core::CommandResult r;
    r.exit_code = -1;
    r.error_text = "signal: killed";
    r.error = tamro::core::Error(r.error_text);
    return r;
  };
  return s;
}

// With Combined capture, any output counts as success even on a nonzero exit. Only a silent
// nonzero exit is an error, and its message repeats the whole argument list and the status.
TEST(Systemctl, QueriesSucceedOnAnyOutputAndFailOnlyWhenSilent) {
  RecordedSystemctl sc;
  sc.on(statusArgs("tamro-fail.service"), "status.tamro-fail")
      .on({"status", "--no-pager", "-l", "--", "no-such.service"}, Recording{"", "", 4});
  auto out = runSystemctl(kCtx, 5s, statusArgs("tamro-fail.service"), Capture::Combined, sc.seam());
  ASSERT_TRUE(out.has_value());  // exit status 3 with a description of the failed unit
  EXPECT_TRUE(out->starts_with("× tamro-fail.service - ")) << *out;
  EXPECT_FALSE(out->ends_with("\n"));

  out = runSystemctl(kCtx, 5s, {"status", "--no-pager", "-l", "--", "no-such.service"}, Capture::Combined, sc.seam());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "systemctl status --no-pager -l -- no-such.service: exit status 4");

  // The hanging runner under a 20ms limit yields a timeout message naming the subcommand, not the
  // killed-process text.
  out = runSystemctl(kCtx, 20ms, {"is-system-running"}, Capture::Combined, hangingSystemctl());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "systemctl is-system-running timeout");
}

// is-system-running must be read with StdoutOnly capture so that a stderr message cannot become
// the state. Status 1 is accepted as long as stdout holds a state word such as degraded or
// offline.
TEST(Systemctl, SystemStateComesFromStandardOutputOnly) {
  struct Case {
    const char* name;
    Recording rec;
    const char* state;  // nullptr: an error
    const char* error;
  };
  // Output that is not a state word is an error quoting the trimmed output after the exit status.
  const Case cases[] = {
      {"running", recording("running.is-system-running"), "running", nullptr},
      {"degraded exits 1", recording("degraded.is-system-running"), "degraded", nullptr},
      {"offline exits 1", Recording{"offline\n", "", 1}, "offline", nullptr},
      // systemd could not be reached: the message on stderr must not become the state
      {"no bus", recording("nobus.is-system-running"), nullptr,
       "systemctl is-system-running: exit status 1"},
      {"not a state word", Recording{"System has not been booted with systemd\n", "", 1}, nullptr,
       "systemctl is-system-running: exit status 1: unexpected output \"System has not been booted with systemd\""},
  };
  for (const auto& c : cases) {
    RecordedSystemctl sc;
    sc.on({"is-system-running"}, c.rec);
    auto state = systemdSystemState(kCtx, 5s, sc.seam());
    ASSERT_EQ(sc.captures, std::vector<Capture>{Capture::StdoutOnly}) << c.name;
    if (c.state) {
      ASSERT_TRUE(state.has_value()) << c.name << ": " << state.error().message();
      EXPECT_EQ(*state, c.state) << c.name;
    } else {
      ASSERT_FALSE(state.has_value()) << c.name << ": " << *state;
      EXPECT_EQ(state.error().message(), c.error) << c.name;
    }
  }
  auto timedOut = systemdSystemState(kCtx, 20ms, hangingSystemctl());
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_EQ(timedOut.error().message(), "systemctl is-system-running timeout");
}

TEST(Systemctl, ShowPassesTheUnitAfterTheOptionsEnd) {
  RecordedSystemctl sc;
  // onShow registers the unit's own stored show recording, here one reporting LoadState=masked;
  // the second entry answers for a unit whose name starts with a dash.
  sc.onShow("tamro-extra-masked").on(showArgs("-.mount"), Recording{"LoadState=loaded\nActiveState=active\n", "", 0});
  auto props = realSystemctlShow(kCtx, 5s, "tamro-extra-masked", sc.seam());
  ASSERT_TRUE(props.has_value());
  EXPECT_EQ(props->at("LoadState"), "masked");
  // Without "--" systemctl reads "-.mount" as options (see the recording status.root-mount-without-separator).
  props = realSystemctlShow(kCtx, 5s, "-.mount", sc.seam());
  ASSERT_TRUE(props.has_value());
  EXPECT_EQ(props->at("ActiveState"), "active");
  // The first 33 characters are the whole invalid-option line, including its newline.
  EXPECT_EQ(recording("status.root-mount-without-separator").err.substr(0, 33), "systemctl: invalid option -- '.'\n");
}

// showUnits asks for all names in one show call and keeps the answer only when its property blocks
// line up with the names in order. Any mismatch, failure or timeout yields an empty map, never an
// error.
TEST(Systemctl, ShowOfSeveralUnitsIsUsedOnlyWhenItLinesUpWithTheNames) {
  using tamro::collectors::testing::showUnitsArgs;
  const std::vector<std::string> debian = {"ssh", "systemd-journald", "cron", "sshd", "systemd-resolved",
                                           "NetworkManager", "tamro-extra-ok", "tamro-extra-inactive",
                                           "tamro-extra-masked", "tamro-extra-missing", "tamro-fail"};
  struct Case {
    const char* recorded;
    std::vector<std::string> names;
    bool used;
  };
  // The alias matches because the answering block lists it among its names. A glob or escaped name
  // gets a block for another unit, and a failing call answers only in part. Two names against the
  // eleven-block answer leave blocks over.
  const Case cases[] = {
      {"show-units.debian", debian, true},
      {"show-units.alias", {"dbus-org.freedesktop.timesync1", "cron"}, true},  // an alias is one of the Names
      {"show-units.glob", {"cron*", "ssh"}, false},       // the glob's unit comes last
      {"show-units.escaped", {"foo bar", "cron"}, false},  // systemd looked up another name
      {"show-units.failing", {"cron", "foo@"}, false},     // half an answer and an error
      {"show-units.debian", {"ssh", "systemd-journald"}, false},  // more blocks than names
  };
  for (const auto& c : cases) {
    RecordedSystemctl sc;
    sc.on(showUnitsArgs(c.names), c.recorded);
    const auto found = showUnits(kCtx, 5s, c.names, sc.seam());
    EXPECT_EQ(sc.captures, std::vector<Capture>{Capture::StdoutOnly}) << c.recorded;
    if (!c.used) {
      EXPECT_TRUE(found.empty()) << c.recorded;
      continue;
    }
    ASSERT_EQ(found.size(), c.names.size()) << c.recorded;
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      // Each entry must equal the i-th block parsed straight from the recording, so names are
      // paired with blocks by position.
      const auto one = parseSystemctlShowUnits(recording(c.recorded).out)[i];
      EXPECT_EQ(found.at(c.names[i]), one) << c.names[i];
    }
  }
  EXPECT_TRUE(showUnits(kCtx, 20ms, {"cron"}, hangingSystemctl()).empty());
}

// Properties on stdout count even with status 1 and a stderr warning. A failing call that prints
// no properties is an error, while empty output with status 0 gives an empty map.
TEST(Systemctl, ShowErrors) {
  RecordedSystemctl sc;
  sc.on(showArgs("a"), Recording{"LoadState=loaded\n", "Warning: something\n", 1})
      .on(showArgs("b"), recording("nobus.is-system-running"))
      .on(showArgs("c"), Recording{"", "", 0});
  auto props = realSystemctlShow(kCtx, 5s, "a", sc.seam());
  ASSERT_TRUE(props.has_value());  // printed properties count, whatever the exit status
  EXPECT_EQ(props->at("LoadState"), "loaded");

  props = realSystemctlShow(kCtx, 5s, "b", sc.seam());
  ASSERT_FALSE(props.has_value());
  EXPECT_EQ(props.error().message(), "systemctl show b: exit status 1");

  props = realSystemctlShow(kCtx, 5s, "c", sc.seam());
  ASSERT_TRUE(props.has_value());
  EXPECT_TRUE(props->empty());

  props = realSystemctlShow(kCtx, 20ms, "d", hangingSystemctl());
  ASSERT_FALSE(props.has_value());
  EXPECT_EQ(props.error().message(), "systemctl timeout for d");
}

// The status text is cut to its first 500 characters with a marker appended; a failing status
// gives an empty string rather than an error.
TEST(Systemctl, UnitStatusSummaryIsShortenedOrEmptyOnFailure) {
  RecordedSystemctl sc;
  sc.on(statusArgs("nginx-tamro-test.service"), "status.nginx-tamro-test")
      .on(statusArgs("gone.service"), Recording{"", "", 4});
  const std::string full = recording("status.nginx-tamro-test").out;
  ASSERT_GT(full.size(), 500u);
  const std::string summary = unitStatusSummary(kCtx, 5s, "nginx-tamro-test.service", sc.seam());
  EXPECT_EQ(summary, full.substr(0, 500) + "...[truncated]");
  EXPECT_EQ(unitStatusSummary(kCtx, 5s, "gone.service", sc.seam()), "");
}

// Each attempt runs reset-failed exactly once. A nonzero exit is an error that appends the
// recorded message when there is one, and the 0s limit still lets the recorded answer through.
TEST(Systemctl, ResetFailedFailsWhenSystemdRefuses) {
  struct Case {
    const char* name;
    Recording rec;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"done", recording("degraded.reset-failed"), nullptr},
      {"refused", recording("refused.reset-failed"),
       "systemctl reset-failed: exit status 1: Failed to execute operation: Interactive authentication required."},
      {"refused silently", Recording{"", "", 1}, "systemctl reset-failed: exit status 1"},
  };
  for (const auto& c : cases) {
    RecordedSystemctl sc;
    sc.on({"reset-failed"}, c.rec);
    auto st = ResetFailed(kCtx, 0s, sc.seam());
    EXPECT_EQ(sc.calls.size(), 1u) << c.name;
    if (!c.error) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
  auto st = ResetFailed(kCtx, 20ms, hangingSystemctl());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "systemctl reset-failed timeout");
}

TEST(Systemctl, NotAvailableWrapsTheLookupError) {
  Systemctl sc;
  // lookPath is swapped for a search of a name that cannot exist, so available() fails and
  // prefixes the lookup error with "systemctl not available: ".
  sc.lookPath = [](const std::string& p) { return tamro::core::look_path(p + "-tamro-missing"); };
  auto st = sc.available();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "systemctl not available: exec: \"systemctl-tamro-missing\": executable file not found in $PATH");
}

}  // namespace
