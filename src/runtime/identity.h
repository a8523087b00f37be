// The agent's identity on the host: a stable ID that survives restarts and the OS family profile.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace tamro::runtime {

struct OSProfile {
  std::string ID;
  std::string IDLike;
  std::string PrettyName;
  std::string VersionID;
  std::string Profile = "unknown";
};

// First 32 lower-case hex digits of SHA-256(lower(trim(site + ":" + hostname))).
std::string StableAgentID(std::string_view hostname, std::string_view site);
OSProfile detectOSProfileFromFile(const std::string& path);
std::string classifyOSProfile(std::string_view id, std::string_view id_like);

// The `os` object of the registration and inventory metadata.
core::Json os_profile_json(const OSProfile& p);

}  // namespace tamro::runtime
