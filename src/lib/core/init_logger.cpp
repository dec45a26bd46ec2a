/*
 * Starts the logger and routes Qt's messages to the log facade. Each Qt message first passes
 * through two text filters, one for data URLs and one for web and file addresses, and is then
 * logged at the level matching its Qt type.
 */
#include "core/init_logger.h"

#include "core/desktop_diagnostics.h"
#include "core/source_file_key.h"

#include <QMessageLogContext>
#include <QRegularExpression>
#include <QString>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>

void initLogger(const std::string &name, std::string directory, bool debug,
                std::uint64_t max_bytes)
{
    // "/tmp/logs//" becomes "/tmp/logs".
    while (!directory.empty() && (directory.back() == '/' || directory.back() == '\\'))
        directory.pop_back();
    try {
        // The level decides whether VF_LOG_DEBUG lines are composed, since the logger reports
        // debug as enabled only at triv::debug. The separate debug flag makes the writer echo
        // lines to standard output. Up to 20 rotated backups are kept. When a logger already
        // exists, Init returns it and ignores these arguments.
        Logger &logger = Logger::Init(name, debug ? triv::debug : triv::trace, max_bytes, 20,
                                      directory, debug);
        logger.SetLogThreadIdentity("DARURE");
        log_impl(triv::info, VF_SOURCE_FILE_KEY, __LINE__, "Starting Application");
    } catch (const std::exception &e) {
        std::cerr << "unable to init file logging sink: " << directory << " error: " << e.what()
                  << '\n';
    }
}

QString qt_message_without_data_urls(const QString &message)
{
    // Group 1 ends at the first character outside the media type, such as ";" or ",", so
    // "data:image/png;base64,AAAA" becomes "data:image/png". The lookbehind keeps words such as
    // "metadata:" from matching.
    static const QRegularExpression data_url(
        QStringLiteral("(?<![A-Za-z0-9])(data:[A-Za-z0-9!#$&^_.+/-]*)[^\\n]*"),
        QRegularExpression::CaseInsensitiveOption);
    if (!message.contains(QLatin1String("data:"), Qt::CaseInsensitive))
        return message;
    QString cut = message;
    cut.replace(data_url, QStringLiteral("\\1"));
    return cut;
}

QString qt_message_without_web_urls(const QString &message)
{
    static const QRegularExpression web_url(
        QStringLiteral("(?<![A-Za-z0-9])(?:https?|wss?|file)://[^\\s'\"<>]*"),
        QRegularExpression::CaseInsensitiveOption);
    if (!message.contains(QLatin1String("://")))
        return message;
    QString cut;
    qsizetype from = 0;
    for (QRegularExpressionMatchIterator it = web_url.globalMatch(message); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        // Copies the text between the previous match and this one; the tail after the last match
        // is added behind the loop.
        cut += message.mid(from, match.capturedStart() - from);
        cut += QStringLiteral("url_fp=") + vorlen::desktop::diagnostic_fingerprint(match.captured());
        from = match.capturedEnd();
    }
    cut += message.mid(from);
    return cut;
}

namespace {

void qt_message_to_log(QtMsgType type, const QMessageLogContext &context, const QString &raw)
{
    // Data URLs go first, so an address inside a payload vanishes with the rest of its line and
    // gets no fingerprint.
    const QString message = qt_message_without_web_urls(qt_message_without_data_urls(raw));
    const QString category = context.category && *context.category
                                 ? QString::fromUtf8(context.category)
                                 : QStringLiteral("default");
    switch (type) {
    case QtDebugMsg:
        VF_LOG_DEBUG("qt category={} message={}", category, message);
        break;
    case QtInfoMsg:
        VF_LOG_INFO("qt category={} message={}", category, message);
        break;
    case QtWarningMsg:
        VF_LOG_WARNING("qt category={} message={}", category, message);
        break;
    case QtCriticalMsg:
        VF_LOG_ERROR("qt category={} message={}", category, message);
        break;
    case QtFatalMsg:
        VF_LOG_ERROR("qt category={} fatal_message={}", category, message);
        // The writer thread would not get to the line before the abort.
        Logger::Shutdown();
        // By now Shutdown has joined the writer, which leaves only once the queue is empty.
        std::abort();
    }
}

} // namespace

void install_qt_message_logger()
{
    static std::once_flag installed;
    // Concurrent callers wait here until the handler is in place.
    std::call_once(installed, [] { qInstallMessageHandler(qt_message_to_log); });
}
