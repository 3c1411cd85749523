#pragma once

#include "app/ConsentDialog.h"

namespace tandel {

// The consent dialog of the agent without a desktop: there is no one to ask, so
// every request is declined and nothing is ever shared.
class RefusingConsentDialog : public ConsentDialog {
 public:
  Response run(const std::string&, const std::string&, const std::string&,
               const std::function<void()>& shown) override {
    shown();
    return Response::DontShare;
  }
  void abort() override {}
};

}  // namespace tandel
