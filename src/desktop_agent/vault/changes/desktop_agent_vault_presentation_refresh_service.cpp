/*
 * Runs the background refresh of Vault data as a loop of four steps: schedule() arms a timer,
 * run_deferred_refresh() decides what is owed and notes the current revisions, fetch() makes the
 * requests on the refresh context's thread, and apply() merges the answers back on the runtime
 * context's thread. What is owed lives in shared flags, so a request made during a run is picked
 * up when apply() arms the timer again. A generation number, mirrored in an atomic, tells the
 * worker to give up, and the noted revisions let apply() drop answers that newer state has
 * overtaken. The timer has no effect until initialize() has connected it, and stop() is final.
 */
#include "desktop_agent/vault/changes/desktop_agent_vault_presentation_refresh_service.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/vault/changes/desktop_agent_vault_mutation_support.h"
#include "desktop_agent/vault/changes/desktop_agent_vault_presentation_support.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_context_service.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "native_relay/vault/vault_transfer_network.h"

#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <optional>

namespace vorlen::desktop::agent_detail {

namespace {

// Travels through a whole run: run_deferred_refresh() fills in the numbers, ids and requested
// flags, fetch() adds the answers, and apply() compares the numbers with the current ones. A part
// whose requested flag is false is ignored by apply(), so its ok flag being false does not count
// as a failure.
struct DeferredRefreshResult
{
    // The run's own number; the worker compares it with the mirror, and apply() needs it to match
    // before it touches the overview or the listing.
    std::uint64_t generation = 0;
    bool cancelled = false;
    // These three are copies taken when the run starts. A difference in apply() means the matching
    // state moved on while the request was under way.
    std::uint64_t browser_revision = 0;
    std::uint64_t vault_state_epoch = 0;
    std::uint64_t workspace_metadata_revision = 0;
    QString workspace_id;
    QString vault_id;
    bool workspaces_requested = false;
    bool workspaces_ok = false;
    std::vector<vault::VaultWorkspace> workspaces;
    int workspaces_status = 0;
    QString workspaces_error;
    bool overview_requested = false;
    bool overview_ok = false;
    vault::VaultOverview overview;
    bool browser_requested = false;
    bool browser_ok = false;
    vault::VaultBrowser browser;
    // Shared by the overview and the listing. When both fail, the listing's values replace the
    // overview's, and apply() also handles the listing last.
    int error_status = 0;
    QString error;
};

// Everything the worker needs, copied on the runtime side before the hand-over, so fetch() never
// reads the agent's state from the other thread.
struct FetchPlan
{
    vault::VaultClientConfig account_config;
    vault::VaultClientConfig workspace_config;
    // The top folder of the open workspace: the start when no folder is shown, and the second try
    // when the shown one answers 404.
    QString browse_root;
    QString folder;
    QString scope;
    bool shared_scope = false;
    bool metadata_due = false;
    bool overview_wanted = false;
    bool listing_wanted = false;
};

} // namespace

struct AgentVaultPresentationRefreshService::Impl : std::enable_shared_from_this<AgentVaultPresentationRefreshService::Impl>
{
    explicit Impl(Dependencies dependencies)
        : deps(std::move(dependencies))
    {}

    AgentVaultState &state() const { return *deps.runtime.state; }
    qint64 now() const { return deps.monotonic_ms ? deps.monotonic_ms() : 0; }
    // The plain counter belongs to the runtime side; the worker sees the new value through the
    // atomic mirror. Both must move together, or a running fetch would not notice that it has been
    // replaced.
    void raise_generation()
    {
        const std::uint64_t next = ++*deps.runtime.presentation_refresh_generation;
        if (deps.runtime.presentation_refresh_generation_mirror)
            deps.runtime.presentation_refresh_generation_mirror->store(next);
    }

