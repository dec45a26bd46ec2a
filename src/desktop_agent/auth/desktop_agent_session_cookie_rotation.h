#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vorlen::desktop::agent_detail {

// Shared by the authentication service, every rotation handler it made and every queued
// write, so it outlives the service while work is in flight. Reports are numbered on any
// thread and applied on the runtime thread; writes are numbered so only the newest runs.
struct AgentSessionCookieRotationCoordinator
{
    std::atomic<std::uint64_t> report_sequence{0};
    // Runtime thread only.
    std::uint64_t last_report_sequence = 0;
    std::atomic<std::uint64_t> persistence_epoch{0};
    std::atomic<std::uint64_t> persistence_sequence{0};
    std::atomic<std::uint64_t> latest_persistence_sequence{0};
    // Held across the check and the write of a queued write, so writes never overlap.
    std::mutex persistence_mutex;
};

// One queued secure-store write of a rotated cookie.
struct AgentRotatedCookieWrite
{
    QString secure_store_service;
    int secure_store_timeout_ms = 3500;
    QString secure_store_key;
    QString session_cookie;
    QString scope;
    std::uint64_t epoch = 0;
    std::uint64_t sequence = 0;
};

// Runs the test hook between a report's number and its hand-off, on the reporting thread.
void cookie_rotation_report_numbered(const QString &cookie);

// Runs on a pool thread: writes only while the write is still the newest of its epoch;
// superseded writes end without touching the store. Failures are logged, never retried.
void perform_rotated_cookie_write(AgentSessionCookieRotationCoordinator &coordinator,
                                  const AgentRotatedCookieWrite &write);

} // namespace vorlen::desktop::agent_detail
