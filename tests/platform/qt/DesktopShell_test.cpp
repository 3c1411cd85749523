/*
 * Drives a DesktopShell on the Qt test application and checks what it shows and which callbacks it
 * makes. The shell gets its state from a lambda that reads the fixture, so a test changes `state`,
 * calls refresh(), and then looks at the menu, the tray tooltip or the indicator window. Menu
 * commands are found by their text and triggered, and the fixture's counters and `opened` list
 * record what came back. Nothing in the callbacks changes the state, so a test plays the rest of
 * the program's part itself.
 */
#include "platform/qt/DesktopShell.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <string>
#include <vector>

#include "QtTestApp.h"
#include "base/SystemLog.h"
#include "platform/qt/MenuBarIcon.h"
#include "platform/qt/SharingIndicator.h"

namespace tandel {
namespace {

using Action = MenuContent::Action;

// One shown menu entry: "-" for a separator, "[text]" for an inert line, "text" for a command.
std::vector<std::string> rendered(const QMenu& menu) {
  // Hidden actions are skipped because the menu keeps its QAction objects and hides those that do
  // not apply. The separator test comes before the enabled test so that a separator is not taken
  // for a text entry.
  std::vector<std::string> lines;
  for (QAction* a : menu.actions()) {
    if (!a->isVisible()) continue;
    if (a->isSeparator()) {
      lines.push_back("-");
    } else if (!a->isEnabled()) {
      lines.push_back("[" + a->text().toStdString() + "]");
    } else {
      lines.push_back(a->text().toStdString());
    }
  }
  return lines;
}

// Finds an entry a user could choose now: a hidden or disabled one counts as absent and gives
// nullptr. The text must match exactly, with '&' doubled as the menu holds it.
QAction* command(const QMenu& menu, const std::string& text) {
  for (QAction* a : menu.actions()) {
    if (a->isVisible() && a->isEnabled() && a->text().toStdString() == text) return a;
  }
  return nullptr;
}

// The callbacks capture the fixture, so a shell must not outlive it; each test keeps its shell in
// a local, which goes first.
class DesktopShellTest : public ::testing::Test {
 protected:
  DesktopShellTest() {
    // Qt needs its application object before the first widget, and make() comes later than this.
    test::qtApp();
    actions.address = [this](Action a) -> std::optional<Url> {
      // Read at the time of the call, so resetting `hostPage` takes effect on a shell that already
      // exists.
      if (a == Action::OpenHostPage) return hostPage;
      if (a == Action::OpenTerms) return Url::parse("https://tandel.example/terms.html");
      // The Privacy Notice ends up here, which gives the tests a command without an address.
      return std::nullopt;
    };
    actions.open = [this](const Url& url) { opened.push_back(url.text()); };
    actions.quit = [this] { ++quits; };
    actions.stopSharing = [this] { ++stops; };
    actions.shown = [this] { ++shown; };
    actions.trayAvailable = [this] { return tray; };
  }

  std::unique_ptr<DesktopShell> make() {
    return std::make_unique<DesktopShell>([this] { return state; }, "Version 0.9.2 (41) \u00B7 Beta", actions);
  }

