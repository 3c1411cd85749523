#pragma once

#include <cstddef>
#include <vector>

namespace tandel {

// Sums several streams of interleaved float frames into one, a fixed number of
// frames at a time. Each input keeps its own queue; a cycle is taken once every
// active input holds a cycle's frames, so streams that arrive together are summed
// sample for sample and none is dropped or repeated. An input that falls behind by
// more than the stall margin (a corked or dying stream) is not waited for: it adds
// what it has, silence for the rest, and is idle until it delivers again.
class StreamMixer {
 public:
  StreamMixer(int channels, std::size_t cycleFrames, std::size_t stallFrames,
              std::size_t maxQueuedFrames);

  int channels() const { return channels_; }
  std::size_t cycleFrames() const { return cycleFrames_; }

  // Adds an input under `key` (a key already present is left as it is). An input
  // that joins a running mix has its first delivery lined up with the end of the
  // others' queues, so that it sounds from the moment it arrives.
  void add(int key, bool joinsRunningMix);
  void remove(int key);
  bool empty() const { return inputs_.empty(); }

  // Appends `frames` frames to an input's queue; null `data` appends silence. An
  // input's queue never holds more than the maximum: its oldest frames go first.
  void push(int key, const float* data, std::size_t frames);

  // The next summed cycle (cycleFrames × channels samples) when one is due, else
  // null. Valid until the next call of the mixer. A lone input's cycle is handed
  // out from its queue as it is.
  const float* pop();

  // Whole cycles queued in the fullest input: what popAll() takes, unless an input
  // is waited for.
  std::size_t queuedCycles() const;

  // Every summed cycle that is due, back to back: `count` cycles at `samples`, or
  // none. Valid until the next call of the mixer; a lone input's cycles are handed
  // out from its queue as they are.
  struct Cycles {
    const float* samples = nullptr;
    std::size_t count = 0;
  };
  Cycles popAll();

 private:
  struct Input {
    int key = 0;
    std::vector<float> queue;  // interleaved samples
    std::size_t head = 0;      // first unread sample
    bool active = true;
    bool joining = false;      // first delivery still to be lined up
    std::size_t frames(int channels) const { return (queue.size() - head) / std::size_t(channels); }
  };

  Input* find(int key);
  bool due() const;
  // Takes the next due cycle: from a lone input's queue as it is, else summed at the
  // end of sum_.
  const float* take();

  int channels_;
  std::size_t cycleFrames_;
  std::size_t stallFrames_;
  std::size_t maxQueuedFrames_;
  std::vector<Input> inputs_;
  std::vector<float> sum_;
};

}  // namespace tandel
