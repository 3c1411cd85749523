#pragma once

#include <cstdint>

#include "audio/AudioCodes.h"

namespace tandel {

// Where a property lives: selector, scope and element (always the main element here).
struct PropertyAddress {
  std::uint32_t selector = 0;
  std::uint32_t scope = audio::kScopeGlobal;
  std::uint32_t element = audio::kElementMain;
  bool operator==(const PropertyAddress&) const = default;
};

}  // namespace tandel