    void schedule(bool for_selected_workspace);
    void run_deferred_refresh();
    void apply(const DeferredRefreshResult &result);
    // The list no longer has the open workspace as it was opened (rights, scope, or at all).
    bool open_workspace_changed(const std::vector<vault::VaultWorkspace> &fetched) const;
    void set_vault_failure(int status, const QString &error, const QString &fallback);
    static DeferredRefreshResult fetch(DeferredRefreshResult result, const FetchPlan &plan,
                                       const std::function<bool()> &background_allowed,
                                       const std::shared_ptr<std::atomic<std::uint64_t>> &mirror);

    Dependencies deps;
    bool initialized = false;
    bool stopped = false;
};

// Sets what is owed first and looks at the timer afterwards, so a call that arms nothing still
// leaves its request behind for the armed timer or the running fetch.
void AgentVaultPresentationRefreshService::Impl::schedule(bool for_selected_workspace)
{
    if (stopped)
        return;
    const auto &r = deps.runtime;
    if (for_selected_workspace) {
        *r.presentation_refresh_requested = true;
        // The id is kept with the request so that run_deferred_refresh() can drop it if another
        // workspace is selected by the time the timer fires.
        const vault::VaultWorkspace *selected = deps.workspace_context ? deps.workspace_context->selected_workspace() : nullptr;
        *r.presentation_refresh_workspace_id = selected ? selected->workspace_id : QString();
    }
    if (!*r.presentation_refresh_requested && !*r.workspace_metadata_refresh_pending)
        return;
    // An armed timer is not pushed back, so a steady stream of requests cannot postpone the
    // refresh for ever. During a run, apply() arms the timer for whatever is still owed.
    if (*r.presentation_refresh_running || r.presentation_refresh_timer->isActive())
        return;
    qint64 delay = deps.refresh_delay_ms;
    // Vault Sync counts as active while a record whose batch id carries a sync root has not
    // completed, failed or been cancelled. Other transfers do not slow the refresh down.
    const bool sync_active = std::any_of(state().vault_records.begin(), state().vault_records.end(),
                                         [](const DesktopTransferQueueRecord &record) {
                                             return vault_sync::sync_root_id_from_batch_id(record.batch_id)
                                                 && record.state != DesktopTransferQueueState::completed
                                                 && record.state != DesktopTransferQueueState::failed
                                                 && record.state != DesktopTransferQueueState::cancelled;
                                         });
    if (sync_active) {
        // While Vault Sync moves files, fetches start at least this far apart.
        const qint64 spacing = std::max(deps.sync_refresh_spacing_ms, 1);
        // With a spacing of 10000 ms and a last start 3000 ms ago, 7000 ms are left and become the
        // delay. With a last start 9500 ms ago only 500 ms are left, so the usual 1250 ms apply.
        const qint64 left = std::max<qint64>(0, *r.presentation_refresh_started_at + spacing - now());
        delay = std::max<qint64>(deps.refresh_delay_ms, left);
    }
    delay = std::max<qint64>(delay, 1);
    // The wait after a failed list counts only when the list is all that is owed; a request for
    // the selected workspace is not held back by it.
    if (!*r.presentation_refresh_requested && *r.workspace_metadata_refresh_pending
        && *r.workspace_metadata_retry_at > now())
        delay = std::max(delay, *r.workspace_metadata_retry_at - now());
    // The timer takes an int, so a longer 64-bit delay is cut to the largest int instead of
    // wrapping to a wrong or negative interval.
    r.presentation_refresh_timer->setInterval(static_cast<int>(std::min<qint64>(delay, std::numeric_limits<int>::max())));
    r.presentation_refresh_timer->start();
}

// Works on its arguments alone and blocks its thread while it waits or fetches. The gate stands
// before the list, the overview and the listing, so a run can be abandoned between them, while a
// request already sent is left to finish. One part failing does not keep the next from being
// tried.
DeferredRefreshResult AgentVaultPresentationRefreshService::Impl::fetch(
    DeferredRefreshResult result, const FetchPlan &plan, const std::function<bool()> &background_allowed,
    const std::shared_ptr<std::atomic<std::uint64_t>> &mirror)
{
    // Foreground work goes first; a newer run or a stop abandons this one.
    const auto gate = [&]() -> bool {
        // The stop conditions are read again on each turn, so a run held back by foreground work
        // still ends within about 10 ms of being replaced.
        while (true) {
            if (QThread::currentThread()->isInterruptionRequested() || (mirror && mirror->load() != result.generation))
                return false;
            if (!background_allowed || background_allowed())
                return true;
            QThread::msleep(10);
        }
    };
    // The refresh thread's kept manager: a refresh reuses the last one's connection and thread
    // instead of making both again every few seconds while a sync runs.
    std::optional<QNetworkAccessManager> own_network;
    QNetworkAccessManager *const network = vault::vault_transfer_network(own_network);
    if (plan.metadata_due) {
        if (!gate()) {
            result.cancelled = true;
            return result;
        }
        // The list is asked for with the account's configuration; the overview and listing below
        // use the open workspace's own.
        vault::VaultClient client(plan.account_config, network);
        const vault::ListVaultWorkspacesResult listed = client.list_workspaces();
        result.workspaces_ok = listed.ok;
        result.workspaces_status = listed.http_status;
        result.workspaces_error = listed.error;
        if (listed.ok)
            result.workspaces = listed.workspaces;
    }
    vault::VaultClient client(plan.workspace_config, network);
    if (plan.overview_wanted) {
        if (!gate()) {
            // A list fetched above is given up too: apply() does not merge anything from a
            // cancelled run and marks the list as owed again.
            result.cancelled = true;
            return result;
        }
        const vault::VaultOverviewResult overview = client.overview(result.vault_id);
        result.overview_ok = overview.ok;
        if (overview.ok) {
            result.overview = overview.overview;
        } else {
            result.error_status = overview.http_status;
            result.error = overview.error;
        }
    }
    if (plan.listing_wanted) {
        if (!gate()) {
            result.cancelled = true;
            return result;
        }
        vault::VaultBrowserResult listing = client.browser(result.vault_id, plan.folder, plan.scope, QString());
        // The shown folder is gone: show the root instead, once.
        if (!listing.ok && listing.http_status == 404 && !plan.browse_root.isEmpty() && plan.browse_root != plan.folder)
            listing = client.browser(result.vault_id, plan.browse_root, plan.shared_scope ? plan.browse_root : QString(),
                                     QString());
        result.browser_ok = listing.ok;
        if (listing.ok) {
            result.browser = listing.browser;
        } else {
            result.error_status = listing.http_status;
            result.error = listing.error;
        }
    }
    return result;
}

// Turns the owed flags into one run. Flags are cleared as the run takes them over, and apply()
// sets them again where the run did not deliver, so work asked for in between is not lost.
void AgentVaultPresentationRefreshService::Impl::run_deferred_refresh()
{
    if (stopped)
        return;
    const auto &r = deps.runtime;
    // Foreground work is busy: look again shortly, leaving the flags as they are so that nothing
    // owed is dropped.
    if (deps.background_work_allowed && !deps.background_work_allowed()) {
        r.presentation_refresh_timer->setInterval(std::max(deps.gate_retry_delay_ms, 1));
        r.presentation_refresh_timer->start();
        return;
    }
    if (*r.presentation_refresh_running)
        return;
    const vault::VaultWorkspace *workspace = deps.workspace_context ? deps.workspace_context->selected_workspace() : nullptr;
    FetchPlan plan;
    plan.metadata_due = *r.workspace_metadata_refresh_pending && *r.workspace_metadata_retry_at <= now();
    // A request made for a workspace that is no longer selected yields no overview or listing, and
    // the flag is cleared further down.
    if (workspace && *r.presentation_refresh_requested && workspace->workspace_id == *r.presentation_refresh_workspace_id) {
        // A shared folder gets no overview request. The listing is fetched again only where one is
        // already loaded and the key to open its names is held.
        plan.overview_wanted = !workspace->is_shared_scope;
        plan.listing_wanted = state().browser_loaded && state().vault_key.has_value();
    }
    if (!plan.metadata_due && !plan.overview_wanted && !plan.listing_wanted) {
        *r.presentation_refresh_requested = false;
        // The list is owed but its retry time has not come, so the timer is set for the rest of
        // the wait.
        if (*r.workspace_metadata_refresh_pending)
            schedule(false);
        return;
    }
    // Must come before the number is copied into the result; otherwise the first gate would find a
    // mismatch and cancel the run at once.
    raise_generation();
    DeferredRefreshResult result;
    result.generation = *r.presentation_refresh_generation;
    result.browser_revision = *r.browser_revision;
    result.vault_state_epoch = *r.vault_state_epoch;
    result.workspace_metadata_revision = *r.workspace_metadata_revision;
    result.workspaces_requested = plan.metadata_due;
    result.overview_requested = plan.overview_wanted;
    result.browser_requested = plan.listing_wanted;
    *r.presentation_refresh_requested = false;
    // A list that is not yet due keeps its flag and is picked up by a later run.
    if (plan.metadata_due)
        *r.workspace_metadata_refresh_pending = false;
    *r.presentation_refresh_running = true;
    *r.presentation_refresh_started_at = now();
    // Without a selected workspace the ids stay empty and only the list is fetched.
    if (workspace) {
        result.workspace_id = workspace->workspace_id;
        result.vault_id = workspace->vault_id;
        plan.browse_root = vault::vault_workspace_active_root_object_id(*workspace).trimmed();
        plan.shared_scope = workspace->is_shared_scope;
    }
    plan.folder = state().current_object_id.trimmed();
    if (plan.folder.isEmpty())
        plan.folder = plan.browse_root;
    // A scope that is set is used as it is. A blank one becomes the browse root in a shared scope
    // and stays blank otherwise.
    plan.scope = state().scope_object_id.trimmed().isEmpty() && plan.shared_scope ? plan.browse_root
                                                                                  : state().scope_object_id.trimmed();
    plan.account_config = deps.account_client_config ? deps.account_client_config() : vault::VaultClientConfig();
    plan.workspace_config = workspace && deps.workspace_client_config ? deps.workspace_client_config(*workspace)
                                                                      : plan.account_config;

    // The shared pointer keeps this object alive until the result is applied, even if the service
    // is destroyed during the fetch. The runtime context is not owned here, hence the guarded
    // pointer.
    std::shared_ptr<Impl> self = shared_from_this();
    QPointer<QObject> context(deps.runtime_context);
    const auto mirror = r.presentation_refresh_generation_mirror;
    const auto background_allowed = deps.background_work_allowed;
    QMetaObject::invokeMethod(
        r.refresh_context,
        [self, context, mirror, background_allowed, result, plan] {
            const DeferredRefreshResult fetched = fetch(result, plan, background_allowed, mirror);
            if (!context)
                return;
            // Queued back to the runtime context's thread, because apply() changes state that has
            // no lock.
            QMetaObject::invokeMethod(
                context.data(), [self, fetched] { self->apply(fetched); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

// Chooses the text the user sees. A 401 or 403 becomes a sign-in message only when
// confirm_auth_rejected agrees; a 403 that it does not confirm is reported like any other failure.
void AgentVaultPresentationRefreshService::Impl::set_vault_failure(int status, const QString &error,
                                                                   const QString &fallback)
{
    if ((status == 401 || status == 403) && deps.confirm_auth_rejected && deps.confirm_auth_rejected(status)) {
        state().error = QStringLiteral("Sign in required");
        state().unlock_error = state().error;
        return;
    }
    if (deps.fallback_error) {
        state().error = deps.fallback_error(error, fallback);
        return;
    }
    const QString trimmed = error.trimmed();
    state().error = trimmed.isEmpty() ? fallback : trimmed;
}

// Compares the open workspace with its fetched record. With nothing selected there is nothing to
// reopen, so the answer is false; a record missing from the list counts as a change.
bool AgentVaultPresentationRefreshService::Impl::open_workspace_changed(
    const std::vector<vault::VaultWorkspace> &fetched) const
{
    const vault::VaultWorkspace *held = deps.workspace_context ? deps.workspace_context->selected_workspace() : nullptr;
    if (!held)
        return false;
    const auto listed = std::find_if(fetched.begin(), fetched.end(), [held](const vault::VaultWorkspace &entry) {
        return entry.workspace_id == held->workspace_id;
    });
    return listed == fetched.end() || listed->can_write != held->can_write
           || !vault::vault_workspace_preserves_active_open_context(*held, *listed);
}

// Merges the answers, each under its own test of being current. The list needs the same state
// epoch and metadata revision but not the same generation, so it still counts after the user has
// left the workspace. The overview and listing also need the same generation, workspace and vault.
void AgentVaultPresentationRefreshService::Impl::apply(const DeferredRefreshResult &result)
{
    const auto &r = deps.runtime;
    *r.presentation_refresh_running = false;
    if (stopped)
        return;
    if (result.cancelled) {
        // The run took the pending list with it; a newer run or a wake must still make it.
        if (result.workspaces_requested) {
            *r.workspace_metadata_refresh_pending = true;
            VF_LOG_DEBUG("desktop_agent vault workspace_metadata_refresh_cancelled");
        }
        if ((*r.presentation_refresh_requested || *r.workspace_metadata_refresh_pending)
            && !r.presentation_refresh_timer->isActive())
            schedule(false);
        return;
    }
    bool changed = false;
    if (result.workspaces_requested && result.vault_state_epoch == *r.vault_state_epoch) {
        // The records changed during the fetch, so this list may be older than what is held. It is
        // thrown away and asked for again.
        if (result.workspace_metadata_revision != *r.workspace_metadata_revision) {
            *r.workspace_metadata_refresh_pending = true;
            VF_LOG_DEBUG("desktop_agent vault workspace_metadata_refresh_stale requested_revision={} current_revision={}",
                         result.workspace_metadata_revision, *r.workspace_metadata_revision);
        } else if (result.workspaces_ok) {
            // Only names and sizes merge here: a record of the open workspace with other rights or
            // another scope needs the reopen of a full refresh, or its root stays writable.
            const bool open_changed = state().unlocked && open_workspace_changed(result.workspaces);
            merge_vault_workspace_presentation_metadata(state().workspaces, result.workspaces);
            if (open_changed && deps.refresh_workspaces) {
                VF_LOG_INFO("desktop_agent vault workspace_metadata_open_workspace_changed");
                deps.refresh_workspaces();
            }
            reconcile_vault_presentation_from_selected_workspace(state());
            *r.workspace_metadata_retry_at = 0;
            changed = true;
            VF_LOG_DEBUG("desktop_agent vault workspace_metadata_refresh_ok workspaces={}", result.workspaces.size());
        } else {
            // With now at 50000 and a delay of 10000 the next try is due at 60000. A later time
            // already set is kept, and schedule() turns the difference into the timer's delay.
            const int retry = std::max(deps.workspace_metadata_retry_delay_ms, 1);
            *r.workspace_metadata_refresh_pending = true;
            *r.workspace_metadata_retry_at = std::max<std::int64_t>(*r.workspace_metadata_retry_at, now() + retry);
            VF_LOG_WARNING("desktop_agent vault workspace_metadata_refresh_failed status={} retry_ms={} error={}",
                           result.workspaces_status, retry, result.workspaces_error);
        }
    }
    // Looked up here and not earlier, because the full refresh called above may have replaced the
    // records or the selection.
    const vault::VaultWorkspace *selected = deps.workspace_context ? deps.workspace_context->selected_workspace() : nullptr;
    if (result.generation == *r.presentation_refresh_generation && selected
        && selected->workspace_id == result.workspace_id && selected->vault_id == result.vault_id) {
        if (result.overview_requested) {
            // An overview that arrives after the metadata changed is not shown, since it could put
            // back older names or sizes; a new one is requested instead.
            if (result.overview_ok && result.workspace_metadata_revision == *r.workspace_metadata_revision) {
                state().overview = result.overview;
                reconcile_vault_presentation_from_overview(state());
                changed = true;
            } else if (result.overview_ok) {
                *r.presentation_refresh_requested = true;
            } else {
                set_vault_failure(result.error_status, result.error, QStringLiteral("Could not load Vault overview."));
            }
        }
        if (result.browser_requested) {
            // Browsing or another change has moved the listing on, so the fetched one is dropped
            // and the newer one stays.
            if (result.browser_revision != *r.browser_revision) {
                VF_LOG_DEBUG("desktop_agent vault browser_refresh_stale requested_revision={} current_revision={}",
                             result.browser_revision, *r.browser_revision);
            } else if (result.browser_ok) {
                // A copy, because the names are opened in place and the result is const.
                vault::VaultBrowser listing = result.browser;
                if (state().vault_key)
                    vault_mutation_support::decrypt_browser_metadata(listing, *state().vault_key, state().vault_intake_key_context);
                state().browser = listing;
                // Taken from the answer and not from the request, since fetch() may have fallen
                // back to the root folder.
                state().current_object_id = listing.current_object_id;
                state().scope_object_id = listing.scope_object_id;
                state().browser_loaded = true;
                state().error.clear();
            } else {
                // Further runs ask for a listing only while this flag is true, so after a failure
                // the background refresh leaves the listing alone until it is set again.
                state().browser_loaded = false;
                set_vault_failure(result.error_status, result.error, QStringLiteral("Could not browse Vault."));
            }
        }
    }
    // Raised once, after both parts, so the list and the overview of one run are tested against
    // the same number.
    if (changed)
        ++*r.workspace_metadata_revision;
    // Covers what this run put back as well as requests that came in while it was under way.
    if ((*r.presentation_refresh_requested || *r.workspace_metadata_refresh_pending)
        && !r.presentation_refresh_timer->isActive())
        schedule(false);
    if (deps.schedule_snapshot_broadcast)
        deps.schedule_snapshot_broadcast();
}

AgentVaultPresentationRefreshService::AgentVaultPresentationRefreshService(Dependencies dependencies)
    : d(std::make_shared<Impl>(std::move(dependencies)))
{}

AgentVaultPresentationRefreshService::~AgentVaultPresentationRefreshService() = default;

void AgentVaultPresentationRefreshService::initialize()
{
    if (d->initialized)
        return;
    d->initialized = true;
    // The connection holds a weak pointer, so the timer does not keep the implementation alive and
    // a late timeout after its end does nothing.
    const std::weak_ptr<Impl> weak = d;
    QObject::connect(d->deps.runtime.presentation_refresh_timer, &QTimer::timeout, d->deps.runtime_context, [weak] {
        if (const auto self = weak.lock())
            self->run_deferred_refresh();
    });
}

void AgentVaultPresentationRefreshService::schedule(bool for_selected_workspace)
{
    d->schedule(for_selected_workspace);
}

// Ends refreshing for good, as the stopped flag is never reset. A fetch under way gives up at its
// next gate, and a result that still arrives is ignored by apply().
void AgentVaultPresentationRefreshService::stop()
{
    if (d->stopped)
        return;
    d->stopped = true;
    const auto &r = d->deps.runtime;
    r.presentation_refresh_timer->stop();
    d->raise_generation();
    *r.presentation_refresh_requested = false;
    r.presentation_refresh_workspace_id->clear();
    *r.presentation_refresh_running = false;
}

// Drops what is owed for the open workspace but not the workspace list. The running flag is left
// alone: a fetch under way still reports to apply(), which clears the flag and arms the timer
// again if the list is owed.
void AgentVaultPresentationRefreshService::clear_active_workspace_refresh()
{
    const auto &r = d->deps.runtime;
    d->raise_generation();
    // The same timer serves the list, so it is stopped only when no list is owed.
    if (!*r.workspace_metadata_refresh_pending)
        r.presentation_refresh_timer->stop();
    *r.presentation_refresh_requested = false;
    r.presentation_refresh_workspace_id->clear();
}

} // namespace vorlen::desktop::agent_detail
