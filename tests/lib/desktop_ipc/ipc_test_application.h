#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <functional>

// The one application object the socket tests of this executable share.
inline QCoreApplication &ipc_test_application()
{
    static int argc = 1;
    static char name[] = "desktop_ipc_test";
    static char *argv[] = {name, nullptr};
    [[maybe_unused]] static QCoreApplication *app =
        QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    return *QCoreApplication::instance();
}

// Runs the event loop until done() holds, checking after every event batch; gives up after
// limit_ms so a broken peer fails the test instead of hanging it.
inline bool run_event_loop_until(const std::function<bool()> &done, int limit_ms = 10000)
{
    ipc_test_application();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(1);
    QTimer::singleShot(limit_ms, &loop, &QEventLoop::quit);
    if (!done())
        loop.exec();
    return done();
}
