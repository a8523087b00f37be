/*
 * Finds the host's IP addresses and picks one as the primary. candidatesFromIfaddrs turns the
 * getifaddrs list into candidates (interface, address, family, scope, ignored mark), ordered by
 * interface index. selectNetwork picks the primary in this order: the configured override, then
 * the named interface, then the source address the kernel would use towards the backend, then the
 * highest score. routeHostPort and routeLocalAddress work out that source address with a UDP
 * connect that sends nothing. No state is shared between calls; to_json writes the result.
 */
#include "collectors/host/network_identity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>

#include "collectors/host/proc_files.h"
#include "core/glob.h"
#include "core/strings.h"

namespace tamro::collectors {

using core::Json;

// ---- addresses -------------------------------------------------------------------------------

IPAddr IPAddr::from_bytes(const uint8_t* b, std::size_t n) {
  // A v4-mapped IPv6 address (::ffff:a.b.c.d) is cut to its last 4 bytes, so it is classified and
  // printed as IPv4. Any length other than 4 or 16 returns the untouched default address, which
  // callers reject through len == 0.
  IPAddr a;
  static constexpr uint8_t kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (n == 16 && std::memcmp(b, kV4Mapped, 12) == 0) {
    b += 12;
    n = 4;
  }
  if (n != 4 && n != 16) return a;
  std::memcpy(a.bytes.data(), b, n);
  a.len = static_cast<uint8_t>(n);
  return a;
}

std::optional<IPAddr> IPAddr::parse(std::string_view text) {
  std::string s(text);
  uint8_t buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return from_bytes(buf, 4);
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) return from_bytes(buf, 16);
  return std::nullopt;
}

