#include "core/logger.h"
#include "core/logger_current.h"

#include "core/private_paths.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace triv {

const char *severity_name(severity_level level)
{
    switch (static_cast<std::uint32_t>(level)) {
    case 0: return "FATAL";
    case 1: return "ERROR";
    case 2: return "WARNING";
    case 3: return "INFO";
    case 4: return "TRACE";
    case 5: return "DEBUG";
    default: return "UNKNOWN";
    }
}

} // namespace triv

std::string format_local_time(std::chrono::system_clock::time_point time, const char *pattern)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[128];
    const std::size_t n = std::strftime(buffer, sizeof buffer, pattern, &local);
    return std::string(buffer, n);
}

namespace {

// Held shared by every use of the instance (log_to_current_logger's whole call included) and
// alone by its end, so a log call on another thread never meets a logger that is being destroyed,
// and logging threads never wait for each other here.
std::shared_mutex g_instance_mutex;
std::atomic<std::int64_t> g_shutdown_write_grace_ms{
    std::chrono::milliseconds(Logger::kShutdownWriteGrace).count()};
std::unique_ptr<Logger> g_instance;

// Releases the logger at static teardown, which drains the queue.
struct InstanceReaper
{
    ~InstanceReaper()
    {
        std::unique_ptr<Logger> doomed;
        {
            std::lock_guard lock(g_instance_mutex);
            doomed = std::move(g_instance);
        }
    }
} g_reaper;

std::string quoted(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Renames without replacing: a second rotation within the same second must not overwrite
// the earlier backup.
bool rename_no_replace(const std::filesystem::path &from, const std::filesystem::path &to,
                       std::error_code &ec)
{
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE)
        == 0)
        return true;
    const int err = errno;
    if (err == EEXIST)
        return false;
    if (err == EINVAL || err == ENOSYS) {
        // File systems without RENAME_NOREPLACE: link() also refuses an existing name.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return true;
        }
        if (errno == EEXIST)
            return false;
        ec = std::error_code(errno, std::generic_category());
        return false;
    }
    ec = std::error_code(err, std::generic_category());
    return false;
}

} // namespace

Logger &Logger::Init(const std::string &name, triv::severity_level level, std::uint64_t max_bytes,
                     std::uint64_t max_backups, const std::string &directory, bool debug)
{
    std::lock_guard lock(g_instance_mutex);
    if (!g_instance)
        g_instance.reset(new Logger(name, level, max_bytes, max_backups, directory, debug));
    return *g_instance;
}

Logger &Logger::Get()
{
    std::shared_lock lock(g_instance_mutex);
    if (!g_instance)
        throw std::runtime_error("Logger not configured");
    return *g_instance;
}

bool log_to_current_logger(triv::severity_level severity, std::uint32_t source_file_key,
                           std::int32_t line, std::string_view text)
{
    std::shared_lock lock(g_instance_mutex);
    if (!g_instance)
        return false;
    g_instance->Log(severity, source_file_key, line, text);
    return true;
}

bool current_logger_debug_enabled()
{
    std::shared_lock lock(g_instance_mutex);
    return g_instance && g_instance->IsDebugEnabled();
}

std::chrono::milliseconds Logger::shutdown_write_grace()
{
    return std::chrono::milliseconds(g_shutdown_write_grace_ms.load());
}

void Logger::SetShutdownWriteGraceForTesting(std::chrono::milliseconds grace)
{
    g_shutdown_write_grace_ms.store(grace.count());
}

void Logger::Shutdown()
{
    std::unique_ptr<Logger> doomed;
    {
        std::lock_guard lock(g_instance_mutex);
        doomed = std::move(g_instance);
    }
    // A child forked without exec holds a copy of the parent's logger but not its writer thread:
    // joining that thread would wait forever, so the copy is let go with its entries.
    if (doomed && doomed->owner_pid_ != ::getpid())
        (void)doomed.release();
}

void Logger::ResetForTesting()
{
    Shutdown();
}

const std::string &Logger::thread_label()
{
    thread_local const std::string label = [] {
        const std::string hex
            = fmt::format("{:05x}", std::hash<std::thread::id>{}(std::this_thread::get_id()));
        return "0x" + hex.substr(hex.size() - 5);
    }();
    return label;
}

