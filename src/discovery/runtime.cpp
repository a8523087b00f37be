// The scanner's production hooks.
#include <sys/stat.h>

#include <cstdlib>

#include "core/glob.h"
#include "core/process.h"
#include "discovery/host_probes.h"
#include "discovery/scanner.h"

namespace tamro::discovery {

// Each hook calls the host probe with its default argument: listProcesses reads "/proc" and
// readKernelModules "/proc/modules", both ignoring the context they are given.
Runtime defaultRuntime() {
  Runtime rt;
  rt.now = [] { return Time::now(); };
  // A variable that is set but empty and one that is unset both come back as "", which callers
  // cannot tell apart.
  rt.getenv = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
  rt.listProcesses = [](const core::Context&) { return listProcesses(); };
  rt.listUnits = listSystemdUnits;
  rt.listPorts = listListeningPorts;
  rt.probeEndpoint = [](const core::Context& ctx, const std::string& url) { return probeHTTPEndpoint(ctx, url); };
  rt.glob = [](const std::string& pattern) { return core::glob(pattern); };
  rt.stat = [](const std::string& path) -> core::Result<FileInfo> {
    struct stat st {};
    // ::stat follows symbolic links; a failure carries errno, and the modification time keeps its
    // nanoseconds.
    if (::stat(path.c_str(), &st) != 0) return core::fail(core::os_error("stat", path, errno));
    return FileInfo{S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size),
                    Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
  };
  rt.lookPath = [](const std::string& name) { return core::look_path(name); };
  rt.readDockerInfo = inspectDockerInfo;
  rt.readKernelModules = [](const core::Context&) { return listKernelModules(); };
  return rt;
}

}  // namespace tamro::discovery
