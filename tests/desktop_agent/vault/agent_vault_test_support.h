/*
 * Runs the agent's vault services inside a test process against a seeded devservice account, so
 * that a test can drive them with IPC requests and look at what they did. A test builds on
 * SeededVaultTest, whose SetUp fills the service with a vault, and gets its VaultAgent objects
 * from agent(). Requests given to call() or start() are routed by method name to a service;
 * requests the services make through command_ pass a second router, which also records them. The
 * workspace, activation, lifecycle and admin services are built in the constructor and the others
 * at first use, so hooks that are copied into a late service have to be set before it exists. The
 * services share one runtime state, session, worker pool and secret store, and their callbacks
 * write to public fields that the test reads.
 */
#pragma once

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/ipc/desktop_agent_ipc_snapshot_responses.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_snapshot_builder.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_support.h"
#include "desktop_agent/vault/admin/desktop_agent_vault_admin_service.h"
#include "desktop_agent/vault/changes/desktop_agent_vault_browser_mutation_service.h"
#include "desktop_agent/vault/desktop_agent_vault_lifecycle_service.h"
#include "desktop_agent/vault/changes/desktop_agent_vault_presentation_support.h"
#include "desktop_agent/vault/desktop_agent_vault_runtime_service.h"
#include "desktop_agent/transfers/desktop_agent_transfer_queue_ipc_service.h"
#include "desktop_agent/vault/transfers/admission/desktop_agent_vault_transfer_admission_service.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_coordinator_service.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_lane_pool.h"
#include "native_relay/governor/transfer_resources.h"
#include "support/transfer_host_memory_samples.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_activation_service.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_context_service.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_service.h"

#include "desktop_client/config/desktop_build_metadata.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "devservice/core/dev_service_host.h"
#include "support/in_memory_secure_store.h"
#include "support/vault_devservice_seed.h"
#include "support/wait_until.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace vorlen::desktop::agent_detail::vault_testing {

using vorlen::desktop::vault::testing::SeedAccount;
using vorlen::desktop::vault::testing::SeedVault;
using vorlen::desktop::vault::testing::VaultDevServiceSeed;

// Hands out a SecureStore that reaches one shared in-memory store, as the Secret Service
// would reach one keyring from every job.
class SharedSecureStore final : public SecureStore
{
public:
    // Shares ownership, so the in-memory store lives as long as its last wrapper, even when a
    // job's wrapper outlasts the code that made it.
    explicit SharedSecureStore(std::shared_ptr<vorlen::test::InMemorySecureStore> store)
        : store_(std::move(store))
    {}
    bool write_text(const QString &key, const QString &value, QString *error) override
    {
        return store_->write_text(key, value, error);
    }
    std::optional<QString> read_text(const QString &key, QString *error) override
    {
        return store_->read_text(key, error);
    }
    bool remove(const QString &key, QString *error) override { return store_->remove(key, error); }

private:
    std::shared_ptr<vorlen::test::InMemorySecureStore> store_;
};

