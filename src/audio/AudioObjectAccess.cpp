/*
 * Reads array and string properties through AudioHardware and turns a nonzero status into a
 * CoreAudioError. An array takes two calls, one for its size and one for its data, and the second
 * may report fewer bytes. fourCC puts the selector into the error text.
 */
#include "audio/AudioObjectAccess.h"

#include <algorithm>
#include <optional>

namespace tandel {

std::string fourCC(std::uint32_t value) {
  const char bytes[4] = {char((value >> 24) & 0xFF), char((value >> 16) & 0xFF),
                         char((value >> 8) & 0xFF), char(value & 0xFF)};
  // One byte of 128 or more turns the whole value into decimal: 0x80000000 gives "2147483648".
  for (char b : bytes)
    if (static_cast<unsigned char>(b) >= 128) return std::to_string(value);
  return std::string(bytes, 4);
}

std::vector<std::uint32_t> readArray(AudioHardware& hardware, AudioObjectID object,
                                     std::uint32_t selector, std::uint32_t scope,
                                     std::uint32_t element) {
  const PropertyAddress address{selector, scope, audio::kElementMain};
  std::uint32_t size = 0;
  OSStatus status = hardware.getPropertyDataSize(object, address, size);
  if (status != 0) throw CoreAudioError("Sizing " + fourCC(selector), status);
  if (size < sizeof(std::uint32_t)) return {};

  // The division drops a partial trailing value: a size of 10 gives two slots, and the read is
  // then offered 8 bytes.
  std::vector<std::uint32_t> values(size / sizeof(std::uint32_t), element);
  std::uint32_t bytes = std::uint32_t(values.size() * sizeof(std::uint32_t));
  status = hardware.getPropertyData(object, address, bytes, values.data());
  if (status != 0) throw CoreAudioError("Reading " + fourCC(selector), status);
  // With 12 bytes sized and 8 reported by the read, two values remain; min keeps a larger report
  // from growing the vector.
  values.resize(std::min<std::size_t>(values.size(), bytes / sizeof(std::uint32_t)));
  return values;
}

std::string readString(AudioHardware& hardware, AudioObjectID object, std::uint32_t selector) {
  const PropertyAddress address{selector, audio::kScopeGlobal, audio::kElementMain};
  std::optional<std::string> value;
  const OSStatus status = hardware.getStringProperty(object, address, value);
  if (status != 0) throw CoreAudioError("Reading " + fourCC(selector), status);
  return value.value_or(std::string());
}

}  // namespace tandel
