#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct pw_core;
struct pw_proxy;

namespace tandel {

// The links between streams' ports and devices' ports that muting takes away, as
// the PipeWire backend tells them to tandel-mute-guard and as the guard keeps them,
// by capture; and the making of a link, which both of them do.
//
// The backend writes one line per change on the guard's socket: "add CAPTURE
// OUT_NODE OUT_PORT IN_NODE IN_PORT" for a link it took away, "drop CAPTURE" or
// "drop all" once it gave them back itself (or its connection, whose ids they are,
// went), "forget NODE" when a stream or device of theirs is gone.
class DeviceLinks {
 public:
  struct Link {
    std::uint32_t outNode = 0, outPort = 0, inNode = 0, inPort = 0;
  };

  static std::string addLine(std::uint64_t capture, const Link& link);
  static std::string dropLine(std::uint64_t capture);
  static std::string dropAllLine();
  static std::string forgetLine(std::uint32_t node);

  // Applies one line of the backend's; lines it does not know change nothing.
  void apply(const std::string& line);
  // Every link told and not dropped or forgotten, capture by capture.
  std::vector<Link> all() const;

  // Asks `core` for a link from one port to another (any two, not only a device's).
  // A lingering link stays when the connection that made it goes. The proxy is the
  // caller's; null when the request could not be made.
  static pw_proxy* make(pw_core* core, const Link& link, bool linger);

 private:
  std::map<std::uint64_t, std::vector<Link>> byCapture_;
};

}  // namespace tandel
