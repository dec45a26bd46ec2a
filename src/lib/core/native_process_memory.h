#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// The agent's registry of its connected, authenticated peer processes and their resident
// memory, and the capture of the process at the other end of a local socket.
namespace vf::process_memory {

// What makes one run of one process unique.
struct ProcessIdentity
{
    std::uint64_t process_id = 0;
    // Start time of the process in clock ticks since boot (field 22 of /proc/PID/stat);
    // with the pid it names one run of one process.
    std::uint64_t birth_identity = 0;
    // Bound by the registry at its first publication; always zero for processes here.
    std::array<std::uint64_t, 2> view_identity{};
    std::uint32_t owner_uid = 0;

    // Callers that need the identity as one number use the pid.
    std::int64_t as_int64() const { return static_cast<std::int64_t>(process_id); }

    friend bool operator==(const ProcessIdentity &, const ProcessIdentity &) = default;
};

enum class Liveness : std::int32_t {
    alive = 0,
    exited = 1,
    unknown = 2, // reading the exit watch failed
};

// Handle of one process.
class Process
{
public:
    virtual ~Process();
    virtual ProcessIdentity identity() const = 0;
    // Kept by the registry from the first published peer; empty for processes here.
    virtual std::shared_ptr<const void> view_anchor() const;
    virtual Liveness liveness() const = 0;
    virtual std::optional<std::uint64_t> resident_bytes() const = 0;
    virtual bool pressure_coverage_complete() const;
    virtual bool windows_job_member() const;
};

struct Capture
{
    enum Status : std::int32_t {
        captured = 0,
        // Never produced by a capture; the IPC server uses it for the agent's own process.
        own_process = 1,
        exited = 2, // the process ended before the capture finished
        unavailable = 4,
    };

    std::int32_t status = unavailable;
    std::shared_ptr<Process> process; // set only with status captured
};

enum class PublishResult : std::int32_t {
    published = 0,
    already_published = 1,
    own_process = 2,
    exited = 3,
    // Recording the peer failed; the caller reports it with authenticated_identity_missing().
    missing = 4,
};

inline constexpr std::size_t max_registry_capacity = 64;

struct RegistrySampleRow
{
    ProcessIdentity identity;
    std::uint64_t resident_bytes = 0;
    bool resident_valid = false;
    Liveness liveness = Liveness::unknown;
};

struct RegistrySample
{
    std::uint64_t resident_total = 0;
    std::uint64_t generation = 0;
    // Every authenticated peer was measured and nothing was missed.
    bool complete = true;
    // Every authenticated peer was measured or counted in unmeasured_count: only those peers
    // kept the sample from being complete.
    bool accounted = true;
    // Live peers whose resident memory could not be read (rows without valid bytes) plus the
    // missing reports still held.
    std::size_t unmeasured_count = 0;
    bool pressure_complete = true;
    std::array<RegistrySampleRow, max_registry_capacity> rows{};
    std::size_t row_count = 0;
};

std::int64_t self_pid();

// Identifies the peer of a connected local socket (SO_PEERCRED plus /proc) and keeps a pidfd
// that notices its exit. Never throws.
Capture capture_connected_process(std::int64_t socket_descriptor);

// True only when the socket's current peer is provably the captured, still running process.
[[nodiscard]] bool socket_matches_process(std::int64_t socket_descriptor, const Capture &capture);

class Registry
{
public:
    // Throws std::invalid_argument for a capacity outside 1..64.
    Registry(std::uint64_t own_process_id, std::size_t capacity);
    ~Registry();
    Registry(const Registry &) = delete;
    Registry &operator=(const Registry &) = delete;

    // Runs on the changing thread after the registry's mutex is released.
    void set_change_callback(std::function<void()> callback);
    std::uint64_t generation() const;
    // A `missing` result records nothing: the caller reports the peer missing.
    PublishResult publish_authenticated(const Capture &capture);
    // Records an authenticated peer that could not be captured, proven or published. It counts
    // as one unmeasured peer until the returned handle is released, which its owner does when
    // the peer's connection ends, so a peer that cannot be measured is never missed for good.
    [[nodiscard]] std::shared_ptr<void> authenticated_identity_missing();
    // Drops slots of exited and duplicate processes.
    RegistrySample sample();

    struct Impl;

private:
    std::shared_ptr<Impl> d;
};

} // namespace vf::process_memory
