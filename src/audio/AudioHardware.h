#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "audio/AudioBuffer.h"
#include "audio/AudioCodes.h"
#include "audio/PropertyAddress.h"
#include "audio/TapDescription.h"

namespace tandel {

class SerialQueue;

// The audio hardware interface: objects are 32-bit ids (the system object is 1),
// every call returns a status, 0 for success. Property reads, process taps, private
// aggregate devices and IO callbacks.
class AudioHardware {
 public:
  using IOProcID = std::uint64_t;
  // Called once per IO cycle on the queue given at registration.
  using IOBlock = std::function<void(AudioBufferList input)>;

  virtual ~AudioHardware() = default;

  // Byte size of a property's value.
  virtual OSStatus getPropertyDataSize(AudioObjectID object, const PropertyAddress& address,
                                       std::uint32_t& size) = 0;
  // Reads a fixed-size or array property into `data`; `size` goes in as the buffer's
  // byte size and comes back as the bytes written.
  virtual OSStatus getPropertyData(AudioObjectID object, const PropertyAddress& address,
                                   std::uint32_t& size, void* data) = 0;
  // Reads a string property; an absent string is the null reference.
  virtual OSStatus getStringProperty(AudioObjectID object, const PropertyAddress& address,
                                     std::optional<std::string>& value) = 0;

  virtual OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tapID) = 0;
  virtual OSStatus destroyProcessTap(AudioObjectID tapID) = 0;

  // The description's keys: "name", "uid", "master", "private", "stacked",
  // "tapautostart", "subdevices" (array of {"uid"}), "taps" (array of {"drift", "uid"}).
  // The tap's stream is the device's last input stream.
  virtual OSStatus createAggregateDevice(const boost::json::object& description,
                                         AudioObjectID& deviceID) = 0;
  virtual OSStatus destroyAggregateDevice(AudioObjectID deviceID) = 0;

  // Registers `block` to run on `queue` once per IO cycle of `device`. After
  // destroyIOProcID returns, no further call of the block is queued.
  virtual OSStatus createIOProcID(AudioObjectID device, SerialQueue& queue, IOBlock block,
                                  IOProcID& procID) = 0;
  virtual OSStatus destroyIOProcID(AudioObjectID device, IOProcID procID) = 0;
  virtual OSStatus deviceStart(AudioObjectID device, IOProcID procID) = 0;
  virtual OSStatus deviceStop(AudioObjectID device, IOProcID procID) = 0;
};

}  // namespace tandel
