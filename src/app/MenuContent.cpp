/*
 * Turns observable state into a fixed list of menu entries and maps their actions to addresses.
 * entries builds every row each time and varies only texts and shown flags, so positions stay
 * stable for whoever renders them. The address overloads resolve a chosen action later, one from
 * plain values and the other by feeding it the settings in force.
 */
#include "app/MenuContent.h"

#include "app/HostSettings.h"

namespace tandel {

std::vector<MenuContent::Entry> MenuContent::entries(const State& state, const std::string& versionText) {
  // Exactly one of error, sharing and idle is true, and an error wins: with both serverError and
  // capturing set, only the error line of the first four rows is shown.
  const bool error = state.serverError.has_value();
  const bool sharing = !error && state.capturing.has_value();
  const bool idle = !error && !state.capturing.has_value();
  const Entry separator{Kind::Separator, "", true, Action::None, ""};

  std::vector<Entry> entries;
  entries.reserve(kEntryCount);
  // A missing value leaves a placeholder text in a hidden row; the row is still added to keep the
  // count at kEntryCount.
  entries.push_back({Kind::Text, state.serverError.value_or(""), error, Action::None, ""});
  entries.push_back({Kind::Text, "Sharing: " + state.capturing.value_or(""), sharing, Action::None, ""});
  entries.push_back({Kind::Text, state.formatText, sharing, Action::None, ""});
  entries.push_back({Kind::Text, "Not sharing", idle, Action::None, ""});
  entries.push_back({Kind::Text, pagesText(state.connectedPages), true, Action::None, ""});
  // Shown whenever something is shared, also while a listener error hides the sharing lines.
  entries.push_back({Kind::Command, "Stop Sharing", state.capturing.has_value(), Action::StopSharing, ""});
  entries.push_back(separator);
  entries.push_back({Kind::Command, "Open Host Page", true, Action::OpenHostPage, ""});
  entries.push_back({Kind::Command, "Update Available: Version " + state.available.value_or("") + "\u2026",
                     state.available.has_value(), Action::OpenSiteIndex, ""});
  entries.push_back(separator);
  entries.push_back({Kind::Command, "Terms of Use", true, Action::OpenTerms, ""});
  entries.push_back({Kind::Command, "Privacy Notice", true, Action::OpenPrivacy, ""});
  entries.push_back(separator);
  entries.push_back({Kind::Text, versionText, true, Action::None, ""});
  entries.push_back({Kind::Command, "Quit Tandel Host", true, Action::Quit, "Ctrl+Q"});
  return entries;
}

std::string MenuContent::pagesText(std::int64_t count) {
  if (count == 1) return "1 host page connected";
  return std::to_string(count) + " host pages connected";
}

std::string MenuContent::versionText(std::string_view version, std::string_view buildNumber) {
  std::string text = "Version " + std::string(version.empty() ? "?" : version);
  if (!buildNumber.empty()) text += " (" + std::string(buildNumber) + ")";
  // The dot matters: "0.9" with build "42" gives "Version 0.9 (42) · Beta", while "0" and "10.2"
  // get no suffix.
  if (version.starts_with("0.")) text += " \u00B7 Beta";
  return text;
}

std::string MenuContent::versionText(const HostSettings& settings) {
  // Reads the build's raw version and not appVersion(), which would turn an empty version into "0"
  // and keep the "?" from appearing.
  return versionText(settings.build().version, settings.build().buildNumber);
}

std::optional<Url> MenuContent::address(Action action, std::string_view hostPageURL, const SitePage& sitePage) {
  // Every action is listed and there is no default, so a new one needs its own case or it opens
  // nothing.
  switch (action) {
    case Action::OpenHostPage:
      return Url::parse(hostPageURL);
    case Action::OpenSiteIndex:
      return sitePage("index.html");
    case Action::OpenTerms:
      return sitePage("terms.html");
    case Action::OpenPrivacy:
      return sitePage("privacy.html");
    case Action::None:
    case Action::StopSharing:
    case Action::Quit:
      break;
  }
  return std::nullopt;
}

std::optional<Url> MenuContent::address(Action action, const HostSettings& settings) {
  // The lambda holds settings by reference, which is fine because it is called, if at all, before
  // this call returns.
  return address(action, settings.hostPageURL(), [&settings](std::string_view name) { return settings.sitePage(name); });
}

}  // namespace tandel
