/*
 * Checks the texts, order, visibility and targets of the menu's entries for given states.
 * MenuContent::entries returns the full list with hidden entries marked as such, and shown()
 * flattens the visible ones into strings, so that a whole menu is compared as one vector. withTail
 * adds the lines that follow the status part when no update is on offer. The later tests call
 * pagesText, versionText and address directly; the addresses come from a host page URL held in a
 * settings store.
 */
#include "app/MenuContent.h"

#include <gtest/gtest.h>

#include "app/HostSettings.h"
#include "support/MemorySettingsStore.h"

namespace tandel {
namespace {

using Action = MenuContent::Action;
using Kind = MenuContent::Kind;
using State = MenuContent::State;

// The shown entries, one line each: "text", "[command]" or "---".
std::vector<std::string> shown(const State& state) {
  std::vector<std::string> lines;
  // The version line passed here is the literal that withTail repeats, so the two have to change
  // together.
  for (const auto& e : MenuContent::entries(state, "Version 1.0 (3)")) {
    if (!e.shown) continue;
    switch (e.kind) {
      case Kind::Separator: lines.push_back("---"); break;
      case Kind::Text: lines.push_back(e.text); break;
      case Kind::Command: lines.push_back("[" + e.text + "]"); break;
    }
  }
  return lines;
}

// Fits only states without an available update, since that entry would stand between "[Open Host
// Page]" and the separator after it.
std::vector<std::string> withTail(std::vector<std::string> head) {
  for (const char* line : {"---", "[Open Host Page]", "---", "[Terms of Use]", "[Privacy Notice]", "---",
                           "Version 1.0 (3)", "[Quit Tandel Host]"})
    head.push_back(line);
  return head;
}

TEST(MenuContent, StatusLines) {
  struct Case {
    const char* what;
    State state;
    std::vector<std::string> lines;
  };
  // The state lists, in order, the listener error, the name of what is shared, the format line,
  // the number of connected pages and the available version. An error takes the place of the
  // sharing and format lines, yet "Stop Sharing" stays reachable while a capture runs.
  const Case cases[] = {
      {"idle", {}, withTail({"Not sharing", "0 host pages connected"})},
      {"sharing an application",
       {std::nullopt, "Music", "48 kHz \u00B7 2 ch from Speakers", 1, std::nullopt},
       withTail({"Sharing: Music", "48 kHz \u00B7 2 ch from Speakers", "1 host page connected", "[Stop Sharing]"})},
      {"sharing with an empty format line",
       {std::nullopt, "All system audio", "", 2, std::nullopt},
       withTail({"Sharing: All system audio", "", "2 host pages connected", "[Stop Sharing]"})},
      {"listener error while idle",
       {"Port 47800 is in use", std::nullopt, "", 0, std::nullopt},
       withTail({"Port 47800 is in use", "0 host pages connected"})},
      {"listener error hides a running capture",
       {"Port 47800 is in use", "Music", "48 kHz", 1, std::nullopt},
       withTail({"Port 47800 is in use", "1 host page connected", "[Stop Sharing]"})},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.state), c.lines) << c.what;

