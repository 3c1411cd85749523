#pragma once

#include <string>
#include <vector>

#include "audio/AudioCodes.h"

namespace tandel {

// What a process tap records: the given processes, or every process except the
// given ones, on one stream of one output device.
struct TapDescription {
  std::vector<AudioObjectID> processes;
  bool excludesProcesses = false;  // true: `processes` are the ones left out
  std::string deviceUID;
  int stream = 0;
  std::string uuid;
  std::string name;
  bool isPrivate = false;
  int muteBehavior = audio::kTapUnmuted;  // audio::kTapUnmuted, kTapMuted, kTapMutedWhenTapped
};

}  // namespace tandel
