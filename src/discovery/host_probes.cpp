#include "discovery/host_probes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "core/json.h"
#include "core/process.h"
#include "core/strings.h"

namespace tamro::discovery {
namespace {

// Up to max bytes of a file relative to dirfd; false when it cannot be opened or read.
bool readAt(int dirfd, const std::string& name, size_t max, std::string& out) {
  // Cleared first, so a failed open leaves out empty; reading stops at max bytes, so longer files
  // are cut off without an error.
  out.clear();
  // O_NONBLOCK and O_NOCTTY keep the open from blocking or from taking a controlling terminal if
  // the name is a FIFO or a device.
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  char buf[4096];
  bool ok = true;
  while (out.size() < max) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
    // Interrupted reads are retried. Any other read error ends the loop with false, and end of
    // file ends it with true.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // errno is saved across close, so the caller sees the read's error rather than one from close.
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

bool allDigits(std::string_view s) {
  // An empty string does not count as all digits.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits at runs of white space.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && core::kSpaces.find(line[i]) != std::string_view::npos) ++i;
    size_t j = i;
    while (j < line.size() && core::kSpaces.find(line[j]) == std::string_view::npos) ++j;
    // White space at the end of a line yields no empty field.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Calls fn for each line; a line longer than kMaxListingLine ends the reading with an error, and
// the caller then has no facts of that kind.
template <class F>
core::Status forEachLine(std::string_view text, F fn) {
  // text shrinks by one line each round; the last line need not end with a newline.
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Lines already passed to fn stay processed, but the caller gets an error and drops the whole
    // listing.
    if (line.size() > kMaxListingLine)
      return core::fail("line longer than " + std::to_string(kMaxListingLine) + " bytes");
    // Strips a carriage return, so CRLF output parses the same as LF output.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
}

// Standard output of a listing command bound to the context; a start failure or non-zero exit fails.
core::Result<std::string> runListing(const core::Context& ctx, const std::string& program,
                                     const std::vector<std::string>& args) {
  // Only standard output is captured.
  auto r = core::run_command(ctx, program, args, {core::Capture::StdoutOnly, {}});
  if (r.error) return core::fail(*r.error);
  return std::move(r.output);
}

std::optional<int64_t> decimal(std::string_view s) {
  // At most nine digits, so v stays below 1000000000 and cannot overflow; longer numbers are
  // rejected.
  if (!allDigits(s) || s.size() > 9) return std::nullopt;
  int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

core::Result<int64_t> portNumber(std::string_view text) {
  if (auto v = decimal(text)) return *v;
  return core::fail("strconv.Atoi: parsing " + core::quote(text) + ": invalid syntax");
}

}  // namespace

core::Result<std::vector<processInfo>> listProcesses(const std::string& procRoot) {
  // closedir runs when dir goes out of scope, on every return path.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(procRoot.c_str()), ::closedir);
  if (!dir) return core::fail(core::os_error("open", procRoot, errno));
  std::vector<std::string> pids;
  while (const dirent* e = ::readdir(dir.get())) {
    // Entries of unknown type are checked by the reads below: a non-directory has no comm.
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
    if (allDigits(e->d_name)) pids.emplace_back(e->d_name);
  }
  // Sorted as strings, so "10" comes before "9": the output order is lexicographic, not numeric.
  std::sort(pids.begin(), pids.end());

  // The reads below use paths relative to this descriptor, so they resolve under procRoot.
  const int dirfd = ::dirfd(dir.get());
  std::vector<processInfo> out;
  out.reserve(pids.size());
  std::string comm, cmdline;
  for (const auto& pid : pids) {
    const auto number = decimal(pid);
    if (!number) continue;  // beyond any PID the kernel hands out
    // A process whose comm cannot be read is left out; an unreadable cmdline only leaves the
    // command line empty.
    if (!readAt(dirfd, pid + "/comm", 4096, comm)) continue;
    if (!readAt(dirfd, pid + "/cmdline", kMaxCmdlineBytes, cmdline)) cmdline.clear();
    // The NUL bytes between arguments become spaces, and the trailing one is then trimmed away.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    out.push_back({*number, std::string(core::trim_space(comm)), std::string(core::trim_space(cmdline))});
  }
  return out;
}

core::Result<std::vector<unitInfo>> parseSystemdUnits(std::string_view output) {
  std::vector<unitInfo> out;
  auto st = forEachLine(output, [&](std::string_view line) {
    const auto f = fields(line);
    // Takes columns 0, 2 and 3 of each line; the second of these is used elsewhere as the unit's
    // active state. Shorter lines are skipped.
    if (f.size() < 4) return;
    out.push_back({std::string(f[0]), std::string(f[2]), std::string(f[3])});
  });
  if (!st) return core::fail(st.error());
  return out;
}

core::Result<std::vector<unitInfo>> listSystemdUnits(const core::Context& ctx) {
  // --plain drops the status-marker column and --no-legend drops the header and footer, so each
  // line starts with the unit name.
  auto out = runListing(ctx, "systemctl",
                        {"list-units", "--type=service", "--all", "--no-legend", "--no-pager", "--plain"});
  if (!out) return core::fail(out.error());
  return parseSystemdUnits(*out);
}

core::Result<int64_t> parsePort(std::string_view address) {
  if (address.starts_with("[")) {
    // Bracketed form "[addr]:port": exactly one colon must follow the closing bracket, and no
    // further brackets may appear.
    const auto close = address.find(']');
    if (close == std::string_view::npos)
      return core::fail("address " + std::string(address) + ": missing ']' in address");
    const std::string_view rest = address.substr(close + 1);
    if (rest.empty()) return core::fail("address " + std::string(address) + ": missing port in address");
    if (rest.front() != ':' || address.find('[', 1) != std::string_view::npos ||
        address.find(']', close + 1) != std::string_view::npos)
      return core::fail("address " + std::string(address) + ": unexpected characters in address");
    return portNumber(rest.substr(1));
  }
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return core::fail("missing port in " + core::quote(address));
  return portNumber(address.substr(colon + 1));
}

core::Result<std::vector<portInfo>> parseListeningPorts(std::string_view output) {
  std::vector<portInfo> out;
  auto st = forEachLine(output, [&](std::string_view line) {
    const auto f = fields(line);
    // With ss -H the fifth column is the local address and port; lines without it or with an
    // unparsable port are skipped.
    if (f.size() < 5) return;
    auto port = parsePort(f[4]);
    if (!port) return;
    std::string process;
    // Columns from the seventh onward form the process column and are rejoined with single spaces.
    for (size_t i = 6; i < f.size(); ++i) {
      if (i > 6) process += ' ';
      process.append(f[i]);
    }
    out.push_back({*port, std::move(process)});
  });
  if (!st) return core::fail(st.error());
  return out;
}

core::Result<std::vector<portInfo>> listListeningPorts(const core::Context& ctx) {
  // Listening (-l), numeric (-n), TCP and UDP (-t, -u), with the owning process (-p) and no header
  // line (-H).
  auto out = runListing(ctx, "ss", {"-lntupH"});
  if (!out) return core::fail(out.error());
  return parseListeningPorts(*out);
}

core::Result<std::vector<std::string>> listKernelModules(const std::string& path) {
  // /proc/modules of a host with every module loaded is a few hundred KiB.
  std::string text;
  // The cap is 16 MiB; content beyond it is cut off.
  if (!readAt(AT_FDCWD, path, 16 << 20, text)) return core::fail(core::os_error("open", path, errno));
  std::vector<std::string> out;
  auto st = forEachLine(text, [&](std::string_view line) {
    const auto f = fields(line);
    // The first field of each line is the module name.
    if (!f.empty()) out.emplace_back(f[0]);
  });
  if (!st) return core::fail(st.error());
  return out;
}

endpointProbe probeHTTPEndpoint(const core::Context& ctx, const std::string& url, core::HttpTransport& transport) {
  // Status 0 and not reachable; returned for rejected URLs, transport errors and too many
  // redirects.
  endpointProbe unreachable{url, 0, false};
  const auto origin = core::url_origin(url);
  // A URL that fails the origin parse or check_http_url is never requested.
  if (!origin || !core::check_http_url(url)) return unreachable;

  // The 2 seconds bound the whole exchange, redirects included.
  auto [probeCtx, cancel] = core::Context::with_timeout(ctx, kProbeTimeout);
  const core::HttpBodyLimits limits{core::BodyMode::Prefix, kMaxProbeBody, kMaxProbeBody};
  std::string next = url;
  for (int redirects = 0;; ++redirects) {
    auto answer = transport.get(probeCtx, next, limits);
    if (!answer) break;
    const int code = answer->status_code;
    const bool follows = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    // A non-redirect status, or a redirect without a target, ends the probe. Any 2xx or 3xx counts
    // as reachable, so a 304, or a 301 without a target, also counts.
    if (!follows || answer->redirect_url.empty()) {
      cancel();
      return {url, code, code >= 200 && code <= 399};
    }
    // At most kMaxRedirects redirects are followed; one more after that gives the unreachable
    // result.
    if (redirects == kMaxRedirects) break;
    const auto target = core::url_origin(answer->redirect_url);
    // A redirect to another origin is refused unless it goes to a loopback host; the status is
    // still reported, but as not reachable.
    if (!target || (!core::is_loopback_host(target->host) && *target != *origin)) {
      cancel();
      return {url, code, false};
    }
    next = answer->redirect_url;
  }
  // Reached only through break, after a transport error or too many redirects.
  cancel();
  return unreachable;
}

endpointProbe probeHTTPEndpoint(const core::Context& ctx, const std::string& url) {
  // A new client for each probe, with the same timeout that bounds the exchange above.
  core::HttpClientOptions options;
  options.timeout = kProbeTimeout;
  core::HttpClient client(std::move(options));
  return probeHTTPEndpoint(ctx, url, client);
}

}  // namespace tamro::discovery
