/*
 * Parses the advice table once, on first use, and tries its patterns on a failure text in table
 * order. IsTransientFailure asks AdviceFor, so the first match settles both the advice and the
 * transient flag.
 */
#include "station/common/failure_advice.h"

#include <nlohmann/json.hpp>
#include <regex>

namespace station {

std::string_view FailureAdviceJson();  // generated from advice.json

namespace {

struct Entry {
  FailureAdvice advice;
  std::regex match;
};

const std::vector<Entry>& Entries() {
  static const std::vector<Entry> entries = [] {
    std::vector<Entry> out;
    const nlohmann::json table = nlohmann::json::parse(FailureAdviceJson());
    for (const auto& a : table.at("advice")) {
      FailureAdvice advice{a["id"], a["match"], a["advice"], a.value("transient", false)};
      // A pattern that does not compile throws; the static table then stays uninitialized and the
      // next call builds it again.
      std::regex match(advice.match, std::regex::ECMAScript);
      out.push_back({std::move(advice), std::move(match)});
    }
    return out;
  }();
  return entries;
}

}  // namespace

// The pointer leads into the static table, so the caller must not free it.
const FailureAdvice* AdviceFor(std::string_view result_and_text) {
  for (const Entry& e : Entries()) {
    if (std::regex_search(result_and_text.begin(), result_and_text.end(), e.match)) return &e.advice;
  }
  return nullptr;
}

bool IsTransientFailure(std::string_view result_and_text) {
  const FailureAdvice* advice = AdviceFor(result_and_text);
  return advice && advice->transient;
}

}  // namespace station
