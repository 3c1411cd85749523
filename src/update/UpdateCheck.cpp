/*
 * Asks a configured address which version it offers, compares that with the running one and tells
 * the observers. Timers lead to a GET, whose answer is parsed on the HTTP client's thread; only
 * the extracted version string is posted to the main thread, where the result is stored. An answer
 * that cannot be used is dropped there, so the previous result stands. Without an address nothing
 * is requested.
 */
#include "update/UpdateCheck.h"

#include <boost/json/parse.hpp>
#include <limits>

#include "base/SystemLog.h"

namespace tandel {

UpdateCheck::UpdateCheck(MainThread& mainThread, std::shared_ptr<HttpGet> http, std::string current,
                         std::optional<Url> url)
    : mainThread_(mainThread), http_(std::move(http)), current_(std::move(current)), url_(std::move(url)) {}

void UpdateCheck::addObserver(Observer observer) { observers_.push_back(std::move(observer)); }

void UpdateCheck::start() {
  if (!url_ || timer_) return;
  // Weak, so that neither a timer nor a pending request keeps this object alive. The object must
  // be owned by a shared_ptr, or the lock fails and no check runs.
  std::weak_ptr<UpdateCheck> weak = weak_from_this();
  mainThread_.startTimer(kFirstCheckDelaySeconds, false, [weak] {
    if (auto self = weak.lock()) self->check();
  });
  // Captured apart from `this`, which may be gone when the callback runs; the MainThread must
  // therefore outlive timers and requests.
  MainThread* mainThread = &mainThread_;
  timer_ = mainThread_.startTimer(kIntervalSeconds, true, [weak, mainThread] {
    mainThread->post([weak] {
      if (auto self = weak.lock()) self->check();
    });
  });
}

void UpdateCheck::check() {
  if (!url_) return;
  std::weak_ptr<UpdateCheck> weak = weak_from_this();
  MainThread* mainThread = &mainThread_;
  http_->get(*url_, kTimeoutSeconds, [weak, mainThread](HttpGet::Response response) {
    // On the HTTP client's thread: read only the response, then hop.
    auto offered = offeredVersion(response);
    if (!offered) return;
    mainThread->post([weak, offered = std::move(*offered)] {
      if (auto self = weak.lock()) self->receive(offered);
    });
  });
}

std::optional<std::string> UpdateCheck::offeredVersion(const HttpGet::Response& response) {
  if (!response.status || *response.status != 200) return std::nullopt;
  boost::system::error_code ec;
  auto json = boost::json::parse(response.body, ec);
  if (ec || !json.is_object()) return std::nullopt;
  const auto* host = json.get_object().if_contains("host");
  if (!host || !host->is_string()) return std::nullopt;
  return std::string(host->get_string());
}

void UpdateCheck::receive(const std::string& offered) {
  bool newer = isNewer(offered, current_);
  // An offer that is equal, older or not a version clears an earlier one. Observers run even when
  // the value is unchanged.
  setAvailable(newer ? std::optional<std::string>(offered) : std::nullopt);
  SystemLog::write("Tandel Host: update check: this is " + current_ + ", the site offers " + offered +
                   (available_ ? " (update available)" : ""));
}

void UpdateCheck::setAvailable(std::optional<std::string> value) {
  available_ = std::move(value);
  // Copy: an observer may add another.
  auto observers = observers_;
  for (auto& observer : observers) observer();
}

// Compares part by part as numbers, a missing part counting as 0: "1.10" is newer than "1.9",
// while "1.2" and "1.2.0" are equal.
bool UpdateCheck::isNewer(std::string_view candidate, std::string_view reference) {
  auto a = parts(candidate);
  if (!a) return false;
  auto b = parts(reference);
  if (!b) return false;
  std::size_t n = std::max(a->size(), b->size());
  for (std::size_t i = 0; i < n; ++i) {
    std::int64_t x = i < a->size() ? (*a)[i] : 0;
    std::int64_t y = i < b->size() ? (*b)[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

namespace {
// A base-10 integer with an optional sign and at least one digit, in the 64-bit range.
std::optional<std::int64_t> integer(std::string_view piece) {
  bool negative = false;
  if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
    negative = piece.front() == '-';
    piece.remove_prefix(1);
  }
  if (piece.empty()) return std::nullopt;
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1;
  std::uint64_t magnitude = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = std::uint64_t(c - '0');
    // Tested before multiplying, so the magnitude cannot wrap. After 922337203685477580 a digit 8
    // still fits (2^63), a 9 does not.
    if (magnitude > (kMaxMagnitude - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // 2^63 has no positive int64 form to negate, so the minimum is returned directly.
  if (negative) return magnitude == kMaxMagnitude ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(magnitude);
  if (magnitude == kMaxMagnitude) return std::nullopt;
  return std::int64_t(magnitude);
}
}  // namespace

std::optional<std::vector<std::int64_t>> UpdateCheck::parts(std::string_view text) {
  std::vector<std::int64_t> values;
  for (;;) {
    auto dot = text.find('.');
    auto value = integer(text.substr(0, dot));
    // An empty piece fails too, so "1..2" and "1." are no versions; "+1" passes as 1.
    if (!value || *value < 0) return std::nullopt;
    values.push_back(*value);
    if (values.size() > 4) return std::nullopt;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return values;
}

}  // namespace tandel
