// tandel_pulse_test_agent PORT: the agent as tandel-host puts it together (the
// controller on the sound server, desktop application discovery for the sound
// server's clients and for each page's process, termination signals as an orderly
// quit), listening on PORT, with a consent dialog that always shares and
// "http://pages.test" allowed. Prints "ready" once constructed. Built with
// TANDEL_TEST_AGENT_CHOOSES_BACKEND, it chooses its sound server backend as
// tandel-host does at start (PipeWire itself when its daemon answers).

#include <cstdlib>
#include <iostream>

#include "app/ConsentDialog.h"
#include "app/HostController.h"
#include "base/RunLoop.h"
#include "platform/linux/DesktopApplications.h"
#include "platform/linux/LinuxProcessApplications.h"
#include "platform/linux/TerminationSignals.h"
#include "platform/pulse/PulseSoundServer.h"
#ifdef TANDEL_TEST_AGENT_CHOOSES_BACKEND
#include "platform/pipewire/ChooseSoundServer.h"
#endif
#include "support/MemorySettingsStore.h"

using namespace tandel;

namespace {

class SharingDialog : public ConsentDialog {
 public:
  void open(const std::string&, const std::string&, const std::string&, Answer answered) override {
    answered(Response::Share);
  }
  void close() override {}
};

}  // namespace

int main(int argc, char** argv) {
  TerminationSignals::block();
  if (argc < 2) return 2;
  const auto port = std::uint16_t(std::atoi(argv[1]));

  auto settings = std::make_shared<test::MemorySettingsStore>();
  settings->set("AllowedOrigins", boost::json::array{"http://pages.test"});

  RunLoop loop;
  DesktopApplications desktop;
  PulseSoundServer::Options options;
  options.identify = [&desktop](pid_t pid, const std::string& sandboxed) { return desktop.identify(pid, sandboxed); };
#ifdef TANDEL_TEST_AGENT_CHOOSES_BACKEND
  auto sound = chooseSoundServer(options.identify, [&options] { return std::make_unique<PulseSoundServer>(options); });
#else
  auto sound = std::make_unique<PulseSoundServer>(std::move(options));
#endif
  LinuxProcessApplications applications;
  SharingDialog dialog;
  auto controller = HostController::create(loop, *sound, dialog, HostSettings(settings), port, &applications);

  TerminationSignals::watch([&loop](int) { loop.quit(); });
  std::cout << "ready" << std::endl;
  loop.run();
  controller.reset();
  return 0;
}
