/*
 * Composes the error text once, from message_, which must stay declared before description_.
 */
#include "audio/CoreAudioError.h"

namespace tandel {

CoreAudioError::CoreAudioError(std::string message, OSStatus status)
    : message_(std::move(message)),
      status_(status),
      description_(message_ + " (OSStatus " + std::to_string(status) + ")") {}

}  // namespace tandel
