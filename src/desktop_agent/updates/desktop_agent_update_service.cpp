/*
 * Checks for updates, downloads them on worker threads and keeps the update state that the agent
 * publishes, including the hard gate for mandatory updates. Binding restores a stored requirement
 * and starts polling; a check selects an asset, a download stages it, and installing from here
 * applies to package-manager builds. Workers get copies of what they need and post results to the
 * context's thread, where the state is changed. One counter marks the current check or download
 * and another the current poll, so late results and timers are dropped. Without a bound context
 * neither a check nor a download starts.
 */
#include "desktop_agent/updates/desktop_agent_update_service.h"

#include "desktop_agent/runtime_core/desktop_agent_runtime_support.h"

#include "core/desktop_diagnostics.h"
#include "core/desktop_url_rule.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace vorlen::desktop::agent_detail {

namespace {

// A held-back job sleeps in steps of this length, so it notices a permission or a stop request
// about this much later at most.
constexpr int kPermissionPollMs = 25;
// How long stop() waits for a worker before it logs a warning. It is not a limit on the wait,
// which then goes on until the thread ends.
constexpr int kWorkerStopWaitMs = 1500;

QString available_status(bool mandatory, const QString &version)
{
    return mandatory ? QStringLiteral("Required update %1 available").arg(version)
                     : QStringLiteral("Update %1 available").arg(version);
}

// A missing flag counts as not shutting down here, whereas polling_allowed() refuses to poll
// without one.
bool shutting_down(const std::shared_ptr<std::atomic_bool> &flag)
{
    return flag && flag->load();
}

// Waits while the runtime holds background work back; false when the job must give up.
bool wait_for_permission(const std::function<bool()> &allowed,
                         const std::shared_ptr<std::atomic_bool> &shutdown)
{
    for (;;) {
        // Tested before the permission, so a job that is being held back still ends on shutdown or
        // interruption.
        if (shutting_down(shutdown) || QThread::currentThread()->isInterruptionRequested())
            return false;
        if (!allowed || allowed())
            return true;
        QThread::msleep(kPermissionPollMs);
    }
}

// The release client screens the addresses of its replies; a stored record's address is
// screened here before it is shown.
QString allowed_release_notes_url(const QString &text, bool allow_local_http)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return {};
    if (desktop_url_is_allowed(QUrl(trimmed), allow_local_http))
        return trimmed;
    // A refused address is dropped by itself: the caller gets an empty string and the requirement
    // still applies.
    VF_LOG_WARNING("desktop_agent updates release_notes_url_refused");
    return {};
}

} // namespace

// What a check worker hands to the context's thread. The generation is the one the check started
// with and decides whether the result still counts.
struct AgentUpdateService::CheckResult
{
    DesktopUpdateLatestResult release;
    bool user_initiated = false;
    std::uint64_t generation = 0;
};

// What a download worker hands back. The asset and version are those chosen when the download
// started. When the ticket failed, the download part keeps its default value, so the ticket has to
// be looked at first.
struct AgentUpdateService::DownloadCompletion
{
    DesktopUpdateTicketResult ticket;
    DesktopUpdateDownloadResult download;
    DesktopUpdateAsset asset;
    std::int64_t version_code = 0;
    QString version;
    std::uint64_t generation = 0;
};

// Decides whether a staged file still serves for a newly reported asset. A difference in any field
// outside these four does not cause a new download.
bool same_installable_asset(const DesktopUpdateAsset &a, const DesktopUpdateAsset &b)
{
    return a.asset_id == b.asset_id && a.filename == b.filename && a.byte_size == b.byte_size
        && a.sha256 == b.sha256;
}

