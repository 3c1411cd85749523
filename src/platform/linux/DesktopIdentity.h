#pragma once

#include <string>

namespace tandel {

// The desktop application a process belongs to, as its desktop entry gives it.
struct DesktopIdentity {
  std::string applicationID;  // the desktop file ID ("org.example.Player", "firefox-esr")
  std::string name;           // the entry's Name; the ID when it has none
  bool shown = true;          // the entry is not NoDisplay: an application the user sees

  bool operator==(const DesktopIdentity&) const = default;
};

}  // namespace tandel