// One agent's vault services in the test process: the runtime thread is the test's, the
// blocking pool is the real one, the secure store is in memory and the service is the
// devservice over real sockets. Internal requests go through a command service that routes
// to the two services, as the agent's router does.
class VaultAgent
{
public:
    // The host, seed and account are kept as references and read again at each use, so they must
    // outlive the agent, and a change to the account shows in the next configuration made. The
    // state path is where the SQLite store is opened later, by coordinator().
    VaultAgent(devservice::DevServiceHost &host, VaultDevServiceSeed &seed, SeedAccount &account,
               std::shared_ptr<vorlen::test::InMemorySecureStore> secrets, QString state_path,
               AgentVaultRuntimeService::Configuration configuration = {})
        : host_(host)
        , seed_(seed)
        , account_(account)
        , secrets_(std::move(secrets))
        , runtime_(configuration)
    {
        uptime_.start();
        // The agent starts out signed in and with its state store marked open; nothing is opened
        // here. A test that wants a closed store has to clear state_store_open through session()
        // before the coordinator is built.
        session_.state_store_path = std::move(state_path);
        session_.state_store_open = true;
        session_.signed_in = true;
        session_.secure_store_service = QStringLiteral("vf-vault-test");
        builder_ = std::make_unique<AgentRuntimeSnapshotBuilder>(AgentRuntimeSnapshotBuilder::Dependencies{
            metadata_, profile_, endpoint_, uptime_, [] { return 1; }, session_, auth_, power_, teams_,
            [this]() -> const AgentRelayState & { return relay_; }, updates_, runtime_.state(), lag_,
            {}, {}, {}});
        // Ignores the service name and the number it is given, so whatever a job asks for reaches
        // the same secrets. The shared pointer is captured by value, which keeps the store alive
        // for factories that are copied into services.
        const auto store_factory = [secrets = secrets_](const QString &, int) -> std::unique_ptr<SecureStore> {
            return std::make_unique<SharedSecureStore>(secrets);
        };
        // Builds the client configuration for the authorization generation the workspace carries,
        // not for the account's default, so that the two can differ in a test.
        const auto config_for = [this](const vault::VaultWorkspace &workspace) {
            return seed_.config(account_, workspace.authorization_generation);
        };
        // Comes before the workspace and lifecycle services because both lean on it: the first
        // through callbacks, the second through the address of a flag inside it.
        activation_ = std::make_unique<AgentVaultWorkspaceActivationService>(
            AgentVaultWorkspaceActivationService::Dependencies{
                runtime_.workspace_activation_runtime_references(), &session_, &command_, &pool_, 3500,
                60000, 25, [this] { return background_allowed; }, {}, [this] { return account_guid; },
                [this] { return seed_.config(account_); }, config_for,
                [this](int status) { rejections.append(status); }, &runtime_support::fallback_error,
                [] {}, store_factory});
        // Forwards a change of the active workspace and the opening of it to the activation
        // service. The callbacks look activation_ up when they run, while the link back is a plain
        // pointer set just below.
        workspace_ = std::make_unique<AgentVaultWorkspaceService>(AgentVaultWorkspaceService::Dependencies{
            runtime_.workspace_runtime_references(), &session_, [this] { return cookie(); },
            [this] { return account_guid; }, [this] { return seed_.config(account_); }, config_for,
            &command_, &pool_,
            [this](const vault::VaultWorkspace *w) { activation_->apply_active_workspace(w); },
            [this] { activation_->schedule_active_workspace_open({}); },
            [this](int status) { rejections.append(status); }, &runtime_support::fallback_error,
            &reconcile_vault_presentation_from_settings,
            &reconcile_vault_presentation_from_selected_workspace,
            [this](std::function<void(bool)> done) { activation_->schedule_active_workspace_open(std::move(done)); },
            {}, [this] { return snapshot(); }, &make_agent_vault_snapshot_response, false});
        // Closes the circle between the two services: activation was built first and could not be
        // given an observer that did not exist yet.
        activation_->set_workspace_observer(workspace_.get());
        // Takes the address of remembered_unlock_suppressed inside activation_, so activation_
        // must already exist here and must outlive lifecycle_. The order of the members sees to
        // the second part.
        lifecycle_ = std::make_unique<AgentVaultLifecycleService>(AgentVaultLifecycleService::Dependencies{
            runtime_.lifecycle_runtime_references(), &session_, [this] { return cookie(); },
            [this] { return account_guid; }, [this] { return seed_.config(account_); }, config_for,
            &command_, &pool_, session_.secure_store_service, 3500,
            &activation_->remembered_unlock_suppressed(), {}, {},
            [this] { activation_->clear_key_material_state(); }, {},
            [this](int status) { rejections.append(status); }, &runtime_support::fallback_error,
            [this] { return snapshot(); }, &make_agent_vault_snapshot_response, store_factory, {}});
        admin_ = std::make_unique<AgentVaultAdminService>(AgentVaultAdminService::Dependencies{
            runtime_.admin_runtime_references(), [this] { return !cookie().isEmpty(); }, config_for, &command_,
            &pool_, [this](int status) { rejections.append(status); }, &runtime_support::fallback_error,
            &reconcile_vault_presentation_from_settings, [this] { return snapshot(); },
            &make_agent_vault_snapshot_response, false});
        // Set last, once the services built above exist. The browser mutation and admission
        // services are reached through their accessors instead, so an internal request may be what
        // first builds them.
        command_.set_handler([this](const QJsonObject &request, AgentIpcReply reply) {
            const QString method = ipc::request_method(request);
            // Recorded before any routing, so methods that get a canned answer or an error are
            // listed too.
            internal_methods.append(method);
            // Looked up ahead of the services, so a canned result hides even a method a service
            // knows. It applies to internal requests; the window's requests take handle(), which
            // does not look here.
            if (canned_results.contains(method))
                reply(ipc::make_success_response(ipc::request_id(request), canned_results.value(method)));
            else if (AgentVaultWorkspaceService::ipc_methods().contains(method))
                workspace_->handle_ipc(request, std::move(reply));
            else if (AgentVaultLifecycleService::ipc_methods().contains(method))
                lifecycle_->handle_ipc(request, std::move(reply));
            else if (AgentVaultBrowserMutationService::ipc_methods().contains(method))
                mutations().handle_ipc(request, std::move(reply));
            else if (AgentVaultAdminService::ipc_methods().contains(method))
                admin_->handle_ipc(request, std::move(reply));
            else if (AgentVaultTransferAdmissionService::ipc_methods().contains(method))
                admission().handle_ipc(request, std::move(reply));
            else
                reply(ipc::make_error_response(ipc::request_id(request),
                                               QStringLiteral("method_not_found"),
                                               QStringLiteral("unknown"), false));
        });
    }