  MenuContent::State state;
  std::optional<Url> hostPage = Url::parse("https://tandel.example/host.html");
  DesktopShell::Actions actions;
  std::vector<std::string> opened;
  int quits = 0;
  int stops = 0;
  int shown = 0;
  bool tray = true;
};

TEST_F(DesktopShellTest, TheMenuShowsTheEntriesOfTheStateAndFollowsItsChanges) {
  auto shell = make();
  const std::vector<std::string> tail = {
      "-", "Terms of Use", "Privacy Notice", "-", "[Version 0.9.2 (41) \u00B7 Beta]", "Quit Tandel Host"};
  // Takes the head by value, so each call extends its own copy and `tail` stays as it is.
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  EXPECT_EQ(rendered(*shell->menu()), with({"[Not sharing]", "[0 host pages connected]", "-", "Open Host Page"}));
  EXPECT_EQ(shell->trayIcon()->toolTip().toStdString(), "Tandel Host");

  state.capturing = "Music & Radio";
  state.formatText = "48000 Hz, 2 ch";
  state.connectedPages = 1;
  state.available = "1.2";
  shell->refresh();
  // '&' reaches the screen as it stands (doubled, since a single one marks a mnemonic).
  EXPECT_EQ(rendered(*shell->menu()),
            with({"[Sharing: Music && Radio]", "[48000 Hz, 2 ch]", "[1 host page connected]", "Stop Sharing", "-",
                  "Open Host Page", "Update Available: Version 1.2\u2026"}));
  // A tooltip has no mnemonics, so the '&' stays single here.
  EXPECT_EQ(shell->trayIcon()->toolTip().toStdString(), "Tandel Host: sharing \u201CMusic & Radio\u201D\n48000 Hz, 2 ch");
  EXPECT_TRUE(shell->trayIcon()->icon().isMask());

  // The error takes the place of the sharing and format lines, but capturing is still set, so Stop
  // Sharing stays and the tooltip goes on naming the share.
  state.serverError = "Port 47800 is in use";
  state.available.reset();
  state.connectedPages = 2;
  shell->refresh();
  EXPECT_EQ(rendered(*shell->menu()),
            with({"[Port 47800 is in use]", "[2 host pages connected]", "Stop Sharing", "-", "Open Host Page"}));
  EXPECT_EQ(shell->trayIcon()->toolTip().toStdString(), "Tandel Host: sharing \u201CMusic & Radio\u201D\n48000 Hz, 2 ch");

  state = {};
  shell->refresh();
  EXPECT_EQ(shell->trayIcon()->toolTip().toStdString(), "Tandel Host");
}

TEST_F(DesktopShellTest, AnOpenMenuStaysOpenAndChangesInPlace) {
  auto shell = make();
  // Pointers, not texts: the comparison at the end fails if a refresh replaces, adds or removes an
  // action instead of changing it.
  const QList<QAction*> items = shell->menu()->actions();
  shell->menu()->popup(QPoint(10, 10));
  ASSERT_TRUE(test::processUntil([&] { return shell->menu()->isVisible(); }));
  const QAction* hovered = command(*shell->menu(), "Open Host Page");
  shell->menu()->setActiveAction(const_cast<QAction*>(hovered));

  // The listener retrying, a capture starting and stopping, pages coming and going.
  for (int round = 0; round < 6; ++round) {
    // Rounds 0 to 3 cover all four pairings of error and capture: neither, both, capture only,
    // error only. Round 5 ends with the error set and five pages, which the checks after the loop
    // expect.
    state.serverError = round % 2 ? std::optional<std::string>("Port 47800 is in use") : std::nullopt;
    state.capturing = round % 3 ? std::optional<std::string>("Music") : std::nullopt;
    state.connectedPages = round;
    shell->refresh();
    // Runs the event loop, so that a close or rebuild put off until later would show up before the
    // check.
    QTest::qWait(30);
    ASSERT_TRUE(shell->menu()->isVisible()) << "round " << round;
  }
  EXPECT_EQ(shell->menu()->actions(), items);
  EXPECT_EQ(shell->menu()->activeAction(), hovered);
  EXPECT_EQ(rendered(*shell->menu())[0], "[Port 47800 is in use]");
  EXPECT_EQ(rendered(*shell->menu())[1], "[5 host pages connected]");
  shell->menu()->hide();
}

TEST_F(DesktopShellTest, StopSharingIsInTheMenuOnlyWhileSharing) {
  auto shell = make();
  EXPECT_EQ(command(*shell->menu(), "Stop Sharing"), nullptr);
  state.capturing = "All system audio";
  shell->refresh();
  ASSERT_NE(command(*shell->menu(), "Stop Sharing"), nullptr);
  command(*shell->menu(), "Stop Sharing")->trigger();
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(opened.empty());
  // The callback only counts, so the entry goes once the state says the capture has ended.
  state.capturing.reset();
  shell->refresh();
  EXPECT_EQ(command(*shell->menu(), "Stop Sharing"), nullptr);
}

TEST_F(DesktopShellTest, CommandsOpenTheirAddressesAndNothingWhenTheAddressDoesNotParse) {
  auto shell = make();
  command(*shell->menu(), "Open Host Page")->trigger();
  command(*shell->menu(), "Terms of Use")->trigger();
  command(*shell->menu(), "Privacy Notice")->trigger();  // no address: nothing opens
  // No refresh follows: the address is looked up when the command is triggered, so four triggers
  // leave two opened addresses.
  hostPage.reset();
  command(*shell->menu(), "Open Host Page")->trigger();
  EXPECT_EQ(opened, (std::vector<std::string>{"https://tandel.example/host.html", "https://tandel.example/terms.html"}));
  EXPECT_EQ(quits, 0);

  command(*shell->menu(), "Quit Tandel Host")->trigger();
  EXPECT_EQ(quits, 1);
}

TEST_F(DesktopShellTest, CtrlQQuitsWhileTheMenuIsOpen) {
  auto shell = make();
  QAction* quit = command(*shell->menu(), "Quit Tandel Host");
  ASSERT_NE(quit, nullptr);
  EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

  shell->menu()->popup(QPoint(10, 10));
  ASSERT_TRUE(test::processUntil([&] { return shell->menu()->isVisible(); }));
  // Sent to the menu itself, since an open popup is what receives the keys.
  QTest::keyClick(shell->menu(), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(quits, 1);
  shell->menu()->hide();
}

TEST_F(DesktopShellTest, WithoutATrayTheShellKeepsRunningAndLogsOneLine) {
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());  // the offscreen platform has none
  std::vector<std::string> lines;
  // The sink refers to the local `lines`, so the old one is put back before the assertions, where
  // a failure would leave the test early.
  auto old = SystemLog::setSink([&](std::string_view line) { lines.emplace_back(line); });
  auto shell = make();
  shell->show();
  shell->refresh();
  SystemLog::setSink(old);

  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(lines[0].rfind("Tandel Host: ", 0), 0u) << lines[0];
  EXPECT_EQ(shown, 1);
}

}  // namespace
}  // namespace tandel

