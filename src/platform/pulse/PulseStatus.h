#pragma once

#include "audio/AudioCodes.h"

namespace tandel::pulse {

// Statuses that the sound-server audio hardware returns besides 0.
inline constexpr OSStatus kNoServer = OSStatus(code("!srv"));         // no sound server connected
inline constexpr OSStatus kBadObject = OSStatus(code("!obj"));        // no such object
inline constexpr OSStatus kUnknownProperty = OSStatus(code("who?"));  // the object has no such property
inline constexpr OSStatus kBadSize = OSStatus(code("!siz"));          // the buffer is too small
inline constexpr OSStatus kUnsupported = OSStatus(code("unop"));      // not something this system does
inline constexpr OSStatus kTimedOut = OSStatus(code("time"));         // the sound server did not answer in time
inline constexpr OSStatus kRefused = OSStatus(code("!pa "));          // the sound server refused a request

}  // namespace tandel::pulse
