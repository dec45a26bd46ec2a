#pragma once

#include <cstdint>

// What a crashing process and its crash handler say over their socket pair: the handler sends
// `ready` once it watches the process; the crashing process sends one CrashMessage and waits
// for `ack`, which comes after the report is on disk.
namespace vorlen::desktop::crash_protocol {

inline constexpr std::uint32_t message_magic = 0x52434656; // "VFCR"
inline constexpr char ready = 'R';
inline constexpr char ack = 'A';
inline constexpr int max_frames = 64;
// The handler finds its end of the socket pair here.
inline constexpr int handler_socket_fd = 3;

struct CrashMessage
{
    std::uint32_t magic = message_magic;
    std::int32_t signal = 0;
    std::int32_t signal_code = 0;
    std::int32_t process_id = 0;
    std::int32_t thread_id = 0;
    std::uint32_t frame_count = 0;
    std::uint64_t fault_address = 0;
    std::uint64_t frames[max_frames] = {};
};

} // namespace vorlen::desktop::crash_protocol
