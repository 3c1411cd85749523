#include "platform/qt/QtConsentDialog.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <optional>
#include <thread>
#include <vector>

#include "QtTestApp.h"
#include "platform/qt/QtMainThread.h"

namespace tandel {
namespace {

using Response = ConsentDialog::Response;
using test::processUntil;

const std::string kMessage = "Share \u201CMusic\u201D with your listeners?";
const std::string kInformative =
    "A Tandel host page wants to capture \u201CMusic\u201D and stream it. Only allow this if you just started a session.";
const std::string kOrigin = "http://localhost:8787";

class QtConsentDialogTest : public ::testing::Test {
 protected:
  QtConsentDialogTest() { test::qtApp(); }

  static QPushButton* button(QtConsentDialog& d, const char* title) {
    for (QAbstractButton* b : d.current()->buttons()) {
      if (b->text() == QString::fromUtf8(title)) return qobject_cast<QPushButton*>(b);
    }
    return nullptr;
  }
  QPushButton* button(const char* title) { return button(dialog, title); }

  // Ways to answer "Share", each a real key press or click as the user gives it.
  struct Way {
    const char* how;
    std::function<void(QtConsentDialog&)> answer;
  };
  static std::vector<Way> sharingWays() {
    return {
        {"Return", [](QtConsentDialog& d) { QTest::keyClick(d.current(), Qt::Key_Return); }},
        {"Enter on the keypad", [](QtConsentDialog& d) { QTest::keyClick(d.current(), Qt::Key_Enter); }},
        {"click Share", [](QtConsentDialog& d) { QTest::mouseClick(button(d, "Share"), Qt::LeftButton); }},
    };
  }

  // Opens `d` and runs the event loop until it has answered; `whileOpen` runs once
  // the dialog is open, before the loop.
  static std::optional<Response> ask(QtConsentDialog& d, const std::string& message, const std::string& informative,
                                     const std::string& origin, const std::function<void()>& whileOpen) {
    std::optional<Response> answer;
    int answers = 0;
    d.open(message, informative, origin, [&](Response r) {
      answer = r;
      ++answers;
    });
    if (whileOpen) whileOpen();
    processUntil([&] { return answers > 0; });
    EXPECT_LE(answers, 1);
    EXPECT_EQ(d.current(), nullptr);
    return answer;
  }
  std::optional<Response> ask(const std::function<void()>& whileOpen) {
    return ask(dialog, kMessage, kInformative, kOrigin, whileOpen);
  }

