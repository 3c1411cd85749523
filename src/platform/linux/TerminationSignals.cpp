/*
 * Turns termination signals into plain callbacks: block() masks them, and the thread that watch()
 * starts takes them one at a time with sigwait.
 */
#include "platform/linux/TerminationSignals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace tandel {
namespace {
sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

void TerminationSignals::block() {
  sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void TerminationSignals::watch(std::function<void(int)> onSignal) {
  // Detached, with a loop that never ends, so whatever `onSignal` captures must stay valid for as
  // long as signals can arrive.
  std::thread([onSignal = std::move(onSignal)] {
    pthread_setname_np(pthread_self(), "tandel.signals");
    sigset_t set = terminationSet();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) onSignal(sig);
    }
  }).detach();
}

}  // namespace tandel
