#pragma once

#include "core/fmt_qt.h"
#include "core/logger.h"
#include "core/source_file_key.h"

#include <QString>
#include <QUrl>

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace vorlen::desktop {

// The one entry by which the system's code writes a log line. Never throws; drops the
// message when there is no logger.
void desktop_log_message(triv::severity_level severity, std::uint32_t source_file_key,
                         std::int32_t line, const std::string &text) noexcept;
bool desktop_debug_logging_enabled() noexcept;

// Stand-ins for identifiers, names and paths in log lines (under keys ending in "_fp").
QString diagnostic_fingerprint(const QString &text, int length = 12);
// Scheme, host, port and path only; "<invalid>" for an invalid or empty address.
QString diagnostic_url(const QUrl &url);
// Scheme, host and port only.
QString diagnostic_endpoint(const QUrl &url);
// Outside text (close reasons, service messages) made fit for one log line: control, non-ASCII,
// `"` and `\` characters escaped, cut before the first "://" or "token" so that no address
// or credential slips through, at most `max_chars` characters, "…" marking any cut.
QString diagnostic_text(const QString &text, int max_chars = 64);
// Eight random hex digits that tie the lines of one operation together.
QString new_diagnostic_correlation_id();

} // namespace vorlen::desktop

// Log-call facade: formats at the call site with that file's key and line. Debug lines are
// composed only when debug logging is on.
#define VF_LOG(severity, ...)                                                                      \
    ::vorlen::desktop::desktop_log_message((severity), VF_SOURCE_FILE_KEY, __LINE__,              \
                                           ::fmt::format(__VA_ARGS__))
#define VF_LOG_ERROR(...) VF_LOG(::triv::error, __VA_ARGS__)
#define VF_LOG_WARNING(...) VF_LOG(::triv::warning, __VA_ARGS__)
#define VF_LOG_INFO(...) VF_LOG(::triv::info, __VA_ARGS__)
#define VF_LOG_DEBUG(...)                                                                          \
    do {                                                                                           \
        if (::vorlen::desktop::desktop_debug_logging_enabled())                                    \
            VF_LOG(::triv::debug, __VA_ARGS__);                                                    \
    } while (0)
