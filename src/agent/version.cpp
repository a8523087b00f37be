/*
 * Builds the -version text: the agent version with its build type and compiler, then one line per
 * library. libcurl and OpenSSL report the versions loaded at run time; yaml-cpp and re2 come from
 * build definitions, fmt and nlohmann_json from their headers at compile time.
 */
#include "agent/version.h"

#include <curl/curl.h>
#include <fmt/core.h>
#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "agent/entry.h"

// Set for this file alone by the build (CMakeLists.txt), so that no other file is rebuilt for them.
#ifndef TAMRO_BUILD_TYPE
#define TAMRO_BUILD_TYPE "unknown"
#endif
#ifndef TAMRO_YAML_CPP_VERSION
// Without the build's definitions the library line reads "unknown" instead of failing to compile.
#define TAMRO_YAML_CPP_VERSION "unknown"
#endif
#ifndef TAMRO_RE2_VERSION
#define TAMRO_RE2_VERSION "unknown"
#endif

namespace tamro::agent {

std::string versionText() {
  std::string out = std::string("tamro-agent ") + kVersion + " (" + TAMRO_BUILD_TYPE + ", " + __VERSION__ + ")\n";
  out += std::string("libcurl ") + curl_version_info(CURLVERSION_NOW)->version + "\n";
  out += std::string(OpenSSL_version(OPENSSL_VERSION)) + "\n";
  out += "yaml-cpp " TAMRO_YAML_CPP_VERSION "\n";
  out += "re2 " TAMRO_RE2_VERSION "\n";
  // FMT_VERSION packs major, minor and patch as major*10000+minor*100+patch, so 100201 prints as
  // 10.2.1.
  out += fmt::format("fmt {}.{}.{}\n", FMT_VERSION / 10000, FMT_VERSION / 100 % 100, FMT_VERSION % 100);
  out += fmt::format("nlohmann_json {}.{}.{}\n", NLOHMANN_JSON_VERSION_MAJOR, NLOHMANN_JSON_VERSION_MINOR,
                     NLOHMANN_JSON_VERSION_PATCH);
  return out;
}

}  // namespace tamro::agent