// IPv4 prints dotted. IPv6 prints groups in lowercase hex without leading zeros, and the longest
// run of two or more zero groups becomes "::". Any other length prints "<nil>".
std::string IPAddr::text() const {
  if (len == 4) {
    char out[INET_ADDRSTRLEN];
    std::snprintf(out, sizeof out, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return out;
  }
  if (len != 16) return "<nil>";
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // Longest run of at least two zero groups, the first one on a tie.
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict ">" keeps the first run on a tie. For 2001:db8:0:0:1:0:0:1 the runs at groups 2
    // and 5 both have length 2, so the output is "2001:db8::1:0:0:1".
    if (j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A single zero group is not compressed: 2001:db8:0:1:1:1:1:1 keeps its "0".
  if (bestLen < 2) best = -1;
  std::string out;
  char part[8];
  for (int i = 0; i < 8; ++i) {
    // After "::" the loop skips the run. The next group sees a trailing ':' and adds no separator,
    // so all zeros gives "::" and 0:…:0:1 gives "::1".
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(part, sizeof part, "%x", g[i]);
    out += part;
  }
  return out;
}

namespace {

bool isLoopback(const IPAddr& ip) {
  if (ip.is_v4()) return ip.bytes[0] == 127;
  static constexpr uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes.data(), kOne, 16) == 0;
}

bool isLinkLocalUnicast(const IPAddr& ip) {
  if (ip.is_v4()) return ip.bytes[0] == 169 && ip.bytes[1] == 254;
  return ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
}

// Private addresses also pass this test, which is why classifyIPScope checks for private first.
bool isGlobalUnicast(const IPAddr& ip) {
  if (ip.is_v4()) {
    const auto& b = ip.bytes;
    bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    bool multicast = (b[0] & 0xf0) == 0xe0;
    return !unspecified && !broadcast && !multicast && !isLoopback(ip) && !isLinkLocalUnicast(ip);
  }
  bool unspecified = std::all_of(ip.bytes.begin(), ip.bytes.end(), [](uint8_t v) { return v == 0; });
  bool multicast = ip.bytes[0] == 0xff;
  return !unspecified && !multicast && !isLoopback(ip) && !isLinkLocalUnicast(ip);
}

}  // namespace

bool isPrivateIP(const IPAddr& ip) {
  if (ip.is_v4()) {
    const auto& b = ip.bytes;
    // 10/8, 172.16/12 (second byte 16 to 31) and 192.168/16. For IPv6, the unique-local range
    // fc00::/7.
    return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
  }
  if (ip.len != 16) return false;
  return (ip.bytes[0] & 0xfe) == 0xfc;
}

std::string classifyIPScope(const IPAddr& ip) {
  // The order of the tests matters: a private address is also global unicast, so "private" has to
  // be checked before "global".
  if (ip.len == 0) return "unknown";
  if (isLoopback(ip)) return "loopback";
  if (isLinkLocalUnicast(ip)) return "link_local";
  if (isPrivateIP(ip)) return "private";
  if (isGlobalUnicast(ip)) return "global";
  return "unknown";
}

// ---- candidates ------------------------------------------------------------------------------

bool interfaceIgnored(std::string_view name, const config::StringList& patterns) {
  // Each pattern is trimmed and blank ones are skipped. The first pattern that matches the name
  // wins.
  for (const auto& raw : patterns) {
    std::string_view p = core::trim_space(raw);
    if (p.empty()) continue;
    if (core::path_matches(p, name)) return true;
  }
  return false;
}

// Works in two passes over the list. Link entries build the interfaces, then the IPv4 and IPv6
// entries are attached to them. The ifaddrs pointers are used only inside this call.
std::vector<ipCandidate> candidatesFromIfaddrs(const struct ifaddrs* list, const config::StringList& ignorePatterns) {
  struct Iface {
    std::string name;
    unsigned index = UINT_MAX;
    unsigned flags = 0;
    std::vector<const struct ifaddrs*> addrs;
  };
  std::vector<Iface> ifaces;
  auto find = [&](std::string_view name) -> Iface* {
    for (auto& i : ifaces)
      if (i.name == name) return &i;
    return nullptr;
  };

  // Links first: they give the interface order and flags.
  for (const struct ifaddrs* a = list; a; a = a->ifa_next) {
    // Only AF_PACKET entries carry the kernel interface index, in sockaddr_ll. The first entry for
    // each name is kept.
    if (!a->ifa_name || !a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    if (find(a->ifa_name)) continue;
    Iface i;
    i.name = a->ifa_name;
    i.index = static_cast<unsigned>(reinterpret_cast<const struct sockaddr_ll*>(a->ifa_addr)->sll_ifindex);
    i.flags = a->ifa_flags;
    ifaces.push_back(std::move(i));
  }
  for (const struct ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name || !a->ifa_addr) continue;
    int fam = a->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    std::string_view name = a->ifa_name;
    Iface* owner = find(name);
    // IPv4 addresses with a label ("eth0:1") belong to the interface before the colon.
    if (!owner) {
      auto colon = name.find(':');
      if (colon != std::string_view::npos) owner = find(name.substr(0, colon));
    }
    // An address whose interface had no link entry gets an interface of its own with index
    // UINT_MAX, so it sorts after every indexed interface.
    if (!owner) {
      Iface i;
      i.name = std::string(name);
      i.flags = a->ifa_flags;
      ifaces.push_back(std::move(i));
      owner = &ifaces.back();
    }
    owner->addrs.push_back(a);
  }
  // Sorting by kernel index gives a fixed order. Being stable, it keeps the getifaddrs order among
  // equal indices. bestCandidate relies on this order to break ties.
  std::stable_sort(ifaces.begin(), ifaces.end(), [](const Iface& x, const Iface& y) { return x.index < y.index; });

  std::vector<ipCandidate> out;
  for (const auto& i : ifaces) {
    // Down and loopback interfaces are dropped entirely. Ignored interfaces stay in the list, but
    // their candidates are marked.
    if (!(i.flags & IFF_UP) || (i.flags & IFF_LOOPBACK)) continue;
    bool ignored = interfaceIgnored(i.name, ignorePatterns);
    for (const struct ifaddrs* a : i.addrs) {
      IPAddr ip;
      if (a->ifa_addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr);
        ip = IPAddr::from_bytes(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4);
      } else {
        const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(a->ifa_addr);
        ip = IPAddr::from_bytes(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16);
      }
      if (ip.len == 0) continue;
      std::string scope = classifyIPScope(ip);
      // Loopback addresses are dropped even when they sit on a non-loopback interface.
      if (scope == "loopback") continue;
      ipCandidate c;
      c.ifaceName = i.name;
      c.ip = ip;
      c.family = ip.is_v4() ? "ipv4" : "ipv6";
      c.scope = std::move(scope);
      c.ignored = ignored;
      out.push_back(std::move(c));
    }
  }
  return out;
}

core::Result<std::vector<ipCandidate>> collectIPCandidates(const config::StringList& ignorePatterns) {
  struct ifaddrs* list = nullptr;
  // errno is read straight after the failing call, before anything else can change it.
  if (::getifaddrs(&list) != 0) return core::fail("list interfaces: " + core::errno_text(errno));
  // The candidates copy names and addresses out, so the list can be freed right after.
  auto out = candidatesFromIfaddrs(list, ignorePatterns);
  ::freeifaddrs(list);
  return out;
}

// ---- selection -------------------------------------------------------------------------------

