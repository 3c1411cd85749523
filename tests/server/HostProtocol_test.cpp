/*
 * Pins the message format between the program and its pages, one test per direction or rule and
 * without sockets. Outgoing messages are built by HostProtocol, sent through its serializer and
 * parsed back, then compared with literal JSON. Incoming ones are parsed from literal text and
 * handed to the reader functions, whose fallbacks and refusals are checked in tables of cases.
 * Comparing parsed values ignores the order of an object's keys but not that of an array, nor
 * whether a number is an integer or a double.
 */
#include "server/HostProtocol.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>

namespace tandel {
namespace {

namespace json = boost::json;

// What a page receives: the message as it travels, parsed back.
json::value wire(const json::object& message) {
  // The serializer answers an optional, empty when it refuses the message. That fails the check
  // below without ending the test, and "null" then stands in so that there is still something to
  // parse.
  auto text = HostProtocol::serialize(message);
  EXPECT_TRUE(text);
  return json::parse(text.value_or("null"));
}

TEST(HostProtocolTest, MessagesFromTheProgramCarryTheirFieldsWithTheirJsonTypes) {
  EXPECT_EQ(wire(HostProtocol::hello("1.4.2")), json::parse(R"({"type":"hello","version":1,"app":"1.4.2"})"));
  // The parser makes an int64 of 1 but a double of 1.0 or 1E0, so this holds the version to being
  // written as a plain integer.
  EXPECT_TRUE(wire(HostProtocol::hello("1")).at("version").is_int64());

  EXPECT_EQ(wire(HostProtocol::apps({{"org.one", "One", true}, {"org.two", "Two", false}})),
            json::parse(R"({"type":"apps","apps":[{"id":"org.one","name":"One","playing":true},
                                                   {"id":"org.two","name":"Two","playing":false}]})"));
  // With no applications the "apps" key stays, holding an empty array.
  EXPECT_EQ(wire(HostProtocol::apps({})), json::parse(R"({"type":"apps","apps":[]})"));
  // Only the page's own application carries "thisPage".
  EXPECT_EQ(wire(HostProtocol::apps({{"org.one", "One", true, true}, {"org.two", "Two", false, false}})),
            json::parse(R"({"type":"apps","apps":[{"id":"org.one","name":"One","playing":true,"thisPage":true},
                                                   {"id":"org.two","name":"Two","playing":false}]})"));

  HostProtocol::Started s;
  s.sampleRate = 48000;
  s.channels = 2;
  s.target = "__system__";
  s.name = "All system audio";
  s.muted = false;
  s.device = "Built-in";
  s.deviceChannels = 6;
  s.firstChannel = 4;
  s.exact = true;
  s.waiting = false;
  json::value started = wire(HostProtocol::started(s));
  // The rate can hold fractions, yet 48000 must go out as an integer: Boost.JSON does not count
  // the double 4.8E4 as equal to it.
  EXPECT_EQ(started, json::parse(R"({"type":"started","sampleRate":48000,"channels":2,"target":"__system__",
      "name":"All system audio","muted":false,"device":"Built-in","deviceChannels":6,"firstChannel":4,
      "exact":true,"waiting":false})"));
  for (const char* key : {"channels", "deviceChannels", "firstChannel"}) EXPECT_TRUE(started.at(key).is_int64()) << key;
  s.sampleRate = 44100.5;
  EXPECT_EQ(wire(HostProtocol::started(s)).at("sampleRate"), json::value(44100.5));
  // "exclude" only when there are exclusions; an array target goes out as one.
  s.exclude = {"org.chat", "org.browser"};
  EXPECT_EQ(wire(HostProtocol::started(s)).at("exclude"), json::parse(R"(["org.chat","org.browser"])"));
  // The struct is reused, so the exclusions must be emptied here for the check that the key is
  // absent.
  s.exclude.clear();
  s.target = json::array{"org.game", "org.music"};
  const json::value several = wire(HostProtocol::started(s));
  EXPECT_EQ(several.at("target"), json::parse(R"(["org.game","org.music"])"));
  EXPECT_FALSE(several.as_object().contains("exclude"));

