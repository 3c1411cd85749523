/*
 * Keeps links by capture, fed by lines of text: the static line builders write what apply()
 * parses, so the two must change together. apply() updates the map, all() flattens it, and make()
 * turns one link into a PipeWire request.
 */
#include "platform/pipewire/DeviceLinks.h"

#include <pipewire/pipewire.h>

#include <charconv>
#include <sstream>

namespace tandel {

std::string DeviceLinks::addLine(std::uint64_t capture, const Link& link) {
  return "add " + std::to_string(capture) + " " + std::to_string(link.outNode) + " " + std::to_string(link.outPort) +
         " " + std::to_string(link.inNode) + " " + std::to_string(link.inPort);
}

std::string DeviceLinks::dropLine(std::uint64_t capture) { return "drop " + std::to_string(capture); }

std::string DeviceLinks::dropAllLine() { return "drop all"; }

std::string DeviceLinks::forgetLine(std::uint32_t node) { return "forget " + std::to_string(node); }

void DeviceLinks::apply(const std::string& line) {
  std::istringstream words(line);
  std::string verb, subject;
  words >> verb >> subject;
  // Tested before the number is parsed, since "all" would be rejected there.
  if (verb == "drop" && subject == "all") {
    byCapture_.clear();
    return;
  }
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(subject.data(), subject.data() + subject.size(), number);
  // The whole word must be a number: "12x" stops at the x and an empty subject fails, so either
  // line is ignored.
  if (error != std::errc() || end != subject.data() + subject.size()) return;
  if (verb == "add") {
    Link link;
    // "add 7 40 41 50 51" appends one link under capture 7; with an id missing, nothing is stored.
    if (words >> link.outNode >> link.outPort >> link.inNode >> link.inPort) byCapture_[number].push_back(link);
  } else if (verb == "forget") {
    // Here the number is a node id, not a capture, so every capture's links are searched, at both
    // ends.
    for (auto& [capture, links] : byCapture_)
      std::erase_if(links, [number](const Link& link) { return link.outNode == number || link.inNode == number; });
  } else if (verb == "drop") {
    byCapture_.erase(number);
  }
}

std::vector<DeviceLinks::Link> DeviceLinks::all() const {
  std::vector<Link> links;
  for (const auto& [capture, told] : byCapture_) links.insert(links.end(), told.begin(), told.end());
  return links;
}

pw_proxy* DeviceLinks::make(pw_core* core, const Link& link, bool linger) {
  const std::string values[4] = {std::to_string(link.outNode), std::to_string(link.outPort),
                                 std::to_string(link.inNode), std::to_string(link.inPort)};
  pw_properties* props = pw_properties_new(PW_KEY_LINK_OUTPUT_NODE, values[0].c_str(), PW_KEY_LINK_OUTPUT_PORT,
                                           values[1].c_str(), PW_KEY_LINK_INPUT_NODE, values[2].c_str(),
                                           PW_KEY_LINK_INPUT_PORT, values[3].c_str(), PW_KEY_OBJECT_LINGER,
                                           linger ? "true" : "false", nullptr);
  auto* proxy = static_cast<pw_proxy*>(
      pw_core_create_object(core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
  // The call only reads the properties, so they are freed here whether or not it returned a proxy.
  pw_properties_free(props);
  return proxy;
}

}  // namespace tandel
