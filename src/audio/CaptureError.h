#pragma once

#include <stdexcept>
#include <string>

namespace tandel {

// A capture that could not start, with the words a user reads after "Couldn't start
// capture: " ("no sound server is running", "the sound server refused the recording: …").
class CaptureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tandel
