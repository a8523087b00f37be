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

// Every match of every rule holds a ':' or '=' (a sign) that either starts "://" (where the match
// starts) or comes right after the rule's key word, give or take one quote and blanks in between
// (where the match starts at the key word; ASCII case-insensitive, and byte-wise matching folds no
// other letter onto them). A look at each sign tells which rules can match at all and where their
// matches can start: most lines have no such place, and the rest try their rule anchored there,
// which finds what a search of the whole text finds, at a fraction of its cost.
constexpr size_t kPasswordRule = 0, kTokenRule = 1, kBearerRule = 2, kPrivateKeyRule = 3, kCookieRule = 4,
                 kUrlRule = 5;

bool endsWithWord(std::string_view t, size_t end, std::string_view lowerWord) {
  if (end < lowerWord.size()) return false;
  const size_t from = end - lowerWord.size();
  for (size_t j = 0; j < lowerWord.size(); ++j) {
    if ((static_cast<unsigned char>(t[from + j]) | 0x20) != static_cast<unsigned char>(lowerWord[j])) return false;
  }
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// A rule's key word found before a sign: the rule, and where the word starts.
struct KeyWord {
  size_t rule = kRules.size();  // none
  size_t start = 0;
};

// The first of `words` that ends at `end`, as a key word of `rule`.
KeyWord wordOf(std::string_view t, size_t end, size_t rule, std::initializer_list<std::string_view> words) {
  for (const auto w : words)
    if (endsWithWord(t, end, w)) return {rule, end - w.size()};
  return {};
}

// "key" ends at `end`: api[_-]?key, access[_-]?key or private[_-]?key?
KeyWord keyWord(std::string_view t, size_t end) {
  size_t before = end - 3;
  if (before > 0 && (t[before - 1] == '_' || t[before - 1] == '-')) --before;
  if (KeyWord k = wordOf(t, before, kTokenRule, {"api", "access"}); k.rule == kTokenRule) return k;
  return wordOf(t, before, kPrivateKeyRule, {"private"});
}

// The key word that stands before the sign at i (only one can: the words' endings differ).
KeyWord keyWordBefore(std::string_view t, size_t i) {
  size_t end = i;
  while (end > 0 && isBlank(t[end - 1])) --end;
  if (end > 0 && (t[end - 1] == '"' || t[end - 1] == '\'')) --end;
  if (end == 0) return {};
  switch (static_cast<unsigned char>(t[end - 1]) | 0x20) {
    case 'd':
      return wordOf(t, end, kPasswordRule, {"password", "passwd", "pwd"});
    case 'n':
      if (KeyWord k = wordOf(t, end, kTokenRule, {"token"}); k.rule == kTokenRule) return k;
      return wordOf(t, end, kBearerRule, {"authorization"});
    case 'y':
      return endsWithWord(t, end, "key") ? keyWord(t, end) : KeyWord{};
    case 't':
      return wordOf(t, end, kTokenRule, {"secret"});
    case 'e':
      return wordOf(t, end, kCookieRule, {"cookie"});
    default:
      return {};
  }
}

bool startsUrl(std::string_view t, size_t i) { return t[i] == ':' && t.substr(i + 1, 2) == "//"; }

// Calls f(i) for every sign of the text, in order; f returns false to stop.
template <class F>
void forEachSign(std::string_view t, F&& f) {
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time to the next ':' or '='.
  const __m128i colon = _mm_set1_epi8(':'), equals = _mm_set1_epi8('=');
  for (; i + 16 <= t.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, colon), _mm_cmpeq_epi8(v, equals))));
    for (; mask != 0; mask &= mask - 1)
      if (!f(i + static_cast<size_t>(__builtin_ctz(mask)))) return;
  }
#endif
  for (; i < t.size(); ++i)
    if ((t[i] == ':' || t[i] == '=') && !f(i)) return;
}

// The rules that can match the text, one bit each.
unsigned candidateRules(std::string_view t) {
  unsigned rules = 0;
  forEachSign(t, [&](size_t i) {
    if (startsUrl(t, i)) rules |= 1u << kUrlRule;
    if (const KeyWord k = keyWordBefore(t, i); k.rule < kRules.size()) rules |= 1u << k.rule;
    return true;
  });
  return rules;
}

// GlobalReplace of one rule: the matches are tried, anchored, at the places where one can start,
// left to right, and each search goes on after the last match as GlobalReplace's does.
bool replaceAll(std::string& text, size_t ruleIndex, const RedactionRule& rule) {
  const re2::RE2& re = *rule.expression;
  re2::StringPiece groups[3];
  const int n = 1 + re.NumberOfCapturingGroups();
  if (n > int(std::size(groups))) std::abort();  // the rules are constants
  std::string out;
  size_t copied = 0;  // text before this is in `out` (or replaced there)
  bool matched = false;
  forEachSign(text, [&](size_t i) {
    size_t start;
    if (ruleIndex == kUrlRule) {
      if (!startsUrl(text, i)) return true;
      start = i;
    } else {
      const KeyWord k = keyWordBefore(text, i);
      if (k.rule != ruleIndex) return true;
      start = k.start;
    }
    if (start < copied || !re.Match(text, start, text.size(), re2::RE2::ANCHOR_START, groups, n)) return true;
    out.append(text, copied, start - copied);
    re.Rewrite(&out, rule.replacement, groups, n);
    copied = start + groups[0].size();
    matched = true;
    return true;
  });
  if (!matched) return false;
  out.append(text, copied);
  text.swap(out);
  return true;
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
    if ((candidates >> i & 1u) && replaceAll(text, i, rules_[i])) changed = true;
  }
  return changed;
}

std::string Redactor::Redact(std::string_view text) const {
  std::string out(text);
  RedactInPlace(out);
  return out;
}

}  // namespace tamro::logs
