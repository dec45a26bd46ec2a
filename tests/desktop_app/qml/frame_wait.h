#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaProperty>
#include <QEventLoop>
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
// two more, so a check of the screen sees it laid out.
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
    bool any = false;
    for (int frame = 0; frame < 3 && deadline.isActive(); ++frame) {
        drawn = false;
        window->update();
        loop.exec();
        if (!drawn)
            break;
        any = true;
        QCoreApplication::processEvents();
        if (!QQuickTest::qIsPolishScheduled(window))
            break;
    }
    QObject::disconnect(swapped);
    return any;
}

// Runs the event loop until the `value` property of `watcher` signals a change or `timeout_ms`
// passed, then handles the deletions that were due, as QTest::qWait does; returns the
// milliseconds waited. ChangeWaitTestCase's looks wait here.
inline int wait_for_change(QObject *watcher, int timeout_ms)
{
    QElapsedTimer waited;
    waited.start();
    QEventLoop loop;
    QMetaObject::Connection changed;
    const QMetaObject *meta = watcher ? watcher->metaObject() : nullptr;
    const int index = meta ? meta->indexOfProperty("value") : -1;
    if (index >= 0 && meta->property(index).hasNotifySignal()) {
        const QMetaMethod quit = loop.metaObject()->method(loop.metaObject()->indexOfSlot("quit()"));
        changed = QObject::connect(watcher, meta->property(index).notifySignal(), &loop, quit);
    }
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(std::max(0, timeout_ms));
    loop.exec();
    QObject::disconnect(changed);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return static_cast<int>(waited.elapsed());
}

} // namespace vf::test_support
