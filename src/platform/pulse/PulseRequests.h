#pragma once

#include <pulse/operation.h>

#include <cstddef>
#include <list>

namespace tandel {

// The questions and orders of one owner that are on their way to the sound server:
// each Request (which holds a `pa_operation* operation` and whatever its answer
// needs) stays at one address until its answer is in, so that it can be the
// answer's userdata. Its owner counts what is still due before letting go.
//
// Sound server thread.
template <typename Request>
class PulseRequests {
 public:
  PulseRequests() = default;
  PulseRequests(const PulseRequests&) = delete;
  PulseRequests& operator=(const PulseRequests&) = delete;
  // Nothing is answered after this: what is still on its way is cancelled.
  ~PulseRequests() {
    for (Request& r : list_) {
      if (r.operation) {
        pa_operation_cancel(r.operation);
        pa_operation_unref(r.operation);
      }
    }
  }

  // A new request, to be given to track() with its operation.
  Request* add(Request request) {
    list_.push_back(std::move(request));
    return &list_.back();
  }
  // Keeps the request until its answer is in; if the operation could not be sent
  // (null), lets go of it at once and says so.
  bool track(Request* request, pa_operation* operation) {
    if (operation == nullptr) {
      finish(request);
      return false;
    }
    request->operation = operation;
    return true;
  }
  // Its answer is in.
  void finish(Request* request) {
    for (auto it = list_.begin(); it != list_.end(); ++it) {
      if (&*it != request) continue;
      if (it->operation) pa_operation_unref(it->operation);
      list_.erase(it);
      return;
    }
  }
  // The connection is gone, and with it every answer.
  void forget() {
    for (Request& r : list_)
      if (r.operation) pa_operation_unref(r.operation);
    list_.clear();
  }
  std::size_t size() const { return list_.size(); }

 private:
  std::list<Request> list_;
};

}  // namespace tandel
