#include "core/redact.h"

#include <array>
#include <cctype>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tamro::core {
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

// The key words of the password, token and private key rules, and two more ("passphrase",
// "access_key_id"), for the rules below.
#define TAMRO_SECRET_KEYS \
  "password|passwd|pwd|passphrase|token|secret|api[_-]?key|access[_-]?key(?:[_-]?id)?|private[_-]?key"

// Runs before the six: a quoted value is hidden whole, blanks and all (password="a b c"). The six
// then see key="[REDACTED]" and give what they give for a one-word value, so for a value without
// blanks the result is theirs; with blanks, the words after the first no longer leak.
constexpr std::pair<std::string_view, std::string_view> kQuotedValueRule{
    R"((?i)((?:)" TAMRO_SECRET_KEYS R"()["']?\s*[:=]\s*)(?:"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'))",
    R"(\1"[REDACTED]")"};

// Run after the six, on what they leave; none of them matches anything the six write.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kLaterRules{{
    // JSON inside JSON: {"log":"{\"password\":\"S\"}"}; the escaped quotes stay.
    {R"((?i)((?:)" TAMRO_SECRET_KEYS R"()\\+["']\s*[:=]\s*)(?:(\\+")(?:[^\\]|\\+[^\\"])*\\+"|[^\s,}\\]+))",
     R"(\1\2[REDACTED]\2)"},
    // Key words the six do not know.
    {R"((?i)(passphrase|access[_-]?key[_-]?id)(["']?\s*[:=]\s*)\S+)", R"(\1\2[REDACTED])"},
    // Any authorization header or field, with or without a scheme, quoted or escaped: "Basic S",
    // "Authorization":"Bearer S". A bearer credential the third rule hid is written again as it is.
    {R"((?i)(authorization\\*["']?\s*[:=]\s*\\*["']?\s*(?:(?:basic|bearer|digest|token|negotiate|ntlm|apikey)\s+)?)[^\s"'\\]+)",
     R"(\1[REDACTED])"},
    // A URL's password without a user name: redis://:S@host.
    {R"((://:)[^@/\s]+(@))", R"(\1[REDACTED]\2)"},
    // A secret option with its value as the next word, unless that is another option: --password S.
    {R"((?i)((?:^|\s)--?[\w.-]*(?:)" TAMRO_SECRET_KEYS R"()\s+)[^\s=:-]\S*)", R"(\1[REDACTED])"},
}};
#undef TAMRO_SECRET_KEYS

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

// The rules besides the six, one bit each after theirs.
constexpr size_t kQuotedRule = kRules.size(), kEscapedRule = kQuotedRule + 1, kMoreKeysRule = kQuotedRule + 2,
                 kAuthorizationRule = kQuotedRule + 3, kUrlWithoutUserRule = kQuotedRule + 4,
                 kOptionRule = kQuotedRule + 5, kCookiesRule = kQuotedRule + 6;
static_assert(kLaterRules.size() == kOptionRule - kEscapedRule + 1);

// The key words of the later rules, by what they name.
enum class Key { None, Secret, MoreSecret, Authorization, Cookie };

// access[_-]?key[_-]?id ends at `end`?
bool accessKeyIdEndsAt(std::string_view t, size_t end) {
  if (!endsWithWord(t, end, "id")) return false;
  size_t before = end - 2;
  if (before > 0 && (t[before - 1] == '_' || t[before - 1] == '-')) --before;
  if (!endsWithWord(t, before, "key")) return false;
  before -= 3;
  if (before > 0 && (t[before - 1] == '_' || t[before - 1] == '-')) --before;
  return endsWithWord(t, before, "access");
}