// The shared pointer holds the address of the service and does not own it. Queued calls and timers
// keep a weak pointer to it, so once the service is destroyed they find nothing and return.
AgentUpdateService::AgentUpdateService(DesktopBuildMetadata metadata)
    : metadata_(std::move(metadata))
    , self_(std::make_shared<AgentUpdateService *>(this))
{
    state_.supported = DesktopUpdateClient::update_check_supported(metadata_);
    const DesktopPackageManagerUpdateInfo info =
        DesktopUpdateClient::package_manager_update_info(metadata_);
    // The install method decides the later path: "package_manager" builds go through install() and
    // are refused by start_download(), the others the reverse.
    state_.install_method = info.install_method;
    state_.package_manager = info.package_manager;
    state_.upgrade_command = info.upgrade_command;
    state_.setup_command = info.setup_command;
    state_.can_launch_package_manager = info.can_launch_package_manager;
    if (state_.supported)
        state_.status_text = QStringLiteral("Updates available for this build");
}

// Workers have to be joined before the members go, because destroying a QThread object that is
// still running ends the process.
AgentUpdateService::~AgentUpdateService()
{
    stop();
}

void AgentUpdateService::bind(AgentUpdateServiceDependencies dependencies)
{
    d = std::move(dependencies);
    // The stored requirement is read before the first poll is scheduled, so the gate is up without
    // waiting for a reply from the network.
    load_persisted_mandatory_requirement();
    if (polling_allowed())
        schedule_policy_poll(0);
}

// Needs a context and a shutdown flag. A check asked for by the user needs just the context, so it
// works where polling does not.
bool AgentUpdateService::polling_allowed() const
{
    return d.context && d.shutdown_requested && !d.shutdown_requested->load();
}

void AgentUpdateService::post(std::function<void()> call)
{
    if (!d.context)
        return;
    // Queued even when the caller is already on the context's thread, so the call runs after the
    // current one returns.
    QMetaObject::invokeMethod(d.context, std::move(call), Qt::QueuedConnection);
}

void AgentUpdateService::publish_now()
{
    if (d.publish_now)
        d.publish_now();
}

void AgentUpdateService::schedule_policy_poll(int delay_ms)
{
    if (!polling_allowed())
        return;
    // Raising the counter retires any poll that is still pending. If poll 3 is waiting and a
    // user's check finishes and schedules poll 4, timer 3 still fires but on_policy_poll() ignores
    // it, so there is one chain of polls.
    const std::uint64_t generation = ++poll_generation_;
    std::function<void()> fire = [weak = std::weak_ptr(self_), generation] {
        if (const auto self = weak.lock())
            (*self)->on_policy_poll(generation);
    };
    const int delay = std::max(delay_ms, 0);
    // A supplied timer replaces the Qt one. It gets the same callback, so the generation test
    // applies to it too.
    if (d.start_timer) {
        d.start_timer(delay, std::move(fire));
        return;
    }
    // Queued first, so the timer is made on the context's thread even when bind runs before
    // the context moved to the runtime thread.
    QObject *context = d.context;
    post([context, delay, fire = std::move(fire)] { QTimer::singleShot(delay, context, fire); });
}

void AgentUpdateService::on_policy_poll(std::uint64_t generation)
{
    if (generation != poll_generation_ || shutting_down(d.shutdown_requested))
        return;
    // A check that started schedules the next poll itself when its result is applied. One that was
    // refused, for instance because a download is running, has no result to do so, and without
    // this line polling would end.
    if (!check(false))
        schedule_policy_poll(d.policy_poll_interval_ms);
}

