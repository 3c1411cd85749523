/*
 * Exercises the helpers that read properties of audio objects: readProperty for single values,
 * readArray for lists of ids and readString for text. A SimulatedAudioSystem answers the calls;
 * tests give it devices, raw property bytes or injected failures. They then check either the value
 * returned or the message and status of the CoreAudioError thrown. fourCC is tested on its own as
 * well, since it puts the property's name into those messages.
 */
#include "audio/AudioObjectAccess.h"

#include <gtest/gtest.h>

#include <cstring>

#include "audio/support/SimulatedAudioSystem.h"

namespace tandel {
namespace {

using test::SimulatedAudioSystem;
using Call = SimulatedAudioSystem::Call;

constexpr AudioObjectID kObject = 500;
// Spells a readable code, which is why the failed read of this property further down reports
// "Reading test".
constexpr std::uint32_t kSelector = code("test");

// Four bytes per id in the machine's own byte order, the layout that readArray expects back.
std::vector<std::uint8_t> bytesOfIds(std::vector<std::uint32_t> ids) {
  std::vector<std::uint8_t> bytes(ids.size() * 4);
  std::memcpy(bytes.data(), ids.data(), bytes.size());
  return bytes;
}

TEST(AudioObjectAccessTest, FourCCKeepsAsciiBytesAndFallsBackToDecimal) {
  EXPECT_EQ(fourCC(0x644F7574), "dOut");
  EXPECT_EQ(fourCC(0x75696420), "uid ");  // trailing blank kept
  // The explicit length is needed because the text starts with zero bytes, at which a plain C
  // string would end. 0x7F in the next check is the highest byte still kept as a character.
  EXPECT_EQ(fourCC(0x00000001), std::string("\0\0\0\x01", 4));
  EXPECT_EQ(fourCC(0x7F7F7F7F), "\x7F\x7F\x7F\x7F");
  EXPECT_EQ(fourCC(0xFFFFFFFF), "4294967295");
  EXPECT_EQ(fourCC(0x61806263), "1635803747");  // one byte of 128 is enough
  EXPECT_EQ(fourCC(code("prs#")), "prs#");
}

TEST(AudioObjectAccessTest, ErrorTextFormCarriesMessageAndStatus) {
  const CoreAudioError minus("Unexpected tap format X", -1);
  EXPECT_EQ(minus.description(), "Unexpected tap format X (OSStatus -1)");
  EXPECT_STREQ(minus.what(), "Unexpected tap format X (OSStatus -1)");
  EXPECT_EQ(minus.message(), "Unexpected tap format X");
  EXPECT_EQ(minus.status(), -1);
  // The message ends in the blank that belongs to "uid ", and the description adds its own before
  // the bracket, hence two blanks.
  EXPECT_EQ(CoreAudioError("Reading uid ", 560947818).description(), "Reading uid  (OSStatus 560947818)");
}

TEST(AudioObjectAccessTest, ReadPropertyReturnsValueOrDefaultWhenNothingWritten) {
  SimulatedAudioSystem sim;
  const AudioObjectID device = sim.addDevice("dev", "Speakers", 44100, 2);
  EXPECT_EQ(readProperty<double>(sim, device, audio::kNominalSampleRate, audio::kScopeGlobal, 0.0), 44100.0);
  EXPECT_EQ(readProperty<std::uint32_t>(sim, audio::kSystemObject, audio::kDefaultOutputDevice,
                                        audio::kScopeGlobal, 0),
            device);

  sim.setRawProperty(kObject, {kSelector}, {});  // a read that writes nothing
  // The defaults are not zero, so a result that was merely zero-initialised would not pass.
  EXPECT_EQ(readProperty<std::int32_t>(sim, kObject, kSelector, audio::kScopeGlobal, -7), -7);
  EXPECT_EQ(readProperty<double>(sim, kObject, kSelector, audio::kScopeGlobal, 2.5), 2.5);
}

TEST(AudioObjectAccessTest, FailedReadsThrowWithStepPropertyAndStatus) {
  SimulatedAudioSystem sim;
  // Failures are injected per kind of call. Numbers go through getPropertyData and strings through
  // getStringProperty, so both can be armed at once without disturbing each other.
  sim.injectFailure({Call::getPropertyData, 1234});
  sim.injectFailure({Call::getStringProperty, -50});
  try {
    readProperty<double>(sim, kObject, audio::kNominalSampleRate, audio::kScopeGlobal, 0.0);
    FAIL() << "no error";
  } catch (const CoreAudioError& e) {
    EXPECT_EQ(e.message(), "Reading property nsrt");
    EXPECT_EQ(e.status(), 1234);
  }
  try {
    readString(sim, kObject, audio::kDeviceUID);
    FAIL() << "no error";
  } catch (const CoreAudioError& e) {
    EXPECT_EQ(e.message(), "Reading uid ");
    EXPECT_EQ(e.status(), -50);
  }
  // An array takes two calls, one for its size and one for its data. The message tells which of
  // them failed: "Sizing" here, "Reading" in the last case.
  sim.injectFailure({Call::getPropertyDataSize, 77});
  try {
    readArray(sim, audio::kSystemObject, audio::kProcessObjectList, audio::kScopeGlobal, 0);
    FAIL() << "no error";
  } catch (const CoreAudioError& e) {
    EXPECT_EQ(e.message(), "Sizing prs#");
    EXPECT_EQ(e.status(), 77);
  }
  // The sizing failure has to go first, or the next read would stop there and never reach the data
  // call.
  sim.clearFailures();
  sim.injectFailure({Call::getPropertyData, 88});
  // Real content is needed here: were the size under four bytes, readArray would return empty
  // without the data call that is meant to fail.
  sim.setRawProperty(kObject, {kSelector}, bytesOfIds({1, 2}));
  try {
    readArray(sim, kObject, kSelector, audio::kScopeGlobal, 0);
    FAIL() << "no error";
  } catch (const CoreAudioError& e) {
    EXPECT_EQ(e.message(), "Reading test");
    EXPECT_EQ(e.status(), 88);
  }
}

TEST(AudioObjectAccessTest, ReadArrayOfFewerThanFourBytesIsEmptyWithoutDataCall) {
  SimulatedAudioSystem sim;
  // Sizes 0 to 3 do not hold one four-byte id, so there is nothing to fetch once the size is
  // known.
  for (std::uint32_t size = 0; size < 4; ++size) {
    // Resets the counters, so that the counts below belong to this size alone.
    sim.clearCalls();
    sim.setRawProperty(kObject, {kSelector}, std::vector<std::uint8_t>(size, 0xAB));
    EXPECT_TRUE(readArray(sim, kObject, kSelector, audio::kScopeGlobal, 0).empty()) << size;
    EXPECT_EQ(sim.callCount(Call::getPropertyDataSize), 1u);
    EXPECT_EQ(sim.callCount(Call::getPropertyData), 0u) << size;
  }
}

TEST(AudioObjectAccessTest, ReadArrayKeepsOnlyWhatTheReadWrote) {
  SimulatedAudioSystem sim;
  // Sized at four elements (plus a stray byte), then only two are written.
  sim.setRawProperty(kObject, {kSelector, audio::kScopeOutput}, bytesOfIds({7, 8}), 17);
  // The announced 17 bytes make room for four ids, but the 8 bytes written are two. The result is
  // cut to those, or it would end in ids that the system never reported.
  EXPECT_EQ(readArray(sim, kObject, kSelector, audio::kScopeOutput, 0), (std::vector<std::uint32_t>{7, 8}));
  // The scope is part of the address.
  EXPECT_THROW(readArray(sim, kObject, kSelector, audio::kScopeGlobal, 0), CoreAudioError);

  const AudioObjectID a = sim.addProcess(10, "x");
  const AudioObjectID b = sim.addProcess(11, "y");
  EXPECT_EQ(readArray(sim, audio::kSystemObject, audio::kProcessObjectList, audio::kScopeGlobal, 0),
            (std::vector<std::uint32_t>{a, b}));
}

TEST(AudioObjectAccessTest, ReadStringOfNullIsEmpty) {
  SimulatedAudioSystem sim;
  const AudioObjectID named = sim.addDevice("uid-1", "Headphones");
  // A device without a name makes the system hand back a null string, which readString turns into
  // an empty one instead of throwing.
  const AudioObjectID unnamed = sim.addDevice("uid-2", std::nullopt);
  EXPECT_EQ(readString(sim, named, audio::kObjectName), "Headphones");
  EXPECT_EQ(readString(sim, named, audio::kDeviceUID), "uid-1");
  EXPECT_EQ(readString(sim, unnamed, audio::kObjectName), "");
}

}  // namespace
}  // namespace tandel
