#pragma once

#include <cstdint>

namespace vorlen::desktop {

// The key that names a source file in log lines: the 32-bit FNV-1a hash of the path the
// build hands to the compiler, every '/' hashed as '\'.
constexpr std::uint32_t source_file_key_of(const char *path)
{
    std::uint32_t hash = 0x811C9DC5u;
    for (const char *p = path; *p; ++p) {
        const unsigned char byte = *p == '/' ? static_cast<unsigned char>('\\')
                                             : static_cast<unsigned char>(*p);
        hash ^= byte;
        hash *= 0x01000193u;
    }
    return hash;
}

// The same, forced to compile time so a log call costs nothing for its key.
consteval std::uint32_t source_file_key(const char *path)
{
    return source_file_key_of(path);
}

} // namespace vorlen::desktop

// The key of the file this macro is written in (a header passes its own key).
#define VF_SOURCE_FILE_KEY (::vorlen::desktop::source_file_key(__FILE__))