void AgentUpdateService::load_persisted_mandatory_requirement()
{
    if (requirement_loaded_ || !d.load_mandatory_requirement)
        return;
    // Set before the read, so a failed or empty read is not repeated if the service is bound
    // again.
    requirement_loaded_ = true;
    const std::optional<AgentMandatoryUpdateRequirement> stored = d.load_mandatory_requirement();
    if (!stored || stored->required_version_code <= 0)
        return;
    const QString component = DesktopUpdateClient::component_code_for_metadata(metadata_);
    // An empty component or channel in the record matches this build. A record for another scope
    // is ignored but left in the store.
    if ((!stored->component_code.isEmpty() && stored->component_code != component)
        || (!stored->distribution_channel.isEmpty()
            && stored->distribution_channel != metadata_.distribution_channel)) {
        VF_LOG_WARNING("desktop_agent updates persisted_requirement_scope_mismatch");
        return;
    }
    // The installed build already meets the requirement, so the record has served its purpose.
    // With 120 required, build 120 clears it and build 119 goes on to raise the gate.
    if (metadata_.version_code >= stored->required_version_code) {
        if (d.clear_mandatory_requirement && !d.clear_mandatory_requirement())
            VF_LOG_WARNING("desktop_agent updates persisted_requirement_clear_failed");
        return;
    }
    const bool allow_local_http =
        d.update_client_config ? d.update_client_config().allow_local_http : false;
    const bool was_up = state_.hard_gate_active;
    state_.hard_gate_active = true;
    state_.required_version_code = stored->required_version_code;
    // The update is shown as available although no asset is selected yet, so start_download()
    // refuses until a check has found one.
    state_.available = true;
    state_.mandatory = true;
    state_.latest_version = stored->latest_version;
    state_.release_notes_url = allowed_release_notes_url(stored->release_notes_url, allow_local_http);
    state_.status_text = stored->latest_version.isEmpty()
        ? QStringLiteral("Required update available")
        : QStringLiteral("Required update %1 available").arg(stored->latest_version);
    // The callback is told of changes and not of repeats, so a gate that was already up does not
    // notify again.
    if (!was_up && d.hard_gate_changed)
        d.hard_gate_changed(true);
    VF_LOG_INFO("desktop_agent updates persisted_requirement_active required_version_code={}",
                stored->required_version_code);
}

// Runs after apply_check_result() has stored the release notes address in the state, since the
// saved record takes it from there. It saves on each mandatory result, also with the gate already
// up, so the record follows the newest required version.
void AgentUpdateService::activate_hard_gate(const DesktopUpdateLatestResult &release)
{
    const bool was_up = state_.hard_gate_active;
    state_.hard_gate_active = true;
    state_.required_version_code = release.latest_version_code;

    AgentMandatoryUpdateRequirement requirement;
    requirement.required_version_code = release.latest_version_code;
    requirement.latest_version = release.latest_version;
    requirement.release_notes_url = state_.release_notes_url;
    requirement.component_code = DesktopUpdateClient::component_code_for_metadata(metadata_);
    requirement.distribution_channel = metadata_.distribution_channel;
    requirement.observed_at_ms =
        d.now_ms ? d.now_ms() : QDateTime::currentMSecsSinceEpoch();
    // A failed save is logged and no more: the gate holds for this run but may not come back after
    // a restart.
    if (!d.save_mandatory_requirement || !d.save_mandatory_requirement(requirement))
        VF_LOG_ERROR("desktop_agent updates mandatory_requirement_save_failed "
                     "required_version_code={}",
                     release.latest_version_code);
    if (!was_up && d.hard_gate_changed)
        d.hard_gate_changed(true);
}

void AgentUpdateService::clear_hard_gate()
{
    const bool was_up = state_.hard_gate_active;
    state_.hard_gate_active = false;
    state_.required_version_code = 0;
    // With the gate already down there is no stored record to clear on its account, so routine
    // checks do not write to the store.
    if (!was_up)
        return;
    if (d.clear_mandatory_requirement && !d.clear_mandatory_requirement())
        VF_LOG_ERROR("desktop_agent updates mandatory_requirement_clear_failed");
    // Called after the state has changed, so a listener that reads the state sees the gate down.
    if (d.hard_gate_changed)
        d.hard_gate_changed(false);
}

// Resets the flag, path, version, digest and asset together, because staged_update_matches()
// relies on them describing one package. The file on disk is not touched.
void AgentUpdateService::clear_staged_update()
{
    state_.ready_to_install = false;
    state_.staged_file_path.clear();
    state_.staged_filename.clear();
    staged_version_code_ = 0;
    staged_version_.clear();
    staged_digest_.clear();
    staged_asset_.reset();
}

