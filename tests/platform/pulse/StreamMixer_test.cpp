#include "platform/pulse/StreamMixer.h"

#include <gtest/gtest.h>

#include <vector>

namespace tandel {
namespace {

// One channel, cycles of 4 frames, a stall margin of 8 frames, at most 20 queued.
StreamMixer mixer() { return StreamMixer(1, 4, 8, 20); }

// The next cycle into `out`, if one is due.
bool pop(StreamMixer& m, std::vector<float>& out) {
  const float* cycle = m.pop();
  if (cycle == nullptr) return false;
  out.assign(cycle, cycle + m.cycleFrames() * std::size_t(m.channels()));
  return true;
}

std::vector<float> run(float first, std::size_t count) {
  std::vector<float> v(count);
  for (std::size_t i = 0; i < count; ++i) v[i] = first + float(i);
  return v;
}

TEST(StreamMixerTest, SumsInputsSampleForSampleWhateverTheirDeliverySizes) {
  StreamMixer m = mixer();
  m.add(1, false);
  m.add(2, false);
  const std::vector<float> a = run(0, 12), b = run(100, 12);
  std::vector<float> out, all;
  // Input 1 in pieces of 3, input 2 in pieces of 5 and 7.
  m.push(1, a.data(), 3);
  m.push(2, b.data(), 5);
  m.push(1, a.data() + 3, 3);
  while (pop(m, out)) all.insert(all.end(), out.begin(), out.end());
  m.push(1, a.data() + 6, 6);
  m.push(2, b.data() + 5, 7);
  while (pop(m, out)) all.insert(all.end(), out.begin(), out.end());
  ASSERT_EQ(all.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(all[i], a[i] + b[i]) << i;
}

TEST(StreamMixerTest, StalledInputIsNotWaitedForAndLosesNothingWhenItResumes) {
  StreamMixer m = mixer();
  m.add(1, false);
  m.add(2, false);
  std::vector<float> out;
  const std::vector<float> a = run(0, 12), b = run(100, 2);
  m.push(2, b.data(), 2);
  m.push(1, a.data(), 11);
  EXPECT_FALSE(pop(m, out)) << "within the margin input 2 is waited for";
  m.push(1, a.data() + 11, 1);
  ASSERT_TRUE(pop(m, out)) << "past the margin it is not";
  EXPECT_EQ(out, (std::vector<float>{100, 102, 2, 3}));  // its two frames, then silence
  ASSERT_TRUE(pop(m, out)) << "idle now: not waited for";
  EXPECT_EQ(out, (std::vector<float>{4, 5, 6, 7}));
  // It delivers again and is waited for again; its samples all arrive.
  const std::vector<float> c = run(200, 4);
  m.push(2, c.data(), 4);
  ASSERT_TRUE(pop(m, out));
  EXPECT_EQ(out, (std::vector<float>{208, 210, 212, 214}));
}

TEST(StreamMixerTest, InputJoiningARunningMixStartsWhereTheOthersQueuesEnd) {
  StreamMixer m = mixer();
  m.add(1, false);
  std::vector<float> out;
  const std::vector<float> a = run(0, 6);
  m.push(1, a.data(), 6);
  ASSERT_TRUE(pop(m, out));  // 0..3 out, 4 and 5 queued
  m.add(2, true);
  const std::vector<float> b = run(100, 1);
  m.push(2, b.data(), 1);  // delivered with input 1's frame 5
  const std::vector<float> more = run(6, 2);
  m.push(1, more.data(), 2);
  const std::vector<float> b2 = run(101, 2);
  m.push(2, b2.data(), 2);
  ASSERT_TRUE(pop(m, out));
  EXPECT_EQ(out, (std::vector<float>{4, 5 + 100, 6 + 101, 7 + 102}));
}

// A lone input's cycles come straight from its queue, which is compacted as it goes.
TEST(StreamMixerTest, LoneInputComesOutInOrderWhateverItsDeliverySizes) {
  StreamMixer m = mixer();
  m.add(1, false);
  const std::vector<float> a = run(0, 60);
  std::vector<float> out, all;
  std::size_t at = 0;
  for (std::size_t size : {3, 5, 1, 7, 4, 9, 2, 11, 6, 12}) {
    m.push(1, a.data() + at, size);
    at += size;
    while (pop(m, out)) all.insert(all.end(), out.begin(), out.end());
  }
  EXPECT_EQ(all, run(0, 60));
}

TEST(StreamMixerTest, InputRunningAheadKeepsOnlyTheNewestFrames) {
  StreamMixer m = mixer();
  m.add(1, false);
  std::vector<float> out;
  const std::vector<float> a = run(0, 24);
  m.push(1, a.data(), 24);  // 4 more than the 20 kept
  ASSERT_TRUE(pop(m, out));
  EXPECT_EQ(out, (std::vector<float>{4, 5, 6, 7}));
}

TEST(StreamMixerTest, PopAllHandsOutEveryDueCycleBackToBackAsPopWould) {
  // A lone input (handed out from its queue) and two inputs (summed), each fed
  // alike into a mixer popped cycle by cycle and one popped all at once.
  for (const int inputs : {1, 2}) {
    SCOPED_TRACE(inputs);
    StreamMixer single = mixer(), all = mixer();
    for (int key = 1; key <= inputs; ++key) {
      single.add(key, false);
      all.add(key, false);
    }
    const std::vector<float> a = run(0, 14), b = run(100, 14);
    for (StreamMixer* m : {&single, &all}) {
      m->push(1, a.data(), 14);
      if (inputs == 2) m->push(2, b.data(), 13);
    }
    std::vector<float> expected, out;
    while (pop(single, out)) expected.insert(expected.end(), out.begin(), out.end());
    const StreamMixer::Cycles cycles = all.popAll();
    ASSERT_EQ(cycles.count, 3u);
    EXPECT_EQ(std::vector<float>(cycles.samples, cycles.samples + 12), expected);
    EXPECT_EQ(all.popAll().count, 0u);
  }
}

}  // namespace
}  // namespace tandel
