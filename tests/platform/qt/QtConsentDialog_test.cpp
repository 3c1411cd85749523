#include "platform/qt/QtConsentDialog.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <thread>
#include <vector>

#include "QtTestApp.h"
#include "platform/qt/QtMainThread.h"

namespace tandel {
namespace {

using Response = ConsentDialog::Response;
using Mode = MainThread::TimerMode;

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

  QtMainThread main;
  // Armed quickly, so that the tests that answer after arming are short.
  QtConsentDialog dialog{main, 0.2};
};

TEST_F(QtConsentDialogTest, ShowsTheTextsAndButtonsAboveOtherWindowsAndAbortsWithANeitherButtonResult) {
  bool checked = false;
  bool modalInTask = false;
  const Response response = dialog.run(kMessage, kInformative, kOrigin, [&] {
    QMessageBox* box = dialog.current();
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(main.inModal());  // shown runs before the modal run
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
    // Ended from inside the modal run, as the controller's ticker and "stop" do.
    main.post([&] {
      modalInTask = main.inModal();
      dialog.abort();
    });
  });
  EXPECT_TRUE(checked);
  EXPECT_TRUE(modalInTask);
  EXPECT_EQ(response, Response::Aborted);
  EXPECT_FALSE(main.inModal());
  EXPECT_EQ(dialog.current(), nullptr);
  dialog.abort();  // no dialog: nothing happens
}

// Before Share is armed (here it never is) a press or click that would share does
// nothing, and every way of declining answers at once.
TEST_F(QtConsentDialogTest, BeforeArmingOnlyDecliningAnswers) {
  QtConsentDialog waiting{main, 600.0};
  const std::vector<Way> declining = {
      {"Escape", [](QtConsentDialog& d) { QTest::keyClick(d.current(), Qt::Key_Escape); }},
      {"click Don't Share", [](QtConsentDialog& d) { QTest::mouseClick(button(d, "Don\u2019t Share"), Qt::LeftButton); }},
      {"close the window", [](QtConsentDialog& d) { d.current()->close(); }},
  };
  for (const Way& decline : declining) {
    SCOPED_TRACE(decline.how);
    std::vector<std::string> answeredEarly;
    auto tryToShare = [&] {
      for (const Way& share : sharingWays()) {
        share.answer(waiting);
        if (!waiting.current()->isVisible()) answeredEarly.push_back(share.how);
      }
      QTest::keyClick(waiting.current(), Qt::Key_Space);  // on the focused button
      if (!waiting.current()->isVisible()) answeredEarly.push_back("Space");
    };
    const Response response = waiting.run(kMessage, kInformative, kOrigin, [&] {
      tryToShare();  // before the first paint
      main.post([&] {
        tryToShare();  // on screen
        decline.answer(waiting);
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
    const Response response = dialog.run(kMessage, kInformative, kOrigin, [&] {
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
  const Response response = dialog.run(kMessage, kInformative, kOrigin, [&] {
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

TEST_F(QtConsentDialogTest, AModalTimerEndsTheRunWhileOrdinaryTimersWaitAndPostsKeepArriving) {
  int ordinary = 0, ticks = 0;
  std::vector<int> posted;
  const auto watch = main.startTimer(0.005, true, Mode::Ordinary, [&] { ++ordinary; });
  ASSERT_TRUE(test::processUntil([&] { return ordinary > 0; }));
  int ordinaryDuringRun = -1;
  std::thread poster;

  const Response response = dialog.run(kMessage, kInformative, kOrigin, [&] {
    const int atStart = ordinary;
    poster = std::thread([&] {
      for (int i = 0; i < 100; ++i) main.post([&, i] { posted.push_back(i); });
    });
    MainThread::TimerId ticker = 0;
    ticker = main.startTimer(0.01, true, Mode::Modal, [&, atStart] {
      if (++ticks < 5 || posted.size() < 100) return;
      main.stopTimer(ticker);
      ordinaryDuringRun = ordinary - atStart;
      dialog.abort();
    });
  });
  poster.join();
  main.stopTimer(watch);

  EXPECT_EQ(response, Response::Aborted);
  EXPECT_EQ(ordinaryDuringRun, 0);
  ASSERT_EQ(posted.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(posted[i], i);
}

TEST_F(QtConsentDialogTest, AbortedBeforeTheModalRunStartsReturnsAtOnce) {
  const Response response = dialog.run(kMessage, kInformative, kOrigin, [&] { dialog.abort(); });
  EXPECT_EQ(response, Response::Aborted);
  EXPECT_FALSE(main.inModal());
}

// An application's name comes from the audio system, an origin from the page's
// browser; both are shown as they stand.
TEST_F(QtConsentDialogTest, MarkupInTheTextsIsShownAsPlainText) {
  const std::string name = "Share \u201C<a href=\"https://example.invalid\">Click</a>\u201D with your listeners?";
  dialog.run(name, "A Tandel host page wants to capture <b>x</b>", "http://<i>page</i>", [&] {
    int withMarkup = 0;
    for (QLabel* label : dialog.current()->findChildren<QLabel*>()) {
      if (label->text().contains('<')) {
        ++withMarkup;
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
      }
    }
    EXPECT_EQ(withMarkup, 3);
    dialog.abort();
  });
}

}  // namespace
}  // namespace tandel
