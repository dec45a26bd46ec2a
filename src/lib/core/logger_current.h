#pragma once

#include "core/logger.h"

#include <cstdint>
#include <string_view>

// The process-wide logger for callers on any thread. The logger cannot end while one of these
// calls is inside, so a line logged during teardown is written or dropped, never queued into a
// logger being destroyed (Logger::Get's reference gives no such promise).

// Queues a line; false when there is no logger.
bool log_to_current_logger(triv::severity_level severity, std::uint32_t source_file_key,
                           std::int32_t line, std::string_view text);
// Whether the logger writes debug lines; false when there is none.
bool current_logger_debug_enabled();
