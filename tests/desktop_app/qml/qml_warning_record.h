#pragma once

// The warnings of our QML during a Qt Quick Test run, for each TestCase's cleanup() to take.
// QTest puts its own message handler in place when a test file starts and passes nothing on, so
// the record is installed twice: once before the run (for what comes while a file is made) and,
// once the file's cases run, again over QTest's handler, which it keeps feeding. QTest puts back
// the handler it found when the file ends.

#include <QMessageLogContext>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <utility>

namespace vf::test_support::qml_warnings {

namespace detail {

inline QMutex lock;
inline QStringList messages;
inline QtMessageHandler before_tests = nullptr;
inline QtMessageHandler under_test = nullptr;

// The window's QML comes from qrc, the tests' from files; Qt's own chatter is not ours.
inline bool from_our_qml(const QMessageLogContext &context, const QString &message)
{
    const QLatin1String file(context.file ? context.file : "");
    return file.startsWith(QLatin1String("qrc:")) || file.startsWith(QLatin1String("file:"))
        || message.startsWith(QLatin1String("qrc:")) || message.startsWith(QLatin1String("file:"));
}

inline void record(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if ((type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg)
        && from_our_qml(context, message)) {
        QMutexLocker locker(&lock);
        messages.append(message);
    }
}

inline void record_before_tests(
    QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    record(type, context, message);
    if (before_tests)
        before_tests(type, context, message);
}

inline void record_under_test(
    QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    record(type, context, message);
    if (under_test)
        under_test(type, context, message);
}

} // namespace detail

// In main, before quick_test_main_with_setup.
inline void install_before_tests()
{
    detail::before_tests = qInstallMessageHandler(detail::record_before_tests);
}

// From the set-up's invokables that a case calls before its steps, and from take().
inline void record_from_now()
{
    QMutexLocker locker(&detail::lock);
    const QtMessageHandler previous = qInstallMessageHandler(detail::record_under_test);
    if (previous != detail::record_under_test)
        detail::under_test = previous;
}

inline QStringList take()
{
    record_from_now();
    QMutexLocker locker(&detail::lock);
    return std::exchange(detail::messages, {});
}

} // namespace vf::test_support::qml_warnings