    ~VaultAgent()
    {
        // Both pools are stopped before any member is destroyed, because their jobs may still use
        // the stores and services the members own. The handler goes last, so a request that
        // arrives while the pools wind down still finds a router.
        runtime_.runtime_thread_resources().lane_pool.stop(5000);
        pool_.stop(5000);
        command_.set_handler({});
    }

    // Built once and then shared: the mutation, coordinator and admission services all get this
    // same context, so they work on one view of the workspace.
    AgentVaultWorkspaceContextService &workspace_context()
    {
        if (!context_)
            context_ = std::make_unique<AgentVaultWorkspaceContextService>(
                AgentVaultWorkspaceContextService::Dependencies{
                    &runtime_.state(), nullptr, activation_.get(), [this] { return !cookie().isEmpty(); }});
        return *context_;
    }

    // Built at its first request, so that a test may give it a bridge first.
    AgentVaultBrowserMutationService &mutations()
    {
        if (!mutation_) {
            // Called for its effect: it fills context_, whose raw pointer is passed on below and
            // would otherwise be null.
            workspace_context();
            mutation_ = std::make_unique<AgentVaultBrowserMutationService>(
                AgentVaultBrowserMutationService::Dependencies{
                    runtime_.browser_mutation_runtime_references(), context_.get(),
                    [this](const vault::VaultWorkspace &workspace) {
                        return seed_.config(account_, workspace.authorization_generation);
                    },
                    &command_, &pool_, [this](int status) { rejections.append(status); },
                    &runtime_support::fallback_error, [this] { return snapshot(); },
                    &make_agent_vault_snapshot_response, &session_, [this] { return account_guid; },
                    immediate_delete_bridge,
                    [this](const vault::VaultWorkspace &workspace) { replans.append(workspace.workspace_id); },
                    presentation_refresh});
        }
        return *mutation_;
    }

