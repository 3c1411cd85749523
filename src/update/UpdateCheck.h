#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/MainThread.h"
#include "base/Url.h"
#include "update/HttpGet.h"

namespace tandel {

// Once a day, fetches the site's version file and publishes the version it offers
// when that is newer than the running one. Only informs; never downloads anything.
// Lives in a std::shared_ptr: the scheduled work and the HTTP completion hold it
// weakly. Main thread only, except where noted.
class UpdateCheck : public std::enable_shared_from_this<UpdateCheck> {
 public:
  using Observer = std::function<void()>;

  static constexpr double kFirstCheckDelaySeconds = 5.0;
  static constexpr double kIntervalSeconds = 86400.0;
  static constexpr double kTimeoutSeconds = 15.0;

  // `current` is the running version, `url` the version file (none: no checks).
  // `mainThread` must outlive every request in flight.
  UpdateCheck(MainThread& mainThread, std::shared_ptr<HttpGet> http, std::string current, std::optional<Url> url);

  UpdateCheck(const UpdateCheck&) = delete;
  UpdateCheck& operator=(const UpdateCheck&) = delete;

  // The site's version when the last successful check found it newer than current().
  const std::optional<std::string>& available() const { return available_; }
  const std::string& current() const { return current_; }
  const std::optional<Url>& url() const { return url_; }
  bool started() const { return timer_.has_value(); }

  // Called on the main thread after every assignment of available().
  void addObserver(Observer observer);

  // Schedules the first check 5 seconds from now and a check every 24 hours; does
  // nothing without a url or when already started.
  void start();
  // One fetch and comparison; the result arrives later on the main thread.
  void check();

  // Whether `candidate` is a later version than `reference`; false when either does
  // not parse. Any thread.
  static bool isNewer(std::string_view candidate, std::string_view reference);
  // The dot-separated numbers of a version: 1 to 4 non-negative base-10 integers.
  static std::optional<std::vector<std::int64_t>> parts(std::string_view text);

  // The offered version in a response, if the response is a usable version file.
  // Any thread.
  static std::optional<std::string> offeredVersion(const HttpGet::Response& response);

 private:
  void receive(const std::string& offered);
  void setAvailable(std::optional<std::string> value);

  MainThread& mainThread_;
  std::shared_ptr<HttpGet> http_;
  std::optional<std::string> available_;
  const std::string current_;
  const std::optional<Url> url_;
  std::optional<MainThread::TimerId> timer_;
  std::vector<Observer> observers_;
};

}  // namespace tandel