  EXPECT_EQ(wire(HostProtocol::stopped()), json::parse(R"({"type":"stopped"})"));
  // The raw string needs its own delimiter because the text holds a parenthesis followed by a
  // quote, which would end a plain one.
  EXPECT_EQ(wire(HostProtocol::error(HostProtocol::captureFailed("tap (-50)"))),
            json::parse(R"x({"type":"error","message":"Couldn't start capture: tap (-50)"})x"));
}

// Key and value are compared with case and spaces intact, and a type that is missing or not a
// string gives Unknown.
TEST(HostProtocolTest, TypeIsReadExactly) {
  struct Case {
    const char* message;
    HostProtocol::Type type;
  } cases[] = {
      {R"({"type":"hello"})", HostProtocol::Type::Hello},
      {R"({"type":"list"})", HostProtocol::Type::List},
      {R"({"type":"start","target":"x"})", HostProtocol::Type::Start},
      {R"({"type":"stop"})", HostProtocol::Type::Stop},
      {R"({"type":"Hello"})", HostProtocol::Type::Unknown},
      {R"({"type":"hello "})", HostProtocol::Type::Unknown},
      {R"({"Type":"hello"})", HostProtocol::Type::Unknown},
      {R"({"type":1})", HostProtocol::Type::Unknown},
      {R"({"type":null})", HostProtocol::Type::Unknown},
      {R"({})", HostProtocol::Type::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(HostProtocol::type(json::parse(c.message).as_object()), c.type) << c.message;
}

// Each field falls back on its own: "" for the target, false for muteApp, 0 for firstChannel.
// Nothing is converted, so 1 is not true and 2.5 is not cut to 2. A negative channel such as -2
// passes through, so its range is left to the caller; 18446744073709551615 does not fit an int64
// and gives 0, not -1.
TEST(HostProtocolTest, StartFieldsFallBackWhenMissingOrWronglyTyped) {
  struct Case {
    const char* message;
    std::string target;
    bool muteApp;
    std::int64_t firstChannel;
  } cases[] = {
      {R"({"type":"start","target":"org.app","muteApp":true,"firstChannel":3})", "org.app", true, 3},
      {R"({"type":"start"})", "", false, 0},
      {R"({"type":"start","target":7,"muteApp":1,"firstChannel":"3"})", "", false, 0},
      {R"({"type":"start","target":null,"muteApp":"true","firstChannel":2.5})", "", false, 0},
      {R"({"type":"start","target":"__system__","muteApp":false,"firstChannel":-2})", "__system__", false, -2},
      {R"({"type":"start","firstChannel":18446744073709551615})", "", false, 0},
  };
  for (const auto& c : cases) {
    auto message = json::parse(c.message).as_object();
    EXPECT_EQ(HostProtocol::target(message), c.target) << c.message;
    EXPECT_EQ(HostProtocol::muteApp(message), c.muteApp) << c.message;
    EXPECT_EQ(HostProtocol::firstChannel(message), c.firstChannel) << c.message;
  }
}

// Whole-system capture is an empty application list, and only then are exclusions kept. Duplicates
// go, the first staying in place: "b","a",3,"b",null becomes "b","a". A non-string is skipped
// among the exclusions but refuses the start among the targets, as do an empty array and
// "__system__" inside one. A lone target of the wrong type counts as one application named "".
TEST(HostProtocolTest, TheSelectionOfAStartIsNormalisedOrRefused) {
  struct Case {
    const char* message;
    std::optional<std::vector<std::string>> apps;  // none: refused
    std::vector<std::string> excluded;
    const char* echo;  // the target "started" gives back
  } cases[] = {
      {R"({"target":"org.app","exclude":["org.chat"]})", {{"org.app"}}, {}, R"("org.app")"},
      {R"({"target":7})", {{""}}, {}, R"("")"},
      {R"({"target":"__system__"})", {{}}, {}, R"("__system__")"},
      {R"({"target":"__system__","exclude":["b","a",3,"b",null]})", {{}}, {"b", "a"}, R"("__system__")"},
      {R"({"target":"__system__","exclude":"b"})", {{}}, {}, R"("__system__")"},
      {R"({"target":["b","a","b"],"exclude":["c"]})", {{"b", "a"}}, {}, R"(["b","a"])"},
      {R"({"target":["a"]})", {{"a"}}, {}, R"(["a"])"},
      {R"({"target":[]})", std::nullopt, {}, ""},
      {R"({"target":["a",1]})", std::nullopt, {}, ""},
      {R"({"target":["a","__system__"]})", std::nullopt, {}, ""},
      {R"({"target":["__system__"]})", std::nullopt, {}, ""},
  };
  for (const auto& c : cases) {
    const auto selection = HostProtocol::selection(json::parse(c.message).as_object());
    ASSERT_EQ(selection.has_value(), c.apps.has_value()) << c.message;
    // Refused cases end here, as they have neither an application list to compare nor an echo that
    // would parse.
    if (!selection) continue;
    EXPECT_EQ(selection->apps, *c.apps) << c.message;
    EXPECT_EQ(selection->system(), c.apps->empty()) << c.message;
    EXPECT_EQ(selection->excluded, c.excluded) << c.message;
    // The echo keeps the form the page used: ["a"] comes back as an array, not as "a".
    EXPECT_EQ(HostProtocol::targetOf(*selection), json::parse(c.echo)) << c.message;
  }
}

TEST(HostProtocolTest, ParseTakesOnlyOneObject) {
  EXPECT_EQ(HostProtocol::parse(R"({"type":"hello","n":[1,{"a":null}]})"),
            json::parse(R"({"type":"hello","n":[1,{"a":null}]})").as_object());
  // Valid JSON that is not an object is refused like broken JSON, and so is anything after the
  // closing brace, even a second object.
  for (const char* text : {"[1,2]", "42", "\"hello\"", "true", "null", "{\"type\":", "", "{} {}", "{\"a\":1}x"})
    EXPECT_EQ(HostProtocol::parse(text), std::nullopt) << text;
}

TEST(HostProtocolTest, SerializeIsCompactAndRefusesWhatJsonCannotHold) {
  EXPECT_EQ(HostProtocol::serialize(json::object{{"type", "stop"}}), std::string(R"({"type":"stop"})"));
  double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(HostProtocol::serialize(json::object{{"type", "x"}, {"v", std::nan("")}}), std::nullopt);
  // The infinity sits in an object inside an array, so a check of the top-level fields alone would
  // miss it.
  EXPECT_EQ(HostProtocol::serialize(json::object{{"a", json::array{1, json::object{{"b", inf}}}}}), std::nullopt);
}

}  // namespace
}  // namespace tandel
