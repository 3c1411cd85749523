/*
 * A plain record whose fields all start at zero.
 */
#pragma once

#include <cstdint>

namespace tandel {

// The 40-byte stream description of a tap.
struct AudioStreamBasicDescription {
  double mSampleRate = 0;
  std::uint32_t mFormatID = 0;
  std::uint32_t mFormatFlags = 0;
  std::uint32_t mBytesPerPacket = 0;
  std::uint32_t mFramesPerPacket = 0;
  std::uint32_t mBytesPerFrame = 0;
  std::uint32_t mChannelsPerFrame = 0;
  std::uint32_t mBitsPerChannel = 0;
  std::uint32_t mReserved = 0;
};
// One double and eight 32-bit fields, 8 + 8 * 4; another field would stop the build.
static_assert(sizeof(AudioStreamBasicDescription) == 40);

}  // namespace tandel
