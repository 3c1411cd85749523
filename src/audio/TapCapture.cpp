#include "audio/TapCapture.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "audio/CaptureError.h"

namespace tandel {

namespace {

constexpr std::size_t kSampleBytes = sizeof(float);

// Copies `Out` samples of every input frame of `stride` samples. A fixed size lets each
// frame's copy compile to plain loads and stores instead of a library call.
template <std::size_t Out>
void pickFrames(const float* from, std::size_t stride, std::uint8_t* to, std::size_t frames) {
  for (std::size_t j = 0; j < frames; ++j) {
    std::memcpy(to, from, Out * kSampleBytes);
    from += stride;
    to += Out * kSampleBytes;
  }
}

// Hands a pooled slot's room to the shared count of the batch made of its bytes, and
// marks the slot free once the last receiver has let go: deallocate() is the count's
// last use of that room, and everything the receivers did with the batch happened
// before it. Copies keep the slot alive while its batch is out.
template <class T, class Slot>
struct SlotAllocator {
  using value_type = T;

  explicit SlotAllocator(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
  template <class U>
  SlotAllocator(const SlotAllocator<U, Slot>& other) : slot(other.slot) {}

  T* allocate(std::size_t n) {
    static_assert(sizeof(T) <= sizeof(Slot::count) && alignof(T) <= alignof(std::max_align_t),
                  "a batch's shared count does not fit its slot");
    if (n != 1) throw std::bad_alloc();
    return reinterpret_cast<T*>(slot->count);
  }
  void deallocate(T*, std::size_t) noexcept { slot->held.store(false, std::memory_order_release); }

  template <class U>
  bool operator==(const SlotAllocator<U, Slot>& other) const {
    return slot == other.slot;
  }

  std::shared_ptr<Slot> slot;
};

}  // namespace

struct TapCapture::Slot {
  std::vector<std::uint8_t> bytes;
  alignas(std::max_align_t) std::byte count[64];
  std::atomic<bool> held{false};  // set when handed out, cleared by SlotAllocator
};

const char* TapCapture::NotPlayingError::what() const noexcept {
  return "None of the processes plays to an output device";
}

TapCapture::TapCapture(SoundServer& server) : server_(server) {}

TapCapture::~TapCapture() { stop(); }

std::optional<std::uint32_t> TapCapture::outputDevice(const SoundServer::State& state,
                                                      const std::vector<pid_t>& processObjects) {
  for (pid_t pid : processObjects)
    for (const SoundServer::Process& process : state.processes)
      if (process.pid == pid && !process.sinks.empty()) return process.sinks.front();
  return std::nullopt;
}

TapCapture::Format TapCapture::start(std::optional<std::vector<pid_t>> processObjects, bool muteApp,
                                     int firstChannel, std::vector<pid_t> excludedProcesses,
                                     std::vector<std::string> excludedApps) {
  const std::shared_ptr<const SoundServer::State> state = server_.state();
  if (!state->connected) throw CaptureError("no sound server is running");

  // The device: the application's, or the default one for all system audio.
  std::uint32_t device = 0;
  if (processObjects) {
    const std::optional<std::uint32_t> found = outputDevice(*state, *processObjects);
    if (!found) throw NotPlayingError();
    device = *found;
  } else {
    if (!state->defaultSink) throw CaptureError("the sound server has no default output device");
    device = *state->defaultSink;
  }
  const SoundServer::Sink* sink = state->sink(device);
  if (sink == nullptr) throw CaptureError("the output device is gone");
  if (sink->rate == 0 || sink->channels < 1)
    throw CaptureError("the output device \"" + sink->name + "\" reports no sample format");

  // The channel plan.
  const int deviceChannels = sink->channels;
  const int outChannels = std::min(deviceChannels, 2);
  const int first = std::max(std::min(firstChannel, deviceChannels - outChannels), 0);

  SoundServer::CaptureSpec spec;
  spec.pids = processObjects;
  if (!processObjects) {
    spec.exceptPids = std::move(excludedProcesses);
    spec.exceptApps = std::move(excludedApps);
  }
  spec.sink = device;
  spec.mute = processObjects.has_value() && muteApp;
  std::weak_ptr<TapCapture> weak = weak_from_this();
  const std::uint64_t number = ++starts_;
  running_ = server_.capture(
      spec,
      [weak, cycleFrames = std::size_t(sink->rate / 100), deviceChannels, first, outChannels](
          const float* samples, std::size_t frames) {
        if (const std::shared_ptr<TapCapture> self = weak.lock())
          self->handle(samples, frames, cycleFrames, deviceChannels, first, outChannels);
      },
      [weak, number](SoundServer::CaptureEvent event, const std::string& reason) {
        if (const std::shared_ptr<TapCapture> self = weak.lock())
          if (self->onEvent) self->onEvent(event, reason, number);
      });

  format_ = Format{double(sink->rate),
                   outChannels,
                   sink->description.empty() ? "output device" : sink->description,
                   deviceChannels,
                   first,
                   device};
  return *format_;
}

void TapCapture::stop() {
  running_.reset();
  format_.reset();
  pool_ = {};  // receivers that still hold a batch keep it
}

TapCapture::Buffer TapCapture::freeBuffer(std::size_t bytes) const {
  for (std::shared_ptr<Slot>& slot : pool_) {
    if (!slot) slot = std::make_shared<Slot>();
    // Acquire: what the last batch's receivers did with it happened before.
    if (slot->held.load(std::memory_order_acquire)) continue;
    slot->held.store(true, std::memory_order_relaxed);
    slot->bytes.resize(bytes);
    return Buffer(&slot->bytes, [](std::vector<std::uint8_t>*) {}, SlotAllocator<std::byte, Slot>(slot));
  }
  // A receiver is behind and holds them all.
  return std::make_shared<std::vector<std::uint8_t>>(bytes);
}

void TapCapture::handle(const float* samples, std::size_t frames, std::size_t cycleFrames, int deviceChannels,
                        int first, int outChannels) const {
  // The plan comes from start; one outside it would select samples that are
  // not there.
  if (!onAudio || samples == nullptr || frames == 0 || outChannels < 1 || outChannels > 2 ||
      first < 0 || first > deviceChannels - outChannels)
    return;
  const std::size_t cycles = cycleFrames > 0 && frames % cycleFrames == 0 ? frames / cycleFrames : 1;
  const std::size_t in = std::size_t(deviceChannels);
  const std::size_t out = std::size_t(outChannels);
  Buffer batch = freeBuffer(frames * out * kSampleBytes);
  if (in == out)
    std::memcpy(batch->data(), samples, batch->size());
  else if (out == 2)
    pickFrames<2>(samples + first, in, batch->data(), frames);
  else
    pickFrames<1>(samples + first, in, batch->data(), frames);
  onAudio(std::move(batch), cycles);
}

}  // namespace tandel
