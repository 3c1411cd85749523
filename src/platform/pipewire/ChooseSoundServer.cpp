/*
 * Probes for a PipeWire daemon, logs the outcome and builds the matching backend.
 */
#include "platform/pipewire/ChooseSoundServer.h"

#include "base/SystemLog.h"

namespace tandel {

std::unique_ptr<SoundServer> chooseSoundServer(PipeWireSoundServer::Identify identify,
                                               const std::function<std::unique_ptr<SoundServer>()>& pulseAudio) {
  if (PipeWireSoundServer::daemonRunning()) {
    SystemLog::write("Tandel Host: sound server backend: PipeWire");
    return std::make_unique<PipeWireSoundServer>(std::move(identify));
  }
  SystemLog::write("Tandel Host: sound server backend: PulseAudio");
  // The factory runs only on this path, so choosing PipeWire never builds a PulseAudio backend.
  return pulseAudio();
}

}  // namespace tandel
