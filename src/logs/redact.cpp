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
// after one of these words, give or take blanks and one quote in between (ASCII case-insensitive;
// byte-wise matching folds no other letter onto them). A line without such a place is left alone
// without running the expressions; most lines are decided by a look at each ':' and '='.
bool endsWithWord(std::string_view t, size_t end, std::string_view lowerWord) {
  if (end < lowerWord.size()) return false;
  const size_t from = end - lowerWord.size();
  for (size_t j = 0; j < lowerWord.size(); ++j) {
    if ((static_cast<unsigned char>(t[from + j]) | 0x20) != static_cast<unsigned char>(lowerWord[j])) return false;
  }
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool mayHoldCredentialAt(std::string_view t, size_t i);

bool mayHoldCredential(std::string_view t) {
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time to the next ':' or '='.
  const __m128i colon = _mm_set1_epi8(':'), equals = _mm_set1_epi8('=');
  for (; i + 16 <= t.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, colon), _mm_cmpeq_epi8(v, equals))));
    for (; mask != 0; mask &= mask - 1) {
      if (mayHoldCredentialAt(t, i + static_cast<size_t>(__builtin_ctz(mask)))) return true;
    }
  }
#endif
  for (; i < t.size(); ++i) {
    if ((t[i] == ':' || t[i] == '=') && mayHoldCredentialAt(t, i)) return true;
  }
  return false;
}

// Whether the ':' or '=' at i may be part of a credential.
bool mayHoldCredentialAt(std::string_view t, size_t i) {
  {
    const char c = t[i];
    if (c == ':' && t.substr(i + 1, 2) == "//") return true;
    size_t end = i;
    while (end > 0 && isBlank(t[end - 1])) --end;
    if (end > 0 && (t[end - 1] == '"' || t[end - 1] == '\'')) --end;
    if (end == 0) return false;
    switch (static_cast<unsigned char>(t[end - 1]) | 0x20) {
      case 'd':  // password, passwd, pwd
        if (endsWithWord(t, end, "password") || endsWithWord(t, end, "passwd") || endsWithWord(t, end, "pwd")) return true;
        break;
      case 'n':  // token, authorization
        if (endsWithWord(t, end, "token") || endsWithWord(t, end, "authorization")) return true;
        break;
      case 'y':  // api key, access key, private key (with or without _ or -)
        if (endsWithWord(t, end, "key")) return true;
        break;
      case 't':
        if (endsWithWord(t, end, "secret")) return true;
        break;
      case 'e':
        if (endsWithWord(t, end, "cookie")) return true;
        break;
      default:
        break;
    }
  }
  return false;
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
  if (!enabled_) return;
  rules_ = defaultRedactionRules();
  screen_ = std::make_unique<re2::RE2::Set>(ruleOptions(), re2::RE2::UNANCHORED);
  for (const auto& [expr, repl] : kRules) {
    if (screen_->Add(re2::StringPiece(expr.data(), expr.size()), nullptr) < 0) std::abort();
  }
  if (!screen_->Compile()) std::abort();
}

bool Redactor::RedactInPlace(std::string& text) const {
  if (!enabled_ || !mayHoldCredential(text)) return false;
  std::vector<int> hits;
  re2::RE2::Set::ErrorInfo info{};
  std::array<bool, kRules.size()> hit{};
  if (screen_->Match(text, &hits, &info)) {
    for (int i : hits) hit[static_cast<size_t>(i)] = true;
  } else if (info.kind == re2::RE2::Set::kNoError) {
    return false;
  } else {
    hit.fill(true);  // the screen gave up (memory budget): never let that skip a rule
  }
  bool changed = false;
  for (size_t i = 0; i < rules_.size(); ++i) {
    if (hit[i] && re2::RE2::GlobalReplace(&text, *rules_[i].expression, rules_[i].replacement) > 0) changed = true;
  }
  return changed;
}

std::string Redactor::Redact(std::string_view text) const {
  std::string out(text);
  RedactInPlace(out);
  return out;
}

}  // namespace tamro::logs
