#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/Url.h"

namespace tandel {

// One HTTP GET. The request is never answered from a cache, sends no cookies and
// stores none, and gives up after its time-out.
class HttpGet {
 public:
  struct Response {
    // The HTTP status code; absent when no HTTP response arrived (transport error,
    // time-out, an address that is not HTTP).
    std::optional<long> status;
    std::string body;
    // What went wrong when `status` is absent.
    std::string error;
  };
  using Completion = std::function<void(Response response)>;

  virtual ~HttpGet() = default;

  // Any thread. `done` runs once, on a background thread of the implementation.
  virtual void get(const Url& url, double timeoutSeconds, Completion done) = 0;
};

}  // namespace tandel
