#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QQmlEngine>
#include <QQmlIncubationController>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QtQuickTest/quicktest.h>

#include <algorithm>

namespace vf::test_support {

// Asks `item`'s window for a frame and runs the event loop until one has been drawn and the
// events it left behind are handled, or `timeout_ms` passed; returns whether one was drawn.
// TestCase.waitForRendering sleeps 10 ms between its looks and waits out its whole timeout
// when nothing asked for a frame. Items still waiting to be laid out after a frame get one or
// two more, so a check of the screen sees it laid out. A view makes the rows beyond its edge
// a slice per frame and holds each hidden, half made, until it is done; frames go on until no
// row is being made, so a check never takes a half-made row for one on the screen.
inline bool wait_for_frame(QQuickItem *item, int timeout_ms = 5000)
{
    QQuickWindow *window = item ? item->window() : nullptr;
    if (!window)
        return false;
    QEventLoop loop;
    bool drawn = false;
    const QMetaObject::Connection swapped = QObject::connect(
        window, &QQuickWindow::frameSwapped, &loop, [&] {
            drawn = true;
            loop.quit();
        });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(timeout_ms);
    const QQmlEngine *engine = qmlEngine(item) ? qmlEngine(item) : qmlEngine(window);
    const auto incubating = [engine] {
        const QQmlIncubationController *controller = engine ? engine->incubationController() : nullptr;
        return controller && controller->incubatingObjectCount() > 0;
    };
    bool any = false;
    for (int frame = 0; frame < 3 && deadline.isActive(); ++frame) {
        drawn = false;
        window->update();
        loop.exec();
        if (!drawn)
            break;
        any = true;
        QCoreApplication::processEvents();
        // A finished row is placed in the next polish: the frames are counted from there.
        if (incubating()) {
            frame = -1;
            continue;
        }
        if (!QQuickTest::qIsPolishScheduled(window))
            break;
    }
    QObject::disconnect(swapped);
    return any;
}

// Waits for the event loop's next events, at most `timeout_ms`, handles them and the deletions
// that were due, as QTest::qWait does; returns the milliseconds waited. What a test waits on
// changes only as an event is handled (a reply read, a timer, a frame), so a look after each
// one sees it at once. ChangeWaitTestCase's looks wait here.
inline int wait_for_events(int timeout_ms)
{
    QElapsedTimer waited;
    waited.start();
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(std::max(0, timeout_ms));
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return static_cast<int>(waited.elapsed());
}

} // namespace vf::test_support
