#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "audio/AudioApp.h"
#include "audio/AudioCodes.h"

namespace tandel {

class AudioHardware;
class RunningApplications;

// Discovery of the applications that use audio. No state: every call reads the
// audio system and the running applications anew. `ownPid` is this program's
// process id, whose audio is never listed.
struct AudioApps {
  // One audio process object.
  struct Process {
    AudioObjectID object = 0;
    pid_t pid = 0;          // always above 0
    std::string bundleID;   // empty when absent or unreadable
    bool isPlaying = false;

    bool operator==(const Process&) const = default;
  };

  // The process objects in the audio system's order. Never fails.
  static std::vector<Process> processes(AudioHardware& hardware, pid_t ownPid = ::getpid());

  // The process objects grouped into applications, named and sorted: playing ones
  // first, then by lower-cased name. Never fails.
  static std::vector<AudioApp> list(AudioHardware& hardware, RunningApplications& running,
                                    pid_t ownPid = ::getpid());

  AudioApps() = delete;
};

}  // namespace tandel
