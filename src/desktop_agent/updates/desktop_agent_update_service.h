#pragma once

#include "desktop_agent/updates/desktop_agent_mandatory_update_requirement.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"

#include "desktop_client/config/desktop_build_metadata.h"
#include "desktop_client/updates/desktop_update_client.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QObject;
class QThread;

namespace vorlen::desktop::agent_detail {

// What the composition hands the update service; every member may be empty.
struct AgentUpdateServiceDependencies
{
    // Runtime-thread object on which results, polls and timers run.
    QObject *context = nullptr;
    // Quit after the system package manager was started.
    QObject *application = nullptr;
    std::function<DesktopUpdateClientConfig()> update_client_config;
    std::function<bool()> background_work_allowed;
    std::shared_ptr<std::atomic_bool> shutdown_requested;
    std::function<void()> publish_now;
    std::function<void()> schedule_publish;
    std::function<std::optional<AgentMandatoryUpdateRequirement>()> load_mandatory_requirement;
    std::function<bool(const AgentMandatoryUpdateRequirement &)> save_mandatory_requirement;
    std::function<bool()> clear_mandatory_requirement;
    std::function<void(bool active)> hard_gate_changed;
    // Told true when the package manager is about to take over and false if it did not start:
    // meanwhile the agent starts no background work the update's quit would cut short.
    std::function<void(bool active)> activity_changed;
    int policy_poll_interval_ms = 900000;
    // True while no transfer, sync pass or export runs. An install does not wait for it (the
    // package manager is started at once); it only notes in the log what the quit cut short.
    std::function<bool()> agent_idle;
    // Starts a single-shot timer; empty: a QTimer on `context`. Tests drive the poll with it.
    std::function<void(int delay_ms, std::function<void()> fire)> start_timer;
    // Milliseconds since the epoch; empty: the system clock.
    std::function<std::int64_t()> now_ms;
};

// The agent's self-update state machine: the periodic release check, the mandatory-update
// gate with its persisted requirement, the download into staging and the install request.
// Everything but the worker threads' bodies runs on the runtime thread.
class AgentUpdateService
{
public:
    explicit AgentUpdateService(DesktopBuildMetadata metadata);
    ~AgentUpdateService();
    AgentUpdateService(const AgentUpdateService &) = delete;
    AgentUpdateService &operator=(const AgentUpdateService &) = delete;

    // Loads the persisted requirement once and schedules the first poll at once.
    void bind(AgentUpdateServiceDependencies dependencies);

    AgentUpdatesState &state() { return state_; }
    const AgentUpdatesState &state() const { return state_; }

    // Each returns whether the request was taken; the caller publishes a snapshot afterwards.
    bool check(bool user_initiated);
    bool download();
    bool start_download();
    bool install();
    bool dismiss();

    // Drops pending results and polls, interrupts and joins the worker threads.
    void stop();

private:
    struct CheckResult;
    struct DownloadCompletion;

    void load_persisted_mandatory_requirement();
    void activate_hard_gate(const DesktopUpdateLatestResult &release);
    void clear_hard_gate();
    void clear_staged_update();
    void schedule_policy_poll(int delay_ms);
    void on_policy_poll(std::uint64_t generation);
    void apply_check_result(const CheckResult &result);
    void apply_download_progress(std::uint64_t generation, std::int64_t received,
                                 std::int64_t total);
    void apply_download_completion(const DownloadCompletion &completion);
    void start_worker(QThread *thread);
    void post(std::function<void()> call);
    bool polling_allowed() const;
    void publish_now();
    bool staged_update_matches(const DesktopUpdateLatestResult &release,
                               const DesktopUpdateAsset &selected) const;

    DesktopBuildMetadata metadata_;
    AgentUpdatesState state_;
    AgentUpdateServiceDependencies d;
    std::map<std::uint64_t, QThread *> workers_;
    std::uint64_t next_worker_id_ = 0;
    std::uint64_t operation_generation_ = 0;
    std::uint64_t poll_generation_ = 0;
    std::int64_t available_version_code_ = 0;
    std::int64_t staged_version_code_ = 0;
    QString staged_version_;
    QString staged_digest_;
    std::optional<DesktopUpdateAsset> staged_asset_;
    // The installable package of the latest release, which a download fetches.
    std::optional<DesktopUpdateAsset> selected_asset_;
    QString status_before_check_;
    bool requirement_loaded_ = false;
    bool stopped_ = false;
    // Queued calls hold a weak copy, so one that arrives after destruction does nothing.
    std::shared_ptr<AgentUpdateService *> self_;
};

// Same asset id, file name, size and digest; role, label and metadata do not matter.
[[nodiscard]] bool same_installable_asset(const DesktopUpdateAsset &a, const DesktopUpdateAsset &b);

} // namespace vorlen::desktop::agent_detail
