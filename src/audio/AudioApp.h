#pragma once

#include <string>
#include <vector>

#include "audio/AudioCodes.h"

namespace tandel {

// One application that uses audio now, as shown to pages.
struct AudioApp {
  std::string bundleID;  // grouping key: the application's identifier, or a lone process's own
  std::string name;      // display name
  std::vector<AudioObjectID> processObjects;  // in the order met
  bool isPlaying = false;                     // at least one of them is playing

  bool operator==(const AudioApp&) const = default;
};

}  // namespace tandel
