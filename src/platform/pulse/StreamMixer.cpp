/*
 * Sums per-input float queues into cycles of a fixed size. push() appends interleaved samples to
 * one input's queue, and pop() or popAll() hand out summed cycles while due() agrees. No timer is
 * involved: a stall is measured by how far the fullest queue has run ahead of a short one. Reads
 * advance a head index instead of erasing, and push() reclaims that space, so returned pointers
 * reach into live buffers. There is no locking here, so the caller must keep calls from
 * overlapping.
 */
#include "platform/pulse/StreamMixer.h"

#include <algorithm>

namespace tandel {

// Channels and cycle are at least 1, as both are divisors. The queue limit is raised to cycle plus
// stall, since due() could otherwise never see a queue long enough to give up on a stalled input.
StreamMixer::StreamMixer(int channels, std::size_t cycleFrames, std::size_t stallFrames,
                         std::size_t maxQueuedFrames)
    : channels_(std::max(channels, 1)),
      cycleFrames_(std::max<std::size_t>(cycleFrames, 1)),
      stallFrames_(stallFrames),
      maxQueuedFrames_(std::max(maxQueuedFrames, cycleFrames_ + stallFrames)) {}

void StreamMixer::add(int key, bool joinsRunningMix) {
  if (find(key) != nullptr) return;
  Input input;
  input.key = key;
  input.joining = joinsRunningMix;
  inputs_.push_back(std::move(input));
}

void StreamMixer::remove(int key) {
  std::erase_if(inputs_, [key](const Input& i) { return i.key == key; });
}

StreamMixer::Input* StreamMixer::find(int key) {
  for (auto& i : inputs_)
    if (i.key == key) return &i;
  return nullptr;
}

void StreamMixer::push(int key, const float* data, std::size_t frames) {
  Input* input = find(key);
  if (input == nullptr || frames == 0) return;
  const std::size_t channels = std::size_t(channels_);
  if (input->joining) {
    // The others' latest frames were delivered together with this one: start it
    // where their queues end.
    input->joining = false;
    // With another input holding 1440 frames and a first delivery of 480, 960 frames of silence go
    // in front so that both queues end together.
    std::size_t others = 0;
    for (const auto& i : inputs_)
      if (i.key != key) others = std::max(others, i.frames(channels_));
    if (others > frames) input->queue.insert(input->queue.end(), (others - frames) * channels, 0.0f);
  }
  const std::size_t samples = frames * channels;
  if (data != nullptr)
    input->queue.insert(input->queue.end(), data, data + samples);
  else
    input->queue.insert(input->queue.end(), samples, 0.0f);
  input->active = true;
  // Bounded queue: only an input that runs faster than the others (another clock)
  // ever reaches it.
  const std::size_t queued = input->frames(channels_);
  if (queued > maxQueuedFrames_) input->head += (queued - maxQueuedFrames_) * channels;
  // Compact once the consumed part dominates.
  if (input->head > 0 && input->head >= input->queue.size() / 2) {
    input->queue.erase(input->queue.begin(), input->queue.begin() + std::ptrdiff_t(input->head));
    input->head = 0;
  }
}

std::size_t StreamMixer::queuedCycles() const {
  std::size_t most = 0;
  for (const auto& i : inputs_) most = std::max(most, i.frames(channels_));
  return most / cycleFrames_;
}

bool StreamMixer::due() const {
  if (inputs_.empty()) return false;
  std::size_t most = 0;
  bool activeShort = false;
  for (const auto& i : inputs_) {
    const std::size_t f = i.frames(channels_);
    most = std::max(most, f);
    if (i.active && f < cycleFrames_) activeShort = true;
  }
  if (most < cycleFrames_) return false;
  // With a cycle of 480 and a stall margin of 960, an active input that is short holds the mix
  // back until another has 1440 frames queued.
  return !activeShort || most >= cycleFrames_ + stallFrames_;
}

const float* StreamMixer::take() {
  const std::size_t samples = cycleFrames_ * std::size_t(channels_);
  if (inputs_.size() == 1) {
    Input& only = inputs_.front();
    // due() has already established that the lone queue holds a whole cycle, so no length is
    // tested here.
    const float* cycle = only.queue.data() + only.head;
    only.head += samples;
    return cycle;
  }
  const std::size_t start = sum_.size();
  sum_.resize(start + samples, 0.0f);
  float* sum = sum_.data() + start;
  for (auto& i : inputs_) {
    const std::size_t available = std::min(i.queue.size() - i.head, samples);
    const float* src = i.queue.data() + i.head;
    for (std::size_t s = 0; s < available; ++s) sum[s] += src[s];
    i.head += available;
    if (available < samples) i.active = false;  // stalled: not waited for until it delivers
  }
  return sum;
}

const float* StreamMixer::pop() {
  if (!due()) return nullptr;
  sum_.clear();
  return take();
}

StreamMixer::Cycles StreamMixer::popAll() {
  Cycles cycles;
  sum_.clear();
  // Without a push in between, a lone input's cycles follow each other in its queue.
  while (due()) {
    const float* cycle = take();
    if (cycles.count++ == 0) cycles.samples = cycle;
  }
  // Summed cycles grow sum_, which may have moved.
  if (cycles.count > 0 && inputs_.size() > 1) cycles.samples = sum_.data();
  return cycles;
}

}  // namespace tandel
