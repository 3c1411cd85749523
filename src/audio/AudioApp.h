#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tandel {

// One application that uses audio now, as shown to pages.
struct AudioApp {
  std::string bundleID;  // grouping key: the application's identifier, or a lone process's own
  std::string name;      // display name
  std::vector<pid_t> processObjects;  // the sound server's client processes grouped here, in the order met
  bool isPlaying = false;             // at least one of them is playing

  bool operator==(const AudioApp&) const = default;
};

}  // namespace tandel
