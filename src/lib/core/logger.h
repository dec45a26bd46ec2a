#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace triv {

enum severity_level : std::int32_t {
    fatal = 0,
    error = 1,
    warning = 2,
    info = 3,
    trace = 4,
    debug = 5,
};

// "FATAL" ... "DEBUG"; anything else (negative values included) is "UNKNOWN".
const char *severity_name(severity_level level);

} // namespace triv

struct log_entry
{
    triv::severity_level severity = triv::info;
    std::uint32_t source_file_key = 0;
    std::int32_t line = 0;
    std::string text;
    std::chrono::system_clock::time_point time;
    std::string thread_label;
    // Set once the entry's failed write has been reported, so retries stay quiet.
    bool write_failure_reported = false;
};

// Formats a wall-clock time in local time with a strftime pattern.
std::string format_local_time(std::chrono::system_clock::time_point time, const char *pattern);

// The process-wide asynchronous file logger. Callers only queue; one writer thread formats,
// appends, rotates by size and prunes old backups.
class Logger
{
public:
    static Logger &Init(const std::string &name, triv::severity_level level,
                        std::uint64_t max_bytes, std::uint64_t max_backups,
                        const std::string &directory, bool debug);
    // Throws std::runtime_error("Logger not configured") when there is no logger.
    static Logger &Get();

    bool IsDebugEnabled() const;
    void SetLogThreadIdentity(const std::string &label);
    void Log(triv::severity_level severity, std::uint32_t source_file_key, std::int32_t line,
             std::string_view text);

    ~Logger();
    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;

    // How long shutdown keeps retrying a file that cannot be written before the remaining
    // entries go to standard error instead.
    static constexpr std::chrono::milliseconds kShutdownWriteGrace{2000};
    // Pause between attempts while the file cannot be written.
    static constexpr std::chrono::milliseconds kRetryPause{50};

    // The per-thread label "0x" + five hex digits.
    static const std::string &thread_label();

    // Writes every queued entry and ends the process-wide logger; later lines are dropped.
    // For a process about to abort, whose queued lines would otherwise be lost. In a child forked
    // without exec the parent's logger has no writer: it is let go, its entries unwritten.
    static void Shutdown();
    // Test hook: tears the process-wide logger down as process exit would.
    static void ResetForTesting();
    // Test hook: shortens the shutdown grace so a test of an unwritable file stays fast.
    static void SetShutdownWriteGraceForTesting(std::chrono::milliseconds grace);
    // Test hook: the writer leaves queued entries alone until the logger ends, as a writer
    // thread that has not yet run would; the end still writes them all.
    void HoldWritesForTesting();

private:
    Logger(const std::string &name, triv::severity_level level, std::uint64_t max_bytes,
           std::uint64_t max_backups, const std::string &directory, bool debug);

    static std::chrono::milliseconds shutdown_write_grace();
    std::string format_line(const log_entry &entry, const std::string &identity) const;
    void worker_loop();
    // Writes the entries in order and leaves `batch` empty; entries it could not write go back to
    // the front of the queue.
    void write_entries(std::deque<log_entry> &batch);
    // Rotates a full file and starts a removed one again; the size the file has now.
    std::uint64_t rotate_log_file_if_needed();
    void clean_up_old_backups();
    bool open_file_locked();

    const std::string name_;
    const triv::severity_level level_;
    const std::uint64_t max_bytes_;
    const std::uint64_t max_backups_;
    const std::filesystem::path directory_;
    const bool debug_;
    const std::string file_name_;
    // The process whose writer thread this is.
    const int owner_pid_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::string identity_;
    // The writer thread's alone once it runs (its writes take no lock); `mutex_` guards the rest.
    std::ofstream file_;
    std::deque<log_entry> queue_;
    bool stop_ = false;
    bool held_ = false;
    std::thread writer_;
};
