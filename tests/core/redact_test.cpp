#include "core/redact.h"

#include <gtest/gtest.h>

#include <random>

namespace tamro::core {
namespace {

struct Case {
  std::string in, want;
};

// What the six rules rewrite.
const Case kSixRuleCases[] = {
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

TEST(Redactor, RulesReplaceOnlyTheCredential) {
  const Redactor r(true);
  for (const auto& c : kSixRuleCases) EXPECT_EQ(r.Redact(c.in), c.want) << c.in;
}

// The six alone, one after the other.
std::string sixRules(std::string text) {
  for (const auto& rule : defaultRedactionRules()) re2::RE2::GlobalReplace(&text, *rule.expression, rule.replacement);
  return text;
}

// The rules added beside the six leave what the six write as it was.
TEST(Redactor, WhatTheSixRewriteIsUnchanged) {
  const Redactor r(true);
  for (const auto& c : kSixRuleCases) EXPECT_EQ(r.Redact(c.in), sixRules(c.in)) << c.in;
  for (const char* in : {"Authorization: Bearer abc trailing", "authorization:bearer x", "Cookie: sid=123; x=1",
                         "Cookie: a", "password = hunter2", "PASSWORD=\"x\" y", "token='abc' z", "https://u:p@h/",
                         "--password=x", "--password: x", "api_key =x", "password=\"\" done", "secret='a\\'b' c"})
    EXPECT_EQ(r.Redact(in), sixRules(in)) << in;
}

// Credentials in shapes the six miss: none of them is left.
TEST(Redactor, CommonShapesTheSixMiss) {
  const Redactor r(true);
  const Case cases[] = {
      {R"({"log":"{\"password\":\"S1\"}\n","stream":"stdout"})",
       R"({"log":"{\"password\":\"[REDACTED]\"}\n","stream":"stdout"})"},
      {R"({"log":"{\"api_key\": \"S1 S2\", \"n\": 1}"})", R"({"log":"{\"api_key\": \"[REDACTED]\", \"n\": 1}"})"},
      {R"({"headers":{"Authorization":"Bearer S1","Accept":"*/*"}})",
       R"({"headers":{"Authorization":"Bearer [REDACTED]","Accept":"*/*"}})"},
      {"GET / Authorization: Basic dXNlcjpTMQ== 200", "GET / Authorization: Basic [REDACTED] 200"},
      {"Proxy-Authorization: S1 next", "Proxy-Authorization: [REDACTED] next"},
      {"dial redis://:S1@127.0.0.1:6379/0", "dial redis://:[REDACTED]@127.0.0.1:6379/0"},
      {R"(login password="a b S1" user=bob)", R"(login password=[REDACTED] user=bob)"},
      {R"(cfg secret = 'x y S1' end)", R"(cfg secret = [REDACTED] end)"},
      {R"(x passphrase="S1 S2")", R"(x passphrase=[REDACTED])"},
      {"Cookie: a=b; session=S1", "Cookie: [REDACTED] session=[REDACTED]"},
      {"Cookie: a=b; theme=dark; PHPSESSID=S1; x=1", "Cookie: [REDACTED] theme=dark; PHPSESSID=[REDACTED]; x=1"},
      {"aws_access_key_id=S1 region=x", "aws_access_key_id=[REDACTED] region=x"},
      {"exec app --password S1 --verbose", "exec app --password [REDACTED] --verbose"},
      {"exec app --db-token\tS1", "exec app --db-token\t[REDACTED]"},
      {"key passphrase=S1 ok", "key passphrase=[REDACTED] ok"},
      {R"({"passphrase": "S1"})", R"({"passphrase": [REDACTED])"},
      // Still left alone: another option after a secret flag, names that only hold a key word.
      {"kubelet --authentication-token-webhook --config=/x", "kubelet --authentication-token-webhook --config=/x"},
      {"--authorization-mode=Webhook", "--authorization-mode=Webhook"},
      {"Cookie: a=b; theme=dark", "Cookie: [REDACTED] theme=dark"},
      {"redis://127.0.0.1:6379/0", "redis://127.0.0.1:6379/0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.Redact(c.in), c.want) << c.in;
    EXPECT_EQ(r.Redact(c.in).find("S1"), std::string::npos) << c.in;
  }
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

// The redactor runs only the expressions that can match: it must give exactly what all its rules
// give when applied one after the other, whatever the text.
TEST(Redactor, TheShortcutsGiveWhatTheRulesGive) {
  const Redactor r(true);
  const auto rules = redactionRulesInOrder();
  const char* pieces[] = {"password", "PassWd", "pwd", "token", "api_key", "api-key", "ApiKey", "access_key",
                          "SECRET", "private-key", "authorization", "Authorization: Bearer ", "bearer ", "cookie",
                          "Cookie:", "://", "u:p@h", "=", ":", " ", "\t", "\"", "'", "x", "\xc3\xa9", "\xff", "@",
                          "/", "monkey", "12:00:01", "key", "KEY", "api", "access", "private", "_", "-",
                          "cache key", "Token", "passphrase", "access_key_id", "Access-Key-Id", "id", "\\", "\\\"",
                          "Basic ", "--", " --password ", " -token ", "session=", "; ", ";", "://:", "\"a b\"",
                          "[REDACTED]", ",", "}", "2026-12-14", "sid"};
  std::mt19937 rng(7);
  for (int n = 0; n < 40000; ++n) {
    std::string text;
    for (int k = int(rng() % 14); k >= 0; --k) text += pieces[rng() % std::size(pieces)];
    std::string want = text;
    for (const auto& rule : rules) re2::RE2::GlobalReplace(&want, *rule.expression, rule.replacement);
    maskSessionCookies(want);
    ASSERT_EQ(r.Redact(text), want) << text;
  }
}

}  // namespace
}  // namespace tamro::core
