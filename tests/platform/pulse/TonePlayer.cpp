// tandel_test_player: plays sine tones on the sound server under a chosen
// application name, one playback stream per frequency, for the tests.
//
//   tandel_test_player --name NAME [--id APPLICATION_ID] [--freq F1[,F2...]]
//                      [--amp A] [--sink SINK] [--wait] [--corked] [--dont-move]
//                      [--simple] [--latency-ms MS]
//
// --wait connects without a stream until "play" arrives; --corked creates the
// streams corked; --dont-move forbids moving them; --latency-ms asks the server to
// keep that much of each stream buffered (500 by default). --simple plays one tone through
// the blocking simple API instead, as many small players do (it prints "streams"
// once its first write went through, and takes no commands but quit). Commands on standard input, one a line: play, cork, uncork, quit
// (end of input quits too), "add F", which adds a stream at F Hz, "rename NAME", which
// changes the client's application name, and "frames", which prints "frames <n>": the
// frames written to the first stream so far (the server asks for them as it plays). Prints "connected" once connected and
// "streams <index>..." once every stream is ready and "added <index>" for each
// stream added later, each on a line of its own.

#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double kRate = 48000;
constexpr double kPi = 3.14159265358979323846;

struct Tone {
  pa_stream* stream = nullptr;
  double frequency = 440;
  std::uint64_t frame = 0;  // next frame to write
  bool ready = false;
};

struct Player {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  std::vector<std::unique_ptr<Tone>> tones;
  std::vector<double> frequencies = {440};
  double amplitude = 0.5;
  std::string sink;
  bool corked = false;
  bool dontMove = false;
  bool reported = false;
  int latencyMs = 500;
};

Player player;

void say(const std::string& line) {
  std::cout << line << std::endl;
}

void onWrite(pa_stream* stream, std::size_t requested, void* userdata) {
  Tone* tone = static_cast<Tone*>(userdata);
  // The server may ask for more than one buffer holds.
  while (requested >= 2 * sizeof(float)) {
    void* buffer = nullptr;
    std::size_t bytes = requested;
    if (pa_stream_begin_write(stream, &buffer, &bytes) < 0 || buffer == nullptr || bytes == 0) return;
    float* out = static_cast<float*>(buffer);
    const std::size_t frames = std::min(bytes, requested) / (2 * sizeof(float));
    for (std::size_t i = 0; i < frames; ++i) {
      const double t = double(tone->frame + i) / kRate;
      const float v = float(player.amplitude * std::sin(2 * kPi * tone->frequency * t));
      out[2 * i] = v;
      out[2 * i + 1] = v;
    }
    tone->frame += frames;
    pa_stream_write(stream, buffer, frames * 2 * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
    requested -= frames * 2 * sizeof(float);
  }
}

void onStreamState(pa_stream* stream, void* userdata) {
  Tone* tone = static_cast<Tone*>(userdata);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_FAILED) {
    say("failed");
    std::exit(3);
  }
  if (state != PA_STREAM_READY) return;
  tone->ready = true;
  if (player.reported) {
    say("added " + std::to_string(pa_stream_get_index(stream)));
    return;
  }
  for (const auto& t : player.tones)
    if (!t->ready) return;
  player.reported = true;
  std::ostringstream line;
  line << "streams";
  for (const auto& t : player.tones) line << ' ' << pa_stream_get_index(t->stream);
  say(line.str());
}

void addStream(double frequency) {
  const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, std::uint32_t(kRate), 2};
  {
    auto tone = std::make_unique<Tone>();
    tone->frequency = frequency;
    tone->stream = pa_stream_new(player.context, "Tone", &sampleFormat, nullptr);
    pa_stream_set_state_callback(tone->stream, onStreamState, tone.get());
    pa_stream_set_write_callback(tone->stream, onWrite, tone.get());
    pa_buffer_attr attr;
    attr.maxlength = std::uint32_t(-1);
    // 500 ms by default: no underrun on a busy machine.
    attr.tlength = std::uint32_t(kRate * player.latencyMs / 1000) * 8;
    attr.prebuf = std::uint32_t(-1);
    attr.minreq = std::uint32_t(-1);
    attr.fragsize = std::uint32_t(-1);
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY);
    if (player.corked) flags = pa_stream_flags_t(flags | PA_STREAM_START_CORKED);
    if (player.dontMove) flags = pa_stream_flags_t(flags | PA_STREAM_DONT_MOVE);
    pa_stream_connect_playback(tone->stream, player.sink.empty() ? nullptr : player.sink.c_str(), &attr,
                               flags, nullptr, nullptr);
    player.tones.push_back(std::move(tone));
  }
}

