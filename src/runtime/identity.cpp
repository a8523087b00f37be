/*
 * Builds the agent's identity: a hex ID hashed from site and hostname, and an OS profile read from
 * a KEY=value file. detectOSProfileFromFile parses the file and hands ID and ID_LIKE to
 * classifyOSProfile, which maps them to a small set of families. os_profile_json turns the profile
 * into a key-sorted JSON object.
 */
#include "runtime/identity.h"

#include <openssl/evp.h>

#include <fstream>
#include <map>

#include "core/strings.h"

namespace tamro::runtime {

// Site comes before hostname, and only outer spaces and case are dropped. Hostname "WEB1" at site
// "DC" gives the same ID as "web1" at "dc".
std::string StableAgentID(std::string_view hostname, std::string_view site) {
  std::string text = std::string(site) + ":" + std::string(hostname);
  text = core::to_lower(core::trim_space(text));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Only the first 16 digest bytes are kept, each as two hex digits, which gives 32 characters.
  for (unsigned i = 0; i < 16 && i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

// The ID decides first, so ID ubuntu stays ubuntu whatever ID_LIKE says. Only other IDs fall back
// to a rhel or fedora substring in ID_LIKE, and anything else is unknown.
std::string classifyOSProfile(std::string_view id, std::string_view id_like) {
  const std::string i = core::to_lower(core::trim_space(id));
  const std::string like = core::to_lower(core::trim_space(id_like));
  if (i == "ubuntu") return "ubuntu";
  if (i == "debian") return "debian";
  if (i == "ol") return "oracle_linux";
  if (like.find("rhel") != std::string::npos || like.find("fedora") != std::string::npos) return "rhel_like";
  return "unknown";
}

OSProfile detectOSProfileFromFile(const std::string& path) {
  OSProfile p;
  std::ifstream in(path);
  // A missing or unreadable file gives empty fields and the profile unknown.
  if (!in) return p;
  std::map<std::string, std::string, std::less<>> values;
  std::string raw;
  while (std::getline(in, raw)) {
    // Lines longer than 64 KiB end the read, as a bounded line reader would.
    if (raw.size() > 64 * 1024) break;
    std::string_view line = core::trim_space(raw);
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = core::trim_space(line.substr(0, eq));
    std::string_view value = core::trim_space(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    // A repeated key keeps its last value.
    values[std::string(key)] = std::string(value);
  }
  auto get = [&](std::string_view k) {
    auto it = values.find(k);
    return it == values.end() ? std::string() : it->second;
  };
  p.ID = get("ID");
  p.IDLike = get("ID_LIKE");
  p.PrettyName = get("PRETTY_NAME");
  p.VersionID = get("VERSION_ID");
  p.Profile = classifyOSProfile(p.ID, p.IDLike);
  return p;
}

core::Json os_profile_json(const OSProfile& p) {
  core::Json os = core::Json::object();
  os["id"] = p.ID;
  os["id_like"] = p.IDLike;
  os["pretty_name"] = p.PrettyName;
  os["version_id"] = p.VersionID;
  os["profile"] = p.Profile;
  return core::sorted_keys(os);
}

}  // namespace tamro::runtime
