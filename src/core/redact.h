// Removes credentials from log messages (and from any free text the agent sends, such as discovery
// evidence) before they leave the host.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace tamro::core {

// One rule: every match of `expression` is replaced by `replacement`, where \1 and \2 stand for the
// match's first and second group.
struct RedactionRule {
  std::shared_ptr<const re2::RE2> expression;
  std::string replacement;
};

// The six rules, in the order they apply: password, token/API key/secret, bearer authorization,
// private key, cookie, and the password of a URL's user information.
std::vector<RedactionRule> defaultRedactionRules();

// Every rule the redactor applies, in order: one that hides a quoted value whole (before the six,
// which then give their usual result), the six, then the rules for shapes the six miss (JSON inside
// JSON, "passphrase" and "access_key_id", any authorization scheme, a URL password without a user,
// "--password S"). maskSessionCookies comes last.
std::vector<RedactionRule> redactionRulesInOrder();

// After the cookie rule: the values of the further cookies of a "Cookie: [REDACTED] a=b; c=d"
// header whose names speak of a session or credential ("session", "PHPSESSID", "auth_token").
// True when something was replaced.
bool maskSessionCookies(std::string& text);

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
  // it holds; for "--password S", a word that starts with "-" and ends in a key word) are run.
  // Among the six, earlier replacements cannot make another rule match: they only swap a run of
  // non-blank bytes after such a sign for "[REDACTED]", which ends no key word. The others may
  // change more, so after any replacement the screen is taken again.
  std::vector<RedactionRule> rules_;  // the six
  // The rules beside them; those need no anchored tries, as they run only on the rare lines that
  // the screen lets through.
  RedactionRule quoted_;
  std::vector<RedactionRule> later_;
};

}  // namespace tamro::core