// True means that a worker was started; the outcome arrives later in apply_check_result(). On an
// unsupported build a message is set for a user's request, while a background poll leaves the
// state alone.
bool AgentUpdateService::check(bool user_initiated)
{
    if (!state_.supported) {
        if (user_initiated) {
            state_.error = QStringLiteral("This build does not use VorlenFile update checks.");
            state_.status_text = QStringLiteral("Updates are not available for this build.");
        }
        return false;
    }
    // Checks and downloads exclude each other, which lets them share one operation counter.
    if (state_.checking || state_.downloading || stopped_ || !d.context)
        return false;
    state_.checking = true;
    state_.error.clear();
    // Kept so that a failed background check can put back the text shown before it. With a package
    // staged the text is not replaced at all, and the ready message stays visible.
    status_before_check_ = state_.status_text;
    if (!state_.ready_to_install)
        state_.status_text = QStringLiteral("Checking for updates");

    const std::uint64_t generation = ++operation_generation_;
    // The configuration is read on the calling thread and copied into the worker, which therefore
    // does not call back into the service for it.
    const DesktopUpdateClientConfig config =
        d.update_client_config ? d.update_client_config() : DesktopUpdateClientConfig{};
    publish_now();

    QThread *thread = QThread::create(
        [weak = std::weak_ptr(self_), context = d.context, shutdown = d.shutdown_requested,
         config, metadata = metadata_, user_initiated, generation] {
            DesktopUpdateClient client(config);
            CheckResult result;
            // The callback lets the client give up on shutdown or interruption. Unlike a download,
            // a check is not held back by the background work permission.
            result.release = client.latest_release(metadata, [shutdown] {
                return !shutting_down(shutdown)
                    && !QThread::currentThread()->isInterruptionRequested();
            });
            result.user_initiated = user_initiated;
            result.generation = generation;
            // The weak pointer is locked inside the posted call, on the context's thread, and not
            // in the worker. A service that went away in the meantime is simply not called.
            QMetaObject::invokeMethod(
                context,
                [weak, result = std::move(result)] {
                    if (const auto self = weak.lock())
                        (*self)->apply_check_result(result);
                },
                Qt::QueuedConnection);
        });
    start_worker(thread);
    return true;
}

bool AgentUpdateService::staged_update_matches(const DesktopUpdateLatestResult &release,
                                               const DesktopUpdateAsset &selected) const
{
    if (!state_.ready_to_install || !staged_asset_)
        return false;
    const QFileInfo file(state_.staged_file_path);
    // isFile() follows links, so a link to a regular file needs the separate test. A file that was
    // removed or replaced by a link counts as no longer staged.
    return file.isFile() && !file.isSymLink() && staged_version_code_ == release.latest_version_code
        && staged_version_ == release.latest_version
        && same_installable_asset(*staged_asset_, selected);
}

