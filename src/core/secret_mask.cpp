#include "core/secret_mask.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/strings.h"

namespace tamro::core {
namespace {

constexpr auto npos = std::string_view::npos;

bool is_blank(char c) { return kSpaces.find(c) != npos; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_alnum(char c) { return is_lower(c) || is_upper(c) || (c >= '0' && c <= '9'); }
char lower(char c) { return is_upper(c) ? char(c - 'A' + 'a') : c; }
// A character of an option or variable name.
bool is_name_char(char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.'; }

// Words that name a secret on their own (redis's "requirepass" and "masterauth", PostgreSQL's
// "PGPASSWORD" and Erlang's "-setcookie" are written as one word).
constexpr std::array<std::string_view, 21> kSecretWords = {
    "password", "passwd",     "pass",       "pwd",         "passphrase", "passcode",   "secret",
    "secrets",  "token",      "apikey",     "accesskey",   "secretkey",  "privatekey", "credential",
    "credentials", "auth",    "requirepass", "masterauth", "pgpassword", "cookie",     "setcookie"};
// Neighbours that name a secret together: "api-key", "access_key_id", "privateKey".
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kSecretPairs = {
    {{"api", "key"}, {"access", "key"}, {"secret", "key"}, {"private", "key"}}};
// A last word that makes the value a place where the secret is kept, not the secret:
// "--password-file=/run/secrets/db", "--tls-private-key-file=/etc/ssl/k.pem".
constexpr std::array<std::string_view, 5> kPlaceWords = {"file", "path", "dir", "filename", "env"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

bool is_auth_scheme(std::string_view w) {
  const std::string l = to_lower(w);
  return l == "basic" || l == "bearer" || l == "digest" || l == "token" || l == "negotiate" || l == "ntlm" ||
         l == "apikey";
}

bool ends_with_fold(std::string_view w, std::string_view lower_suffix) {
  return w.size() >= lower_suffix.size() && to_lower(w.substr(w.size() - lower_suffix.size())) == lower_suffix;
}

// Separators of a word's parts for a bare "user:pass@host": the DSN after "--dsn=", inside
// "tcp(...)", in a list.
bool is_part_boundary(char c) {
  return c == '=' || c == ',' || c == ';' || c == '(' || c == ')' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '&' || c == '?';
}

// "user:pass@host" without a scheme (a MySQL DSN "root:pw@tcp(...)", redis's ":pw@host"). Neither
// part may hold "/": "registry:5000/app@sha256:..." is an image, not a login.
std::string mask_bare_userinfo(std::string_view w) {
  std::string out;
  out.reserve(w.size());
  size_t i = 0;
  while (i < w.size()) {
    if (is_part_boundary(w[i])) {
      out.push_back(w[i++]);
      continue;
    }
    size_t j = i;
    while (j < w.size() && !is_part_boundary(w[j])) ++j;
    const std::string_view part = w.substr(i, j - i);
    i = j;
    const size_t at = part.rfind('@');
    if (at != npos && at + 1 < part.size() && (is_alnum(part[at + 1]) || part[at + 1] == '[') &&
        part.find("://") == npos) {
      const std::string_view left = part.substr(0, at);
      const size_t colon = left.find(':');
      if (colon != npos && colon + 1 < left.size() && left.find('/') == npos) {
        out.append(left.substr(0, colon + 1)).append(kRedacted).append(part.substr(at));
        continue;
      }
    }
    out.append(part);
  }
  return out;
}

// Secret-named pairs inside a word after "?", "&", "," or ";": a URL's query ("?token=x&a=b") or
// mount-style options ("rw,password=x,uid=0"); the value ends at the next of those signs.
std::string mask_inner_pairs(std::string_view w) {
  std::string out;
  size_t copied = 0;
  for (size_t eq = w.find('='); eq != npos; eq = w.find('=', eq + 1)) {
    size_t start = eq;
    while (start > 0 && is_name_char(w[start - 1])) --start;
    if (start == 0 || start == eq || std::string_view("?&,;").find(w[start - 1]) == npos) continue;
    if (start < copied || !secret_name(w.substr(start, eq - start))) continue;
    size_t end = eq + 1;
    while (end < w.size() && std::string_view("&,;").find(w[end]) == npos) ++end;
    if (end == eq + 1) continue;
    out.append(w.substr(copied, eq + 1 - copied)).append(kRedacted);
    copied = end;
    eq = end - 1;
  }
  if (copied == 0) return std::string(w);
  out.append(w.substr(copied));
  return out;
}

// What every word gets: URLs, bare logins and inner pairs.
std::string mask_parts(std::string_view w) {
  if (w.find_first_of("@=") == npos) return std::string(w);
  return mask_inner_pairs(mask_bare_userinfo(mask_url_credentials(w)));
}

}  // namespace

bool secret_name(std::string_view name) {
  std::string prev, word;
  bool secret = false;
  auto finish = [&] {
    if (word.empty()) return;
    if (one_of(kSecretWords, word)) secret = true;
    for (const auto& [a, b] : kSecretPairs)
      if (prev == a && word == b) secret = true;
    prev = std::move(word);
    word.clear();
  };
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '-' || c == '_' || c == '.') {
      finish();
      continue;
    }
    if (is_upper(c) && i > 0 && is_lower(name[i - 1])) finish();
    word.push_back(lower(c));
  }
  finish();
  return secret && !one_of(kPlaceWords, prev);
}

std::string mask_url_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (;;) {
    const size_t scheme = text.find("://", from);
    if (scheme == npos) break;
    const size_t start = scheme + 3;
    size_t end = start;  // the URL ends at a blank or a quote
    while (end < text.size() && !is_blank(text[end]) && text[end] != '"' && text[end] != '\'') ++end;
    size_t authority_end = start;
    while (authority_end < end && std::string_view("/?#").find(text[authority_end]) == npos) ++authority_end;
    const std::string_view authority = text.substr(start, authority_end - start);
    size_t info_end = npos;  // where the user information ends (its "@")
    if (const size_t at = authority.rfind('@'); at != npos) {
      if (at > 0) info_end = start + at;
    } else if (authority_end < end && text[authority_end] == '/' && authority.find(':') != npos) {
      // A password holding "/" ends the authority early for a URL parser, but the "@" after it
      // still ends the password for the program that reads it.
      size_t query = authority_end;
      while (query < end && text[query] != '?' && text[query] != '#') ++query;
      if (const size_t at = text.substr(authority_end, query - authority_end).rfind('@'); at != npos)
        info_end = authority_end + at;
    }
    out.append(text.substr(from, start - from));
    if (info_end == npos) {
      out.append(authority);
      from = authority_end;
      continue;
    }
    const std::string_view userinfo = text.substr(start, info_end - start);
    const size_t colon = userinfo.find(':');
    if (colon != npos) out.append(userinfo.substr(0, colon + 1));
    out.append(kRedacted);
    from = info_end;
  }
  out.append(text.substr(from));
  return out;
}

std::string mask_command_line(std::string_view cmdline) {
  // What the next word is: an ordinary word, a secret, the scheme of an authorization header (or
  // its credential), or a cookie of a "Cookie:" header.
  enum class Next { Word, Secret, AuthScheme, Cookie };
  Next next = Next::Word;
  bool mysql = false, redis_cli = false, sshpass = false;
  std::string out;
  out.reserve(cmdline.size() + 16);
  size_t i = 0;
  while (i < cmdline.size()) {
    if (is_blank(cmdline[i])) {
      out.push_back(cmdline[i++]);
      continue;
    }
    size_t j = i;
    while (j < cmdline.size() && !is_blank(cmdline[j])) ++j;
    const std::string_view word = cmdline.substr(i, j - i);
    i = j;
    const bool option = word.size() > 1 && word[0] == '-';

    if (next != Next::Word) {
      const Next was = next;
      next = Next::Word;
      if (!option) {
        if (was == Next::AuthScheme && is_auth_scheme(word)) {
          out.append(word);
          next = Next::Secret;
        } else if (was == Next::Cookie && word.find('=') != npos) {
          // "a=b;" keeps its name; a ";" at its end says another cookie follows.
          out.append(word.substr(0, word.find('=') + 1)).append(kRedacted);
          if (word.back() == ';') {
            out.push_back(';');
            next = Next::Cookie;
          }
        } else {
          out.append(kRedacted);
        }
        continue;
      }
    }

    if (option) {
      const size_t dashes = word[1] == '-' ? 2 : 1;
      const std::string_view body = word.substr(dashes);
      // Short options that carry a password in the programs that have them: "-pX" or "-p X".
      if (dashes == 1 && !body.empty() &&
          (((mysql || sshpass) && body[0] == 'p') || (redis_cli && body[0] == 'a'))) {
        if (body.size() == 1) {
          next = Next::Secret;
          out.append(word);
        } else {
          out.append(word.substr(0, 2)).append(kRedacted);
        }
        continue;
      }
      const size_t eq = body.find('=');
      if (eq != npos && secret_name(body.substr(0, eq))) {
        out.append(word.substr(0, dashes + eq + 1)).append(kRedacted);
        continue;
      }
      if (eq == npos && secret_name(body)) next = Next::Secret;
      out.append(mask_parts(word));
      continue;
    }

    const std::string_view base = word.substr(word.rfind('/') == npos ? 0 : word.rfind('/') + 1);
    if (base.starts_with("mysql") || base.starts_with("mariadb")) mysql = true;
    if (base == "redis-cli") redis_cli = true;
    if (base == "sshpass") sshpass = true;
    // Header words, as "curl -H 'Authorization: Bearer x'" leaves them.
    if (word.back() == ':') {
      if (ends_with_fold(word, "authorization:")) {
        next = Next::AuthScheme;
      } else if (ends_with_fold(word, "cookie:")) {
        next = Next::Cookie;
      } else if (secret_name(word.substr(0, word.size() - 1))) {
        next = Next::Secret;
      }
      out.append(word);
      continue;
    }
    // An assignment: "DB_PASS=x", "password=x".
    if (const size_t eq = word.find('='); eq != npos && eq > 0 &&
                                          std::all_of(word.begin(), word.begin() + eq, is_name_char) &&
                                          secret_name(word.substr(0, eq))) {
      out.append(word.substr(0, eq + 1)).append(kRedacted);
      continue;
    }
    out.append(mask_parts(word));
  }
  return out;
}

}  // namespace tamro::core
