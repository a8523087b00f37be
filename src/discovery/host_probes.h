// The default host hooks of the discovery scanner: the process, unit, listening-port and kernel
// module listings, the HTTP probe of status pages and the Docker engine's /info. They hold no state
// and never log; readers take their root and commands are split from their parsers, so tests run
// them on fixture trees and recorded outputs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "discovery/records.h"

namespace tamro::discovery {

// Bytes of a process's command line that are kept; the rest of a longer one is cut off.
inline constexpr size_t kMaxCmdlineBytes = 16 * 1024;
// Longest line the listings read; a longer one ends the listing (what came before is kept).
inline constexpr size_t kMaxListingLine = 64 * 1024;
// Whole time of one HTTP probe or engine query, and the body bytes a probe reads.
inline constexpr std::chrono::seconds kProbeTimeout{2};
inline constexpr size_t kMaxProbeBody = 1024;
// Redirects a probe follows before it gives up.
inline constexpr int kMaxRedirects = 10;

// Every process under procRoot: comm trimmed, cmdline with NULs as spaces and trimmed. Processes
// whose comm cannot be read (gone, refused) are left out. Fails only when procRoot cannot be listed.
core::Result<std::vector<processInfo>> listProcesses(const std::string& procRoot = "/proc");

// "systemctl list-units --type=service --all --no-legend --no-pager --plain".
core::Result<std::vector<unitInfo>> listSystemdUnits(const core::Context& ctx);
// A line longer than kMaxListingLine fails the whole listing (parseListeningPorts too).
core::Result<std::vector<unitInfo>> parseSystemdUnits(std::string_view output);

// "ss -lntupH".
core::Result<std::vector<portInfo>> listListeningPorts(const core::Context& ctx);
core::Result<std::vector<portInfo>> parseListeningPorts(std::string_view output);
// The port of "0.0.0.0:5432", "[::]:22", "127.0.0.53%lo:53", "*:80". Errors: `missing port in %q`,
// the bracketed form's split failure, the port's parse failure.
core::Result<int64_t> parsePort(std::string_view address);

// The module names of /proc/modules.
core::Result<std::vector<std::string>> listKernelModules(const std::string& path = "/proc/modules");

// GET of a status page within 2 seconds, reading at most 1 KiB of its body. Redirects are followed
// (at most 10) only while they stay on loopback or on the scheme, host and port of `url` itself: a
// probe never reaches another machine than the one it was given. A redirect elsewhere ends the
// probe unreachable with its 3xx status. Reachable: a final status from 200 to 399.
endpointProbe probeHTTPEndpoint(const core::Context& ctx, const std::string& url);
// The same over a given transport.
endpointProbe probeHTTPEndpoint(const core::Context& ctx, const std::string& url, core::HttpTransport& transport);

}  // namespace tamro::discovery

namespace tamro::discovery {

// GET /info of the engine at a Unix socket path, with an engine client of its own made for this one
// query and a 2-second limit. Manager: Swarm.ControlAvailable, or Swarm.LocalNodeState "active" (any
// case). Errors: the transport's, "docker info status %d" for an answer outside 2xx, the decoding's.
core::Result<dockerInfo> inspectDockerInfo(const core::Context& ctx, const std::string& socketPath);
// Reads the document of an /info answer: its Swarm object only.
core::Result<dockerInfo> decodeDockerInfo(const core::Json& doc);

}  // namespace tamro::discovery