  // Every state has the same entries in the same order; only `shown` changes.
  for (const auto& c : cases) {
    auto entries = MenuContent::entries(c.state, "v");
    // Has to stop the test on a mismatch, because the lines below index into the list.
    ASSERT_EQ(entries.size(), MenuContent::kEntryCount);
    // Hidden entries keep their position and text: "Not sharing" is still entry 3 while the menu
    // shows "Sharing: Music".
    EXPECT_EQ(entries[3].text, "Not sharing");
    EXPECT_EQ(entries[5].text, "Stop Sharing");
    EXPECT_EQ(entries[7].text, "Open Host Page");
  }
}

// The singular is used for exactly 1, so 0 takes the plural. The last count does not fit in 32
// bits and would come out wrong if it were narrowed on the way.
TEST(MenuContent, PagesLine) {
  EXPECT_EQ(MenuContent::pagesText(0), "0 host pages connected");
  EXPECT_EQ(MenuContent::pagesText(1), "1 host page connected");
  EXPECT_EQ(MenuContent::pagesText(2), "2 host pages connected");
  EXPECT_EQ(MenuContent::pagesText(12345678901), "12345678901 host pages connected");
}

TEST(MenuContent, UpdateEntryComesAndGoes) {
  State state{std::nullopt, "Music", "48 kHz", 1, std::nullopt};
  auto without = MenuContent::entries(state, "v");
  state.available = "1.5";
  auto with = MenuContent::entries(state, "v");

  // Directly below "Open Host Page"; nothing else differs.
  ASSERT_EQ(with.size(), without.size());
  // Entry 8 is the update entry, right after "Open Host Page" at 7. It is present in both lists,
  // so the indexes line up and all the others can be compared one to one.
  for (std::size_t i = 0; i < with.size(); ++i) {
    if (i == 8) continue;
    EXPECT_EQ(with[i].text, without[i].text) << i;
    EXPECT_EQ(with[i].shown, without[i].shown) << i;
  }
  EXPECT_FALSE(without[8].shown);
  EXPECT_TRUE(with[8].shown);
  EXPECT_EQ(with[8].kind, Kind::Command);
  EXPECT_EQ(with[8].text, "Update Available: Version 1.5\u2026");
  EXPECT_EQ(with[8].action, Action::OpenSiteIndex);

  EXPECT_EQ(shown(state), (std::vector<std::string>{"Sharing: Music", "48 kHz", "1 host page connected",
                                                    "[Stop Sharing]", "---",
                                                    "[Open Host Page]", "[Update Available: Version 1.5\u2026]", "---",
                                                    "[Terms of Use]", "[Privacy Notice]", "---", "Version 1.0 (3)",
                                                    "[Quit Tandel Host]"}));
}

TEST(MenuContent, Commands) {
  auto entries = MenuContent::entries({}, "v");
  // Label and action are collected as pairs in menu order, so that swapping two actions fails just
  // as a changed label does.
  std::vector<std::pair<std::string, Action>> commands;
  for (const auto& e : entries) {
    if (e.kind == Kind::Command) {
      commands.emplace_back(e.text, e.action);
    } else {
      EXPECT_EQ(e.action, Action::None) << e.text;
    }
    // Quit alone has a shortcut. The check runs for texts and separators too, not just for
    // commands.
    EXPECT_EQ(e.shortcut, e.action == Action::Quit ? "Ctrl+Q" : "") << e.text;
  }
  // Hidden commands are collected as well. The default state offers no update, which is why that
  // label has nothing between "Version " and the ellipsis.
  EXPECT_EQ(commands, (std::vector<std::pair<std::string, Action>>{
                          {"Stop Sharing", Action::StopSharing},
                          {"Open Host Page", Action::OpenHostPage},
                          {"Update Available: Version \u2026", Action::OpenSiteIndex},
                          {"Terms of Use", Action::OpenTerms},
                          {"Privacy Notice", Action::OpenPrivacy},
                          {"Quit Tandel Host", Action::Quit},
                      }));
}

TEST(MenuContent, VersionText) {
  struct Case {
    const char* version;
    const char* build;
    const char* line;
  };
  // The beta mark depends on the version starting with "0.", so "0.9.2" and "0." get it. "10.0"
  // contains those characters but not at the start, and "0" lacks the dot, so neither is marked.
  const Case cases[] = {
      {"0.9.2", "41", "Version 0.9.2 (41) \u00B7 Beta"},
      {"1.0", "", "Version 1.0"},
      {"", "7", "Version ? (7)"},
      {"", "", "Version ?"},
      {"10.0", "", "Version 10.0"},
      {"0", "", "Version 0"},
      {"0.", "", "Version 0. \u00B7 Beta"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MenuContent::versionText(c.version, c.build), c.line) << c.version << " " << c.build;

  // The program's line is its build's.
  EXPECT_EQ(MenuContent::versionText(HostSettings(nullptr, {.version = "0.9.2", .buildNumber = "41"})),
            "Version 0.9.2 (41) \u00B7 Beta");
}

TEST(MenuContent, ActionAddresses) {
  // The test keeps its own pointer to the store, so each later set() is seen by the same
  // HostSettings object on the next address() call.
  auto settings = std::make_shared<test::MemorySettingsStore>();
  const HostSettings host(settings, {});
  // Turns an action without an address into "(none)", so that both outcomes compare as plain
  // strings.
  auto address = [&host](Action action) {
    auto url = MenuContent::address(action, host);
    return url ? url->text() : std::string("(none)");
  };

  settings->set("HostPageURL", "https://example.test/live/host.html");
  EXPECT_EQ(address(Action::OpenHostPage), "https://example.test/live/host.html");
  // The other pages are found next to the host page: the last path component is replaced and the
  // "live" directory is kept.
  EXPECT_EQ(address(Action::OpenSiteIndex), "https://example.test/live/index.html");
  EXPECT_EQ(address(Action::OpenTerms), "https://example.test/live/terms.html");
  EXPECT_EQ(address(Action::OpenPrivacy), "https://example.test/live/privacy.html");
  EXPECT_EQ(address(Action::Quit), "(none)");
  EXPECT_EQ(address(Action::StopSharing), "(none)");
  EXPECT_EQ(address(Action::None), "(none)");

  // An address that does not parse opens nothing.
  for (const char* bad : {"", "not a url", "host.html"}) {
    // A bad host page URL also disables the three addresses derived from it. "host.html" fails
    // although it names a page, because it is only a relative reference.
    settings->set("HostPageURL", bad);
    for (Action a : {Action::OpenHostPage, Action::OpenSiteIndex, Action::OpenTerms, Action::OpenPrivacy})
      EXPECT_EQ(address(a), "(none)") << bad;
  }
}

}  // namespace
}  // namespace tandel
