// The host's primary IP address and interface, chosen among the addresses of the interfaces that
// are up, with every candidate reported beside it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "core/json.h"

struct ifaddrs;

namespace tamro::collectors {

struct NetworkAddress {
  std::string Interface;
  std::string Address;
  std::string Family;  // "ipv4" or "ipv6"
  std::string Scope;   // "link_local", "private", "global" or "unknown"
  bool IgnoredAsPrimary = false;
};

struct NetworkSnapshot {
  std::string PrimaryIP;
  std::string PrimaryInterface;
  std::vector<NetworkAddress> IPs;
};

// {"primary_ip", "primary_interface", "ips"}; "ips" is null when there is no address.
core::Json to_json(const NetworkAddress& a);
core::Json to_json(const NetworkSnapshot& n);

// An IP address: 4 bytes for IPv4 (IPv4-mapped IPv6 included), else 16.
struct IPAddr {
  std::array<uint8_t, 16> bytes{};
  uint8_t len = 0;

  bool is_v4() const { return len == 4; }
  // Dotted IPv4 or canonical compressed IPv6 (RFC 5952).
  std::string text() const;
  // From 4 or 16 raw bytes; an IPv4-mapped IPv6 address becomes IPv4.
  static IPAddr from_bytes(const uint8_t* b, std::size_t n);
  static std::optional<IPAddr> parse(std::string_view text);
};

struct ipCandidate {
  std::string ifaceName;
  IPAddr ip;
  std::string family;
  std::string scope;
  bool ignored = false;
};

// Interfaces that are up and not loopback, in interface index order, then their addresses in the
// kernel's order. Error: "list interfaces: %w".
core::Result<std::vector<ipCandidate>> collectIPCandidates(const config::StringList& ignorePatterns);
// The same from an interface address list as getifaddrs returns it.
std::vector<ipCandidate> candidatesFromIfaddrs(const struct ifaddrs* list, const config::StringList& ignorePatterns);

bool interfaceIgnored(std::string_view name, const config::StringList& patterns);
// "loopback", "link_local", "private", "global" or "unknown".
std::string classifyIPScope(const IPAddr& ip);
bool isPrivateIP(const IPAddr& ip);

int candidateScore(const ipCandidate& c, bool preferIPv4);
std::optional<ipCandidate> bestCandidate(const std::vector<ipCandidate>& candidates, bool preferIPv4, bool includeIgnored);
std::optional<ipCandidate> bestCandidateForInterface(const std::vector<ipCandidate>& candidates, std::string_view iface,
                                                     bool preferIPv4);
std::optional<ipCandidate> findCandidateByIP(const std::vector<ipCandidate>& candidates, std::string_view address);

// "host:port" of a backend URL (port from the URL, else 443 for https, else 80; IPv6 hosts in
// brackets); empty when the URL has no host or does not parse.
std::string routeHostPort(std::string_view backendURL);
// Local address the kernel would use towards hostPort, learnt from a connected UDP socket (no
// packet is sent). nullopt on any failure.
std::optional<std::string> routeLocalAddress(const std::string& hostPort);
std::optional<ipCandidate> detectRouteIP(const std::vector<ipCandidate>& candidates, std::string_view backendURL);

// Primary selection over given candidates: override, detection interface, route, scores.
// Error: "no non-loopback IP address found".
core::Result<NetworkSnapshot> selectNetwork(const std::vector<ipCandidate>& candidates, std::string_view backendURL,
                                            const config::IdentityConfig& identity);
core::Result<NetworkSnapshot> detectNetwork(std::string_view backendURL, const config::IdentityConfig& identity);

}  // namespace tamro::collectors
