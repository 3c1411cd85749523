#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "audio/AudioApp.h"
#include "audio/SoundServer.h"

namespace tandel {

// Discovery of the applications that use audio, from one picture of the sound
// server: reads memory only. `ownPid` is this program's process id, whose audio is
// never listed.
struct AudioApps {
  // The server's client processes grouped into applications, named and sorted:
  // playing ones first, then by lower-cased name. Never fails; a server that is not
  // connected gives an empty list.
  static std::vector<AudioApp> list(const SoundServer::State& state, pid_t ownPid = ::getpid());

  // `bundleID` is `identifier` or one of its sub-identifiers ("identifier.more"):
  // the rule by which the list groups a process under an application.
  static bool belongsTo(const std::string& bundleID, const std::string& identifier);

  // The listed application whose bundleID is `bundleID`; none when it is not listed.
  static const AudioApp* find(const std::vector<AudioApp>& apps, const std::string& bundleID);

  AudioApps() = delete;
};

}  // namespace tandel
