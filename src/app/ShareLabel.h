#pragma once

#include <string>
#include <vector>

namespace tandel {

// The words that say what a capture shares: in the consent dialog ("all system
// audio except “Chat”", "“Game” and “Music”") and as its name in "started" and the
// menu ("All system audio except Chat", "Game and Music").
struct ShareLabel {
  // `names`: for all system audio, the applications left out (none: everything);
  // else the applications shared, in the page's order.
  static std::string dialog(bool system, const std::vector<std::string>& names);
  static std::string name(bool system, const std::vector<std::string>& names);

  ShareLabel() = delete;
};

}  // namespace tandel
