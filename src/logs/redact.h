// Removes credentials from log messages (and from any free text the agent sends, such as discovery
// evidence) before they leave the host.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace tamro::logs {

// One rule: every match of `expression` is replaced by `replacement`, where \1 and \2 stand for the
// match's first and second group.
struct RedactionRule {
  std::shared_ptr<const re2::RE2> expression;
  std::string replacement;
};

// The six rules, in the order they apply: password, token/API key/secret, bearer authorization,
// private key, cookie, and the password of a URL's user information.
std::vector<RedactionRule> defaultRedactionRules();

// redactor. Compiled once; Redact is const and safe to call from several threads.
class Redactor {
 public:
  explicit Redactor(bool enabled);

  // The text with every credential the rules find replaced by "[REDACTED]"; unchanged when
  // redaction is disabled or nothing matches.
  std::string Redact(std::string_view text) const;
  // In place; true when something was replaced.
  bool RedactInPlace(std::string& text) const;

 private:
  bool enabled_;
  // Only the rules whose key word stands before a ':' or '=' of the text (or, for URLs, whose "://"
  // it holds) are run. Earlier replacements cannot make another rule match: they only swap a run
  // of non-blank bytes after such a sign for "[REDACTED]", which ends no key word.
  std::vector<RedactionRule> rules_;
};

}  // namespace tamro::logs