    // The transfer coordinator and the admission, built at first use as the agent builds them.
    AgentVaultTransferCoordinatorService &coordinator()
    {
        // What is copied into deps here stays fixed for the agent's life, such as
        // coordinator_tuning and completion_gather_timer. What a lambda reads through this can
        // still be changed later, such as background_allowed, on_queue_record or the clock offset.
        if (!coordinator_) {
            workspace_context();
            AgentVaultTransferCoordinatorService::Dependencies deps;
            deps.runtime = runtime_.transfer_coordinator_runtime_references();
            deps.state_store_status = &session_;
            // With the store marked closed, runtime_store_ stays empty and the coordinator gets a
            // null state store. If opening fails, the flag is cleared in session_, which the
            // coordinator also holds a pointer to.
            if (session_.state_store_open) {
                runtime_store_ = std::make_unique<SqliteDesktopStateStore>(session_.state_store_path);
                if (!runtime_store_->open())
                    session_.state_store_open = false;
            }
            deps.state_store = runtime_store_.get();
            runtime_secure_store_ = std::make_unique<SharedSecureStore>(secrets_);
            deps.secure_store = runtime_secure_store_.get();
            deps.runtime_context = &command_;
            deps.tuning = coordinator_tuning;
            deps.start_completion_gather_timer = completion_gather_timer;
            // Asked anew for each admission, and both conditions must hold. With
            // background_allowed true and a priority_depth of 1 the answer is no, until the depth
            // is back at 0.
            deps.work_admission_allowed = [this] { return background_allowed && priority_depth->load() == 0; };
            deps.workspace_context = context_.get();
            deps.workspace_activation = activation_.get();
            deps.vault_config_for_workspace = [this](const vault::VaultWorkspace &workspace) {
                ++configs_made;
                // The comparison binds first and adds 0 or 1. With one hold open, configs_made
                // grows by 1 and this count by 0; with none open, both grow by 1. A test can
                // therefore demand that it stays at 0.
                configs_made_unheld += session_reads_held == 0;
                return seed_.config(account_, workspace.authorization_generation);
            };
            deps.hold_session_read = [this]() -> std::shared_ptr<void> {
                ++session_holds;
                ++session_reads_held;
                // Owns no object, yet the deleter still runs when the last copy goes, and that is
                // what ends the hold. The pointer itself is null, so testing it as a bool gives
                // false even while the hold is open.
                return std::shared_ptr<void>(nullptr, [this](void *) { --session_reads_held; });
            };
            deps.build_queue_record = &AgentVaultTransferCoordinatorService::make_queue_record;
            deps.publish_transfer_snapshot = [this](const vault::VaultTransferSnapshot &s) {
                // Added before the hook runs, so on_transfer_snapshot already finds its own state
                // at the end of the list.
                transfer_states.append({s.transfer_id, s.state});
                if (on_transfer_snapshot)
                    on_transfer_snapshot(s);
                // Keeps the highest number of busy lanes, sampled at each published snapshot. With
                // readings of 1, 3 and 2 it ends at 3; a peak that falls between two snapshots is
                // not seen.
                lanes_busy_seen = std::max(lanes_busy_seen, runtime_.runtime_thread_resources().lane_pool.busyCount());
            };
            deps.publish_transfer_removal = [this](const QString &id) { removed_transfers.append(id); };
            deps.publish_queue_record = [this](const DesktopTransferQueueRecord &row) {
                if (on_queue_record)
                    on_queue_record(row);
            };
            // Removes the secrets on the spot, so a test can check with secrets_value() right
            // after the coordinator asked for it.
            deps.queue_secret_removals = [this](const QStringList &keys, const QString &) {
                for (const QString &key : keys)
                    secrets_->remove(key, nullptr);
            };
            // Notes the paths and deletes nothing, so a test has to look at file_removals and not
            // at the disk.
            deps.queue_file_removals = [this](const QStringList &paths, const QString &) { file_removals += paths; };
            deps.schedule_presentation_refresh = [this](bool) { ++presentation_refreshes; };
            deps.safe_error_text = &runtime_support::fallback_error;
            deps.shared_checkpoint_lifetime = runtime_.checkpoint_lifetime();
            // Either source counts: the test's own control_in_flight, or the control_state that
            // queue_controls() hands to the queue service. A test can thus play a running control
            // without sending one.
            deps.queue_control_in_flight = [this] { return control_in_flight || control_state.in_flight; };
            deps.transfer_resources = std::make_shared<native::TransferResources>(
                native::TransferResourceLimits{}, [] { return vf::test_support::host_memory(); });
            // Gives each caller a wrapper of its own over the shared store, apart from the one in
            // runtime_secure_store_.
            deps.make_lane_secure_store = [secrets = secrets_]() -> std::unique_ptr<SecureStore> {
                return std::make_unique<SharedSecureStore>(secrets);
            };
            // Adds the offset at each reading, so a test can move the coordinator's time forward
            // while it runs. An offset of 3600 makes it read one hour ahead, with no waiting.
            deps.clock_seconds = [this] { return QDateTime::currentSecsSinceEpoch() + coordinator_clock_ahead_s; };
            coordinator_ = std::make_unique<AgentVaultTransferCoordinatorService>(std::move(deps));
        }
        return *coordinator_;
    }

