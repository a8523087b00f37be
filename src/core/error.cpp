#include "core/error.h"

#include <cctype>
#include <cstring>

#include "core/strings.h"

namespace tamro::core {

std::string errno_text(int err) {
  char buf[256];
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string text = s ? s : "unknown error";
  // Operators know the lower-case form from the rest of the agent's texts.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error Error::redacted(std::string_view secret) const {
  if (secret.empty() || message_.find(secret) == std::string::npos) return *this;
  Error e = *this;
  e.message_ = replace_all(message_, secret, "[REDACTED]");
  return e;
}

}  // namespace tamro::core
