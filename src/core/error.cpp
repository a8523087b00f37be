#include "core/error.h"

#include <cctype>
#include <cstring>

namespace tamro::core {

std::string errno_text(int err) {
  char buf[256];
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string text = s ? s : "unknown error";
  // Operators know the lower-case form from the rest of the agent's texts.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace tamro::core
