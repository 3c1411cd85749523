/*
 * Each request is a blocking libcurl transfer run as a task of queue_, and its completion is
 * called on that same thread. Setting abandon_ makes waiting tasks answer with an error at once
 * and a running transfer stop at its next progress callback. The destructor relies on queue_ being
 * declared after abandon_: queue_ is destroyed first, and joining its thread runs the remaining
 * tasks while the flag still exists.
 */
#include "platform/curl/CurlHttpGet.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace tandel {
namespace {

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  // Returning fewer bytes than were offered would make libcurl fail the transfer.
  return size * count;
}

// Progress callback: a non-zero answer makes libcurl end the transfer.
int checkAbandon(void* abandon, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(abandon)->load() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

CurlHttpGet::CurlHttpGet() {
  // libcurl's global set-up runs once per process, however many objects are made.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlHttpGet::~CurlHttpGet() { abandon_ = true; }

void CurlHttpGet::get(const Url& url, double timeoutSeconds, Completion done) {
  queue_.post([this, url = url.text(), timeoutSeconds, done = std::move(done)] {
    done(perform(url, timeoutSeconds, abandon_));
  });
}

HttpGet::Response CurlHttpGet::perform(const std::string& url, double timeoutSeconds,
                                       const std::atomic<bool>& abandon) {
  Response response;
  if (abandon) {
    response.error = "the request was abandoned";
    return response;
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    response.error = "cannot create an HTTP request";
    return response;
  }
  // libcurl keeps the pointer to this list without copying it, so the list has to outlive the
  // transfer.
  std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "Cache-Control: no-cache"));
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Whole-transfer limit; at least 1 ms, since 0 would mean none.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(1L, long(timeoutSeconds * 1000)));
  // Timeouts must not use signals, since the transfer runs on a thread of its own.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  // libcurl calls the progress callback only when this is 0.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, checkAbandon);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&abandon));

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // A partial body is not handed out.
    response.body.clear();
    if (rc == CURLE_ABORTED_BY_CALLBACK)
      response.error = "the request was abandoned";
    else
      response.error = errorText[0] ? errorText : curl_easy_strerror(rc);
    return response;
  }
  // Answers such as 404 also arrive here, with their body and no error, so callers have to look at
  // the status.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = status;
  return response;
}

}  // namespace tandel
