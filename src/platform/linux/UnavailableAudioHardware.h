#pragma once

#include "audio/AudioHardware.h"

namespace tandel {

// An audio system that is not there: every call fails with kStatus, so the list of
// applications is empty and a capture start reports the step that failed.
class UnavailableAudioHardware : public AudioHardware {
 public:
  static constexpr OSStatus kStatus = OSStatus(code("!hrd"));

  OSStatus getPropertyDataSize(AudioObjectID, const PropertyAddress&, std::uint32_t&) override { return kStatus; }
  OSStatus getPropertyData(AudioObjectID, const PropertyAddress&, std::uint32_t&, void*) override { return kStatus; }
  OSStatus getStringProperty(AudioObjectID, const PropertyAddress&, std::optional<std::string>&) override {
    return kStatus;
  }
  OSStatus createProcessTap(const TapDescription&, AudioObjectID&) override { return kStatus; }
  OSStatus destroyProcessTap(AudioObjectID) override { return kStatus; }
  OSStatus createAggregateDevice(const boost::json::object&, AudioObjectID&) override { return kStatus; }
  OSStatus destroyAggregateDevice(AudioObjectID) override { return kStatus; }
  OSStatus createIOProcID(AudioObjectID, SerialQueue&, IOBlock, IOProcID&) override { return kStatus; }
  OSStatus destroyIOProcID(AudioObjectID, IOProcID) override { return kStatus; }
  OSStatus deviceStart(AudioObjectID, IOProcID) override { return kStatus; }
  OSStatus deviceStop(AudioObjectID, IOProcID) override { return kStatus; }
};

}  // namespace tandel
