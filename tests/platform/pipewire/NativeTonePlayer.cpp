// A native PipeWire client for the tests: plays a 440 Hz (or given) tone at amplitude 0.25,
// stereo float, on a sink for a number of seconds, filling each buffer within its
// size. (pw-play of PipeWire 0.3.65 writes past its buffer when the stream is moved
// to a sink made through pipewire-pulse and back, and then dies.)
//
//   tandel_native_player <sink> <application name> <seconds> [<frequency>]

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;

// Shared by main and the callbacks. Once the stream is connected, only onProcess touches the
// phase; the frequency is set before that.
struct Player {
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  double phase = 0;
  double frequency = 440;
};

// Runs on PipeWire's realtime data thread (PW_STREAM_FLAG_RT_PROCESS), so it must not block or
// allocate.
void onProcess(void* userdata) {
  auto* player = static_cast<Player*>(userdata);
  pw_buffer* buffer = pw_stream_dequeue_buffer(player->stream);
  if (buffer == nullptr) return;
  spa_data& data = buffer->buffer->datas[0];
  auto* samples = static_cast<float*>(data.data);
  if (samples == nullptr) return;
  const std::uint32_t stride = sizeof(float) * kChannels;
  std::uint64_t frames = data.maxsize / stride;
  // A request of 0 names no amount, and the whole buffer is filled. With 8-byte frames, 8192 bytes
  // hold 1024 frames; a request for 256 cuts that to 256.
  if (buffer->requested != 0 && buffer->requested < frames) frames = buffer->requested;
  for (std::uint64_t i = 0; i < frames; ++i) {
    const float v = float(0.25 * std::sin(player->phase));
    // The phase lives on between calls, so one buffer joins the next without a click. At 440 Hz a
    // step is about 0.0576 radians; the wrap keeps the value small and thus precise.
    player->phase += 2 * M_PI * player->frequency / kRate;
    if (player->phase > 2 * M_PI) player->phase -= 2 * M_PI;
    for (int c = 0; c < kChannels; ++c) samples[i * kChannels + c] = v;
  }
  data.chunk->offset = 0;
  data.chunk->stride = int32_t(stride);
  // The size is in bytes: 256 frames make 2048.
  data.chunk->size = std::uint32_t(frames * stride);
  pw_stream_queue_buffer(player->stream, buffer);
}

// The stream keeps a pointer to this table, so it must outlive the stream.
const pw_stream_events kEvents = {.version = PW_VERSION_STREAM_EVENTS, .process = onProcess};

void onTimeout(void* userdata, std::uint64_t) { pw_main_loop_quit(static_cast<Player*>(userdata)->loop); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s <sink> <application name> <seconds> [<frequency>]\n", argv[0]);
    return 2;
  }
  pw_init(&argc, &argv);
  Player player;
  if (argc == 5) player.frequency = std::atof(argv[4]);
  player.loop = pw_main_loop_new(nullptr);
  // The stream takes ownership of these properties, so they are not freed here.
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                           PW_KEY_MEDIA_ROLE, "Music", PW_KEY_APP_NAME, argv[2],
                                           PW_KEY_TARGET_OBJECT, argv[1], nullptr);
  player.stream = pw_stream_new_simple(pw_main_loop_get_loop(player.loop), "tone", props, &kEvents, &player);

  // The format description is built inside this buffer, which must stay in place until the connect
  // call has read it.
  std::uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = kRate;
  info.channels = kChannels;
  info.position[0] = SPA_AUDIO_CHANNEL_FL;
  info.position[1] = SPA_AUDIO_CHANNEL_FR;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  // PW_ID_ANY leaves the choice of sink to the target property above. MAP_BUFFERS is what gives
  // onProcess a sample pointer it can write through.
  pw_stream_connect(player.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                    pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
                    params, 1);

  spa_source* timer = pw_loop_add_timer(pw_main_loop_get_loop(player.loop), onTimeout, &player);
  timespec after{std::atoi(argv[3]), 0};
  // The time is relative and there is no interval, so the timer fires once and onTimeout ends the
  // run below.
  pw_loop_update_timer(pw_main_loop_get_loop(player.loop), timer, &after, nullptr, false);
  pw_main_loop_run(player.loop);

  // The stream goes before the loop it runs on, and the library is shut down last.
  pw_stream_destroy(player.stream);
  pw_main_loop_destroy(player.loop);
  pw_deinit();
  return 0;
}
