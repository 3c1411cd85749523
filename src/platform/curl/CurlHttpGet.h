#pragma once

#include <atomic>

#include "base/SerialQueue.h"
#include "update/HttpGet.h"

namespace tandel {

// HTTP GET over libcurl, one request at a time on the thread "tandel.http".
// Only http and https are fetched (also across redirects), no cookie engine is
// enabled, and the request asks caches on the way not to answer from storage.
class CurlHttpGet : public HttpGet {
 public:
  // Main thread, before other threads use libcurl.
  CurlHttpGet();
  // Abandons the request in flight and those queued, so that quitting never waits
  // for a slow site; their completions still run, with an error.
  ~CurlHttpGet() override;

  void get(const Url& url, double timeoutSeconds, Completion done) override;

 private:
  static Response perform(const std::string& url, double timeoutSeconds, const std::atomic<bool>& abandon);

  std::atomic<bool> abandon_{false};
  SerialQueue queue_{"tandel.http"};
};

}  // namespace tandel
