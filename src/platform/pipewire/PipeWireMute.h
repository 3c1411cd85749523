#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/pipewire/PipeWireGraph.h"

namespace tandel {

// Muting on PipeWire, on the loop's thread: a muted capture's streams are kept off
// their devices by taking their links to the device away for the capture's time,
// and are linked to the device they played on again when it ends. Nothing goes
// through the session manager, so it remembers nothing of this.
//
// The links taken away are told to tandel-mute-guard (DeviceLinks), a process of
// its own started at the first muted capture, which makes them again if this one
// is killed.
class PipeWireMute {
 public:
  // `guardProgram`: tandel-mute-guard (empty: no guard).
  PipeWireMute(PipeWireGraph& graph, std::string guardProgram);
  ~PipeWireMute();  // the guard, told nothing more, exits

  PipeWireMute(const PipeWireMute&) = delete;
  PipeWireMute& operator=(const PipeWireMute&) = delete;

  // Takes the links of `streams` to any device away (again, after each change of
  // the graph); they count on `sink`, where the capture heard them.
  void keepOff(std::uint64_t capture, const std::vector<std::uint32_t>& streams, std::uint32_t sink);
  // Links each stream that the capture kept off to the device it played on again.
  // The links linger: they stay when this program's recording and connection go.
  void giveBack(std::uint64_t capture, pw_core* core);
  // A stream or device is gone.
  void removed(std::uint32_t node);
  // The connection went: the ids told to the guard were its own.
  void disconnected();

 private:
  void tellGuard(const std::string& line);

  PipeWireGraph& graph_;
  std::string guardProgram_;
  int guard_ = -1;
  pid_t guardPid_ = -1;
};

}  // namespace tandel
