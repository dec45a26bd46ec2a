#pragma once

#include "core/logger.h"

#include <fmt/format.h>

#include <QString>

#include <cstdint>
#include <string>
#include <utility>

// Starts the process's logger; never lets a standard exception out. On failure the process
// runs without a logger and says so on standard error.
void initLogger(const std::string &name, std::string directory, bool debug,
                std::uint64_t max_bytes);

// Routes Qt's own messages into the log facade (debug only while debug logging is on; a fatal
// message is logged, then the process aborts). Process-wide, installed once; before it Qt
// writes to its default output. Every "data:" URL in a message is cut down to its media type
// and every other address is logged as its fingerprint (see qt_message_without_data_urls and
// qt_message_without_web_urls).
void install_qt_message_logger();

// The message with the rest of each line after a "data:" URL's media type removed: the
// payload may carry a secret (the authenticator QR image), and Qt may show it decoded, with
// spaces, so no token boundary is trusted.
QString qt_message_without_data_urls(const QString &message);

// The message with each web or file address (http, https, ws, wss, file) replaced by its
// fingerprint, "url_fp=…": Qt names the page it could not open, and a sign-in check page's
// address carries its challenge id.
QString qt_message_without_web_urls(const QString &message);

// Formats with fmt and hands the line to the logger. Throws when there is no logger; only
// initLogger uses it.
template<typename... Args>
void log_impl(triv::severity_level severity, std::uint32_t source_file_key, std::int32_t line,
              fmt::format_string<Args...> format, Args &&...args)
{
    Logger::Get().Log(severity, source_file_key, line,
                      fmt::format(format, std::forward<Args>(args)...));
}
