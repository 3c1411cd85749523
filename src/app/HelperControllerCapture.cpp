// Keeping a capture running for the request in force.

#include <cstdio>
#include <exception>

#include "app/HelperController.h"
#include "audio/AudioApps.h"
#include "audio/AudioObjectAccess.h"
#include "audio/CoreAudioError.h"
#include "audio/TapCapture.h"
#include "server/HostProtocol.h"
#include "server/LocalServer.h"

namespace tandel {

namespace {

// The result points into `apps`, so the caller must keep that vector alive while using it; null
// means no entry matched.
const AudioApp* findApp(const std::vector<AudioApp>& apps, const std::string& bundleID) {
  for (const auto& app : apps)
    if (app.bundleID == bundleID) return &app;
  return nullptr;
}

// "48.0 kHz · Speakers outputs 1–2": the rate, the device, the 1-based channels.
std::string formatTextOf(const TapCapture::Format& format) {
  // Channels count from 0 in the format and from 1 in the text: firstChannel 2 with 2 channels
  // reads "outputs 3–4", and a rate of 44100 reads "44.1 kHz".
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.1f", format.sampleRate / 1000.0);
  return std::string(rate) + " kHz \u00B7 " + format.deviceName + " outputs " +
         std::to_string(format.firstChannel + 1) + "\u2013" + std::to_string(format.firstChannel + format.channels);
}

}  // namespace

void HelperController::startCapture(const std::string& target, bool muteApp, std::int64_t firstChannel) {
  // Stored before the attempt because beginCapture() takes its target and options from request_.
  request_ = Request{target, muteApp, firstChannel};
  if (!beginCapture()) {
    // Drops the request just stored. When the target was not found, an earlier capture is still
    // running here, and this ends it and tells the pages.
    stopCapture();
    return;
  }
  // Ends the previous request's watch, so repeated starts leave one timer. System audio gets none:
  // the check compares an application's device and processes.
  stopWatchTimer();
  if (target == HostProtocol::kSystemTarget) return;
  std::weak_ptr<HelperController> weak = weak_from_this();
  MainThread* main = &main_;
  watchTimer_ = main_.startTimer(0.5, true, MainThread::TimerMode::Ordinary, [main, weak] {
    main->post([weak] {
      if (auto self = weak.lock()) self->checkOutputDevice();
    });
  });
}

bool HelperController::beginCapture() {
  if (!request_) return false;
  // A copy, because observers run during the assignments below and one that stops the capture
  // would empty request_.
  const Request request = *request_;
  std::optional<std::vector<AudioObjectID>> processes;
  std::string label;
  if (request.target == HostProtocol::kSystemTarget) {
    label = std::string(HostProtocol::kSystemName);
  } else {
    const auto apps = AudioApps::list(hardware_, running_);
    const AudioApp* app = findApp(apps, request.target);
    if (!app) {
      server_->broadcast(HostProtocol::error(HostProtocol::kAppNotAvailable));
      return false;
    }
    processes = app->processObjects;
    label = app->name;
  }

  capture_->stop();
  try {
    const TapCapture::Format format =
        capture_->startInternal(processes, request.muteApp, static_cast<int>(request.firstChannel));
    waiting_ = false;
    tappedProcesses_.clear();
    if (processes) tappedProcesses_.insert(processes->begin(), processes->end());
    setCapturing(label);
    setFormatText(formatTextOf(format));
    server_->broadcast(HostProtocol::started({
        .sampleRate = format.sampleRate,
        .channels = format.channels,
        .target = request.target,
        .name = label,
        .muted = request.muteApp && request.target != HostProtocol::kSystemTarget,
        .device = format.deviceName,
        .deviceChannels = format.deviceChannels,
        .firstChannel = format.firstChannel,
        .exact = true,
        .waiting = false,
    }));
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
        .target = request.target,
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
    // Cleared here, so the stopCapture() that follows a failed start sends no "stopped" after this
    // error.
    setCapturing(std::nullopt);
    server_->broadcast(HostProtocol::error(HostProtocol::captureFailed(error.what())));
    return false;
  }
}

// A failed device lookup still goes on to ask for the rate, with device 0; 48000 is returned when
// that second read throws.
double HelperController::defaultOutputRate() {
  AudioObjectID device = 0;
  try {
    device = readProperty<std::uint32_t>(hardware_, audio::kSystemObject, audio::kDefaultOutputDevice,
                                         audio::kScopeGlobal, 0);
  } catch (const CoreAudioError&) {
    device = 0;
  }
  try {
    return readProperty<double>(hardware_, device, audio::kNominalSampleRate, audio::kScopeGlobal, 0.0);
  } catch (const CoreAudioError&) {
    return 48000.0;
  }
}

void HelperController::checkOutputDevice() {
  if (!request_) return;
  const auto apps = AudioApps::list(hardware_, running_);
  const AudioApp* app = findApp(apps, request_->target);
  if (!app) return;
  const auto device = TapCapture::outputDevice(hardware_, app->processObjects);
  if (!device) return;
  const auto& format = capture_->format();
  // A capture that runs on the same device is left alone if its processes are the same too. Sets
  // make order irrelevant: tapped {3, 5} against a listed 5, 3 changes nothing, while 3, 5, 9
  // restarts. While waiting, finding a device is reason enough to try.
  if (!waiting_ && format && *device == format->deviceID) {
    const std::set<AudioObjectID> now(app->processObjects.begin(), app->processObjects.end());
    if (now == tappedProcesses_) return;
  }
  beginCapture();
}

void HelperController::stopWatchTimer() {
  if (watchTimer_) main_.stopTimer(*watchTimer_);
  watchTimer_.reset();
}

void HelperController::stopCapture() {
  stopWatchTimer();
  request_.reset();
  waiting_ = false;
  tappedProcesses_.clear();
  sharingClient_.reset();
  server_->setAudioRecipient(std::nullopt);
  // The request and recipient are cleared in any case, but "stopped" goes out only if something
  // was captured or waited for, so a second call is silent.
  if (capturing_) {
    capture_->stop();
    setCapturing(std::nullopt);
    setFormatText("");
    server_->broadcast(HostProtocol::stopped());
  }
}

}  // namespace tandel
