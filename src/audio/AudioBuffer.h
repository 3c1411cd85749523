#pragma once

#include <cstdint>
#include <span>

namespace tandel {

// One buffer of an IO cycle's input buffer list; valid only during the callback.
struct AudioBuffer {
  std::uint32_t mNumberChannels = 0;
  std::uint32_t mDataByteSize = 0;
  const void* mData = nullptr;  // may be null
};

// An input buffer list: its buffers in order, read-only.
using AudioBufferList = std::span<const AudioBuffer>;

}  // namespace tandel
