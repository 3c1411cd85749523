// tandel-mute-guard: started by the PipeWire backend with a socket on its standard
// input. The backend tells it, for each stream it mutes, the links to the device
// that muting took away, and forgets them when it has given them back itself or
// when a stream or device of theirs is gone (DeviceLinks holds the lines).
// When the socket ends with links still told (the backend's process was killed),
// it connects to PipeWire, makes those links again and exits, so the applications
// are heard on their devices again.
#include <pipewire/pipewire.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/pipewire/DeviceLinks.h"

namespace {

using tandel::DeviceLinks;

struct Restorer {
  pw_main_loop* loop = nullptr;
};

void onDone(void* data, uint32_t id, int) {
  auto* r = static_cast<Restorer*>(data);
  if (id == PW_ID_CORE) pw_main_loop_quit(r->loop);
}

void onError(void* data, uint32_t id, int, int res, const char* message) {
  auto* r = static_cast<Restorer*>(data);
  std::fprintf(stderr, "tandel-mute-guard: object %u: %s (%d)\n", id, message ? message : "", res);
  if (id == PW_ID_CORE) pw_main_loop_quit(r->loop);
}

constexpr pw_core_events kCoreEvents = {.version = PW_VERSION_CORE_EVENTS, .done = onDone, .error = onError};

int restore(const std::vector<DeviceLinks::Link>& links) {
  pw_init(nullptr, nullptr);
  Restorer r;
  r.loop = pw_main_loop_new(nullptr);
  pw_context* context = pw_context_new(pw_main_loop_get_loop(r.loop), nullptr, 0);
  pw_core* core = pw_context_connect(context, nullptr, 0);
  if (!core) {
    std::fprintf(stderr, "tandel-mute-guard: PipeWire is not running\n");
    return 1;
  }
  spa_hook listener{};
  pw_core_add_listener(core, &listener, &kCoreEvents, &r);
  std::vector<pw_proxy*> proxies;
  for (const DeviceLinks::Link& link : links) proxies.push_back(DeviceLinks::make(core, link, true));
  pw_core_sync(core, PW_ID_CORE, 0);
  pw_main_loop_run(r.loop);
  spa_hook_remove(&listener);
  pw_core_disconnect(core);  // the links linger
  pw_context_destroy(context);
  pw_main_loop_destroy(r.loop);
  return 0;
}

}  // namespace

int main() {
  DeviceLinks told;
  std::string line;
  while (std::getline(std::cin, line)) told.apply(line);
  const std::vector<DeviceLinks::Link> links = told.all();
  return links.empty() ? 0 : restore(links);
}
