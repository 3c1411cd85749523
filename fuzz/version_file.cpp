// The site's version file as the update check reads it, and the comparison of the
// version it offers with the running one.
#include <cstddef>
#include <cstdint>
#include <string>

#include "update/UpdateCheck.h"

using tandel::HttpGet;
using tandel::UpdateCheck;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  HttpGet::Response response;
  response.status = 200;
  response.body.assign(reinterpret_cast<const char*>(data), size);
  auto offered = UpdateCheck::offeredVersion(response);
  if (!offered) return 0;
  (void)UpdateCheck::parts(*offered);
  bool newer = UpdateCheck::isNewer(*offered, "1.2.3");
  // A version is never newer than itself, nor both newer and older than another.
  if (UpdateCheck::isNewer(*offered, *offered)) __builtin_trap();
  if (newer && UpdateCheck::isNewer("1.2.3", *offered)) __builtin_trap();
  return 0;
}
