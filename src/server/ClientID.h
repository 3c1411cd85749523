#pragma once

#include <cstdint>

namespace tandel {

// The identity of one connected page: unique for the life of the process and never
// reused, so an identity kept after its page has gone never names another page.
using ClientID = std::uint64_t;

}  // namespace tandel
