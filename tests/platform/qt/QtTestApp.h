#pragma once

#include <QApplication>
#include <functional>

namespace tandel::test {

// The QApplication of the Qt tests, created once on the test thread, on the
// offscreen platform unless QT_QPA_PLATFORM names another.
QApplication& qtApp();

// Runs Qt's event loop until `done` holds or `realSeconds` pass; returns whether it held.
bool processUntil(const std::function<bool()>& done, double realSeconds = 10.0);

}  // namespace tandel::test