// The key word that ends at `end`, if any: Secret for those of the six's password, token and
// private key rules, MoreSecret for "passphrase" and access[_-]?key[_-]?id.
Key keyEndingAt(std::string_view t, size_t end) {
  if (end == 0) return Key::None;
  switch (static_cast<unsigned char>(t[end - 1]) | 0x20) {
    case 'd':
      if (wordOf(t, end, kPasswordRule, {"password", "passwd", "pwd"}).rule == kPasswordRule) return Key::Secret;
      return accessKeyIdEndsAt(t, end) ? Key::MoreSecret : Key::None;
    case 'n':
      if (endsWithWord(t, end, "token")) return Key::Secret;
      return endsWithWord(t, end, "authorization") ? Key::Authorization : Key::None;
    case 'y':
      return endsWithWord(t, end, "key") && keyWord(t, end).rule < kRules.size() ? Key::Secret : Key::None;
    case 't':
      return endsWithWord(t, end, "secret") ? Key::Secret : Key::None;
    case 'e':
      if (endsWithWord(t, end, "cookie")) return Key::Cookie;
      return endsWithWord(t, end, "passphrase") ? Key::MoreSecret : Key::None;
    default:
      return Key::None;
  }
}

bool quotedValueAfter(std::string_view t, size_t i) {
  size_t v = i + 1;
  while (v < t.size() && isBlank(t[v])) ++v;
  return v < t.size() && (t[v] == '"' || t[v] == '\'');
}

// The later rules that the sign at i can belong to, given the six's key word before it (`six`).
// Their key word may also stand behind a run of backslashes (JSON inside JSON), or be one the six
// do not know.
unsigned laterRulesAt(std::string_view t, size_t i, const KeyWord& six) {
  if (six.rule == kBearerRule) return 1u << kAuthorizationRule;
  if (six.rule == kCookieRule) return 1u << kCookiesRule;
  if (six.rule < kRules.size()) return quotedValueAfter(t, i) ? 1u << kQuotedRule : 0;
  size_t end = i;
  while (end > 0 && isBlank(t[end - 1])) --end;
  const bool quote = end > 0 && (t[end - 1] == '"' || t[end - 1] == '\'');
  if (quote) --end;
  if (end == 0) return 0;
  if (t[end - 1] != '\\') {
    // Not escaped: only the key words that the six do not know are left.
    const unsigned last = static_cast<unsigned char>(t[end - 1]) | 0x20;
    if (!(last == 'd' && accessKeyIdEndsAt(t, end)) && !(last == 'e' && endsWithWord(t, end, "passphrase"))) return 0;
    return 1u << kMoreKeysRule | (quotedValueAfter(t, i) ? 1u << kQuotedRule : 0);
  }
  while (end > 0 && t[end - 1] == '\\') --end;
  switch (keyEndingAt(t, end)) {
    case Key::Secret:
    case Key::MoreSecret:
      return quote ? 1u << kEscapedRule : 0;
    case Key::Authorization:
      return 1u << kAuthorizationRule;
    default:
      return 0;
  }
}

bool isOptionNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

// Whether an option that starts a word ends in a key word and has a blank after it ("--password S").
bool hasSecretOption(std::string_view t) {
  for (size_t i = 0; (i = t.find('-', i)) != std::string_view::npos; ++i) {
    if (i > 0 && !isBlank(t[i - 1])) continue;
    size_t end = i;
    while (end < t.size() && isOptionNameChar(t[end])) ++end;
    if (end < t.size() && isBlank(t[end])) {
      const Key k = keyEndingAt(t, end);
      if (k == Key::Secret || k == Key::MoreSecret) return true;
    }
    i = end - 1;
  }
  return false;
}

// The rules that can match the text, one bit each.
unsigned candidateRules(std::string_view t) {
  unsigned rules = 0;
  forEachSign(t, [&](size_t i) __attribute__((always_inline)) {
    if (startsUrl(t, i)) {
      rules |= 1u << kUrlRule;
      if (i + 3 < t.size() && t[i + 3] == ':') rules |= 1u << kUrlWithoutUserRule;
    }
    const KeyWord k = keyWordBefore(t, i);
    if (k.rule < kRules.size()) rules |= 1u << k.rule;
    rules |= laterRulesAt(t, i, k);
    return true;
  });
  if (hasSecretOption(t)) rules |= 1u << kOptionRule;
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

bool isSessionCookieName(std::string_view name) {
  const std::string lower = [&] {
    std::string l(name);
    for (char& c : l) c = char(std::tolower(static_cast<unsigned char>(c)));
    return l;
  }();
  for (const std::string_view w : {"sess", "sid", "token", "auth", "jwt", "csrf", "xsrf", "secret", "pass", "login",
                                   "remember", "key"})
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

RedactionRule compile(std::string_view expr, std::string_view replacement) {
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(expr.data(), expr.size()), ruleOptions());
  if (!re->ok()) std::abort();  // the rules are constants: a bad one is a build fault
  return {std::move(re), std::string(replacement)};
}

}  // namespace

