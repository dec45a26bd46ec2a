#include "core/init_logger.h"

#include "core/source_file_key.h"

#include <exception>
#include <iostream>

void initLogger(const std::string &name, std::string directory, bool debug,
                std::uint64_t max_bytes)
{
    while (!directory.empty() && (directory.back() == '/' || directory.back() == '\\'))
        directory.pop_back();
    try {
        Logger &logger = Logger::Init(name, debug ? triv::debug : triv::trace, max_bytes, 20,
                                      directory, debug);
        logger.SetLogThreadIdentity("DARURE");
        log_impl(triv::info, VF_SOURCE_FILE_KEY, __LINE__, "Starting Application");
    } catch (const std::exception &e) {
        std::cerr << "unable to init file logging sink: " << directory << " error: " << e.what()
                  << '\n';
    }
}