int candidateScore(const ipCandidate& c, bool preferIPv4) {
  // Scores run from family plus scope minus the ignored penalty. With preferIPv4, private IPv4
  // scores 70, global IPv4 60, private IPv6 40 and an ignored private IPv4 55. Without it, private
  // IPv6 scores 55 and private IPv4 50. An ignored unknown-scope IPv6 with preferIPv4 scores -5.
  int score = 0;
  if (preferIPv4) {
    if (c.family == "ipv4") score += 40;
    else if (c.family == "ipv6") score += 10;
  } else {
    if (c.family == "ipv6") score += 25;
    else if (c.family == "ipv4") score += 20;
  }
  if (c.scope == "private") score += 30;
  else if (c.scope == "global") score += 20;
  else if (c.scope == "link_local") score += 5;
  if (c.ignored) score -= 15;
  return score;
}

std::optional<ipCandidate> bestCandidate(const std::vector<ipCandidate>& candidates, bool preferIPv4, bool includeIgnored) {
  const ipCandidate* best = nullptr;
  int bestScore = 0;
  for (const auto& c : candidates) {
    if (c.ignored && !includeIgnored) continue;
    int s = candidateScore(c, preferIPv4);
    // "!best" takes the first candidate even when its score is negative. The strict ">" keeps the
    // earliest candidate on a tie. An empty list, or one where every candidate is ignored and
    // excluded, gives nullopt.
    if (!best || s > bestScore) {
      best = &c;
      bestScore = s;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<ipCandidate> bestCandidateForInterface(const std::vector<ipCandidate>& candidates, std::string_view iface,
                                                     bool preferIPv4) {
  std::vector<ipCandidate> on;
  for (const auto& c : candidates)
    if (c.ifaceName == iface) on.push_back(c);
  // Ignored candidates are allowed here, so an interface named explicitly is used even when it
  // matches an ignore pattern.
  return bestCandidate(on, preferIPv4, true);
}

std::optional<ipCandidate> findCandidateByIP(const std::vector<ipCandidate>& candidates, std::string_view address) {
  // Matches on exact text, so the address must be written the way text() writes it: "2001:DB8::1"
  // does not match "2001:db8::1".
  for (const auto& c : candidates)
    if (c.ip.text() == address) return c;
  return std::nullopt;
}

// ---- route towards the backend ---------------------------------------------------------------

namespace {

bool validPort(std::string_view p) {
  return std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescapeHost(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A truncated escape ("%4" at the end) or a non-hex digit fails the whole host.
    if (i + 2 >= s.size()) return std::nullopt;
    int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    out += static_cast<char>(h << 4 | l);
    i += 2;
  }
  return out;
}

struct URLParts {
  std::string scheme;
  std::string host;  // without brackets
  std::string port;
};

// The parts of an absolute URL that the route lookup needs; nullopt when it does not parse.
std::optional<URLParts> parseURL(std::string_view raw) {
  // The fragment is removed first, so a '?', '/' or '@' inside it cannot move the other splits.
  if (auto hash = raw.find('#'); hash != std::string_view::npos) raw = raw.substr(0, hash);
  URLParts u;
  std::size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (i > 0 && other)) {
      ++i;
      continue;
    }
    break;
  }
  if (i == 0 || i >= raw.size() || raw[i] != ':') return std::nullopt;
  u.scheme = std::string(raw.substr(0, i));
  std::string_view rest = raw.substr(i + 1);
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.substr(0, 2) != "//") return u;  // no authority: no host
  rest = rest.substr(2);
  // The authority ends at the first '/'. Everything up to the last '@' (the userinfo) is dropped.
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host, port;
  // A bracketed IPv6 literal. After ']' only nothing, or ':' followed by digits, is accepted.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':' || !validPort(after.substr(1))) return std::nullopt;
      port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    host = authority;
    if (colon != std::string_view::npos) {
      if (!validPort(authority.substr(colon + 1))) return std::nullopt;
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
  }
  auto h = unescapeHost(host);
  if (!h) return std::nullopt;
  u.host = std::move(*h);
  u.port = std::string(port);
  return u;
}


}  // namespace

std::string routeHostPort(std::string_view backendURL) {
  auto u = parseURL(backendURL);
  if (!u || u->host.empty()) return "";
  std::string port = u->port;
  if (port.empty()) port = core::equal_fold(u->scheme, "https") ? "443" : "80";
  // A host containing ':' is IPv6 and is put back in brackets, so routeLocalAddress can split it
  // again.
  if (u->host.find(':') != std::string::npos) return "[" + u->host + "]:" + port;
  return u->host + ":" + port;
}

