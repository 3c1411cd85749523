// tandel_pipewire_test_agent PORT: the agent as tandel-host puts it together, with
// the sound server backend chosen as at its start (PipeWire when its daemon
// answers), listening on PORT, with a consent dialog that always shares and
// "http://pages.test" allowed. Prints "ready" once constructed.

#include <cstdlib>
#include <iostream>

#include "app/ConsentDialog.h"
#include "app/HelperController.h"
#include "base/RunLoop.h"
#include "platform/linux/DesktopApplications.h"
#include "platform/linux/TerminationSignals.h"
#include "platform/pipewire/ChooseSoundServer.h"
#include "platform/pulse/PulseSoundServer.h"
#include "support/MemorySettingsStore.h"

using namespace tandel;

namespace {

class SharingDialog : public ConsentDialog {
 public:
  Response run(const std::string&, const std::string&, const std::function<void()>& shown) override {
    shown();
    return Response::Share;
  }
  void abort() override {}
};

}  // namespace

int main(int argc, char** argv) {
  TerminationSignals::block();
  if (argc < 2) return 2;
  const auto port = std::uint16_t(std::atoi(argv[1]));

  auto settings = std::make_shared<test::MemorySettingsStore>();
  settings->set("AllowedOrigins", boost::json::array{"http://pages.test"});
  SettingsStore::setStandard(settings);

  RunLoop loop;
  DesktopApplications desktop;
  auto sound = chooseSoundServer([&desktop](pid_t pid) { return desktop.identify(pid); },
                                 [] { return std::make_unique<PulseSoundServer>(); });
  SharingDialog dialog;
  auto controller = HelperController::create(loop, *sound, dialog, port);

  TerminationSignals::watch([&loop](int) { loop.quit(); });
  std::cout << "ready" << std::endl;
  loop.run();
  controller.reset();
  return 0;
}
