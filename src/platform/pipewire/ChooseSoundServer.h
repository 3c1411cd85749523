#pragma once

#include <functional>
#include <memory>

#include "audio/SoundServer.h"
#include "platform/pipewire/PipeWireSoundServer.h"

namespace tandel {

// The sound server backend for this run, chosen once at start: PipeWire itself
// when a PipeWire daemon answers on this user's socket, else the PulseAudio one
// that `pulseAudio` makes (for PulseAudio, or for pipewire-pulse without a
// reachable PipeWire socket). Writes one log line naming the backend.
std::unique_ptr<SoundServer> chooseSoundServer(PipeWireSoundServer::Identify identify,
                                               const std::function<std::unique_ptr<SoundServer>()>& pulseAudio);

}  // namespace tandel
