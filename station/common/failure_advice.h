// What to do about a failed run, and whether its failure is a passing one:
// the table of station/web/assets/advice.json, which the dashboard shows
// beside a failure and by which the station runs a unit again
// (retry_transient=). One table, so the advice and the retries never
// disagree about a text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace station {

struct FailureAdvice {
  std::string id;
  std::string match;  // a regular expression, searched in "result: text"
  std::string advice;
  bool transient = false;  // a dropped link, a status read that timed out
};

// The first entry whose match is found in `result_and_text` ("failed:
// status read failed (...)"); null when none is.
const FailureAdvice* AdviceFor(std::string_view result_and_text);

// Whether a run that ended so failed for a passing reason.
bool IsTransientFailure(std::string_view result_and_text);

}  // namespace station
