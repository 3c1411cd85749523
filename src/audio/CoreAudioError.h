#pragma once

#include <exception>
#include <string>

#include "audio/AudioCodes.h"

namespace tandel {

// A failed audio system call: what failed, and the call's status (-1 where the
// failure is not a call's). what() is the text form, description().
class CoreAudioError : public std::exception {
 public:
  CoreAudioError(std::string message, OSStatus status);

  const std::string& message() const { return message_; }
  OSStatus status() const { return status_; }
  // The message, then " (OSStatus <status>)".
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string message_;
  OSStatus status_;
  std::string description_;
};

}  // namespace tandel
