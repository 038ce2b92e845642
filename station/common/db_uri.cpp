/*
 * Finds the passwords of a database URI by position and puts "***" in their place, either in the
 * URI itself or in another text that may quote it. Both maskers rest on PasswordSpans, which
 * searches the string without validating it as a URI. Its spans come in ascending order and do not
 * overlap, and MaskUri needs both to replace them one by one.
 */
#include "station/common/db_uri.h"

#include <cctype>
#include <utility>
#include <vector>

namespace station {
namespace {

// Where the passwords of `uri` stand, as (start, length): the one of
// user:PASSWORD@ and the value of each password= parameter.
std::vector<std::pair<size_t, size_t>> PasswordSpans(const std::string& uri) {
  std::vector<std::pair<size_t, size_t>> spans;
  const size_t scheme = uri.find("://");
  if (scheme != std::string::npos) {
    const size_t start = scheme + 3;
    const size_t end = uri.find_first_of("/?", start);
    const size_t at = uri.rfind('@', end == std::string::npos ? uri.size() : end);
    if (at != std::string::npos && at >= start) {
      const size_t colon = uri.find(':', start);
      if (colon != std::string::npos && colon < at) spans.emplace_back(colon + 1, at - colon - 1);
    }
  }
  for (size_t at = uri.find("password="); at != std::string::npos;
       at = uri.find("password=", at + 1)) {
    // The match must open the string or follow a separator; one in the middle of a word is passed
    // over.
    if (at > 0 && std::string("?&; ").find(uri[at - 1]) == std::string::npos) continue;
    if (!spans.empty() && at < spans[0].first + spans[0].second) continue;  // inside user:...@
    const size_t value = at + 9;
    const size_t end = uri.find_first_of("&; ", value);
    spans.emplace_back(value, (end == std::string::npos ? uri.size() : end) - value);
  }
  return spans;
}

// %XX as the byte it stands for; anything else as it is.
std::string PercentDecoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must be there: "%41" becomes "A", while a closing "%4" is copied as it is.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void ReplaceAll(std::string* text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  // The search resumes after the inserted text; otherwise a password "*" would match inside its
  // own "***" forever.
  for (size_t at = text->find(what); at != std::string::npos; at = text->find(what, at + with.size())) {
    text->replace(at, what.size(), with);
  }
}

}  // namespace

bool IsDatabaseUri(const std::string& uri) {
  return uri.rfind("postgresql://", 0) == 0 || uri.rfind("postgres://", 0) == 0;
}

std::string MaskUri(const std::string& uri) {
  std::string out = uri;
  const auto spans = PasswordSpans(uri);
  // From the last, so that the earlier positions stay.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) out.replace(it->first, it->second, "***");
  return out;
}

std::string MaskPasswordsIn(const std::string& text, const std::string& uri) {
  std::string out = text;
  for (const auto& [start, length] : PasswordSpans(uri)) {
    const std::string password = uri.substr(start, length);
    ReplaceAll(&out, password, "***");
    // The message may quote the decoded form, so for "p%40ss" the text is searched for "p@ss" as
    // well.
    ReplaceAll(&out, PercentDecoded(password), "***");
  }
  return out;
}

}  // namespace station
