#pragma once

#include <cstdint>

namespace tandel {

using AudioObjectID = std::uint32_t;
using OSStatus = std::int32_t;

// Four-character codes as 32-bit numbers, the first character in the most
// significant byte: code("dOut") == 0x644F7574.
constexpr std::uint32_t code(const char (&c)[5]) {
  return (std::uint32_t(std::uint8_t(c[0])) << 24) | (std::uint32_t(std::uint8_t(c[1])) << 16) |
         (std::uint32_t(std::uint8_t(c[2])) << 8) | std::uint32_t(std::uint8_t(c[3]));
}

// Object ids, selectors and scopes of the audio object model.
namespace audio {
inline constexpr AudioObjectID kSystemObject = 1;
inline constexpr AudioObjectID kUnknownObject = 0;

inline constexpr std::uint32_t kScopeGlobal = code("glob");
inline constexpr std::uint32_t kScopeOutput = code("outp");
inline constexpr std::uint32_t kScopeInput = code("inpt");
inline constexpr std::uint32_t kElementMain = 0;

inline constexpr std::uint32_t kProcessObjectList = code("prs#");  // system: process object ids
inline constexpr std::uint32_t kProcessPID = code("ppid");         // process: pid, signed 32-bit
inline constexpr std::uint32_t kProcessBundleID = code("pbid");    // process: string
inline constexpr std::uint32_t kProcessIsRunningOutput = code("piro");  // process: 32-bit, non-zero while playing
inline constexpr std::uint32_t kProcessDevices = code("pdv#");     // process, scope output: device ids
inline constexpr std::uint32_t kDefaultOutputDevice = code("dOut");  // system: device id
inline constexpr std::uint32_t kDeviceUID = code("uid ");          // device: string
inline constexpr std::uint32_t kObjectName = code("lnam");         // device: string
inline constexpr std::uint32_t kTapUID = code("tuid");             // tap: string
inline constexpr std::uint32_t kTapFormat = code("tfmt");          // tap: AudioStreamBasicDescription
inline constexpr std::uint32_t kNominalSampleRate = code("nsrt");  // device: 64-bit float

// AudioStreamBasicDescription::mFormatFlags bits.
inline constexpr std::uint32_t kFormatFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t kFormatFlagIsNonInterleaved = 1u << 5;
inline constexpr std::uint32_t kFormatLinearPCM = code("lpcm");

// TapDescription::muteBehavior.
inline constexpr int kTapUnmuted = 0;
inline constexpr int kTapMuted = 1;
inline constexpr int kTapMutedWhenTapped = 2;
}  // namespace audio

}  // namespace tandel
