// Keeping a capture running for the request in force.

#include <algorithm>
#include <cstdio>
#include <exception>

#include "app/HostController.h"
#include "app/ShareLabel.h"
#include "audio/AudioApps.h"
#include "audio/TapCapture.h"
#include "server/HostProtocol.h"
#include "server/LocalServer.h"

namespace tandel {

namespace {

// The processes of the applications `ids` that are listed, in the order of `ids`;
// none when none of them is.
std::optional<std::vector<pid_t>> processesOf(const std::vector<AudioApp>& apps, const std::vector<std::string>& ids) {
  std::optional<std::vector<pid_t>> processes;
  for (const auto& id : ids)
    if (const AudioApp* app = AudioApps::find(apps, id)) {
      if (!processes) processes.emplace();
      for (pid_t pid : app->processObjects)
        if (std::find(processes->begin(), processes->end(), pid) == processes->end()) processes->push_back(pid);
    }
  return processes;
}

// "48.0 kHz · Speakers outputs 1–2": the rate, the device, the 1-based channels.
std::string formatTextOf(const TapCapture::Format& format) {
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.1f", format.sampleRate / 1000.0);
  return std::string(rate) + " kHz \u00B7 " + format.deviceName + " outputs " +
         std::to_string(format.firstChannel + 1) + "\u2013" + std::to_string(format.firstChannel + format.channels);
}

}  // namespace

void HostController::startCapture(Request request) {
  request_ = std::move(request);
  if (!beginCapture()) {
    stopCapture();
    return;
  }
}

void HostController::keepWatching() {
  if (watchTimer_) return;
  std::weak_ptr<HostController> weak = weak_from_this();
  MainThread* main = &main_;
  watchTimer_ = main_.startTimer(0.5, true, [main, weak] {
    main->post([weak] {
      if (auto self = weak.lock()) self->watchTick();
    });
  });
}

bool HostController::followsChanges() const { return request_ && (waiting_ || capture_->format()); }

bool HostController::beginCapture() {
  settledOn_.reset();
  if (!request_) return false;
  keepWatching();
  const Request request = *request_;
  const HostProtocol::Selection& target = request.target;
  const auto apps = AudioApps::list(*sound_.state());
  std::optional<std::vector<pid_t>> processes;
  std::vector<pid_t> excluded;
  if (target.system()) {
    excluded = processesOf(apps, target.excluded).value_or(std::vector<pid_t>{});
  } else {
    // The applications that are gone are skipped, as long as one is left.
    processes = processesOf(apps, target.apps);
    if (!processes) {
      server_->broadcast(HostProtocol::error(HostProtocol::kAppNotAvailable));
      return false;
    }
  }
  const std::string label = ShareLabel::name(target.system(), namesOf(target, apps));

  capture_->stop();
  // The sharing page receives the audio from here on: after the capture before has
  // ended, so that none of its cycles, recorded for the page that shared before,
  // reach this one.
  server_->setAudioRecipient(sharingClient_);
  try {
    const TapCapture::Format format =
        capture_->start(processes, request.muteApp, static_cast<int>(request.firstChannel), excluded,
                        target.excluded);
    waiting_ = false;
    tappedProcesses_.clear();
    if (processes) tappedProcesses_.insert(processes->begin(), processes->end());
    setCapturing(label);
    announceRunning(format);
    return true;
  } catch (const TapCapture::NotPlayingError&) {
    capture_->stop();
    waiting_ = true;
    tappedProcesses_.clear();
    setCapturing(label);
    setFormatText("Waiting for " + label + " to play");
    server_->broadcast(HostProtocol::started({
        .sampleRate = defaultOutputRate(),
        .channels = 2,
        .target = HostProtocol::targetOf(target),
        .exclude = target.excluded,
        .name = label,
        .muted = false,
        .device = "",
        .deviceChannels = 0,
        .firstChannel = request.firstChannel,
        .exact = false,
        .waiting = true,
    }));
    return true;
  } catch (const std::exception& error) {
    capture_->stop();
    setCapturing(std::nullopt);
    server_->broadcast(HostProtocol::error(HostProtocol::captureFailed(error.what())));
    return false;
  }
}

void HostController::announceRunning(const TapCapture::Format& format) {
  setFormatText(formatTextOf(format));
  server_->broadcast(HostProtocol::started({
      .sampleRate = format.sampleRate,
      .channels = format.channels,
      .target = HostProtocol::targetOf(request_->target),
      .exclude = request_->target.excluded,
      .name = capturing_.value_or(""),
      .muted = request_->muteApp && !request_->target.system(),
      .device = format.deviceName,
      .deviceChannels = format.deviceChannels,
      .firstChannel = format.firstChannel,
      .exact = true,
      .waiting = false,
  }));
}

double HostController::defaultOutputRate() {
  const auto state = sound_.state();
  const SoundServer::Sink* sink = state->defaultSink ? state->sink(*state->defaultSink) : nullptr;
  return sink && sink->rate > 0 ? double(sink->rate) : 48000.0;
}

void HostController::checkOutputDevice() {
  if (!request_) return;
  const auto state = sound_.state();
  // The same picture as at the last check that found nothing to do: nothing to do
  // again, and the list need not be made once more (each tick of a running capture).
  if (state == settledOn_) return;
  if (needsRestart(*state)) {
    beginCapture();
    return;
  }
  settledOn_ = state;
  // Nothing changes until the picture does, and its changes are checked as they
  // come: the watch's tick rests (no wake-up of this thread while a capture runs).
  // A failed restart goes on being retried once a tick.
  if (followsChanges()) stopWatchTimer();
}

bool HostController::needsRestart(const SoundServer::State& state) const {
  const auto& format = capture_->format();
  const HostProtocol::Selection& target = request_->target;
  if (target.system()) {
    // All system audio follows the default device; the sound server leaves out the
    // processes of the applications excluded, also those that start later.
    if (!state.defaultSink) return false;
    return !format || *state.defaultSink != format->deviceID;
  }
  const auto apps = AudioApps::list(state);
  const auto processes = processesOf(apps, target.apps);
  if (!processes) return false;
  const auto device = TapCapture::outputDevice(state, *processes);
  if (!device) return false;
  if (!waiting_ && format && *device == format->deviceID) {
    const std::set<pid_t> now(processes->begin(), processes->end());
    if (now == tappedProcesses_) return false;
  }
  return true;
}

void HostController::soundServerChanged() {
  if (changeTimer_) return;
  std::weak_ptr<HostController> weak = weak_from_this();
  changeTimer_ = main_.startTimer(0, false, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->changeTimer_.reset();
    self->changeCheck();
  });
}

