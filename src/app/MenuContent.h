#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Url.h"

namespace tandel {

class HostSettings;

// The tray menu as data: every entry of the menu, in order, computed from the
// observable state alone. The desktop shell renders it and runs the actions.
class MenuContent {
 public:
  enum class Kind { Text, Separator, Command };
  enum class Action { None, StopSharing, OpenHostPage, OpenSiteIndex, OpenTerms, OpenPrivacy, Quit };

  // What the menu reads: the controller's observable fields and the update check's.
  struct State {
    std::optional<std::string> serverError;
    std::optional<std::string> capturing;
    std::string formatText;
    std::int64_t connectedPages = 0;
    std::optional<std::string> available;
    std::string sharingOrigin;  // the sharing page's Origin; not shown in the menu
  };

  struct Entry {
    Kind kind = Kind::Text;
    std::string text;  // empty for separators
    bool shown = true;
    Action action = Action::None;
    std::string shortcut;  // portable key sequence text ("Ctrl+Q"), empty for none
  };

  using SitePage = std::function<std::optional<Url>(std::string_view name)>;

  // The same number of entries in the same order for every state; `shown` says
  // which of them the menu shows.
  static constexpr std::size_t kEntryCount = 15;
  static std::vector<Entry> entries(const State& state, const std::string& versionText);

  // "1 host page connected", otherwise "<count> host pages connected".
  static std::string pagesText(std::int64_t count);

  // "Version <version>[ (<build>)][ · Beta]"; "?" for an empty version, no
  // parentheses for an empty build number.
  static std::string versionText(std::string_view version, std::string_view buildNumber);
  // The version line of the build that `settings` names.
  static std::string versionText(const HostSettings& settings);

  // The address an action opens: the host page address parsed, or the site page for
  // the action's file; absent for an address that does not parse and for actions
  // that open nothing.
  static std::optional<Url> address(Action action, std::string_view hostPageURL, const SitePage& sitePage);
  // The same from the settings in force.
  static std::optional<Url> address(Action action, const HostSettings& settings);
};

}  // namespace tandel
