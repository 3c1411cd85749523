#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tandel {

// The desktop applications that processes belong to: the seam to the platform's
// knowledge of them, used to tell which listed application a page runs in.
class ProcessApplications {
 public:
  virtual ~ProcessApplications() = default;

  // The identifier of the desktop application that `pid` belongs to, the one the
  // sound server's picture groups that application's processes under; none when it
  // belongs to none or cannot be read. Main thread.
  virtual std::optional<std::string> applicationOf(pid_t pid) = 0;
};

}  // namespace tandel
