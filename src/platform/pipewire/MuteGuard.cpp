// tandel-mute-guard: started by the PipeWire backend with a socket on its standard
// input. The backend tells it, for each stream it mutes, the links to the device
// that muting took away ("add CAPTURE OUT_NODE OUT_PORT IN_NODE IN_PORT"), and
// forgets them when it has given them back itself ("drop CAPTURE", "drop all") or
// when a stream or device of theirs is gone ("forget NODE").
// When the socket ends with links still told (the backend's process was killed),
// it connects to PipeWire, makes those links again and exits, so the applications
// are heard on their devices again.
#include <pipewire/pipewire.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Link = std::tuple<std::string, std::string, std::string, std::string>;

struct Restorer {
  pw_main_loop* loop = nullptr;
  int pending = 0;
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

int restore(const std::vector<Link>& links) {
  pw_init(nullptr, nullptr);
  Restorer r;
  r.loop = pw_main_loop_new(nullptr);
  pw_context* context = pw_context_new(pw_main_loop_get_loop(r.loop), nullptr, 0);
  pw_core* core = pw_context_connect(context, nullptr, 0);
  if (!core) {
    std::fprintf(stderr, "tandel-mute-guard: PipeWire is not running\n");
    return 1;
  }
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.done = onDone;
  events.error = onError;
  spa_hook listener{};
  pw_core_add_listener(core, &listener, &events, &r);
  std::vector<pw_proxy*> proxies;
  for (const auto& [outNode, outPort, inNode, inPort] : links) {
    pw_properties* props = pw_properties_new(PW_KEY_LINK_OUTPUT_NODE, outNode.c_str(), PW_KEY_LINK_OUTPUT_PORT,
                                             outPort.c_str(), PW_KEY_LINK_INPUT_NODE, inNode.c_str(),
                                             PW_KEY_LINK_INPUT_PORT, inPort.c_str(), PW_KEY_OBJECT_LINGER, "true",
                                             nullptr);
    proxies.push_back(static_cast<pw_proxy*>(
        pw_core_create_object(core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0)));
    pw_properties_free(props);
  }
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
  std::map<std::string, std::vector<Link>> told;  // by capture
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb, capture;
    words >> verb >> capture;
    if (verb == "add") {
      Link link;
      if (words >> std::get<0>(link) >> std::get<1>(link) >> std::get<2>(link) >> std::get<3>(link))
        told[capture].push_back(link);
    } else if (verb == "forget") {
      for (auto& [id, list] : told)
        std::erase_if(list, [&](const Link& link) { return std::get<0>(link) == capture || std::get<2>(link) == capture; });
    } else if (verb == "drop") {
      if (capture == "all") told.clear();
      else told.erase(capture);
    }
  }
  std::vector<Link> links;
  for (const auto& [capture, list] : told) links.insert(links.end(), list.begin(), list.end());
  return links.empty() ? 0 : restore(links);
}
