#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tandel {

// One IO cycle of captured audio: interleaved 32-bit float samples, immutable once
// made. Shared, never copied, on its way to the page's socket.
using AudioChunk = std::shared_ptr<const std::vector<std::uint8_t>>;

}  // namespace tandel
