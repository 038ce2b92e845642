#include "station/common/http_post.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace station {
namespace {

// libcurl's global set-up is not safe to race; it runs once, before the
// first request of any thread.
void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The part of `url` after the scheme, up to the path: [user@]host[:port].
std::string Authority(const std::string& url) {
  const size_t start = url.find("://");
  if (start == std::string::npos) return {};
  const size_t end = url.find_first_of("/?#", start + 3);
  return url.substr(start + 3, end == std::string::npos ? std::string::npos : end - start - 3);
}

std::string HostOf(const std::string& url) {
  std::string authority = Authority(url);
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (!authority.empty() && authority[0] == '[') {
    return authority.substr(0, authority.find(']') + 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace

bool IsHttpUrl(const std::string& url) {
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return false;
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return !HasUserinfo(url) && !HostOf(url).empty();
}

bool HasUserinfo(const std::string& url) {
  return Authority(url).find('@') != std::string::npos;
}

std::string MaskUserinfo(const std::string& url) {
  const std::string authority = Authority(url);
  const size_t at = authority.rfind('@');
  if (at == std::string::npos) return url;
  const size_t start = url.find("://") + 3;
  return url.substr(0, start) + "***" + url.substr(start + at);
}

bool IsPlainRemoteUrl(const std::string& url) {
  if (url.rfind("http://", 0) != 0) return false;
  const std::string host = HostOf(url);
  // 127.x.y.z written as an address: "127.0.0.1.example" is a name.
  const bool loopback_v4 = host.rfind("127.", 0) == 0 &&
                           host.find_first_not_of("0123456789.") == std::string::npos &&
                           std::count(host.begin(), host.end(), '.') == 3;
  return host != "localhost" && host != "[::1]" && !loopback_v4;
}

Status PostJson(const HttpPost& post) {
  InitOnce();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Status::Error("cannot start an HTTP request");
  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add = [&headers](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  add("Content-Type: application/json");
  if (!post.token.empty()) add("Authorization: Bearer " + post.token);
  for (const auto& [name, value] : post.headers) add(name + ": " + value);
  if (!headers) return Status::Error("cannot start an HTTP request");

  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, post.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, post.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post.body.size()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(post.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(post.timeout.count()));
  // The station's threads: no signal for a timed-out name lookup.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // A redirect would carry the token to wherever it points.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  const CURLcode done = curl_easy_perform(c);
  // libcurl's own words, without the timings its longer message gives: the
  // same failure reads the same at every attempt.
  if (done != CURLE_OK) return Status::Error(curl_easy_strerror(done));
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || code > 299) return Status::Error("HTTP " + std::to_string(code));
  return Status::Ok();
}

}  // namespace station
