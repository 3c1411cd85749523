/*
 * Builds the JSON objects sent to pages and reads those that pages send. Incoming text goes
 * through parse(), then type() and the field readers, which take the object as it is and replace
 * bad fields with defaults; only selection() can refuse a request. Outgoing objects come from the
 * builders and become text in serialize(), which drops a message holding a number JSON cannot
 * express. No state is kept, so calls do not depend on each other.
 */
#include "server/HostProtocol.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <algorithm>
#include <cmath>
#include <limits>

namespace tandel {
namespace json = boost::json;

namespace {

// A sample rate is a JSON number; whole rates go out as integers (48000, not 4.8E4).
json::value rateValue(double rate) {
  // Below 9.0e15 a double holds every whole number exactly and the cast stays in range. 44100.5
  // remains a double, and so does NaN, which serialize() then refuses.
  if (std::isfinite(rate) && rate == std::floor(rate) && std::fabs(rate) < 9.0e15)
    return static_cast<std::int64_t>(rate);
  return rate;
}

// Searches nested arrays and objects to any depth for an infinite or NaN number. Empty containers
// pass, and other kinds cannot hold such a number.
bool representable(const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_:
      return std::isfinite(v.get_double());
    case json::kind::array:
      for (const auto& item : v.get_array())
        if (!representable(item)) return false;
      return true;
    case json::kind::object:
      for (const auto& member : v.get_object())
        if (!representable(member.value())) return false;
      return true;
    default:
      return true;
  }
}

json::array idsOf(const std::vector<std::string>& ids) {
  json::array out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.emplace_back(id);
  return out;
}

// Keeps the order of first appearance: a, b, a gives a, b.
void addOnce(std::vector<std::string>& ids, std::string_view id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.emplace_back(id);
}

}  // namespace

json::object HostProtocol::hello(std::string_view appVersion) {
  return {{"type", "hello"}, {"version", 1}, {"app", appVersion}};
}

json::object HostProtocol::apps(const std::vector<App>& apps) {
  json::array list;
  list.reserve(apps.size());
  for (const auto& app : apps) {
    json::object entry{{"id", app.id}, {"name", app.name}, {"playing", app.playing}};
    if (app.thisPage) entry["thisPage"] = true;
    list.push_back(std::move(entry));
  }
  return {{"type", "apps"}, {"apps", std::move(list)}};
}

json::object HostProtocol::started(const Started& s) {
  json::object message{
      {"type", "started"},
      {"sampleRate", rateValue(s.sampleRate)},
      {"channels", s.channels},
      {"target", s.target},
      {"name", s.name},
      {"muted", s.muted},
      {"device", s.device},
      {"deviceChannels", s.deviceChannels},
      {"firstChannel", s.firstChannel},
      {"exact", s.exact},
      {"waiting", s.waiting},
  };
  if (!s.exclude.empty()) message["exclude"] = idsOf(s.exclude);
  return message;
}

json::object HostProtocol::stopped() { return {{"type", "stopped"}}; }

json::object HostProtocol::error(std::string_view message) { return {{"type", "error"}, {"message", message}}; }

std::string HostProtocol::captureFailed(std::string_view errorText) {
  std::string text(kCaptureFailedPrefix);
  text += errorText;
  return text;
}

HostProtocol::Type HostProtocol::type(const json::object& message) {
  const json::value* v = message.if_contains("type");
  // The kind is tested first because get_string() requires a value that is a string.
  if (!v || !v->is_string()) return Type::Unknown;
  const json::string& t = v->get_string();
  if (t == "hello") return Type::Hello;
  if (t == "list") return Type::List;
  if (t == "start") return Type::Start;
  if (t == "stop") return Type::Stop;
  return Type::Unknown;
}

std::string HostProtocol::target(const json::object& message) {
  const json::value* v = message.if_contains("target");
  if (!v || !v->is_string()) return {};
  return std::string(v->get_string());
}

bool HostProtocol::muteApp(const json::object& message) {
  const json::value* v = message.if_contains("muteApp");
  // Only a JSON true counts; 1 and "true" read as false.
  return v && v->is_bool() && v->get_bool();
}

std::int64_t HostProtocol::firstChannel(const json::object& message) {
  const json::value* v = message.if_contains("firstChannel");
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  // Boost.JSON stores integers as signed or unsigned. An unsigned one is taken only if it fits, so
  // 9223372036854775808 gives 0 instead of wrapping negative. Negative integers pass through
  // unchanged, so the caller must check the range.
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->get_uint64());
  return 0;
}

std::optional<HostProtocol::Selection> HostProtocol::selection(const json::object& message) {
  Selection selection;
  const json::value* v = message.if_contains("target");
  if (v && v->is_array()) {
    selection.asArray = true;
    for (const auto& item : v->get_array()) {
      // One bad entry refuses the whole array. The system target is refused here too, so it cannot
      // be mixed with applications.
      if (!item.is_string() || item.get_string() == kSystemTarget) return std::nullopt;
      addOnce(selection.apps, item.get_string());
    }
    // An empty `apps` means all system audio, so letting an empty array through would share
    // everything instead of nothing.
    if (selection.apps.empty()) return std::nullopt;
    return selection;
  }
  // The class name is needed because the new variable hides the function. A missing or wrongly
  // typed target arrives here as an empty id and is kept as one application, so it never widens to
  // all system audio.
  const std::string target = HostProtocol::target(message);
  if (target != kSystemTarget) {
    selection.apps.push_back(target);
    return selection;
  }
  // Lenient, unlike the array above: ["a", 5, "a"] leaves out just "a".
  if (const json::value* exclude = message.if_contains("exclude"); exclude && exclude->is_array())
    for (const auto& item : exclude->get_array())
      if (item.is_string()) addOnce(selection.excluded, item.get_string());
  return selection;
}

// The array form is checked first so that ["x"] goes back as ["x"] and not as "x". system() must
// come before front(), which needs a non-empty list.
json::value HostProtocol::targetOf(const Selection& selection) {
  if (selection.asArray) return idsOf(selection.apps);
  if (selection.system()) return json::string(kSystemTarget);
  return json::string(selection.apps.front());
}

std::optional<json::object> HostProtocol::parse(std::string_view text) {
  boost::system::error_code ec;
  // With an error code, malformed text is reported instead of thrown; anything but whitespace
  // after the object is an error too.
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

std::optional<std::string> HostProtocol::serialize(const json::object& message) {
  // Checked beforehand because json::serialize() reports no error for such numbers. One of them,
  // however deep, withholds the whole message.
  for (const auto& member : message)
    if (!representable(member.value())) return std::nullopt;
  return json::serialize(message);
}

}  // namespace tandel
