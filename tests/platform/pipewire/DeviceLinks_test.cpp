/*
 * Feeds DeviceLinks the text lines that its own static builders write, in order and from an empty
 * start for each case, and compares the links it still holds with the expected ones.
 */
#include "platform/pipewire/DeviceLinks.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace tandel::test {
namespace {

using Links = std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>>;

// Flattens each link to (out node, out port, in node, in port). The vectors compare element by
// element, so the order of all() counts too.
Links told(const DeviceLinks& links) {
  Links all;
  for (const DeviceLinks::Link& l : links.all()) all.emplace_back(l.outNode, l.outPort, l.inNode, l.inPort);
  return all;
}

// What the guard still holds after the backend's lines, as the backend writes them.
TEST(DeviceLinks, TheGuardHoldsWhatWasAddedUntilItIsDroppedOrItsNodeForgotten) {
  // a and b join the same two nodes through different ports; c shares no id with them.
  const DeviceLinks::Link a{40, 41, 30, 31}, b{40, 42, 30, 32}, c{50, 51, 29, 33};
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    Links left;
  };
  // Dropping goes by the capture number that leads an added line, forgetting by a node at either
  // end: 40 takes a and b, 29 takes c by its input side, while 41 is only a's port and takes
  // nothing.
  const std::vector<Case> cases = {
      {"added", {DeviceLinks::addLine(1, a), DeviceLinks::addLine(2, c)}, {{40, 41, 30, 31}, {50, 51, 29, 33}}},
      {"one capture dropped", {DeviceLinks::addLine(1, a), DeviceLinks::addLine(2, c), DeviceLinks::dropLine(1)},
       {{50, 51, 29, 33}}},
      {"all dropped", {DeviceLinks::addLine(1, a), DeviceLinks::addLine(2, c), DeviceLinks::dropAllLine()}, {}},
      {"a stream forgotten", {DeviceLinks::addLine(1, a), DeviceLinks::addLine(1, b), DeviceLinks::addLine(2, c),
                              DeviceLinks::forgetLine(40)}, {{50, 51, 29, 33}}},
      {"a device forgotten", {DeviceLinks::addLine(1, a), DeviceLinks::addLine(2, c), DeviceLinks::forgetLine(29)},
       {{40, 41, 30, 31}}},
      {"a port's id is no node", {DeviceLinks::addLine(1, a), DeviceLinks::forgetLine(41)}, {{40, 41, 30, 31}}},
      {"lines it does not know", {DeviceLinks::addLine(1, a), "add 2 1 2", "drop x", "what 1", ""}, {{40, 41, 30, 31}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceLinks links;
    for (const std::string& line : c.lines) links.apply(line);
    EXPECT_EQ(told(links), c.left);
  }
}

}  // namespace
}  // namespace tandel::test