void AgentUpdateService::apply_check_result(const CheckResult &result)
{
    // A result from before stop() or from an earlier operation is dropped whole, including its
    // flags and its poll.
    if (result.generation != operation_generation_)
        return;
    const DesktopUpdateLatestResult &release = result.release;
    state_.checking = false;
    // A failed check changes just the error and status text. Availability, the gate, the selected
    // asset and a staged package stay, so being offline does not lift a mandatory update.
    if (!release.ok) {
        state_.error = runtime_support::fallback_error(
            release.message, QStringLiteral("Could not check for updates."));
        // A background failure must not leave "Checking for updates" showing until the next poll.
        state_.status_text = result.user_initiated ? QStringLiteral("Could not check for updates")
                                                   : status_before_check_;
        VF_LOG_WARNING("desktop_agent updates check_failed error={} status={}",
                       desktop_update_error_to_string(release.error), release.http_status);
    } else {
        state_.latest_version = release.latest_version;
        state_.release_notes_url = release.release_notes_url;
        state_.mandatory = release.mandatory;
        available_version_code_ = release.latest_version_code;
        state_.error.clear();
        // With no newer release, everything tied to an update is withdrawn: the gate, its stored
        // record, the selection and the staged package. A background check leaves the status empty
        // instead of announcing that all is current.
        if (!release.update_available) {
            state_.available = false;
            state_.mandatory = false;
            available_version_code_ = 0;
            clear_hard_gate();
            selected_asset_.reset();
            clear_staged_update();
            state_.status_text =
                result.user_initiated ? QStringLiteral("VorlenFile is up to date") : QString();
        } else {
            state_.available = true;
            // The gate follows the latest successful reply, so it also comes down when an update
            // is still offered but is no longer mandatory.
            if (release.mandatory)
                activate_hard_gate(release);
            else
                clear_hard_gate();
            if (state_.install_method == QLatin1String("package_manager")) {
                selected_asset_.reset();
                clear_staged_update();
                state_.status_text = available_status(release.mandatory, state_.latest_version);
                VF_LOG_INFO("desktop_agent updates package_manager_available latest_version={} "
                            "latest_version_code={} mandatory={} manager={}",
                            state_.latest_version, release.latest_version_code,
                            release.mandatory, state_.package_manager);
            } else {
                const std::optional<DesktopUpdateAsset> asset =
                    DesktopUpdateClient::select_installable_asset(release.assets);
                // The gate was settled above, so a mandatory release without a usable package
                // still keeps it up while the user sees the error.
                if (!asset) {
                    selected_asset_.reset();
                    clear_staged_update();
                    state_.error = QStringLiteral("An update is available, but no installable "
                                                  "package was published for this build.");
                    state_.status_text = QStringLiteral("Update package unavailable");
                    VF_LOG_WARNING("desktop_agent updates no_installable_asset "
                                   "latest_version_code={}",
                                   release.latest_version_code);
                } else {
                    // Worked out before anything is cleared. When the reply names the package that
                    // is already staged, the file and its ready status survive, and repeated polls
                    // do not force another download.
                    const bool kept = staged_update_matches(release, *asset);
                    if (!kept)
                        clear_staged_update();
                    selected_asset_ = asset;
                    if (!kept)
                        state_.status_text =
                            available_status(release.mandatory, state_.latest_version);
                    VF_LOG_INFO("desktop_agent updates available latest_version={} "
                                "latest_version_code={} mandatory={}",
                                state_.latest_version, release.latest_version_code,
                                release.mandatory);
                }
            }
        }
    }
    publish_now();
    // Reached by success and failure alike, which keeps the polls going. After a user's check it
    // also restarts the interval from now.
    schedule_policy_poll(d.policy_poll_interval_ms);
}

bool AgentUpdateService::download()
{
    return start_download();
}

bool AgentUpdateService::start_download()
{
    if (state_.install_method == QLatin1String("package_manager")) {
        state_.error = QStringLiteral("Use the system package manager to install this update.");
        state_.status_text = QStringLiteral("System package manager update available");
        return false;
    }
    if (!state_.supported || !state_.available || !selected_asset_) {
        state_.error = QStringLiteral("No installable update is available.");
        return false;
    }
    // Being busy or stopped is refused without an error text, unlike the refusals above, so the
    // running operation's state is not disturbed.
    if (state_.checking || state_.downloading || stopped_ || !d.context)
        return false;

    const DesktopUpdateAsset asset = *selected_asset_;
    const std::int64_t version_code = available_version_code_;
    const QString version = state_.latest_version;
    state_.downloading = true;
    state_.ready_to_install = false;
    state_.error.clear();
    state_.bytes_received = 0;
    // The published size serves as the total until progress reports arrive.
    state_.bytes_total = asset.byte_size;
    state_.status_text = QStringLiteral("Downloading update");
    // An earlier staged package is given up at the start, so if this download fails nothing is
    // left ready to install.
    clear_staged_update();

    const std::uint64_t generation = ++operation_generation_;
    const DesktopUpdateClientConfig config =
        d.update_client_config ? d.update_client_config() : DesktopUpdateClientConfig{};
    publish_now();

    QThread *thread = QThread::create([weak = std::weak_ptr(self_), context = d.context,
                                       shutdown = d.shutdown_requested,
                                       allowed = d.background_work_allowed, config,
                                       metadata = metadata_, asset, version_code, version,
                                       generation] {
        // This blocks while background work is held back and returns false just on shutdown or
        // interruption. False therefore means that the job ends, not that it should try later.
        const auto permitted = [&allowed, &shutdown] {
            return wait_for_permission(allowed, shutdown);
        };
        if (!permitted())
            return;
        DesktopUpdateClient client(config);
        DownloadCompletion completion;
        completion.ticket = client.request_download_ticket(metadata, asset, permitted);
        // A job that gives up posts no completion. It does so when the agent or the service is
        // stopping, and stop() resets the downloading flag itself.
        if (!permitted())
            return;
        if (completion.ticket.ok) {
            // Progress waits for the permission too, so the worker thread pauses inside the
            // callback while work is held back. The figures are posted, not written from here.
            const auto progress = [&permitted, weak, context, generation](std::int64_t received,
                                                                          std::int64_t total) {
                if (!permitted())
                    return;
                QMetaObject::invokeMethod(
                    context,
                    [weak, generation, received, total] {
                        if (const auto self = weak.lock())
                            (*self)->apply_download_progress(generation, received, total);
                    },
                    Qt::QueuedConnection);
            };
            completion.download = client.download_update(completion.ticket, progress, permitted);
        }
        // Asked again after the transfer, so a finished file is not announced while background
        // work is held back or the agent is shutting down.
        if (!permitted())
            return;
        completion.asset = asset;
        completion.version_code = version_code;
        completion.version = version;
        completion.generation = generation;
        QMetaObject::invokeMethod(
            context,
            [weak, completion = std::move(completion)] {
                if (const auto self = weak.lock())
                    (*self)->apply_download_completion(completion);
            },
            Qt::QueuedConnection);
    });
    start_worker(thread);
    return true;
}