std::optional<std::string> routeLocalAddress(const std::string& hostPort) {
  std::string host, port;
  // The bracketed form needs "]:"; otherwise the last colon separates the port.
  if (!hostPort.empty() && hostPort.front() == '[') {
    auto close = hostPort.find("]:");
    if (close == std::string::npos) return std::nullopt;
    host = hostPort.substr(1, close - 1);
    port = hostPort.substr(close + 2);
  } else {
    auto colon = hostPort.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  struct addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // The port must be numeric, but the host may be a name that getaddrinfo resolves.
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return std::nullopt;
  std::optional<std::string> local;
  // Tries each resolved address until one yields a local address. A socket that fails to open or
  // connect just moves on to the next address.
  for (struct addrinfo* ai = res; ai && !local; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // connect() on a UDP socket only picks the route and the source address; nothing is sent.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      struct sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) == 0) {
        if (ss.ss_family == AF_INET) {
          const auto* sin = reinterpret_cast<const struct sockaddr_in*>(&ss);
          local = IPAddr::from_bytes(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4).text();
        } else if (ss.ss_family == AF_INET6) {
          const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(&ss);
          local = IPAddr::from_bytes(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16).text();
        }
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return local;
}

// nullopt when the URL gives no host, the lookup fails, or the source address is not among the
// candidates (for example, when it sits on a loopback or ignored-by-flags interface).
std::optional<ipCandidate> detectRouteIP(const std::vector<ipCandidate>& candidates, std::string_view backendURL) {
  std::string hostPort = routeHostPort(backendURL);
  if (hostPort.empty()) return std::nullopt;
  auto local = routeLocalAddress(hostPort);
  if (!local) return std::nullopt;
  return findCandidateByIP(candidates, *local);
}

core::Result<NetworkSnapshot> selectNetwork(const std::vector<ipCandidate>& candidates, std::string_view backendURL,
                                            const config::IdentityConfig& identity) {
  NetworkSnapshot snap;
  // Every candidate is reported, ignored ones included.
  snap.IPs.reserve(candidates.size());
  for (const auto& c : candidates)
    snap.IPs.push_back(NetworkAddress{c.ifaceName, c.ip.text(), c.family, c.scope, c.ignored});

  // The override is used as written, even when no interface holds it. The interface is filled in
  // only when some candidate's text matches it exactly.
  std::string_view override = core::trim_space(identity.ip_override);
  if (!override.empty()) {
    snap.PrimaryIP = std::string(override);
    if (auto c = findCandidateByIP(candidates, override)) snap.PrimaryInterface = c->ifaceName;
    return snap;
  }

  std::optional<ipCandidate> chosen;
  std::string_view iface = core::trim_space(identity.ip_detection_interface);
  // Fallbacks in order: the named interface, the route to the backend, non-ignored candidates, and
  // finally ignored ones. This fails only when there are no candidates at all.
  if (!iface.empty()) chosen = bestCandidateForInterface(candidates, iface, identity.prefer_ipv4);
  if (!chosen) chosen = detectRouteIP(candidates, backendURL);
  if (!chosen) chosen = bestCandidate(candidates, identity.prefer_ipv4, false);
  if (!chosen) chosen = bestCandidate(candidates, identity.prefer_ipv4, true);
  if (!chosen) return core::fail("no non-loopback IP address found");
  snap.PrimaryIP = chosen->ip.text();
  snap.PrimaryInterface = chosen->ifaceName;
  return snap;
}

core::Result<NetworkSnapshot> detectNetwork(std::string_view backendURL, const config::IdentityConfig& identity) {
  auto candidates = collectIPCandidates(identity.ignore_interfaces);
  if (!candidates) return std::unexpected(candidates.error());
  return selectNetwork(*candidates, backendURL, identity);
}

// ---- JSON ------------------------------------------------------------------------------------

Json to_json(const NetworkAddress& a) {
  Json j = Json::object();
  j["interface"] = a.Interface;
  j["address"] = a.Address;
  j["family"] = a.Family;
  j["scope"] = a.Scope;
  // The key is left out when the address is not ignored.
  if (a.IgnoredAsPrimary) j["ignored_as_primary"] = true;
  return j;
}

Json to_json(const NetworkSnapshot& n) {
  Json j = Json::object();
  j["primary_ip"] = n.PrimaryIP;
  j["primary_interface"] = n.PrimaryInterface;
  // An empty list is written as null, not as [].
  if (n.IPs.empty()) {
    j["ips"] = nullptr;
  } else {
    Json ips = Json::array();
    for (const auto& a : n.IPs) ips.push_back(to_json(a));
    j["ips"] = std::move(ips);
  }
  return j;
}

}  // namespace tamro::collectors