bool maskSessionCookies(std::string& text) {
  constexpr std::string_view kHidden = "[REDACTED]";
  bool changed = false;
  for (size_t at = 0; (at = text.find(':', at)) != std::string::npos; ++at) {
    if (!endsWithWord(text, at, "cookie")) continue;
    size_t i = at + 1;
    while (i < text.size() && isBlank(text[i])) ++i;
    if (text.compare(i, kHidden.size(), kHidden) != 0) continue;
    i += kHidden.size();
    // The pairs that follow, each "name=value", with ";" between them.
    for (;;) {
      size_t name = i;
      while (name < text.size() && (text[name] == ' ' || text[name] == '\t')) ++name;
      if (name == i) break;
      size_t eq = name;
      while (eq < text.size() && !isBlank(text[eq]) && text[eq] != '=' && text[eq] != ';' && text[eq] != ',') ++eq;
      if (eq == name || eq >= text.size() || text[eq] != '=') break;
      size_t end = eq + 1;
      while (end < text.size() && !isBlank(text[end]) && text[end] != ';') ++end;
      if (end > eq + 1 && isSessionCookieName(std::string_view(text).substr(name, eq - name)) &&
          std::string_view(text).substr(eq + 1, end - eq - 1) != kHidden) {
        text.replace(eq + 1, end - eq - 1, kHidden);
        end = eq + 1 + kHidden.size();
        changed = true;
      }
      if (end >= text.size() || text[end] != ';') break;
      i = end + 1;
    }
  }
  return changed;
}

std::vector<RedactionRule> defaultRedactionRules() {
  std::vector<RedactionRule> rules;
  rules.reserve(kRules.size());
  for (const auto& [expr, repl] : kRules) rules.push_back(compile(expr, repl));
  return rules;
}

std::vector<RedactionRule> redactionRulesInOrder() {
  std::vector<RedactionRule> rules{compile(kQuotedValueRule.first, kQuotedValueRule.second)};
  for (auto& r : defaultRedactionRules()) rules.push_back(std::move(r));
  for (const auto& [expr, repl] : kLaterRules) rules.push_back(compile(expr, repl));
  return rules;
}

Redactor::Redactor(bool enabled) : enabled_(enabled) {
  if (!enabled_) return;
  rules_ = defaultRedactionRules();
  quoted_ = compile(kQuotedValueRule.first, kQuotedValueRule.second);
  for (const auto& [expr, repl] : kLaterRules) later_.push_back(compile(expr, repl));
}

bool Redactor::RedactInPlace(std::string& text) const {
  if (!enabled_) return false;
  unsigned candidates = candidateRules(text);
  if (candidates == 0) return false;
  bool changed = false;
  // A replacement changes what can match after it, so the screen is taken again after one (only
  // lines holding a credential pay for that).
  auto replaced = [&](bool did) {
    if (!did) return;
    changed = true;
    candidates = candidateRules(text);
  };
  if (candidates >> kQuotedRule & 1u)
    replaced(re2::RE2::GlobalReplace(&text, *quoted_.expression, quoted_.replacement) > 0);
  bool six = false;
  for (size_t i = 0; i < rules_.size(); ++i) {
    if ((candidates >> i & 1u) && replaceAll(text, i, rules_[i])) six = true;
  }
  replaced(six);
  for (size_t i = 0; i < later_.size(); ++i) {
    if (candidates >> (kEscapedRule + i) & 1u)
      replaced(re2::RE2::GlobalReplace(&text, *later_[i].expression, later_[i].replacement) > 0);
  }
  if ((candidates >> kCookiesRule & 1u) && maskSessionCookies(text)) changed = true;
  return changed;
}

std::string Redactor::Redact(std::string_view text) const {
  std::string out(text);
  RedactInPlace(out);
  return out;
}

}  // namespace tamro::core
