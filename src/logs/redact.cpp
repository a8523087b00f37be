#include "logs/redact.h"

#include <array>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tamro::logs {
namespace {

// The key may be followed by a closing quote, so JSON logs ("password":"x") are covered like
// password=x.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kRules{{
    {R"((?i)(password|passwd|pwd)(["']?\s*[:=]\s*)\S+)", R"(\1\2[REDACTED])"},
    {R"((?i)(token|api[_-]?key|access[_-]?key|secret)(["']?\s*[:=]\s*)\S+)", R"(\1\2[REDACTED])"},
    {R"((?i)(authorization:\s*bearer\s+)\S+)", R"(\1[REDACTED])"},
    {R"((?i)(private[_-]?key)(["']?\s*[:=]\s*)\S+)", R"(\1\2[REDACTED])"},
    {R"((?i)(cookie:\s*)\S+)", R"(\1[REDACTED])"},
    {R"((://[^:/@\s]+:)[^@/\s]+(@))", R"(\1[REDACTED]\2)"},
}};

// Byte-wise (Latin-1) matching: in UTF-8 mode an invalid byte matches no class at all, so a credential
// holding one would slip through; byte-wise, \S is simply any byte but the ASCII blanks.
re2::RE2::Options ruleOptions() {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// Every match of every rule holds a ':' or '=' that is either the start of "://" or comes right
// after the rule's key word, give or take blanks and one quote in between (ASCII case-insensitive;
// byte-wise matching folds no other letter onto them). A look at each ':' and '=' therefore tells
// which rules can match at all; most lines have none, and the rest run only their own expressions.
constexpr unsigned kPasswordRule = 1u << 0, kTokenRule = 1u << 1, kBearerRule = 1u << 2, kPrivateKeyRule = 1u << 3,
                   kCookieRule = 1u << 4, kUrlRule = 1u << 5;

bool endsWithWord(std::string_view t, size_t end, std::string_view lowerWord) {
  if (end < lowerWord.size()) return false;
  const size_t from = end - lowerWord.size();
  for (size_t j = 0; j < lowerWord.size(); ++j) {
    if ((static_cast<unsigned char>(t[from + j]) | 0x20) != static_cast<unsigned char>(lowerWord[j])) return false;
  }
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// "key" ends at `end`: which of api[_-]?key, access[_-]?key and private[_-]?key it completes.
unsigned keyRules(std::string_view t, size_t end) {
  end -= 3;
  if (end > 0 && (t[end - 1] == '_' || t[end - 1] == '-')) --end;
  if (endsWithWord(t, end, "api") || endsWithWord(t, end, "access")) return kTokenRule;
  return endsWithWord(t, end, "private") ? kPrivateKeyRule : 0;
}

// The rules whose key word stands before the ':' or '=' at i.
unsigned keyWordRules(std::string_view t, size_t i) {
  size_t end = i;
  while (end > 0 && isBlank(t[end - 1])) --end;
  if (end > 0 && (t[end - 1] == '"' || t[end - 1] == '\'')) --end;
  if (end == 0) return 0;
  switch (static_cast<unsigned char>(t[end - 1]) | 0x20) {
    case 'd':
      return endsWithWord(t, end, "password") || endsWithWord(t, end, "passwd") || endsWithWord(t, end, "pwd")
                 ? kPasswordRule
                 : 0;
    case 'n':
      if (endsWithWord(t, end, "token")) return kTokenRule;
      return endsWithWord(t, end, "authorization") ? kBearerRule : 0;
    case 'y':
      return endsWithWord(t, end, "key") ? keyRules(t, end) : 0;
    case 't':
      return endsWithWord(t, end, "secret") ? kTokenRule : 0;
    case 'e':
      return endsWithWord(t, end, "cookie") ? kCookieRule : 0;
    default:
      return 0;
  }
}

// The rules whose match may hold the ':' or '=' at i.
unsigned rulesAt(std::string_view t, size_t i) {
  const unsigned url = t[i] == ':' && t.substr(i + 1, 2) == "//" ? kUrlRule : 0;
  return url | keyWordRules(t, i);
}

unsigned candidateRules(std::string_view t) {
  unsigned rules = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time to the next ':' or '='.
  const __m128i colon = _mm_set1_epi8(':'), equals = _mm_set1_epi8('=');
  for (; i + 16 <= t.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, colon), _mm_cmpeq_epi8(v, equals))));
    for (; mask != 0; mask &= mask - 1) rules |= rulesAt(t, i + static_cast<size_t>(__builtin_ctz(mask)));
  }
#endif
  for (; i < t.size(); ++i) {
    if (t[i] == ':' || t[i] == '=') rules |= rulesAt(t, i);
  }
  return rules;
}

}  // namespace

std::vector<RedactionRule> defaultRedactionRules() {
  std::vector<RedactionRule> rules;
  rules.reserve(kRules.size());
  for (const auto& [expr, repl] : kRules) {
    auto re = std::make_shared<const re2::RE2>(re2::StringPiece(expr.data(), expr.size()), ruleOptions());
    if (!re->ok()) std::abort();  // the rules are constants: a bad one is a build fault
    rules.push_back({std::move(re), std::string(repl)});
  }
  return rules;
}

Redactor::Redactor(bool enabled) : enabled_(enabled) {
  if (enabled_) rules_ = defaultRedactionRules();
}

bool Redactor::RedactInPlace(std::string& text) const {
  if (!enabled_) return false;
  const unsigned candidates = candidateRules(text);
  bool changed = false;
  for (size_t i = 0; i < rules_.size() && (candidates >> i) != 0; ++i) {
    if ((candidates >> i & 1u) && re2::RE2::GlobalReplace(&text, *rules_[i].expression, rules_[i].replacement) > 0)
      changed = true;
  }
  return changed;
}

std::string Redactor::Redact(std::string_view text) const {
  std::string out(text);
  RedactInPlace(out);
  return out;
}

}  // namespace tamro::logs