  QtMainThread main;
  // Armed quickly, so that the tests that answer after arming are short.
  QtConsentDialog dialog{0.2};
};

TEST_F(QtConsentDialogTest, ShowsTheTextsAndButtonsAboveOtherWindowsAndClosesFromCodeWithANeitherButtonResult) {
  bool checked = false;
  bool closedInTask = false;
  const auto response = ask([&] {
    QMessageBox* box = dialog.current();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->text().toStdString(), kMessage);
    EXPECT_EQ(box->informativeText().toStdString(), kInformative);
    ASSERT_EQ(box->buttons().size(), 2);
    EXPECT_EQ(box->buttons()[0]->text(), QString::fromUtf8("Share"));
    EXPECT_EQ(box->buttons()[1]->text(), QString::fromUtf8("Don\u2019t Share"));
    EXPECT_EQ(box->defaultButton(), box->buttons()[0]);
    EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
    EXPECT_TRUE(box->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // Share waits to be armed; declining does not.
    EXPECT_FALSE(box->buttons()[0]->isEnabled());
    EXPECT_TRUE(box->buttons()[1]->isEnabled());
    // The asking page, on a line of its own under the informative text.
    auto* origin = box->findChild<QLabel*>(QtConsentDialog::kOriginLabelName);
    ASSERT_NE(origin, nullptr);
    EXPECT_EQ(origin->text().toStdString(), "Asked by " + kOrigin);
    EXPECT_TRUE(origin->isVisible());
    auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_NE(informative, nullptr);
    EXPECT_GT(origin->mapTo(box, QPoint(0, 0)).y(), informative->mapTo(box, QPoint(0, 0)).y());
    checked = true;
    // Closed from a posted task, as the controller's time-out and "stop" do.
    main.post([&] {
      closedInTask = dialog.current() != nullptr;
      dialog.close();
    });
  });
  EXPECT_TRUE(checked);
  EXPECT_TRUE(closedInTask);
  EXPECT_EQ(response, Response::Closed);
  EXPECT_EQ(dialog.current(), nullptr);
  dialog.close();  // no dialog: nothing happens
}

// Before Share is armed (here it never is) a press or click that would share does
// nothing, and every way of declining answers at once.
TEST_F(QtConsentDialogTest, BeforeArmingOnlyDecliningAnswers) {
  QtConsentDialog waiting{600.0};
  const std::vector<Way> declining = {
      {"Escape", [](QtConsentDialog& d) { QTest::keyClick(d.current(), Qt::Key_Escape); }},
      {"click Don't Share", [](QtConsentDialog& d) { QTest::mouseClick(button(d, "Don\u2019t Share"), Qt::LeftButton); }},
      {"close the window", [](QtConsentDialog& d) { d.current()->close(); }},
  };
  for (const Way& decline : declining) {
    SCOPED_TRACE(decline.how);
    std::vector<std::string> answeredEarly;
    // An answer ends the dialog: current() is null from then on.
    auto answered = [&] { return !waiting.current() || !waiting.current()->isVisible(); };
    auto tryToShare = [&] {
      for (const Way& share : sharingWays()) {
        if (answered()) return;
        share.answer(waiting);
        if (answered()) answeredEarly.push_back(share.how);
      }
      if (answered()) return;
      QTest::keyClick(waiting.current(), Qt::Key_Space);  // on the focused button
      if (answered()) answeredEarly.push_back("Space");
    };
    const auto response = ask(waiting, kMessage, kInformative, kOrigin, [&] {
      tryToShare();  // before the first paint
      main.post([&] {
        tryToShare();  // on screen
        if (!answered()) decline.answer(waiting);
      });
    });
    EXPECT_TRUE(answeredEarly.empty()) << answeredEarly.front();
    EXPECT_EQ(response, Response::DontShare);
  }
}

TEST_F(QtConsentDialogTest, OnceArmedAPressOrClickOnShareShares) {
  for (const Way& way : sharingWays()) {
    SCOPED_TRACE(way.how);
    bool armed = false;
    const auto response = ask([&] {
      main.post([&] {
        armed = test::processUntil([&] { return button("Share")->isEnabled(); });
        way.answer(dialog);
      });
    });
    EXPECT_TRUE(armed);
    EXPECT_EQ(response, Response::Share);
  }
}

// A key that went down before the dialog armed, and its auto-repeat, do not count,
// neither as a key press nor as a shortcut (a mnemonic of Share, say); a press that
// starts once it is armed does.
TEST_F(QtConsentDialogTest, AKeyHeldDownFromBeforeArmingDoesNotShare) {
  bool openAfterRepeat = false, openAfterRelease = false;
  const auto response = ask([&] {
    button("Share")->setShortcut(Qt::Key_S);
    QTest::keyPress(dialog.current(), Qt::Key_Return);
    QTest::keyPress(dialog.current(), Qt::Key_S);
    main.post([&] {
      ASSERT_TRUE(test::processUntil([&] { return button("Share")->isEnabled(); }));
      // Sent as the platform's input is: shortcuts are tried first.
      for (Qt::Key held : {Qt::Key_Return, Qt::Key_S}) {
        QKeyEvent repeat(QEvent::KeyPress, held, Qt::NoModifier, QString(), true);
        QApplication::sendEvent(dialog.current(), &repeat);
      }
      // A shortcut would have pressed the button down, to click it shortly.
      openAfterRepeat = dialog.current()->isVisible() && !button("Share")->isDown();
      QTest::keyRelease(dialog.current(), Qt::Key_Return);
      openAfterRelease = dialog.current()->isVisible();
      QTest::keyClick(dialog.current(), Qt::Key_Return);
    });
  });
  EXPECT_TRUE(openAfterRepeat);
  EXPECT_TRUE(openAfterRelease);
  EXPECT_EQ(response, Response::Share);
}

// The dialog holds nothing: while it is open, timers fire and posted tasks run, in
// order, and a timer can close it.
TEST_F(QtConsentDialogTest, WhileOpenTimersFireAndPostsArriveAndATimerClosesIt) {
  int ticks = 0;
  std::vector<int> posted;
  std::thread poster;
  MainThread::TimerId ticker = 0;

  const auto response = ask([&] {
    poster = std::thread([&] {
      for (int i = 0; i < 100; ++i) main.post([&, i] { posted.push_back(i); });
    });
    ticker = main.startTimer(0.01, true, [&] {
      if (++ticks < 5 || posted.size() < 100) return;
      main.stopTimer(ticker);
      dialog.close();
    });
  });
  poster.join();

  EXPECT_EQ(response, Response::Closed);
  EXPECT_GE(ticks, 5);
  ASSERT_EQ(posted.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(posted[i], i);
}

TEST_F(QtConsentDialogTest, ClosedAtOnceAnswersClosedBeforeCloseReturns) {
  std::optional<Response> answer;
  dialog.open(kMessage, kInformative, kOrigin, [&](Response r) { answer = r; });
  ASSERT_NE(dialog.current(), nullptr);
  dialog.close();
  EXPECT_EQ(answer, Response::Closed);
  EXPECT_EQ(dialog.current(), nullptr);
  // A second one opens and answers as the first did.
  EXPECT_EQ(ask([&] { main.post([&] { QTest::keyClick(dialog.current(), Qt::Key_Escape); }); }), Response::DontShare);
}

// An application's name comes from the audio system, an origin from the page's
// browser; both are shown as they stand.
TEST_F(QtConsentDialogTest, MarkupInTheTextsIsShownAsPlainText) {
  const std::string name = "Share \u201C<a href=\"https://example.invalid\">Click</a>\u201D with your listeners?";
  ask(dialog, name, "A Tandel host page wants to capture <b>x</b>", "http://<i>page</i>", [&] {
    int withMarkup = 0;
    for (QLabel* label : dialog.current()->findChildren<QLabel*>()) {
      if (label->text().contains('<')) {
        ++withMarkup;
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
      }
    }
    EXPECT_EQ(withMarkup, 3);
    dialog.close();
  });
}

}  // namespace
}  // namespace tandel
