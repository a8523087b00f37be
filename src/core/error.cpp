#include "core/error.h"

#include <cstring>

#include "core/strings.h"

namespace tamro::core {

std::string errno_text(int err) {
  // strerrordesc_np: the C library's words without locale or thread-safety concerns.
  const char* d = ::strerrordesc_np(err);
  std::string s = d ? d : "errno " + std::to_string(err);
  // Lower-case first letter, as operators know it from the rest of the agent's texts; an
  // abbreviation ("RPC ...") stays as written.
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] = char(s[0] - 'A' + 'a');
  return s;
}

Error os_error(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + errno_text(err));
}

Error Error::redacted(std::string_view secret) const {
  if (secret.empty() || message_.find(secret) == std::string::npos) return *this;
  Error e = *this;
  e.message_ = replace_all(message_, secret, "[REDACTED]");
  return e;
}

}  // namespace tamro::core