    AgentVaultTransferAdmissionService &admission()
    {
        if (!admission_) {
            // Builds the coordinator and, through it, the workspace context; both are dereferenced
            // in the dependencies below, so this has to come first.
            coordinator();
            admission_ = std::make_unique<AgentVaultTransferAdmissionService>(AgentVaultTransferAdmissionService::Dependencies{
                runtime_.state(), runtime_.worker_generation(),
                *runtime_.transfer_admission_runtime_references().admission.action_generation, session_, nullptr,
                command_, pool_, 3500, *coordinator_, *context_, [this](int status) { rejections.append(status); },
                &runtime_support::fallback_error, [this] { return snapshot(); }, &make_agent_vault_snapshot_response,
                [secrets = secrets_](const QString &, int) -> std::unique_ptr<SecureStore> {
                    return std::make_unique<SharedSecureStore>(secrets);
                },
                [this](const vault::VaultWorkspace &workspace) {
                    return seed_.config(account_, workspace.authorization_generation);
                },
                [this](const QString &path) {
                    if (before_directory_download_folder)
                        before_directory_download_folder(path);
                }});
        }
        return *admission_;
    }

    // The transfer-queue controls of vault rows, as the agent wires them without a relay runtime.
    AgentTransferQueueIpcService &queue_controls()
    {
        if (!queue_controls_) {
            // Needed before coordinator_.get() below, which would otherwise pass a null
            // coordinator. It also means that the first queue control sent to a fresh agent opens
            // the state store.
            coordinator();
            AgentTransferQueueIpcService::Dependencies deps;
            deps.control_state = &control_state;
            deps.session_state = &session_;
            deps.context = &command_;
            deps.worker_pool = &pool_;
            deps.vault_state = &runtime_.state();
            deps.vault_generation = &runtime_.worker_generation();
            deps.vault_coordinator = coordinator_.get();
            deps.schedule_vault_transfers = [this] { coordinator_->schedule(); };
            deps.secure_store_available = true;
            deps.release_secure_refs = [this](const QStringList &keys, const QString &) {
                for (const QString &key : keys)
                    secrets_->remove(key, nullptr);
            };
            // Adds to the same list as the coordinator's removals, so file_removals does not tell
            // which of the two asked.
            deps.release_files = [this](const QStringList &paths, const QString &) { file_removals += paths; };
            deps.snapshot = [this] { return snapshot(); };
            deps.make_response = &make_agent_vault_snapshot_response;
            deps.fallback_error = &runtime_support::fallback_error;
            queue_controls_ = std::make_unique<AgentTransferQueueIpcService>(std::move(deps));
        }
        return *queue_controls_;
    }

    // Follows signed_out and not session_.signed_in. Setting signed_out empties the cookie for the
    // services but leaves the session state as it was, so a test that needs both has to change
    // both.
    QString cookie() const { return signed_out ? QString() : account_.cookie; }

    // Raises the sequence first, so the first snapshot carries 1 and no two snapshots of an agent
    // share a number. The services call this for their replies too, so a test should not count on
    // consecutive numbers.
    QJsonObject snapshot()
    {
        ++sequence_;
        return builder_->build(sequence_);
    }

    // Sends a request as the window does and waits for its reply.
    QJsonObject call(const QString &method, const QJsonObject &params = {}, int timeout_ms = 30000)
    {
        const auto holder = start(method, params);
        // A timeout marks the test as failed but does not end it. The caller then gets an empty
        // object, for which ok() is false and vault_of() is empty.
        EXPECT_TRUE(vf::test_support::wait_until([&] { return holder->has_value(); }, timeout_ms))
            << method.toStdString();
        return holder->value_or(QJsonObject());
    }

    // Sends and returns at once; the reply lands in the returned holder.
    std::shared_ptr<std::optional<QJsonObject>> start(const QString &method, const QJsonObject &params = {})
    {
        // Owned by the caller and the reply callback together, so a reply that comes after call()
        // has given up still has a place to land.
        auto holder = std::make_shared<std::optional<QJsonObject>>();
        // Numbers the requests of one agent from "t-1" upwards, so each has an id of its own.
        QJsonObject request{{QStringLiteral("id"), QStringLiteral("t-%1").arg(++ids_)},
                            {QStringLiteral("method"), method}};
        // Empty parameters are left out altogether, so a service sees a request without the key
        // and not one with an empty object.
        if (!params.isEmpty())
            request.insert(QStringLiteral("params"), params);
        handle(request, [holder](QJsonObject response) { *holder = std::move(response); });
        return holder;
    }

