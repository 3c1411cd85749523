#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tandel {

// Captured audio, one or more IO cycles of interleaved 32-bit float samples back to
// back, immutable once made. Shared, never copied, on its way to the page's socket.
using AudioBatch = std::shared_ptr<const std::vector<std::uint8_t>>;

}  // namespace tandel
