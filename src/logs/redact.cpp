#include "logs/redact.h"

#include <array>
#include <cstdlib>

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

// Every rule needs one of these words or "://" (ASCII case-insensitive; byte-wise matching folds no
// other letter onto them), so a line without any is left alone without running the expressions.
bool hasWordAt(std::string_view t, size_t i, std::string_view lowerWord) {
  if (t.size() - i < lowerWord.size()) return false;
  for (size_t j = 1; j < lowerWord.size(); ++j) {
    if ((static_cast<unsigned char>(t[i + j]) | 0x20) != static_cast<unsigned char>(lowerWord[j])) return false;
  }
  return true;
}

bool mayHoldCredential(std::string_view t) {
  for (size_t i = 0; i < t.size(); ++i) {
    switch (static_cast<unsigned char>(t[i]) | 0x20) {
      case 'p':
        if (hasWordAt(t, i, "pass") || hasWordAt(t, i, "pwd")) return true;
        break;
      case 't':
        if (hasWordAt(t, i, "token")) return true;
        break;
      case 'k':
        if (hasWordAt(t, i, "key")) return true;
        break;
      case 's':
        if (hasWordAt(t, i, "secret")) return true;
        break;
      case 'b':
        if (hasWordAt(t, i, "bearer")) return true;
        break;
      case 'c':
        if (hasWordAt(t, i, "cookie")) return true;
        break;
      case ':':
        if (t.substr(i, 3) == "://") return true;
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