namespace tandel {
namespace {

TEST_F(DesktopShellTest, WithoutATrayAWindowShowsTheShareWhileItLastsAndStopsIt) {
  tray = false;
  auto shell = make();
  // Either is fine before the first share: no window yet, or a hidden one.
  EXPECT_TRUE(shell->indicator() == nullptr || !shell->indicator()->isVisible());

  state.capturing = "Music & Radio";
  shell->refresh();
  ASSERT_NE(shell->indicator(), nullptr);
  EXPECT_TRUE(shell->indicator()->isVisible());
  EXPECT_EQ(shell->indicator()->text().toStdString(), "Tandel Host is sharing \u201CMusic & Radio\u201D");
  EXPECT_TRUE(shell->indicator()->windowFlags() & Qt::WindowStaysOnTopHint);

  // Another target takes over: the same window names it.
  state.capturing = "All system audio";
  shell->refresh();
  EXPECT_EQ(shell->indicator()->text().toStdString(), "Tandel Host is sharing \u201CAll system audio\u201D");

  shell->indicator()->stopButton()->click();
  EXPECT_EQ(stops, 1);
  // The click has only raised the counter; the window hides on the refresh after the capture ends.
  state.capturing.reset();
  shell->refresh();
  EXPECT_FALSE(shell->indicator()->isVisible());

  // Quitting closes every window, and a window that refuses stops the quit: this one lets it.
  state.capturing = "Music";
  shell->refresh();
  ASSERT_TRUE(shell->indicator()->isVisible());
  // close() returns false when the window ignores the close event.
  EXPECT_TRUE(shell->indicator()->close());

  // A tray that has come up shows the share itself.
  tray = true;
  // Capturing is still "Music", so the window must stay away because of the tray, not because the
  // share ended.
  shell->refresh();
  EXPECT_FALSE(shell->indicator()->isVisible());
}

TEST_F(DesktopShellTest, ALeftClickOnAnIconWithoutAPlaceOnScreenOpensNoMenu) {
  // A StatusNotifier host reports a left click with no position: the icon's geometry is
  // empty and the pointer's last position says nothing about where the icon is.
  auto shell = make();
  // Makes sure that the case under test is really present before the click is sent.
  ASSERT_FALSE(shell->trayIcon()->geometry().isValid());
  emit shell->trayIcon()->activated(QSystemTrayIcon::Trigger);
  // Lets a menu that was queued to open appear before the check.
  QCoreApplication::processEvents();
  EXPECT_FALSE(shell->menu()->isVisible());
}

}  // namespace
}  // namespace tandel
