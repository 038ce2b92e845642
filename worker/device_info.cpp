// Device keys derived from a boot version text (model key, second field)
// and boot.txt, where the plan records why no group of a package fitted.
#include <algorithm>
#include <string>
#include <string_view>

#include "worker/worker_state.h"

namespace worker {
namespace {

// Another worker holding boot.txt finishes its one write quickly; waiting a
// little keeps that text from being lost needlessly, and never stalls a run.
constexpr unsigned kBootTextLockWaitMs = 1000;

std::string WithoutBlanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

}  // namespace

bool HasHdMarker(std::string_view version) {
  return version.find(".HD") != std::string_view::npos ||
         version.find(".QHD") != std::string_view::npos;
}

std::string ExtractSecondField(std::string t) {
  const size_t first = t.find('.');
  if (first == std::string::npos) return std::string();
  t.erase(0, first + 1);
  const size_t second = t.find('.');
  if (second == std::string::npos) return std::string();
  return t.substr(0, second);
}

std::string CHollowstave_2Dlg::ExtractModelKey(std::string t) {
  // A model name from para.ini wins over the dotted fields; blanks are
  // ignored on both sides so "M 50" matches "M50".
  const int models = std::min(nModelCount, kMaxModels);
  for (int i = 0; i < models; ++i) {
    t = WithoutBlanks(t);
    const std::string candidate = WithoutBlanks(szModel[static_cast<size_t>(i)].data());
    if (!candidate.empty() && t.find(candidate) != std::string::npos) return candidate;
  }
  // Dotted fields: drop two leading fields, keep everything up to the last
  // dot of the rest (third field, or third and fourth of a five-field text).
  for (int pass = 0; pass < 2; ++pass) {
    const size_t dot = t.find('.');
    if (dot == std::string::npos) return std::string();
    t.erase(0, dot + 1);
  }
  const size_t last = t.rfind('.');
  if (last == std::string::npos) return std::string();
  return t.substr(0, last);
}

void CHollowstave_2Dlg::WriteBootText(const std::string& text) {
  if (nLogSwitch == 0) return;
  auto file = env->OpenExclusive(strLogRoot + "boot.txt", platform::OpenMode::kReplace,
                                 kBootTextLockWaitMs);
  if (!file) return;
  // The text counts up to its first NUL, as a C string would.
  const std::string_view body(text.c_str());
  file->Write(std::string(body) + "\r\n");
}

}  // namespace worker