void AgentUpdateService::apply_download_progress(std::uint64_t generation, std::int64_t received,
                                                 std::int64_t total)
{
    // The second test drops progress for a download that is no longer running under the same
    // generation.
    if (generation != operation_generation_ || !state_.downloading)
        return;
    state_.bytes_received = std::max<std::int64_t>(received, 0);
    // The total can grow but not shrink. With a published size of 1000, a reported total of 0
    // leaves 1000 and a total of 1200 raises it to 1200.
    state_.bytes_total = std::max(state_.bytes_total, total);
    if (d.schedule_publish)
        d.schedule_publish();
}

void AgentUpdateService::apply_download_completion(const DownloadCompletion &completion)
{
    if (completion.generation != operation_generation_)
        return;
    state_.downloading = false;
    // The ticket is judged before the download, because a failed ticket means that no transfer was
    // tried and its own error is the one to show.
    if (!completion.ticket.ok) {
        state_.error = runtime_support::fallback_error(
            completion.ticket.message, QStringLiteral("Could not prepare the update download."));
        state_.status_text = QStringLiteral("Update download failed");
        VF_LOG_WARNING("desktop_agent updates ticket_failed error={} status={}",
                       desktop_update_error_to_string(completion.ticket.error),
                       completion.ticket.http_status);
    } else if (!completion.download.ok) {
        state_.error = runtime_support::fallback_error(
            completion.download.message, QStringLiteral("Could not download the update."));
        state_.status_text = QStringLiteral("Update download failed");
        VF_LOG_WARNING("desktop_agent updates download_failed error={}",
                       desktop_update_error_to_string(completion.download.error));
    } else {
        state_.ready_to_install = true;
        state_.staged_file_path = completion.download.file_path;
        state_.staged_filename = completion.download.filename;
        // The version and asset come from the completion, so they describe the file that was
        // fetched. The next check compares them with its reply in staged_update_matches().
        staged_version_code_ = completion.version_code;
        staged_version_ = completion.version;
        staged_digest_ = completion.download.sha256;
        staged_asset_ = completion.asset;
        // Both counts take the real file size, so the progress shows as complete even when the
        // published size or the last report differed.
        state_.bytes_received = completion.download.byte_size;
        state_.bytes_total = completion.download.byte_size;
        state_.error.clear();
        state_.status_text = QStringLiteral("Update ready to install");
        // The log gets a fingerprint of the staged path instead of the path itself.
        VF_LOG_INFO("desktop_agent updates staged path_fp={} bytes={}",
                    diagnostic_fingerprint(completion.download.file_path),
                    completion.download.byte_size);
    }
    publish_now();
}

