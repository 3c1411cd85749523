// A page's text message as the server reads it: the JSON object and the fields of
// each message type, and the compact form the program writes back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/HostProtocol.h"

using tandel::HostProtocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = HostProtocol::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  (void)HostProtocol::type(*message);
  (void)HostProtocol::target(*message);
  (void)HostProtocol::muteApp(*message);
  (void)HostProtocol::firstChannel(*message);
  if (auto selection = HostProtocol::selection(*message)) (void)HostProtocol::targetOf(*selection);
  if (auto text = HostProtocol::serialize(*message)) {
    // What the program writes, it reads back as an object with the same type.
    // (Numbers may come back a last digit apart: the reader's default parsing of
    // doubles is not exact.)
    auto again = HostProtocol::parse(*text);
    if (!again || HostProtocol::type(*again) != HostProtocol::type(*message)) __builtin_trap();
  }
  return 0;
}
