#include "discovery/evidence_redaction.h"

#include <algorithm>
#include <array>

#include "core/strings.h"

namespace tamro::discovery {
namespace {

constexpr std::string_view kMask = "[REDACTED]";

// Words in an option or variable name that mark its value as a secret.
constexpr std::array<std::string_view, 9> kSecretWords = {"pass",       "pwd",   "token",      "secret", "apikey",
                                                          "api-key",    "api_key", "credential", "auth"};

bool secretName(std::string_view name) {
  const std::string lower = core::to_lower(name);
  return std::any_of(kSecretWords.begin(), kSecretWords.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

bool isBlank(char c) { return core::kSpaces.find(c) != std::string_view::npos; }

}  // namespace

std::string maskURLCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (;;) {
    const size_t scheme = text.find("://", from);
    if (scheme == std::string_view::npos) break;
    const size_t start = scheme + 3;
    size_t end = start;
    while (end < text.size() && !isBlank(text[end]) && text[end] != '/' && text[end] != '?' && text[end] != '#') ++end;
    const std::string_view authority = text.substr(start, end - start);
    const size_t at = authority.rfind('@');
    out.append(text.substr(from, start - from));
    if (at != std::string_view::npos && at > 0) {
      const std::string_view userinfo = authority.substr(0, at);
      const size_t colon = userinfo.find(':');
      if (colon == std::string_view::npos) {
        out.append(kMask);
      } else {
        out.append(userinfo.substr(0, colon + 1)).append(kMask);
      }
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

std::string redactCommandLine(std::string_view cmdline) {
  std::string out;
  out.reserve(cmdline.size());
  bool maskNext = false;
  size_t i = 0;
  while (i < cmdline.size()) {
    if (isBlank(cmdline[i])) {
      out.push_back(cmdline[i++]);
      continue;
    }
    size_t j = i;
    while (j < cmdline.size() && !isBlank(cmdline[j])) ++j;
    const std::string_view word = cmdline.substr(i, j - i);
    i = j;
    if (maskNext) {
      out.append(kMask);
      maskNext = false;
      continue;
    }
    const size_t eq = word.find('=');
    if (eq != std::string_view::npos && eq > 0 && secretName(word.substr(0, eq))) {
      out.append(word.substr(0, eq + 1)).append(kMask);
      continue;
    }
    out.append(word);
    // "--requirepass x": an option without a value of its own takes the next word.
    if (eq == std::string_view::npos && word.size() > 1 && word.front() == '-' && secretName(word)) maskNext = true;
  }
  return out;
}

namespace {

void clean(std::string& text, const logs::Redactor& redactor) {
  if (text.empty()) return;
  text = redactor.Redact(maskURLCredentials(text));
}

void cleanJson(Json& v, const logs::Redactor& redactor) {
  if (v.is_string()) {
    clean(v.get_ref<std::string&>(), redactor);
  } else if (v.is_array() || v.is_object()) {
    for (auto& item : v) cleanJson(item, redactor);
  }
}

}  // namespace

void redactEvidence(DiscoveredService& service, const logs::Redactor& redactor) {
  if (service.Process) {
    clean(service.Process->Name, redactor);
    service.Process->Cmdline = redactCommandLine(service.Process->Cmdline);
    clean(service.Process->Cmdline, redactor);
  }
  for (auto& e : service.Endpoints) clean(e, redactor);
  for (auto& s : service.Sockets) clean(s, redactor);
  for (auto& f : service.ConfigFiles) clean(f.Path, redactor);
  clean(service.SystemdUnit, redactor);
  cleanJson(service.Evidence, redactor);
}

}  // namespace tamro::discovery
