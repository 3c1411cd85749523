/*
 * Checks how TapCapture::handle turns the buffers of one audio cycle into a chunk of interleaved
 * samples for the chosen channels. The fixture's onAudio receiver collects chunks, and run() makes
 * one call and returns the chunk or nothing. Input samples are derived from their frame and
 * channel, so a sample in the wrong place shows up in the comparison. The tap's data sits at the
 * end of the buffer list: the last buffer when interleaved, otherwise the last buffers, one per
 * tap channel.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "audio/TapCapture.h"
#include "audio/support/SimulatedAudioSystem.h"

namespace tandel {
namespace {

using test::SimulatedAudioSystem;

// Input samples that name their frame and channel.
float in(std::uint64_t frame, int channel) { return SimulatedAudioSystem::sample(frame, channel); }

// Frame by frame with the channels inside, which is also the layout of a delivered chunk, so the
// result serves both as input and as expectation.
std::vector<float> interleaved(std::uint32_t frames, int channels) {
  std::vector<float> values;
  for (std::uint32_t f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c) values.push_back(in(f, c));
  return values;
}

std::vector<float> channel(std::uint32_t frames, int c) {
  std::vector<float> values;
  for (std::uint32_t f = 0; f < frames; ++f) values.push_back(in(f, c));
  return values;
}

// Stores a pointer into `values` and copies nothing, so the vector has to outlive the call to
// handle and must not be resized before it.
AudioBuffer bufferOf(const std::vector<float>& values, std::uint32_t channels) {
  return {channels, std::uint32_t(values.size() * sizeof(float)), values.data()};
}

// A chunk is a run of bytes, so the samples are copied out rather than read through a cast
// pointer. The division drops any bytes after the last whole sample.
std::vector<float> floatsOf(const TapCapture::Chunk& chunk) {
  std::vector<float> values(chunk.size() / sizeof(float));
  std::memcpy(values.data(), chunk.data(), values.size() * sizeof(float));
  return values;
}

class ConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = std::make_shared<TapCapture>(sim);
    // handle delivers through this callback, and the chunks are expected to be there as soon as
    // the call returns.
    capture->onAudio = [this](TapCapture::Chunk chunk) { chunks.push_back(std::move(chunk)); };
  }

  // One call of handle; the chunk it delivered, or none.
  std::optional<TapCapture::Chunk> run(const std::vector<AudioBuffer>& list, int tapChannels, bool nonInterleaved,
                                       int first, int outChannels) {
    // Without this, a chunk from an earlier call could be taken for the result of this one.
    chunks.clear();
    capture->handle(AudioBufferList(list), tapChannels, nonInterleaved, first, outChannels);
    EXPECT_LE(chunks.size(), 1u);
    if (chunks.empty()) return std::nullopt;
    return chunks.front();
  }

  // Declared before the capture that is built on it, so that it is constructed first and destroyed
  // last.
  SimulatedAudioSystem sim;
  std::shared_ptr<TapCapture> capture;
  std::vector<TapCapture::Chunk> chunks;
};

TEST_F(ConversionTest, StereoInterleavedIsAByteCopyOfTheLastBuffer) {
  const std::vector<float> other(8, -1.0f);
  const std::vector<float> tap = interleaved(5, 2);
  // Five frames of two 4-byte samples give the 40 bytes checked below. The leading buffer is
  // filled with -1, so taking the wrong one would be seen.
  const auto chunk = run({bufferOf(other, 2), bufferOf(tap, 2)}, 2, false, 0, 2);
  ASSERT_TRUE(chunk);
  ASSERT_EQ(chunk->size(), 40u);
  EXPECT_EQ(std::memcmp(chunk->data(), tap.data(), 40), 0);

  // Every byte of the buffer, even a partial frame.
  const std::vector<std::uint8_t> odd = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // A stereo frame is 8 bytes, so these 11 are one frame and 3 bytes of the next. When the tap's
  // layout already matches the output, the bytes pass through without regard to frames, unlike the
  // six-channel case further down.
  const auto oddChunk = run({AudioBuffer{2, 11, odd.data()}}, 2, false, 0, 2);
  ASSERT_TRUE(oddChunk);
  EXPECT_EQ(*oddChunk, odd);
}

TEST_F(ConversionTest, MonoInEitherFormCarriesOneChannel) {
  const std::vector<float> mono = channel(7, 0);
  for (bool nonInterleaved : {false, true}) {
    SCOPED_TRACE(nonInterleaved);
    // With a single channel both layouts hold the same bytes, so either flag has to give the same
    // 7 * 4 = 28 bytes.
    const auto chunk = run({bufferOf(mono, 1)}, 1, nonInterleaved, 0, 1);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->size(), 28u);
    EXPECT_EQ(floatsOf(*chunk), mono);
  }
}

TEST_F(ConversionTest, SixChannelsKeepTwoFromTheFirstChannel) {
  constexpr std::uint32_t kFrames = 9;
  std::vector<std::vector<float>> planes;
  for (int c = 0; c < 6; ++c) planes.push_back(channel(kFrames, c));
  const std::vector<float> packed = interleaved(kFrames, 6);

  // 4 is the last start that leaves room for two of the six channels.
  for (int first : {0, 2, 4}) {
    SCOPED_TRACE(first);
    std::vector<float> expected;
    for (std::uint32_t f = 0; f < kFrames; ++f) {
      expected.push_back(in(f, first));
      expected.push_back(in(f, first + 1));
    }
    std::vector<AudioBuffer> list;
    // The non-interleaved form has one buffer per channel, so the position in the list selects the
    // channel.
    for (const auto& plane : planes) list.push_back(bufferOf(plane, 1));
    const auto planar = run(list, 6, true, first, 2);
    ASSERT_TRUE(planar);
    // Two channels of 4 bytes make 8 bytes per output frame, 72 for the 9 frames.
    EXPECT_EQ(planar->size(), 8 * kFrames);
    EXPECT_EQ(floatsOf(*planar), expected);

    const auto mixed = run({bufferOf(packed, 6)}, 6, false, first, 2);
    ASSERT_TRUE(mixed);
    EXPECT_EQ(floatsOf(*mixed), expected);
  }
}

TEST_F(ConversionTest, InterleavedDropsAPartialFrameAtTheEnd) {
  std::vector<float> packed = interleaved(4, 6);
  // 24 samples become 29, and 29 / 6 leaves 4 whole frames. The stray samples reach channel 4 of
  // the fifth frame, the first one selected here, so a conversion that rounded up would put a 99
  // in the chunk.
  packed.resize(packed.size() + 5, 99.0f);  // 5 samples of a fifth frame
  const auto chunk = run({bufferOf(packed, 6)}, 6, false, 4, 2);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(floatsOf(*chunk), (std::vector<float>{in(0, 4), in(0, 5), in(1, 4), in(1, 5), in(2, 4), in(2, 5),
                                                   in(3, 4), in(3, 5)}));
}

TEST_F(ConversionTest, LeadingBuffersBeforeTheTapAreSkipped) {
  // Three buffers with a two-channel tap put the tap at index 3 - 2 = 1. Counting from the front
  // instead would mix these -1 samples into the output.
  const std::vector<float> other(12, -1.0f);
  const std::vector<float> left = channel(6, 0);
  const std::vector<float> right = channel(6, 1);
  // Non-interleaved: the tap is the last two buffers, whatever precedes them.
  const auto chunk = run({bufferOf(other, 2), bufferOf(left, 1), bufferOf(right, 1)}, 2, true, 0, 2);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(floatsOf(*chunk), interleaved(6, 2));
}

TEST_F(ConversionTest, NullChannelIsSilentAndTheOtherIntact) {
  std::vector<std::vector<float>> planes;
  for (int c = 0; c < 6; ++c) planes.push_back(channel(4, c));
  std::vector<AudioBuffer> list;
  for (const auto& plane : planes) list.push_back(bufferOf(plane, 1));
  // Channel 3 is the second of the pair selected from channel 2. Only its pointer is cleared, the
  // byte size stays, so the pointer itself has to be checked before reading. The frame count comes
  // from the first tap buffer and remains 4.
  list[3].mData = nullptr;
  const auto chunk = run(list, 6, true, 2, 2);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(floatsOf(*chunk), (std::vector<float>{in(0, 2), 0, in(1, 2), 0, in(2, 2), 0, in(3, 2), 0}));
}

TEST_F(ConversionTest, ShortChannelIsNeverReadPastItsEnd) {
  // The first tap buffer sets the frame count; a shorter selected one ends in silence.
  // Each buffer is allocated at exactly its byte size so a sanitizer sees any over-read.
  const auto left = std::make_unique<float[]>(6);
  const auto right = std::make_unique<float[]>(2);
  for (int f = 0; f < 6; ++f) left[f] = in(f, 0);
  for (int f = 0; f < 2; ++f) right[f] = in(f, 1);
  // 24 bytes on the left set 6 frames. The 9 bytes on the right hold 9 / 4 = 2 samples, so from
  // the third frame on the right channel is 0.
  const std::vector<AudioBuffer> list = {{1, 24, left.get()}, {1, 9, right.get()}};  // 2 samples and a stray byte
  const auto chunk = run(list, 2, true, 0, 2);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(floatsOf(*chunk),
            (std::vector<float>{in(0, 0), in(0, 1), in(1, 0), in(1, 1), in(2, 0), 0, in(3, 0), 0, in(4, 0), 0, in(5, 0), 0}));

  // A longer selected buffer gives only the first buffer's frame count.
  const std::vector<float> shortLeft = channel(2, 0);
  const std::vector<float> longRight = channel(5, 1);
  const auto trimmed = run({bufferOf(shortLeft, 1), bufferOf(longRight, 1)}, 2, true, 0, 2);
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(floatsOf(*trimmed), interleaved(2, 2));
}

TEST_F(ConversionTest, CyclesThatDeliverNothing) {
  const std::vector<float> stereo = interleaved(4, 2);
  const std::vector<float> plane = channel(4, 0);
  const std::vector<std::uint8_t> threeBytes = {1, 2, 3};
  // The fields after the name are the arguments of run() in the same order.
  struct Row {
    const char* name;
    std::vector<AudioBuffer> list;
    int tapChannels;
    bool nonInterleaved;
    int first;
    int outChannels;
  };
  // In the planar rows the first tap buffer sets the frame count, so 0 or 3 bytes there mean no
  // frames even though the second buffer is full. The selection has to fit the tap as well:
  // starting at channel 1 with two outputs needs 3 channels where the tap has 2. Null data in the
  // interleaved form cancels the whole cycle, whereas a null planar channel only falls silent.
  const std::vector<Row> rows = {
      {"interleaved, empty list", {}, 2, false, 0, 2},
      {"interleaved, channel count differs", {bufferOf(stereo, 2)}, 6, false, 0, 2},
      {"interleaved, last buffer's count differs", {bufferOf(stereo, 2), bufferOf(stereo, 1)}, 2, false, 0, 2},
      {"interleaved, zero bytes", {AudioBuffer{2, 0, stereo.data()}}, 2, false, 0, 2},
      {"interleaved, null data", {AudioBuffer{2, 32, nullptr}}, 2, false, 0, 2},
      {"non-interleaved, empty list", {}, 1, true, 0, 1},
      {"non-interleaved, fewer buffers than channels", {bufferOf(plane, 1)}, 2, true, 0, 2},
      {"non-interleaved, first buffer empty", {AudioBuffer{1, 0, plane.data()}, bufferOf(plane, 1)}, 2, true, 0, 2},
      {"non-interleaved, first buffer under a sample",
       {AudioBuffer{1, 3, threeBytes.data()}, bufferOf(plane, 1)}, 2, true, 0, 2},
      {"first channel outside the tap", {bufferOf(plane, 1), bufferOf(plane, 1)}, 2, true, 1, 2},
      {"more output channels than the tap has", {bufferOf(plane, 1)}, 1, false, 0, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(run(row.list, row.tapChannels, row.nonInterleaved, row.first, row.outChannels));
  }

  // Without a receiver nothing is made.
  capture->onAudio = nullptr;
  // This stereo buffer would give a chunk if a receiver were set. The last run() above left
  // `chunks` empty, so the check below speaks for this call alone.
  capture->handle(AudioBufferList(std::vector<AudioBuffer>{bufferOf(stereo, 2)}), 2, false, 0, 2);
  EXPECT_TRUE(chunks.empty());
}

}  // namespace
}  // namespace tandel
