/*
 * Connects to the sound server, turns a private main loop by hand until the whole stream-restore
 * table has arrived, and returns it as sorted lines. A failed connection or read gives an empty or
 * partial list, not an error.
 */
#pragma once

#include <pulse/ext-stream-restore.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tandel::test {

// What module-stream-restore remembers: "<name> device=<device> mute=<0|1>" lines.
inline std::vector<std::string> rememberedStreams() {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "test reader");
  std::vector<std::string> entries;
  bool done = false;
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    // Each iteration blocks until something happens; a failed or terminated context ends the wait
    // too.
    while (pa_context_get_state(context) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
      pa_mainloop_iterate(loop, 1, nullptr);
    struct Reading {
      std::vector<std::string>* entries;
      bool* done;
    } reading{&entries, &done};
    pa_operation* operation = pa_ext_stream_restore_read(
        context,
        [](pa_context*, const pa_ext_stream_restore_info* info, int eol, void* u) {
          auto* r = static_cast<Reading*>(u);
          // Nonzero marks the end of the list (positive) or an error (negative); no entry comes
          // with it, so info must not be read.
          if (eol != 0) {
            *r->done = true;
            return;
          }
          r->entries->push_back(std::string(info->name) + " device=" + (info->device ? info->device : "") +
                                " mute=" + std::to_string(info->mute));
        },
        &reading);
    // Checking the state as well keeps a lost connection from leaving this waiting for a last
    // callback.
    while (operation != nullptr && !done && pa_context_get_state(context) == PA_CONTEXT_READY)
      pa_mainloop_iterate(loop, 1, nullptr);
    if (operation != nullptr) pa_operation_unref(operation);
  }
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace tandel::test
