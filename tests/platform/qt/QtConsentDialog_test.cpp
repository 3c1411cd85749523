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

class QtConsentDialogTest : public ::testing::Test {
 protected:
  QtConsentDialogTest() { test::qtApp(); }

  QPushButton* button(const char* title) {
    for (QAbstractButton* b : dialog.current()->buttons()) {
      if (b->text() == QString::fromUtf8(title)) return qobject_cast<QPushButton*>(b);
    }
    return nullptr;
  }

  QtMainThread main;
  QtConsentDialog dialog{main};
};

TEST_F(QtConsentDialogTest, ShowsTheTextsAndButtonsAboveOtherWindowsAndAbortsWithANeitherButtonResult) {
  bool checked = false;
  bool modalInTask = false;
  const Response response = dialog.run(kMessage, kInformative, [&] {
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

TEST_F(QtConsentDialogTest, TheUsersAnswerByKeyOrClickDecidesTheResponse) {
  struct Case {
    const char* how;
    std::function<void()> answer;
    Response expected;
  };
  const std::vector<Case> cases = {
      {"Return", [this] { QTest::keyClick(dialog.current(), Qt::Key_Return); }, Response::Share},
      {"Enter on the keypad", [this] { QTest::keyClick(dialog.current(), Qt::Key_Enter); }, Response::Share},
      {"Escape", [this] { QTest::keyClick(dialog.current(), Qt::Key_Escape); }, Response::DontShare},
      {"click Share", [this] { QTest::mouseClick(button("Share"), Qt::LeftButton); }, Response::Share},
      {"click Don't Share", [this] { QTest::mouseClick(button("Don\u2019t Share"), Qt::LeftButton); },
       Response::DontShare},
      {"close the window", [this] { dialog.current()->close(); }, Response::DontShare},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const Response response = dialog.run(kMessage, kInformative, [&] { main.post([&] { c.answer(); }); });
    EXPECT_EQ(response, c.expected);
  }
}

TEST_F(QtConsentDialogTest, AModalTimerEndsTheRunWhileOrdinaryTimersWaitAndPostsKeepArriving) {
  int ordinary = 0, ticks = 0;
  std::vector<int> posted;
  const auto watch = main.startTimer(0.005, true, Mode::Ordinary, [&] { ++ordinary; });
  ASSERT_TRUE(test::processUntil([&] { return ordinary > 0; }));
  int ordinaryDuringRun = -1;
  std::thread poster;

  const Response response = dialog.run(kMessage, kInformative, [&] {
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
  const Response response = dialog.run(kMessage, kInformative, [&] { dialog.abort(); });
  EXPECT_EQ(response, Response::Aborted);
  EXPECT_FALSE(main.inModal());
}

// An application's name comes from the audio system and is shown as it stands.
TEST_F(QtConsentDialogTest, MarkupInTheTextsIsShownAsPlainText) {
  const std::string name = "Share \u201C<a href=\"https://example.invalid\">Click</a>\u201D with your listeners?";
  dialog.run(name, "A Tandel host page wants to capture <b>x</b>", [&] {
    for (QLabel* label : dialog.current()->findChildren<QLabel*>()) {
      if (label->text().contains('<')) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
      }
    }
    dialog.abort();
  });
}

}  // namespace
}  // namespace tandel
