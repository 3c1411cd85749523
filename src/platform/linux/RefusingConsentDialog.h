#pragma once

#include "app/ConsentDialog.h"

namespace tandel {

// The consent dialog of the agent without a desktop: there is no one to ask, so
// every request is declined, at once, and nothing is ever shared.
class RefusingConsentDialog : public ConsentDialog {
 public:
  void open(const std::string&, const std::string&, const std::string&, Answer answered) override {
    answered(Response::DontShare);
  }
  void close() override {}
};

}  // namespace tandel