    // Missing keys read as empty objects and as false, so an error response without a result
    // simply counts as not ok.
    static bool ok(const QJsonObject &response)
    {
        return response.value(QStringLiteral("result")).toObject().value(QStringLiteral("ok")).toBool();
    }
    static QJsonObject vault_of(const QJsonObject &response)
    {
        return response.value(QStringLiteral("result")).toObject().value(QStringLiteral("vault")).toObject();
    }
    // Builds a fresh snapshot, which uses up a sequence number. state() reads the same runtime
    // state without that.
    QJsonObject vault_now() { return snapshot().value(QStringLiteral("vault")).toObject(); }

    std::optional<QString> secrets_value(const QString &key) const { return secrets_->value(key); }
    AgentVaultState &state() { return runtime_.state(); }
    AgentVaultRuntimeService &runtime() { return runtime_; }
    AgentVaultWorkspaceActivationService &activation() { return *activation_; }
    AgentVaultWorkspaceService &workspace_service() { return *workspace_; }
    AgentVaultLifecycleService &lifecycle() { return *lifecycle_; }
    AgentSessionState &session() { return session_; }
    AgentIpcBlockingWorkerPool &pool() { return pool_; }

    // Waits until no request the agent started itself is still at work.
    bool settle(int timeout_ms = 30000)
    {
        // Polls the flags of the runtime state until all four are down at once. On a timeout it
        // returns false and, unlike call(), does not fail the test itself, so the result needs a
        // check.
        return vf::test_support::wait_until(
            [&] {
                const AgentVaultState &s = state();
                return !s.loading && !s.share_links_loading && !s.action_busy
                       && !s.sync.context_loading;
            },
            timeout_ms);
    }

    // Read through callbacks whenever a service asks, so a new value counts from the next question
    // on.
    QString account_guid = QStringLiteral("guid-of-account");
    bool background_allowed = true;
    // Requests of the window that hold background work back, as the agent's priority gate counts them.
    std::shared_ptr<std::atomic<std::int32_t>> priority_depth = std::make_shared<std::atomic<std::int32_t>>(0);
    // Runs on the pool thread before each folder of a directory download is made.
    std::function<void(const QString &)> before_directory_download_folder;
    bool signed_out = false;
    // Statuses from all the services' rejection callbacks, in order of arrival; an entry does not
    // say which service reported it.
    QList<int> rejections;
    // Methods the services requested through command_, in order. Requests a test sends with call()
    // or start() are not listed.
    QStringList internal_methods;
    // Methods answered with this result instead of by a service.
    QHash<QString, QJsonObject> canned_results;
    // Ids of the workspaces for which the mutation service asked for a new plan, one entry per
    // request, so repeats stay visible.
    QStringList replans;
    std::shared_ptr<AgentVaultImmediateDeleteBridge> immediate_delete_bridge;
    // Handed to the mutation service when mutations() first builds it, so it has to be set before
    // the first mutation request, like the bridge.
    std::function<void()> presentation_refresh;
    AgentVaultTransferCoordinatorService::Tuning coordinator_tuning;
    // Takes the coordinator's wait for completions to gather; unset: its own single-shot.
    std::function<void(int delay_ms, std::function<void()> fire)> completion_gather_timer;
    // Sees every queue row the coordinator publishes, right after it was saved.
    std::function<void(const DesktopTransferQueueRecord &)> on_queue_record;
    // Sees each published transfer snapshot; a completed one comes just before its rows are written.
    std::function<void(const vault::VaultTransferSnapshot &)> on_transfer_snapshot;
    // How far the coordinator's wall clock runs ahead of the rest of the process.
    qint64 coordinator_clock_ahead_s = 0;
    bool control_in_flight = false;
    QList<QPair<QString, vault::VaultTransferState>> transfer_states;
    // Snapshots the coordinator took out of its list, as the window hears of them.
    QStringList removed_transfers;
    int lanes_busy_seen = 0;
    // The session-read holds the coordinator took, how many are open, and the client
    // configurations it made with and without one.
    int session_holds = 0;
    int session_reads_held = 0;
    int configs_made = 0;
    int configs_made_unheld = 0;
    QStringList file_removals;
    // Counts the refreshes the coordinator asked for. The presentation_refresh callback above
    // belongs to the mutation service and does not add to it.
    int presentation_refreshes = 0;
    AgentTransferQueueControlState control_state;

private:
    // Routes what the window would send. It differs from the handler on command_: nothing is
    // recorded, no canned result is used, queue controls are known, and a method no other service
    // claims goes to the workspace service instead of being answered with method_not_found.
    void handle(const QJsonObject &request, AgentIpcReply reply)
    {
        const QString method = ipc::request_method(request);
        if (AgentVaultLifecycleService::ipc_methods().contains(method))
            lifecycle_->handle_ipc(request, std::move(reply));
        else if (AgentVaultBrowserMutationService::ipc_methods().contains(method))
            mutations().handle_ipc(request, std::move(reply));
        else if (AgentVaultAdminService::ipc_methods().contains(method))
            admin_->handle_ipc(request, std::move(reply));
        else if (AgentVaultTransferAdmissionService::ipc_methods().contains(method))
            admission().handle_ipc(request, std::move(reply));
        else if (AgentTransferQueueIpcService::ipc_methods().contains(method))
            queue_controls().handle_ipc(request, std::move(reply));
        else
            workspace_->handle_ipc(request, std::move(reply));
    }