void createStreams() {
  if (!player.tones.empty()) return;
  for (double frequency : player.frequencies) addStream(frequency);
}

void cork(bool on) {
  for (const auto& t : player.tones) {
    pa_operation* o = pa_stream_cork(t->stream, on ? 1 : 0, nullptr, nullptr);
    if (o) pa_operation_unref(o);
  }
}

void onContextState(pa_context* context, void*) {
  const pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY) {
    say("connected");
    pa_threaded_mainloop_signal(player.loop, 0);
  } else if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
    say("disconnected");
    std::exit(2);
  }
}

// The simple API: a thread that writes 10 ms at a time, blocking.
int playSimple(const std::string& name) {
  const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, std::uint32_t(kRate), 2};
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, name.c_str(), PA_STREAM_PLAYBACK,
                                    player.sink.empty() ? nullptr : player.sink.c_str(), "Tone", &sampleFormat, nullptr,
                                    nullptr, &error);
  if (stream == nullptr) {
    std::cerr << "cannot connect: " << pa_strerror(error) << "\n";
    return 2;
  }
  say("connected");
  std::thread writer([stream] {
    std::vector<float> block(480 * 2);
    std::uint64_t frame = 0;
    bool first = true;
    for (;;) {
      for (std::size_t i = 0; i < 480; ++i) {
        const double t = double(frame + i) / kRate;
        block[2 * i] = block[2 * i + 1] = float(player.amplitude * std::sin(2 * kPi * player.frequencies[0] * t));
      }
      frame += 480;
      int e = 0;
      if (pa_simple_write(stream, block.data(), block.size() * sizeof(float), &e) < 0) std::_Exit(3);
      if (first) say("streams");
      first = false;
    }
  });
  writer.detach();
  std::string command;
  while (std::getline(std::cin, command) && command != "quit") {
  }
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = "Tone Player";
  std::string id;
  bool wait = false;
  bool simple = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--name") name = value();
    else if (arg == "--id") id = value();
    else if (arg == "--amp") player.amplitude = std::atof(value().c_str());
    else if (arg == "--sink") player.sink = value();
    else if (arg == "--wait") wait = true;
    else if (arg == "--corked") player.corked = true;
    else if (arg == "--dont-move") player.dontMove = true;
    else if (arg == "--simple") simple = true;
    else if (arg == "--latency-ms") player.latencyMs = std::max(std::atoi(value().c_str()), 10);
    else if (arg == "--freq") {
      player.frequencies.clear();
      std::istringstream list(value());
      std::string f;
      while (std::getline(list, f, ',')) player.frequencies.push_back(std::atof(f.c_str()));
    }
  }

  if (simple) return playSimple(name);

  player.loop = pa_threaded_mainloop_new();
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, name.c_str());
  if (!id.empty()) pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, id.c_str());
  player.context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(player.loop), name.c_str(), properties);
  pa_proplist_free(properties);
  pa_context_set_state_callback(player.context, onContextState, nullptr);
  pa_threaded_mainloop_lock(player.loop);
  pa_threaded_mainloop_start(player.loop);
  if (pa_context_connect(player.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    pa_threaded_mainloop_unlock(player.loop);
    std::cerr << "cannot connect\n";
    return 2;
  }
  while (pa_context_get_state(player.context) != PA_CONTEXT_READY) pa_threaded_mainloop_wait(player.loop);
  if (!wait) createStreams();
  pa_threaded_mainloop_unlock(player.loop);

  std::string command;
  while (std::getline(std::cin, command)) {
    pa_threaded_mainloop_lock(player.loop);
    if (command == "play") {
      if (player.tones.empty()) createStreams();
      else cork(false);
    } else if (command.rfind("add ", 0) == 0) {
      addStream(std::atof(command.c_str() + 4));
    } else if (command == "cork") {
      cork(true);
    } else if (command == "uncork") {
      cork(false);
    } else if (command.rfind("rename ", 0) == 0) {
      pa_proplist* renamed = pa_proplist_new();
      pa_proplist_sets(renamed, PA_PROP_APPLICATION_NAME, command.c_str() + 7);
      pa_operation* o = pa_context_proplist_update(player.context, PA_UPDATE_REPLACE, renamed, nullptr, nullptr);
      if (o) pa_operation_unref(o);
      pa_proplist_free(renamed);
    } else if (command == "frames") {
      say("frames " + std::to_string(player.tones.empty() ? 0 : player.tones.front()->frame));
    } else if (command == "quit") {
      pa_threaded_mainloop_unlock(player.loop);
      break;
    }
    pa_threaded_mainloop_unlock(player.loop);
  }
  pa_threaded_mainloop_stop(player.loop);
  return 0;
}