Logger::Logger(const std::string &name, triv::severity_level level, std::uint64_t max_bytes,
               std::uint64_t max_backups, const std::string &directory, bool debug)
    : name_(name)
    , level_(level)
    , max_bytes_(max_bytes)
    , max_backups_(max_backups)
    , directory_(directory)
    , debug_(debug)
    , file_name_(fmt::format("{}.log", name))
    , owner_pid_(::getpid())
{
    // Our own folder and files are the user's alone.
    if (const std::error_code error = vorlen::desktop::make_private_directory(directory_))
        throw std::filesystem::filesystem_error("cannot create the log folder", directory_, error);
    {
        std::lock_guard lock(mutex_);
        open_file_locked();
    }
    if (file_.is_open())
        (void)rotate_log_file_if_needed();
    else
        std::cerr << "Failed to open log file: " << quoted((directory_ / file_name_).string())
                  << std::endl;
    writer_ = std::thread([this] { worker_loop(); });
}

Logger::~Logger()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable())
        writer_.join();
    std::lock_guard lock(mutex_);
    if (file_.is_open())
        file_.close();
}

void Logger::HoldWritesForTesting()
{
    std::lock_guard lock(mutex_);
    held_ = true;
}

bool Logger::IsDebugEnabled() const
{
    return level_ == triv::debug;
}

void Logger::SetLogThreadIdentity(const std::string &label)
{
    std::lock_guard lock(mutex_);
    identity_ = label;
}

void Logger::Log(triv::severity_level severity, std::uint32_t source_file_key, std::int32_t line,
                 std::string_view text)
{
    log_entry entry;
    entry.severity = severity;
    entry.source_file_key = source_file_key;
    entry.line = line;
    entry.text.assign(text.data(), text.size());
    entry.thread_label = thread_label();
    bool was_empty = false;
    {
        std::lock_guard lock(mutex_);
        // Stamped in queue order: threads logging at once keep the file's times in order.
        entry.time = std::chrono::system_clock::now();
        was_empty = queue_.empty();
        queue_.push_back(std::move(entry));
    }
    // The writer waits only for an empty queue: a line behind others is taken with them.
    if (was_empty)
        wake_.notify_all();
}

bool Logger::open_file_locked()
{
    // Made 0600 first: the stream would create it open to everyone the umask lets read.
    vorlen::desktop::make_private_file(directory_ / file_name_);
    file_.open(directory_ / file_name_, std::ios::out | std::ios::app | std::ios::binary);
    return file_.is_open();
}

void Logger::worker_loop()
{
    std::optional<std::chrono::steady_clock::time_point> give_up_at;
    for (;;) {
        std::deque<log_entry> batch;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || (!held_ && !queue_.empty()); });
            if (queue_.empty())
                return;
            if (stop_ && !file_.is_open()) {
                // Shutdown must not wait forever for a file that cannot be written.
                const auto now = std::chrono::steady_clock::now();
                if (!give_up_at)
                    give_up_at = now + shutdown_write_grace();
                if (now >= *give_up_at) {
                    while (!queue_.empty()) {
                        std::cerr << format_line(queue_.front(), identity_) << '\n';
                        queue_.pop_front();
                    }
                    std::cerr.flush();
                    return;
                }
            }
            // Whatever is queued goes out together: one look at the file and one write for all.
            batch.swap(queue_);
        }
        write_entries(batch);
    }
}

std::string Logger::format_line(const log_entry &entry, const std::string &identity) const
{
    return fmt::format("{} {}: {} [{}] (FK: 0x{:08X}):{} T: {} : {}",
                       format_local_time(entry.time, "%a %b %e %H:%M:%S %Y"), name_, identity,
                       triv::severity_name(entry.severity), entry.source_file_key, entry.line,
                       entry.thread_label, entry.text);
}