    devservice::DevServiceHost &host_;
    VaultDevServiceSeed &seed_;
    SeedAccount &account_;
    std::shared_ptr<vorlen::test::InMemorySecureStore> secrets_;
    DesktopBuildMetadata metadata_ = desktop_build_metadata();
    QString profile_ = QStringLiteral("vault");
    QString endpoint_ = QStringLiteral("/tmp/io.vorlen.vault-test");
    QElapsedTimer uptime_;
    AgentSessionState session_;
    AgentAuthState auth_;
    AgentPowerState power_;
    AgentTeamsState teams_;
    AgentRelayState relay_;
    AgentUpdatesState updates_;
    AgentMainLoopLag lag_;
    std::int64_t sequence_ = 0;
    int ids_ = 0;
    // From here on the order of the members carries meaning, since they are destroyed from the
    // last to the first. Services go before the context, stores, pool and runtime state they point
    // to, so a new member belongs below everything it uses.
    AgentVaultRuntimeService runtime_;
    AgentIpcBlockingWorkerPool pool_;
    AgentIpcRuntimeCommandService command_;
    std::unique_ptr<AgentRuntimeSnapshotBuilder> builder_;
    std::unique_ptr<AgentVaultWorkspaceActivationService> activation_;
    std::unique_ptr<AgentVaultWorkspaceService> workspace_;
    std::unique_ptr<AgentVaultLifecycleService> lifecycle_;
    std::unique_ptr<AgentVaultAdminService> admin_;
    std::unique_ptr<AgentVaultWorkspaceContextService> context_;
    std::unique_ptr<AgentVaultBrowserMutationService> mutation_;
    // Declared above coordinator_, which holds raw pointers to this store and to the secure store,
    // so both are still there while it is destroyed.
    std::unique_ptr<SqliteDesktopStateStore> runtime_store_;
    std::unique_ptr<SecureStore> runtime_secure_store_;
    std::unique_ptr<AgentVaultTransferCoordinatorService> coordinator_;
    std::unique_ptr<AgentVaultTransferAdmissionService> admission_;
    std::unique_ptr<AgentTransferQueueIpcService> queue_controls_;
};

// A personal vault with a folder, a folder inside it, a file and a share link of the file.
inline QStringList names_of(const QJsonObject &vault)
{
    QStringList names;
    for (const QJsonValue &entry :
         vault.value(QStringLiteral("browser")).toObject().value(QStringLiteral("entries")).toArray())
        names.append(entry.toObject().value(QStringLiteral("name")).toString());
    // Sorted so that a test need not know the order of the listing. The comparison is by character
    // code, with capitals first: report.pdf and Taxes come out as Taxes, report.pdf.
    names.sort();
    return names;
}

