#pragma once

#include "core/logger.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>

// Starts the process's logger; never lets a standard exception out. On failure the process
// runs without a logger and says so on standard error.
void initLogger(const std::string &name, std::string directory, bool debug,
                std::uint64_t max_bytes);

// Formats with fmt and hands the line to the logger. Throws when there is no logger; only
// initLogger uses it.
template<typename... Args>
void log_impl(triv::severity_level severity, std::uint32_t source_file_key, std::int32_t line,
              fmt::format_string<Args...> format, Args &&...args)
{
    Logger::Get().Log(severity, source_file_key, line,
                      fmt::format(format, std::forward<Args>(args)...));
}
