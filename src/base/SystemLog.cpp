/*
 * Each line goes either to the sink or, with none set, to standard error and syslog.
 */
#include "base/SystemLog.h"

#include <syslog.h>

#include <cstdio>
#include <mutex>

namespace tandel {
namespace {
std::mutex sinkMutex;
SystemLog::Sink& sink() {
  static SystemLog::Sink s;
  return s;
}
}  // namespace

void SystemLog::write(std::string_view line) {
  {
    std::lock_guard lock(sinkMutex);
    if (sink()) {
      // Called with sinkMutex held, so a sink must not log or replace the sink itself.
      sink()(line);
      return;
    }
  }
  std::string text(line);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  syslog(LOG_NOTICE, "%s", text.c_str());
}

SystemLog::Sink SystemLog::setSink(Sink s) {
  std::lock_guard lock(sinkMutex);
  auto old = std::move(sink());
  sink() = std::move(s);
  return old;
}

}  // namespace tandel