// Reads the names from the runtime state, without building a snapshot. It sorts as names_of()
// does, so the two lists can be compared directly.
inline QStringList names_of_entries(const AgentVaultState &state)
{
    QStringList names;
    for (const vault::VaultEntry &entry : state.browser.entries)
        names.append(entry.name);
    names.sort();
    return names;
}

// The parameters of a fixture's own unlock: the recovery phrase, whose derivation is quick. A
// password unlock runs Argon2id over 256 MiB, most of this program's CPU when every fixture paid
// it; the unlock, background and refusal tests prove the password path.
inline QJsonObject setup_unlock_params(const SeedAccount &account)
{
    return QJsonObject{{QStringLiteral("secret"), account.recovery_phrase},
                       {QStringLiteral("method"), QStringLiteral("recovery")}};
}

// The part after the colon equals the default of VaultAgent::account_guid. The key is a fixed
// string and does not follow a test that sets another guid.
inline QString remembered_key() { return QStringLiteral("pj_idvfz_uzgiaqmrop:guid-of-account"); }

// Gives each test a devservice, a temporary directory and a secret store of its own, so nothing
// carries over from one test to the next.
class SeededVaultTest : public ::testing::Test
{
protected:
    // Each step needs the result of an earlier one: the vault needs the account, the inner folder
    // the id of Taxes, the link the uploaded file. A failed assertion ends SetUp at once, and
    // GoogleTest then skips the test body, so no test runs on a half-filled vault.
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        ada = seed.account(QStringLiteral("ada"));
        auto made = seed.first_personal_vault(ada, QStringLiteral("Household"));
        ASSERT_TRUE(made) << seed.last_error().toStdString();
        v = *made;
        // The empty parent id puts the folder at the top of the vault, beside report.pdf; the
        // inner folder below passes the id of Taxes instead.
        auto taxes = seed.folder(ada, v, QString(), QStringLiteral("Taxes"));
        ASSERT_TRUE(taxes) << seed.last_error().toStdString();
        taxes_folder = *taxes;
        ASSERT_TRUE(seed.folder(ada, v, taxes_folder.object_id, QStringLiteral("Receipts 2025")));
        auto file = seed.upload_file(ada, v, QString(), QStringLiteral("report.pdf"), "contents");
        ASSERT_TRUE(file) << seed.last_error().toStdString();
        report = *file;
        ASSERT_TRUE(seed.share_link(ada, v, *file, 7)) << seed.last_error().toStdString();
    }

    // The name picks the state file: "a" gives a.sqlite in the test's directory, so a second agent
    // of that name finds what the first one stored, and another name starts with a fresh file.
    // Without a store of its own, an agent shares the fixture's secrets, as after a restart;
    // passing one sets it apart.
    std::unique_ptr<VaultAgent> agent(const QString &name,
                                      std::shared_ptr<vorlen::test::InMemorySecureStore> store = nullptr, int lanes = 1)
    {
        return std::make_unique<VaultAgent>(host, seed, ada, store ? store : secrets,
                                            dir.filePath(name + QStringLiteral(".sqlite")),
                                            AgentVaultRuntimeService::Configuration{lanes, 1000, 250, 1250});
    }

    // Counts at the service and not in the agent, so it shows requests that really arrived. The
    // path holds the id of the seeded vault, so listings of other vaults are left out.
    int requests_to_browser()
    {
        return static_cast<int>(
            host.service().requests_to(QStringLiteral("/api/v1/vaults/%1/browser").arg(v.vault_id)).size());
    }

    // The host is declared before the seed, which is built from it, and so also outlives it.
    // Agents held by a test body are gone before any of these members, which they refer to.
    QTemporaryDir dir;
    devservice::DevServiceHost host;
    VaultDevServiceSeed seed{host};
    SeedAccount ada;
    SeedVault v;
    vault::testing::SeedObject taxes_folder;
    vault::testing::SeedFile report;
    std::shared_ptr<vorlen::test::InMemorySecureStore> secrets =
        std::make_shared<vorlen::test::InMemorySecureStore>();
};


} // namespace vorlen::desktop::agent_detail::vault_testing
