#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandel {

// The messages that travel between host pages and the program, in one place: the
// texts, the field names and their JSON types, the building of every message the
// program sends and the reading of every message a page sends.
struct HostProtocol {
  // The target that stands for all system audio, and its name in "started".
  static constexpr std::string_view kSystemTarget = "__system__";
  static constexpr std::string_view kSystemName = "All system audio";

  // Texts of "error" messages.
  static constexpr std::string_view kUnknownMessage = "Unknown message";
  static constexpr std::string_view kAppNotAvailable =
      "That app isn't running or hasn't used audio yet. Play something in it and refresh.";
  static constexpr std::string_view kAlreadyAsking = "Tandel Host is already asking for permission.";
  static constexpr std::string_view kNoAnswer =
      "No answer in the Tandel Host dialog. Click Start session to try again.";
  static constexpr std::string_view kDeclined = "Sharing was declined in Tandel Host.";
  static constexpr std::string_view kCaptureFailedPrefix = "Couldn't start capture: ";
  static constexpr std::string_view kCaptureInterrupted =
      "The sound server stopped. Sharing goes on when it is back.";

  // What a page asks for, by its "type".
  enum class Type { Hello, List, Start, Stop, Unknown };

  // One entry of the "apps" reply.
  struct App {
    std::string id;  // the bundle identifier, the value a page sends as "target"
    std::string name;
    bool playing = false;
    bool thisPage = false;  // the application the page runs in; sent only when true
  };

  // What a "start" asks to share: all system audio but some applications, or some
  // applications together.
  struct Selection {
    std::vector<std::string> apps;      // the applications, each once, in the page's order; none: all system audio
    std::vector<std::string> excluded;  // with all system audio: the applications left out, each once
    bool asArray = false;               // "target" came as an array, and goes back as one in "started"

    bool system() const { return apps.empty(); }
    // The applications it names: those shared, or those left out of all system audio.
    const std::vector<std::string>& named() const { return system() ? excluded : apps; }
  };

  // The fields of "started", in the order pages document them.
  struct Started {
    double sampleRate = 0;
    std::int64_t channels = 0;
    boost::json::value target;  // the request's target: a string, or an array of ids
    std::vector<std::string> exclude;  // sent only when not empty
    std::string name;
    bool muted = false;
    std::string device;
    std::int64_t deviceChannels = 0;
    std::int64_t firstChannel = 0;
    bool exact = false;
    bool waiting = false;
  };

  // Messages from the program.
  static boost::json::object hello(std::string_view appVersion);
  static boost::json::object apps(const std::vector<App>& apps);
  static boost::json::object started(const Started& started);
  static boost::json::object stopped();
  static boost::json::object error(std::string_view message);
  // "Couldn't start capture: " followed by the capture error's text.
  static std::string captureFailed(std::string_view errorText);

  // Reading a page's message. A "type" that is missing, not a string or not one of
  // the four known ones (compared exactly) is Unknown.
  static Type type(const boost::json::object& message);
  // Fields of "start": a missing or wrongly typed field counts as its default
  // (empty target, false, 0). firstChannel takes only integers.
  static std::string target(const boost::json::object& message);
  static bool muteApp(const boost::json::object& message);
  static std::int64_t firstChannel(const boost::json::object& message);
  // "target" and "exclude" of "start". A string target is one application, or all
  // system audio for kSystemTarget, which alone takes "exclude": an array of ids
  // (other entries skipped; any other value: none). An array target is applications
  // (one of them: as that id alone). None: an array target that is empty or holds
  // anything but ids of applications, which is refused as an unknown target.
  static std::optional<Selection> selection(const boost::json::object& message);
  // The target as "started" gives it back: the string, or the array of ids.
  static boost::json::value targetOf(const Selection& selection);

  // The wire form of one text message. parse gives a value only for text holding
  // one JSON object; serialize gives compact JSON, or nothing when the message holds
  // a value that JSON cannot represent (an infinite or NaN number).
  static std::optional<boost::json::object> parse(std::string_view text);
  static std::optional<std::string> serialize(const boost::json::object& message);
};

}  // namespace tandel
