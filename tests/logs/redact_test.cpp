#include "logs/redact.h"

#include <gtest/gtest.h>

#include <random>

namespace tamro::logs {
namespace {

TEST(Redactor, RulesReplaceOnlyTheCredential) {
  const Redactor r(true);
  const struct {
    std::string in, want;
  } cases[] = {
      {"login password=hunter2 ok", "login password=[REDACTED] ok"},
      {"PASSWORD = hunter2", "PASSWORD = [REDACTED]"},
      {"pwd:abc passwd: x", "pwd:[REDACTED] passwd: [REDACTED]"},
      {"api_key=K1 access-key: K2 apikey=K3 secret=S token=T",
       "api_key=[REDACTED] access-key: [REDACTED] apikey=[REDACTED] secret=[REDACTED] token=[REDACTED]"},
      {"Authorization: Bearer abc.def.ghi trailing", "Authorization: Bearer [REDACTED] trailing"},
      {"private_key=PK privatekey: PK2", "private_key=[REDACTED] privatekey: [REDACTED]"},
      {"Cookie: sid=123; x=1", "Cookie: [REDACTED] x=1"},
      {"dial postgres://app:s3cr3t@db:5432/x", "dial postgres://app:[REDACTED]@db:5432/x"},
      // A quoted key (JSON logs) is redacted like a bare one; the closing quote stays.
      {R"({"password":"x","user":"bob"})", R"({"password":[REDACTED])"},
      {R"({'token': 'abc'} done)", R"({'token': [REDACTED] done)"},
      // Multi-byte characters are ordinary non-blank text.
      {"secret=\u00e9t\u00e9 fin", "secret=[REDACTED] fin"},
      // Nothing to hide.
      {"GET /index.html 200 12:00:01", "GET /index.html 200 12:00:01"},
      {"password is not set", "password is not set"},
      {"", ""},
      // Invalid UTF-8 in the value is still removed, and elsewhere kept as it was.
      {"token=\xff\xfe ok \xff", "token=[REDACTED] ok \xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.Redact(c.in), c.want) << c.in;
}

TEST(Redactor, DisabledLeavesTextAlone) {
  const Redactor off(false);
  EXPECT_EQ(off.Redact("password=hunter2"), "password=hunter2");
  std::string s = "token=abc";
  EXPECT_FALSE(off.RedactInPlace(s));
  EXPECT_EQ(s, "token=abc");
}

TEST(Redactor, LaterRulesSeeEarlierResults) {
  // The password rule eats the user-information run first, so the URL rule finds nothing left.
  const Redactor r(true);
  EXPECT_EQ(r.Redact("https://u:password=p@h/"), "https://u:password=[REDACTED]");
  EXPECT_EQ(defaultRedactionRules().size(), 6u);
}

// The redactor runs only the expressions that can match: it must give exactly what the six rules give
// when applied one after the other, whatever the text.
TEST(Redactor, TheShortcutsGiveWhatTheRulesGive) {
  const Redactor r(true);
  const auto rules = defaultRedactionRules();
  const char* pieces[] = {"password", "PassWd", "pwd", "token", "api_key", "api-key", "ApiKey", "access_key",
                          "SECRET", "private-key", "authorization", "Authorization: Bearer ", "bearer ", "cookie",
                          "Cookie:", "://", "u:p@h", "=", ":", " ", "\t", "\"", "'", "x", "\xc3\xa9", "\xff", "@",
                          "/", "monkey", "12:00:01", "key", "KEY", "api", "access", "private", "_", "-",
                          "cache key", "Token"};
  std::mt19937 rng(7);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    for (int k = int(rng() % 12); k >= 0; --k) text += pieces[rng() % std::size(pieces)];
    std::string want = text;
    for (const auto& rule : rules) re2::RE2::GlobalReplace(&want, *rule.expression, rule.replacement);
    ASSERT_EQ(r.Redact(text), want) << text;
  }
}

}  // namespace
}  // namespace tamro::logs