void HostController::changeCheck() {
  if (confirmingClient_) {
    changeCheckHeld_ = true;
    return;
  }
  // A restart that failed is tried again by the watch, once a tick: the attempt
  // itself may change the picture, and must not lead straight to the next one.
  if (followsChanges()) checkOutputDevice();
}

void HostController::watchTick() {
  if (confirmingClient_) {
    watchTickHeld_ = true;
    return;
  }
  checkOutputDevice();
}

void HostController::captureEvent(SoundServer::CaptureEvent event, const std::string& reason,
                                    std::uint64_t capture) {
  // Only the running capture's events count; those of one already replaced do not.
  if (!request_ || !capture_->format() || capture != capture_->starts()) return;
  settledOn_.reset();
  keepWatching();
  switch (event) {
    case SoundServer::CaptureEvent::Interrupted:
      setFormatText("Waiting for the sound server");
      server_->broadcast(HostProtocol::error(HostProtocol::kCaptureInterrupted));
      return;
    case SoundServer::CaptureEvent::Resumed:
      announceRunning(*capture_->format());
      return;
    case SoundServer::CaptureEvent::Failed:
      // As a failed restart: the pages hear why; an application capture is retried
      // by the watch, a capture of all system audio ends.
      capture_->stop();
      server_->broadcast(HostProtocol::error(HostProtocol::captureFailed(reason)));
      if (request_->target.system()) {
        stopCapture();
      } else {
        setCapturing(std::nullopt);
      }
      return;
  }
}

void HostController::stopWatchTimer() {
  if (watchTimer_) main_.stopTimer(*watchTimer_);
  watchTimer_.reset();
}

void HostController::stopCapture() {
  settledOn_.reset();
  stopWatchTimer();
  request_.reset();
  waiting_ = false;
  tappedProcesses_.clear();
  sharingClient_.reset();
  sharingOrigin_.clear();
  server_->setAudioRecipient(std::nullopt);
  if (capturing_) {
    capture_->stop();
    setCapturing(std::nullopt);
    setFormatText("");
    server_->broadcast(HostProtocol::stopped());
  }
}

}  // namespace tandel