// Starts the system package manager and, when that works, asks the application to quit. The launch
// is called directly on the caller's thread, with no worker, so its result is known when this
// returns.
bool AgentUpdateService::install()
{
    if (state_.install_method != QLatin1String("package_manager")) {
        // Self-hosted builds: the desktop application installs the staged package itself.
        state_.error = QStringLiteral("This update is not managed by the system package manager.");
        return false;
    }
    if (!state_.supported || !state_.available) {
        state_.error = QStringLiteral("No package-manager update is available.");
        return false;
    }
    if (state_.checking || state_.downloading)
        return false;
    state_.error.clear();
    state_.status_text = QStringLiteral("Starting system updater");
    // Raised before the launch and lowered again just on failure. After a success it stays raised,
    // since the agent is about to quit.
    if (d.activity_changed)
        d.activity_changed(true);
    const DesktopUpdateClient client(
        d.update_client_config ? d.update_client_config() : DesktopUpdateClientConfig{});
    const DesktopUpdateInstallResult result =
        client.launch_package_manager_update(metadata_, nullptr);
    if (result.ok) {
        state_.status_text = QStringLiteral("System updater started");
        VF_LOG_INFO("desktop_agent updates package_manager_started manager={}",
                    state_.package_manager);
        // Other work in progress is noted in the log and does not hold the installation back.
        if (d.agent_idle && !d.agent_idle())
            VF_LOG_INFO("desktop_agent updates package_manager_install_while_busy");
        // Queued, so the snapshot and the reply still go out first.
        if (d.application)
            QTimer::singleShot(0, d.application, [] { QCoreApplication::quit(); });
        return true;
    }
    if (d.activity_changed)
        d.activity_changed(false);
    state_.error = runtime_support::fallback_error(
        result.message, QStringLiteral("Could not start the system package manager."));
    state_.status_text = QStringLiteral("System updater launch failed");
    VF_LOG_WARNING("desktop_agent updates package_manager_launch_failed error={}",
                   desktop_update_error_to_string(result.error));
    return false;
}

// Clears the error text and nothing else: an available update, a staged package and the hard gate
// all remain.
bool AgentUpdateService::dismiss()
{
    state_.error.clear();
    return true;
}

void AgentUpdateService::start_worker(QThread *thread)
{
    // Workers are tracked by number and not by address, as a new thread object may get the address
    // of a deleted one.
    const std::uint64_t id = ++next_worker_id_;
    // Entered before the thread starts, so the finished handler can find it and stop() can join
    // it.
    workers_.emplace(id, thread);
    // Using the context as receiver moves the handler to its thread, so the worker map is not
    // changed from the worker.
    QObject::connect(thread, &QThread::finished, d.context, [weak = std::weak_ptr(self_), id] {
        const auto self = weak.lock();
        if (!self)
            return;
        auto &workers = (*self)->workers_;
        const auto found = workers.find(id);
        // The entry is missing when stop() has already deleted the thread. A finished signal that
        // was still queued must not delete it again.
        if (found == workers.end())
            return;
        found->second->deleteLater();
        workers.erase(found);
    });
    thread->start(QThread::InheritPriority);
}

void AgentUpdateService::stop()
{
    // The order matters: new work is refused first, then pending results and polls are made stale,
    // and then the workers are told to end. A second call, as from the destructor, finds no
    // workers and changes nothing that matters.
    stopped_ = true;
    ++operation_generation_;
    ++poll_generation_;
    // All workers are interrupted before the first wait, so they wind down side by side and not
    // one after another.
    for (const auto &[id, thread] : workers_)
        thread->requestInterruption();
    for (const auto &[id, thread] : workers_) {
        if (!thread->wait(kWorkerStopWaitMs)) {
            VF_LOG_WARNING("desktop_agent update_worker_stop_waiting");
            // Waits without limit, because the thread object is deleted next and must not be
            // running then.
            thread->wait();
        }
        delete thread;
    }
    workers_.clear();
    // Results of the ended workers are now dropped as stale, so no other code would reset these
    // two flags.
    state_.checking = false;
    state_.downloading = false;
}

} // namespace vorlen::desktop::agent_detail