void Logger::write_entries(std::deque<log_entry> &batch)
{
    std::string identity;
    bool debug = false;
    {
        std::lock_guard lock(mutex_);
        identity = identity_;
        debug = debug_;
    }

    // Lines formatted but not yet on the file, and their entries, kept until the write holds.
    std::string pending;
    std::vector<std::string> pending_lines;
    std::deque<log_entry> unwritten;
    const auto write_pending = [&]() -> bool {
        if (unwritten.empty())
            return true;
        // The file is the writer thread's alone: a thread logging meanwhile queues its line
        // without waiting for this write.
        if (!file_.is_open())
            open_file_locked();
        if (file_.is_open()) {
            file_ << pending;
            file_.flush();
            if (!file_.good()) {
                // A full disk or a vanished mount: keep the entries and try a fresh file later
                // instead of losing every line from here on.
                file_.close();
                file_.clear();
            }
        }
        if (file_.is_open()) {
            if (debug) {
                for (const std::string &line : pending_lines)
                    std::cout << line << '\n';
                std::cout.flush();
            }
            pending.clear();
            pending_lines.clear();
            unwritten.clear();
            return true;
        }
        std::unique_lock lock(mutex_);
        for (std::size_t i = 0; i < unwritten.size(); ++i) {
            log_entry &entry = unwritten[i];
            if (entry.write_failure_reported)
                continue;
            std::cerr << "Not able to write to log file at this time, will retry.\n"
                      << pending_lines[i] << std::endl;
            if (debug)
                std::cout << pending_lines[i] << std::endl;
            entry.write_failure_reported = true;
        }
        // Back to the front in their order, ahead of anything queued meanwhile.
        for (auto it = batch.rbegin(); it != batch.rend(); ++it)
            queue_.push_front(std::move(*it));
        for (auto it = unwritten.rbegin(); it != unwritten.rend(); ++it)
            queue_.push_front(std::move(*it));
        batch.clear();
        unwritten.clear();
        // Pause before the next attempt instead of spinning; new entries do not cut it short.
        wake_.wait_for(lock, kRetryPause, [] { return false; });
        return false;
    };

    // The file's size at the last look plus what went to it since: the file is looked at again
    // only where a line could take it to its maximum.
    std::uint64_t size = 0;
    bool looked = false;
    while (!batch.empty()) {
        if (!looked || size >= max_bytes_) {
            if (!write_pending())
                return;
            size = rotate_log_file_if_needed();
            looked = true;
        }
        log_entry entry = std::move(batch.front());
        batch.pop_front();
        std::string line = format_line(entry, identity);
        size += line.size() + 1;
        pending += line;
        pending += '\n';
        pending_lines.push_back(std::move(line));
        const bool fatal = entry.severity == triv::fatal;
        unwritten.push_back(std::move(entry));
        if (fatal) {
            if (!write_pending())
                return;
            std::lock_guard lock(mutex_);
            file_.close();
            // Ends the process from the writer without taking this mutex again or joining
            // ourselves, which the normal teardown would do.
            std::_Exit(1);
        }
    }
    (void)write_pending();
}

std::uint64_t Logger::rotate_log_file_if_needed()
{
    const std::filesystem::path path = directory_ / file_name_;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec == std::errc::no_such_file_or_directory) {
        // Someone removed the file: start a new one rather than write to a nameless file.
        // When it is closed the writer opens it before the next line.
        std::lock_guard lock(mutex_);
        if (file_.is_open()) {
            file_.close();
            open_file_locked();
        }
        return 0;
    }
    if (ec) {
        std::cerr << "Filesystem error during log rotation: " << ec.message() << std::endl;
        return 0;
    }
    if (size < max_bytes_)
        return size;
    {
        std::lock_guard lock(mutex_);
        if (file_.is_open())
            file_.close();
        const std::string stamp = format_local_time(std::chrono::system_clock::now(), "%Y%m%d_%H%M%S");
        std::string base = file_name_;
        if (base.size() > 4 && base.ends_with(".log"))
            base.resize(base.size() - 4);
        bool renamed = false;
        for (int attempt = 0; attempt < 1000 && !renamed && !ec; ++attempt) {
            const std::string backup = attempt == 0
                                           ? fmt::format("{}_{}.log", base, stamp)
                                           : fmt::format("{}_{}_{}.log", base, stamp, attempt);
            renamed = rename_no_replace(path, directory_ / backup, ec);
        }
        if (ec || !renamed) {
            std::cerr << "Filesystem error during log rotation: "
                      << (ec ? ec.message() : std::string("no free backup name")) << std::endl;
            return 0;
        }
        open_file_locked();
    }
    clean_up_old_backups();
    return 0;
}

void Logger::clean_up_old_backups()
{
    try {
        const std::string prefix = name_ + "_";
        std::vector<std::string> candidates;
        for (const auto &item : std::filesystem::directory_iterator(directory_)) {
            const std::string file = item.path().filename().string();
            if (file.size() > file_name_.size() && file.starts_with(prefix) && file.ends_with(".log")
                && item.is_regular_file())
                candidates.push_back(file);
        }
        if (candidates.size() <= max_backups_)
            return;
        std::sort(candidates.begin(), candidates.end());
        const std::size_t excess = candidates.size() - max_backups_;
        for (std::size_t i = 0; i < excess; ++i)
            std::filesystem::remove(directory_ / candidates[i]);
    } catch (const std::filesystem::filesystem_error &e) {
        std::cerr << "Filesystem error during backup cleanup: " << e.what() << std::endl;
    }
}
