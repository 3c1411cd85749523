#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/AudioCodes.h"
#include "audio/AudioHardware.h"
#include "audio/CoreAudioError.h"
#include "audio/PropertyAddress.h"

namespace tandel {

// Typed reads of audio object properties. Every failed call throws CoreAudioError
// with a message naming the step and the property, and the call's status.

// A four-character code as text: its four bytes, most significant first, when all
// are ASCII (blanks and control characters kept), else the value in decimal.
std::string fourCC(std::uint32_t value);

// One fixed-size value at (selector, scope, main element). The buffer starts as
// `defaultValue`, so a read that writes nothing yields it.
template <typename T>
  requires std::same_as<T, std::uint32_t> || std::same_as<T, std::int32_t> || std::same_as<T, double>
T readProperty(AudioHardware& hardware, AudioObjectID object, std::uint32_t selector,
               std::uint32_t scope, T defaultValue) {
  T value = defaultValue;
  std::uint32_t size = sizeof(T);
  const PropertyAddress address{selector, scope, audio::kElementMain};
  const OSStatus status = hardware.getPropertyData(object, address, size, &value);
  if (status != 0) throw CoreAudioError("Reading property " + fourCC(selector), status);
  return value;
}

// An array of 32-bit values (object ids). Each slot starts as `element`; a property
// that shrank between sizing and reading yields only the elements written.
std::vector<std::uint32_t> readArray(AudioHardware& hardware, AudioObjectID object,
                                     std::uint32_t selector, std::uint32_t scope,
                                     std::uint32_t element);

// A string property of global scope; a null string is the empty text.
std::string readString(AudioHardware& hardware, AudioObjectID object, std::uint32_t selector);

}  // namespace tandel
