/*
 * Builds the whole desktop agent inside one function and runs it: stores, session client, IPC
 * server, power, relay, vault, sync and update services are locals of run(), wired to each other
 * by reference. Because locals are destroyed in reverse order, the order of declaration is also
 * the teardown order, and moving a declaration changes both. Services that need each other are
 * joined through late-bound slots or setters, filled once the second one exists. Feature services
 * register their IPC methods with one router, which the core IPC service installs last. The
 * lifecycle object then runs the agent, and afterwards slots and callbacks are emptied before the
 * locals go.
 */
#include "desktop_agent/runtime/desktop_agent_runtime_composition.h"

#include "desktop_agent/auth/desktop_agent_auth_service.h"
#include "desktop_agent/auth/desktop_agent_session_restore.h"
#include "desktop_agent/auth/desktop_agent_session_workspace_context.h"
#include "desktop_agent/cloud/desktop_agent_cloud_transfer_management_service.h"
#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/ipc/desktop_agent_ipc_control_plane.h"
#include "desktop_agent/ipc/desktop_agent_ipc_feature_router.h"
#include "desktop_agent/ipc/desktop_agent_ipc_method_registry.h"
#include "desktop_agent/ipc/desktop_agent_ipc_priority_gate.h"
#include "desktop_agent/ipc/desktop_agent_ipc_snapshot_responses.h"
#include "desktop_agent/ipc/desktop_agent_ipc_snapshot_store.h"
#include "desktop_agent/power/desktop_agent_power_backend.h"
#include "desktop_agent/power/desktop_agent_power_service.h"
#include "desktop_agent/relay/desktop_agent_relay_service.h"
#include "desktop_agent/runtime/desktop_agent_runtime_composition_hooks.h"
#include "desktop_agent/runtime/desktop_agent_runtime_context.h"
#include "desktop_agent/runtime/desktop_agent_runtime_lifecycle.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_core_ipc_service.h"
#include "desktop_agent/runtime/desktop_agent_runtime_delta_publisher.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_snapshot_builder.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_support.h"
#include "desktop_agent/runtime/desktop_agent_runtime_vault_bridges.h"
#include "desktop_agent/runtime_core/desktop_agent_snapshot_publisher.h"
#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "native_relay/cloud/cloud_relay_transport.h"
#include "desktop_agent/transfers/desktop_agent_transfer_memory_accounting.h"
#include "desktop_agent/transfers/desktop_agent_transfer_queue_ipc_service.h"
#include "desktop_agent/transfers/desktop_agent_transfer_resource_service.h"
#include "desktop_agent/transfers/desktop_agent_transfer_resource_settings.h"
#include "desktop_agent/transfers/desktop_agent_transfer_resource_snapshot_observer.h"
#include "desktop_agent/teams/desktop_agent_teams_service.h"
#include "desktop_agent/updates/desktop_agent_update_service.h"
#include "desktop_agent/vault/desktop_agent_vault_lifecycle_service.h"
#include "desktop_agent/vault/changes/desktop_agent_vault_presentation_refresh_service.h"
#include "desktop_agent/vault/changes/desktop_agent_vault_presentation_support.h"
#include "desktop_agent/vault/desktop_agent_vault_provisioning_service.h"
#include "desktop_agent/vault/intake/desktop_agent_vault_public_intake_service.h"
#include "desktop_agent/vault/intake/desktop_agent_vault_public_intake_upload.h"
#include "desktop_agent/vault/desktop_agent_vault_runtime_service.h"
#include "desktop_agent/vault/changes/desktop_agent_vault_browser_mutation_service.h"
#include "desktop_agent/vault/transfers/admission/desktop_agent_vault_transfer_admission_service.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_coordinator_service.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_lane_pool.h"
#include "desktop_agent/vault/admin/desktop_agent_vault_admin_service.h"
#include "desktop_agent/vault/admin/desktop_agent_vault_verification_export_service.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_activation_service.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_context_service.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_service.h"
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_service.h"
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_ipc_service.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/secure_store/desktop_ipc_auth_secret.h"
#include "desktop_client/secure_store/ipc_auth_secret_codec.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/secure_store/secure_store_maintenance_queue.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>

namespace vorlen::desktop::agent_detail {

// Keeps what run() reads for its whole duration. It sits on the heap behind a pointer, so
// references taken into the bootstrap result stay valid while the composition object exists.
struct AgentRuntimeComposition::Impl
{
    // Borrowed, not owned: the application object must outlive the composition, since run()
    // connects to its signals and hands it to the lifecycle and the update service.
    QCoreApplication &app;
    AgentRuntimeBootstrapResult result;
};

// Only stores the inputs. No service is built until run(), so constructing a composition opens no
// store and starts no thread. The result is moved in and must not be used by the caller
// afterwards.
AgentRuntimeComposition::AgentRuntimeComposition(QCoreApplication &app,
                                                 AgentRuntimeBootstrapResult result)
    : d(std::make_unique<Impl>(Impl{app, std::move(result)}))
{
}

// Defined here rather than in the class because the unique pointer needs the complete Impl type to
// delete it, and that type is known only in this source file.
AgentRuntimeComposition::~AgentRuntimeComposition() = default;

// Returns 2 when a required part cannot be set up: network workers, IPC secret or memory
// accounting. Each of those paths writes a log line and a notice on standard error first.
// Otherwise it returns what the lifecycle's run() gives. A state store that does not open is not
// one of those failures; the agent goes on with the store marked closed.
int AgentRuntimeComposition::run()
{
    // Armed before any service is built, and ahead of the transport hook below that calls into the
    // same crash point code.
    arm_agent_test_crash_point();
    // The cloud transport's named points reach the same kill seam.
    native::cloud_relay_transport_detail::set_test_point_hook(
        [](const char *point) { agent_test_crash_point(point); });
    // These three are references into the stored result, not copies, so the lambdas and services
    // below that refer to them depend on the composition staying alive until run() returns.
    const DesktopConfig &config = d->result.config;
    const QString &profile_id = d->result.profile_id;
    const QString &endpoint = d->result.endpoint;
    // Captures the log path by value, so the copy handed to the lifecycle further down carries its
    // own text and needs no local of this function.
    const auto report = [log_file = d->result.log_file](const QString &reason) {
        print_agent_start_notice(reason, log_file);
    };

    // Built first and destroyed last: its session and auth records are the ones every
    // later service and the snapshot read.
    AgentAuthRuntimeService auth_service(1000, 1800000);
    // Both references point into the auth service. Other services change or read the same records
    // through them, so a sign-out written by one is what the next snapshot shows, with no copying
    // between services.
    AgentSessionState &session_state = auth_service.session_state();
    AgentAuthState &auth_state = auth_service.auth_state();

    // Records that several services share are declared before every service and so
    // destroyed after the last one that can reach them.
    AgentPowerState power_state;
    // Built here so its state outlives every reader; configured once its dependencies exist.
    AgentTeamsRuntimeService teams_service;
    // Taken before the teams service is configured, which is possible because the state is a part
    // of the service object and does not move when configure() runs later.
    AgentTeamsState &teams_state = teams_service.state();
    // Built at its place in the order below; every reader goes through this pointer, which is
    // emptied before the service is destroyed, and reads an empty state without it.
    std::unique_ptr<AgentRelayRuntimeService> relay_runtime;
    // The getter below returns a reference, so its fallback has to be a real object that lives as
    // long as the getter's users; a temporary would be gone before the caller read it.
    const AgentRelayState empty_relay_state;
    // The pointer is captured by reference, so one getter gives the empty state before the relay
    // runtime is built, the live state while it exists and the empty state again after teardown.
    // The spelled-out return type matters: without it the lambda would return a copy of the whole
    // state.
    const auto relay_state_getter = [&relay_runtime, &empty_relay_state]() -> const AgentRelayState & {
        return relay_runtime ? relay_runtime->state() : empty_relay_state;
    };
    // Before the update service, whose idle check reads it; busy while empty, so that
    // nothing counts the agent idle before Vault Sync can answer.
    AgentLateBoundSlot<bool()> sync_interactive_busy_slot([] { return true; });
    // Built with the metadata alone, because its state is needed by the admission checks and the
    // snapshot builder before its other dependencies exist. Those are supplied by bind() further
    // down.
    AgentUpdateService update_service(d->result.metadata);
    // The relay runtime and the vault coordinator derive their checks for admitting new work from
    // this record, so the outcome of an update check reaches both without a call between the
    // services.
    AgentUpdatesState &updates_state = update_service.state();
    // The vault runtime owns the vault state and the counters its services share.
    AgentVaultRuntimeService vault_runtime(AgentVaultRuntimeService::Configuration{
        agent_vault_lane_count(config.max_active_vault), 1000, 250, 1250, kVaultOneBlockUploadsBehindEachLane});
    // A reference into the vault runtime, handed to power, snapshots, queue control, coordinator,
    // sync and others. The vault runtime is declared before them and so outlives them.
    AgentVaultState &vault_state = vault_runtime.state();
    AgentMainLoopLag main_loop_lag;
    // One counter shared by the snapshot publisher and the core IPC service. Both refer to this
    // variable, so a separate counter in either would let the sequence numbers drift apart.
    std::int64_t snapshot_sequence = 0;
    QElapsedTimer uptime;
    // Shared ownership and an atomic, because the background work predicates copy the pointer and
    // may be called on another thread than the one that reports sleep. The sleep handler is given
    // the same flag.
    auto system_suspended = std::make_shared<std::atomic_bool>(false);

    QString path_error;
    // Filled before the store and the secure store are constructed, since both take their location
    // from these two fields. Each is derived from the profile id.
    session_state.state_store_path = desktop_state_default_path(profile_id, &path_error);
    session_state.secure_store_service = desktop_secure_store_service_name(profile_id);

    SqliteDesktopStateStore state_store(session_state.state_store_path);
    // Every transfer's end is written here while the lanes write their checkpoints: the lanes
    // wait for it, since each of their next uploads waits for this thread.
    state_store.set_write_priority(true);
    // Starts with the path error so that the reason survives the short circuit below. With an
    // empty path open() is not called and the path error is what ends up in the session state;
    // with a usable path, a failing open() gets this variable to write its own reason into.
    QString store_error = path_error;
    session_state.state_store_open =
        !session_state.state_store_path.isEmpty() && state_store.open(&store_error);
    // The error is emptied on success, so text left over from an earlier step is not shown beside
    // an open store. Code that takes the store pointer unconditionally, such as relay, coordinator
    // and sync, is also given the session state, where it can see whether the store is open.
    session_state.state_store_error = session_state.state_store_open ? QString() : store_error;
    // Logs a fingerprint in place of the path, which keeps the folder name out of the log while
    // still letting two lines be matched to the same store.
    VF_LOG_INFO("desktop_agent state_store path_fp={} open={} error={}",
                diagnostic_fingerprint(session_state.state_store_path),
                session_state.state_store_open, session_state.state_store_error);

    // Declared after the store and before every user of the governor, so it outlives them.
    AgentTransferMemoryAccounting memory_accounting(
        load_transfer_resource_limits(session_state.state_store_open ? &state_store : nullptr),
        {}, 1000);
    // The transfer limits in force for the whole process. Relay, coordinator, sync, the resource
    // service and the lifecycle hold this same object, so they draw on one shared budget and not
    // on one each.
    const std::shared_ptr<vorlen::native::TransferResources> governor =
        memory_accounting.resources();

    // A closed store leaves the power state at its initial value. A failed read is only logged:
    // keeping the computer awake is a preference, and not a reason to refuse to start.
    if (session_state.state_store_open) {
        QString power_error;
        power_state.prevent_sleep_enabled = agent_prevent_sleep_setting_value(
            state_store.setting(agent_prevent_sleep_setting_key(), &power_error));
        if (!power_error.isEmpty())
            VF_LOG_WARNING("desktop_agent power_setting_load_failed error={}", power_error);
    }
    // Stays on the main thread; its sleep handler hops to the runtime thread.
    AgentPowerMonitor power_monitor(make_agent_native_power_backend());
    // A direct connection runs the release inside the signal itself. A queued one would wait for
    // an event loop that is just ending and might not be delivered. The handle is kept so that the
    // end of run() can take the connection away again.
    const QMetaObject::Connection release_on_quit =
        QObject::connect(&d->app, &QCoreApplication::aboutToQuit, &power_monitor,
                         [&power_monitor] { power_monitor.release_sleep_inhibition(); },
                         Qt::DirectConnection);

    // Gets a null store when the database did not open, the same way as the memory accounting
    // above and the maintenance queue below, so these do not have to check the session state
    // themselves.
    DesktopEndpointResolver resolver(
        config, session_state.state_store_open ? &state_store : nullptr);

    const std::unique_ptr<SecureStore> secure_store = make_platform_secure_store(
        session_state.secure_store_service, config.secure_store_timeout_ms);
    // A missing secure store is recorded here and does not end the start by itself. The start
    // fails a little later, when the IPC secret turns out not to be valid.
    session_state.secure_store_available = secure_store != nullptr;

    // The vault runtime runs lanes for the configured transfers and for the one-block uploads.
    const std::int32_t vault_lanes = vault_runtime.runtime_thread_resources().lane_pool.capacity();
    VF_LOG_INFO("desktop_agent vault_transfer_lanes capacity={} configured_limit={}", vault_lanes,
                config.max_active_vault);
    // The worker count is worked out from the lane capacity, not only from the configured limit,
    // because lanes also exist for the one-block uploads. It has to be settled before any transfer
    // service receives the governor.
    if (!governor->configure_network_workers(agent_network_worker_count(
            vault_lanes, config.max_active_vault, config.vault_max_block_workers,
            config.vault_max_blocks_per_transfer))) {
        VF_LOG_ERROR("desktop_agent vault_network_capacity_initialization_failed");
        report(QStringLiteral("cannot start: the transfer workers cannot be set up"));
        return 2;
    }

    QString secret_error;
    // Read before the server gets its secret and checked for validity whatever the error text
    // says. Without a valid secret the process stops here, because it could not authenticate its
    // local clients.
    QByteArray secret = load_or_create_desktop_ipc_auth_secret(secure_store.get(), &secret_error);
    if (!ipc::ipc_auth_secret_is_valid(secret)) {
        secret.fill('\0');
        VF_LOG_ERROR("desktop_agent ipc_auth_unavailable error={}", secret_error);
        report(QStringLiteral("cannot start: the IPC secret cannot be read or stored in the Secret "
                              "Service (%1); it needs a session bus and an unlocked keyring")
                   .arg(secret_error));
        return 2;
    }

    // Its thread makes its own secure store for the same service and time-out.
    SecureStoreMaintenanceQueue secure_store_maintenance(
        [service = session_state.secure_store_service, timeout = config.secure_store_timeout_ms] {
            return make_platform_secure_store(service, timeout);
        },
        session_state.state_store_open ? &state_store : nullptr);
    // Started before the runtime context exists, so the queue at first has no predicate for
    // background work. That is set as soon as the stop flag and the priority depth are available.
    secure_store_maintenance.start();

    // The runtime thread's network manager and the shared session client: it holds the
    // session cookie every service sends.
    QNetworkAccessManager network_manager;
    // Holds plain pointers to the resolver, the secure store and the network manager, and is
    // therefore declared after all three. It is moved to the runtime thread together with the
    // network manager.
    DesktopSessionClient session_client(&resolver, secure_store.get(), &network_manager);
    // Fills the session record from stored data now, since services built below are given that
    // record. The same refresh is passed on as a callback for later changes of the session.
    auth_service.refresh_session_state_from_store(resolver);

    // Owns the command service, the server, the stop flag, the priority depth and the snapshot
    // store. The names below are shorthand for its members, so nothing that keeps one of these
    // references may outlive the context.
    AgentRuntimeContext context;
    AgentIpcRuntimeCommandService &command_service = context.command_service;
    ipc::LocalRpcServer &server = context.server;
    const auto &priority_depth = context.priority_depth;
    const auto &runtime_stopping = context.runtime_stopping;
    const auto &snapshot_store = context.snapshot_store;
    AgentIpcBlockingWorkerPool blocking_pool;
    // Accounting is tied to the server before the server gets its secret and handlers. A refusal
    // ends the start, so the agent does not run with IPC memory missing from the accounts.
    if (!memory_accounting.attach(server)) {
        VF_LOG_ERROR("desktop_agent transfer_memory_registry_initialization_failed");
        report(QStringLiteral("cannot start: transfer memory accounting cannot be set up"));
        return 2;
    }
    // Set through the update service's activity callback and read by the background predicates, so
    // that automatic work can hold back while an update is being handled.
    auto update_activity = std::make_shared<std::atomic_bool>(false);
    // This predicate and those built further down share the same inputs: stopping, update
    // activity, suspension and priority depth. The flags are read when the predicate is called, so
    // a service does not need to be told when one of them changes.
    secure_store_maintenance.set_background_work_allowed(make_background_work_predicate(
        {context.runtime_stopping, update_activity, system_suspended, context.priority_depth}));
    server.set_auth_secret(secret);
    // Must stay after the secret has been given to the server: from here on the local variable
    // holds zero bytes and cannot be used to configure anything else.
    secret.fill('\0');
    const AgentIpcEventBroadcaster broadcaster =
        [&server](const QString &event, std::int64_t sequence, const QJsonObject &payload) {
            server.broadcast_event(event, sequence, payload);
        };

    // Started before the timer is handed to anyone, since reading the elapsed time of a timer that
    // was never started is undefined in Qt. This holds whether a receiver keeps a copy or a
    // reference.
    uptime.start();
    // Positional initialisation, so the order of the values has to follow the struct. The control
    // plane and the core IPC service get the same identity, and clients are told the same thing by
    // both.
    AgentIpcHelloIdentity identity{profile_id,
                                   endpoint,
                                   d->result.metadata.version,
                                   d->result.metadata.version_code,
                                   d->result.executable_identity.path,
                                   d->result.executable_identity.sha256,
                                   QCoreApplication::applicationPid()};
    AgentIpcControlPlane control_plane(
        AgentIpcControlPlaneConfiguration{identity, uptime, snapshot_store, agent_ipc_methods()});
    server.set_control_handler(control_plane.control_handler());
    // Queued: the quit runs on the main thread once the reply has left.
    QObject::connect(&server, &ipc::LocalRpcServer::request_response_written, &d->app,
                     [](const QString &method, const QString &) {
                         // The application object is the connection's context, so this runs on its
                         // thread whichever thread wrote the response. Only the method name is
                         // used; the decision whether anything follows from it lies in the control
                         // plane.
                         AgentIpcControlPlane::on_response_written(method);
                     },
                     Qt::QueuedConnection);

    // The builder gets states by reference and the rest as callbacks, so each build reads what is
    // current at that moment. The initialiser is positional: a dependency added in the middle of
    // the struct shifts the entries after it.
    AgentRuntimeSnapshotBuilder snapshot_builder(AgentRuntimeSnapshotBuilder::Dependencies{
        d->result.metadata,
        profile_id,
        endpoint,
        uptime,
        [&server] { return server.connected_client_count(); },
        session_state,
        auth_state,
        power_state,
        teams_state,
        relay_state_getter,
        updates_state,
        vault_state,
        main_loop_lag,
        [&secure_store_maintenance] {
            return secure_store_maintenance_snapshot_to_json(secure_store_maintenance.snapshot());
        },
        [&vault_runtime] { return vault_runtime.runtime_thread_resources().lane_pool.snapshot(); },
        [&governor] { return transfer_resource_snapshot(*governor); },
    });
    // Joins the builder, the shared sequence, the snapshot store and the broadcaster. Services
    // below either publish at once with broadcast_snapshot(), whose result they may return to a
    // caller, or ask for a later one with schedule_broadcast() when the change is not tied to a
    // reply.
    AgentSnapshotPublisher publisher(
        snapshot_sequence, broadcaster, command_service, uptime, *snapshot_store,
        [&snapshot_builder](std::int64_t sequence) { return snapshot_builder.build(sequence); },
        1000);
    AgentTransferResourceSnapshotObserver resource_observer(*governor, *snapshot_store, publisher,
                                                            command_service);

    // Slots break the cycles between services. A forwarder can be given away now and the target
    // filled in later; clearing the slot at the end cuts off the holders of its forwarder in one
    // step, without knowing who they are.
    AgentLateBoundSlot<void()> schedule_all_transfer_work_slot;
    AgentLateBoundSlot<void()> power_reconcile_slot;
    AgentLateBoundSlot<void(bool)> system_sleep_state_slot;
    AgentLateBoundSlot<void()> power_backend_available_slot;
    AgentRuntimeDeltaPublisher delta_publisher(AgentRuntimeDeltaPublisher::Dependencies{
        &command_service, broadcaster, &publisher, relay_state_getter, &vault_state, 250, {},
        [&server] { return server.event_room(); }});
    // Reads relay and vault state to decide on keeping the computer awake, and can set transfers
    // going again through the slot. That slot is still empty here, because relay runtime,
    // coordinator and sync engine are built later.
    AgentPowerService power_service(AgentPowerService::Dependencies{
        power_state, vault_state, session_state, &command_service, blocking_pool,
        relay_state_getter, make_apply_inhibition(power_monitor, &command_service),
        schedule_all_transfer_work_slot.forwarder(),
        [&publisher] { return publisher.broadcast_snapshot(); }});
    // The power callbacks go through slots although the service already exists. The monitor and
    // the transfer callbacks could still fire while the agent is being taken down, and a cleared
    // slot keeps them from reaching a destroyed service.
    power_reconcile_slot.fill([&power_service] { power_service.reconcile(); });
    AgentLateBoundSlot<void(const vault::VaultTransferSnapshot &)> power_vault_changed_slot;
    power_vault_changed_slot.fill(
        [&power_service](const vault::VaultTransferSnapshot &snapshot) { power_service.vault_transfer_changed(snapshot); });
    AgentLateBoundSlot<void(const QString &)> power_vault_removed_slot;
    power_vault_removed_slot.fill(
        [&power_service](const QString &transfer_id) { power_service.vault_transfer_removed(transfer_id); });
    system_sleep_state_slot.fill(
        [&power_service](bool suspended) { power_service.handle_system_sleep_state(suspended); });
    // The handler gets the shared suspended flag as well as the slot. The flag is what the
    // background predicates consult, while the slot brings the change to the power service through
    // the command service.
    power_monitor.set_sleep_state_handler(make_sleep_state_handler(
        system_suspended, &command_service, system_sleep_state_slot.forwarder()));
    power_backend_available_slot.fill(
        [&power_service] { power_service.handle_backend_available(); });
    power_monitor.set_availability_handler(make_power_backend_available_handler(
        &command_service, power_backend_available_slot.forwarder()));

    // The relay runtime's late-bound slots are filled once their services exist.
    AgentLateBoundSlot<QString()> account_guid_slot;
    AgentLateBoundSlot<const teams::TeamWorkspace *()> selected_team_workspace_slot;
    AgentLateBoundSlot<std::function<void(const QString &)>()> relay_cookie_rotation_slot;
    // One set of change callbacks serves both the relay runtime and the vault coordinator, so
    // transfers of either kind go through the same delta publisher and the same power hooks.
    const AgentTransferChangeCallbacks transfer_changes =
        make_transfer_change_callbacks(delta_publisher,
                                       AgentPowerChangeHooks{power_reconcile_slot.forwarder(),
                                                             power_vault_changed_slot.forwarder(),
                                                             power_vault_removed_slot.forwarder()});
    const AgentReleaseCallbacks relay_release_callbacks = make_release_callbacks(
        secure_store_maintenance, [&publisher] { publisher.schedule_broadcast(); });
    // Shared by the queue service, the relay runtime, the coordinator, the idle check and the
    // sign-out path. While its in-flight mark is set, a queue control command is being worked on
    // and the others can see it.
    AgentTransferQueueControlState transfer_queue_control;
    // Filled by field name and then moved into the service, after which this object must not be
    // read again. The raw pointers in it refer to locals that are declared earlier and so live
    // longer.
    AgentRelayRuntimeService::Dependencies relay_dependencies;
    relay_dependencies.session_state = &session_state;
    relay_dependencies.endpoint_resolver = &resolver;
    relay_dependencies.session_client = &session_client;
    relay_dependencies.state_store = &state_store;
    relay_dependencies.secure_store = secure_store.get();
    relay_dependencies.timer_context = &command_service;
    relay_dependencies.worker_pool = &blocking_pool;
    relay_dependencies.secure_store_timeout_ms = config.secure_store_timeout_ms;
    // Forwarders and not direct calls, because the workspace context that answers these questions
    // is built further down. They have to be filled before the relay runtime's initialize() is
    // called.
    relay_dependencies.active_account_id = account_guid_slot.forwarder();
    relay_dependencies.selected_team_workspace = selected_team_workspace_slot.forwarder();
    relay_dependencies.refresh_session_state = [&auth_service, &resolver] {
        auth_service.refresh_session_state_from_store(resolver);
    };
    relay_dependencies.make_cookie_rotation_handler = relay_cookie_rotation_slot.forwarder();
    relay_dependencies.relay_work_allowed = make_background_work_predicate(
        AgentBackgroundWorkFlags{runtime_stopping, update_activity, system_suspended,
                                 priority_depth});
    relay_dependencies.new_work_admission = make_new_work_admission_predicate(updates_state);
    // Captures the control record by reference and reads it at each call. Copying the value here
    // would freeze it at its initial state.
    relay_dependencies.queue_control_in_flight = [&transfer_queue_control] {
        return transfer_queue_control.in_flight;
    };
    relay_dependencies.clean_up_secrets = relay_release_callbacks.secure_removals;
    relay_dependencies.clean_up_files = relay_release_callbacks.file_removals;
    relay_dependencies.on_relay_transfer_changed = transfer_changes.relay_transfer_changed;
    relay_dependencies.on_relay_queue_changed = transfer_changes.relay_queue_changed;
    relay_dependencies.on_relay_queue_removed = transfer_changes.relay_queue_removed;
    relay_dependencies.publish_snapshot = [&publisher] { return publisher.broadcast_snapshot(); };
    relay_dependencies.snapshot_response_builder = &make_agent_relay_snapshot_response;
    relay_dependencies.fallback_error = &runtime_support::fallback_error;
    relay_dependencies.process_stream_ceiling = 10;
    relay_dependencies.bundle_lookup_timeout_ms = 60000;
    relay_dependencies.bundle_lookup_retry_policy = relay::relay_runtime_operation_retry_policy();
    relay_dependencies.transfer_resources = governor;
    // Construction and initialize() are far apart on purpose of order: the object must exist so
    // that others can point to it, but it may start only when the slots it depends on are filled.
    relay_runtime = std::make_unique<AgentRelayRuntimeService>(std::move(relay_dependencies));
    // Vault Sync's engine comes after the coordinator; until then a re-plan reaches nobody.
    AgentLateBoundSlot<void(const QString &)> vault_sync_replan_slot;
    // Goes before the relay runtime it applies its controls to.
    AgentTransferQueueIpcService::Dependencies transfer_queue_dependencies;
    transfer_queue_dependencies.control_state = &transfer_queue_control;
    transfer_queue_dependencies.session_state = &session_state;
    transfer_queue_dependencies.context = &command_service;
    transfer_queue_dependencies.worker_pool = &blocking_pool;
    // A raw pointer taken once, unlike the guarded access used in the lambdas. The queue service
    // therefore has to be destroyed before the relay runtime, which the end of run() does
    // explicitly.
    transfer_queue_dependencies.relay_runtime = relay_runtime.get();
    transfer_queue_dependencies.vault_state = &vault_state;
    transfer_queue_dependencies.vault_generation = &vault_runtime.worker_generation();
    transfer_queue_dependencies.secure_store_available = session_state.secure_store_available;
    transfer_queue_dependencies.release_secure_refs = relay_release_callbacks.secure_removals;
    transfer_queue_dependencies.release_files = relay_release_callbacks.file_removals;
    transfer_queue_dependencies.snapshot = [&publisher] { return publisher.broadcast_snapshot(); };
    transfer_queue_dependencies.make_response = &make_agent_relay_snapshot_response;
    transfer_queue_dependencies.fallback_error = &runtime_support::fallback_error;
    transfer_queue_dependencies.schedule_vault_sync_replan = vault_sync_replan_slot.forwarder();
    // Held by a unique pointer and not as a plain local, so that it can be destroyed by hand at
    // the right point of the teardown and not only when the function ends.
    auto transfer_queue_service =
        std::make_unique<AgentTransferQueueIpcService>(std::move(transfer_queue_dependencies));
    // The storage key is made from the component code and the distribution channel, so a mandatory
    // update noted for one channel is kept apart from that of another. The three operations of the
    // result are passed to the update service below.
    const AgentMandatoryUpdateRequirementStore update_requirement =
        make_mandatory_update_requirement_store(
            session_state.state_store_open, state_store,
            mandatory_update_requirement_key(
                DesktopUpdateClient::component_code_for_metadata(d->result.metadata),
                d->result.metadata.distribution_channel));
    AgentUpdateServiceDependencies update_dependencies;
    update_dependencies.context = &command_service;
    update_dependencies.application = &d->app;
    update_dependencies.update_client_config = [&resolver] {
        return desktop_update_config_for_resolver(&resolver);
    };
    update_dependencies.background_work_allowed = make_background_work_predicate(
        AgentBackgroundWorkFlags{runtime_stopping, update_activity, system_suspended,
                                 priority_depth});
    update_dependencies.shutdown_requested = runtime_stopping;
    update_dependencies.activity_changed = make_update_activity_setter(update_activity);
    update_dependencies.publish_now = [&publisher] { publisher.broadcast_snapshot(); };
    update_dependencies.schedule_publish = [&publisher] { publisher.schedule_broadcast(); };
    update_dependencies.load_mandatory_requirement = update_requirement.load;
    update_dependencies.save_mandatory_requirement = update_requirement.save;
    update_dependencies.clear_mandatory_requirement = update_requirement.remove;
    update_dependencies.policy_poll_interval_ms = 900000;
    // Idle is judged from several sources together: relay, vault, queue control, sync and the
    // transfer governor. The sync part answers busy until its slot is filled, so the agent does
    // not count as idle while it is still being put together.
    update_dependencies.agent_idle = make_idle_predicate(AgentIdleSources{
        relay_state_getter, &vault_state, &transfer_queue_control,
        sync_interactive_busy_slot.forwarder(), governor});
    // Completes the service that was built near the top. The dependency object is moved and is not
    // usable afterwards.
    update_service.bind(std::move(update_dependencies));

    const AgentSignInErrorTexts sign_in_texts = make_sign_in_error_texts();
    const AgentReleaseCallbacks release_callbacks = make_release_callbacks(
        secure_store_maintenance, [&publisher] { publisher.schedule_broadcast(); });
    // Services that do not exist yet leave their callbacks empty; clearing the session only
    // reconciles power until the transfer services join.
    AgentLateBoundSlot<void()> vault_state_reset_slot;
    AgentLateBoundSlot<void(const QString &)> background_sync_bootstrap_slot;
    AgentAuthRuntimeService::Dependencies auth_dependencies;
    auth_dependencies.config = &config;
    auth_dependencies.endpoint_resolver = &resolver;
    auth_dependencies.session_client = &session_client;
    auth_dependencies.command_context = &command_service;
    auth_dependencies.worker_pool = &blocking_pool;
    auth_dependencies.queue_secure_removes = release_callbacks.secure_removals;
    auth_dependencies.refresh_session_state = [&auth_service, &resolver] {
        auth_service.refresh_session_state_from_store(resolver);
    };
    auth_dependencies.clear_teams_state = [&teams_service] { teams_service.clear_state(); };
    // Runs when a session is cleared. The relay is emptied before power is reconciled, so the
    // decision to keep the computer awake is made on the queue as it is now and not on transfers
    // that are being dropped.
    auth_dependencies.clear_relay_state = [&transfer_queue_control, &relay_runtime, &power_service] {
        // A control job still running completes as stale.
        ++transfer_queue_control.generation;
        // Dropping the mark lets new queue commands in at once, without waiting for the old job.
        // For example, a job begun at generation 4 finds generation 5 when it completes and does
        // not count as the current one.
        transfer_queue_control.in_flight = false;
        if (relay_runtime)
            relay_runtime->clear_state();
        power_service.reconcile();
    };
    auth_dependencies.refresh_relay_product_context = [&relay_runtime] {
        if (relay_runtime)
            relay_runtime->refresh_product_context();
    };
    auth_dependencies.clear_vault_state = vault_state_reset_slot.forwarder();
    auth_dependencies.invalidate_vault_checkpoints = [&vault_runtime] {
        vault_runtime.invalidate_checkpoint_lifetime();
    };
    // Shared by sign-in and session restore, so both store a session in the same way. The session
    // state is refreshed whether or not saving succeeded, and the result only tells if it was
    // saved.
    const auto auth_dependencies_remember =
        [&auth_service, &resolver](const QJsonObject &routing, const QUrl &app_base_url,
                                   const QUrl &api_base_url, const QString &key,
                                   std::optional<bool> remembered, qint64 expires_at,
                                   qint64 validated_at) {
            // Without routing data there is nothing to remember, so the stored session and the
            // session state are both left as they are.
            if (routing.isEmpty())
                return false;
            const bool saved = resolver.remember_active_session_from_routing_json(
                routing, app_base_url, api_base_url, key, remembered, expires_at, validated_at);
            auth_service.refresh_session_state_from_store(resolver);
            return saved;
        };
    auth_dependencies.remember_active_session = auth_dependencies_remember;
    auth_dependencies.publish_snapshot = [&publisher] { return publisher.broadcast_snapshot(); };
    auth_dependencies.background_work_allowed = make_background_work_predicate(
        AgentBackgroundWorkFlags{runtime_stopping, update_activity, system_suspended,
                                 priority_depth});
    auth_dependencies.login_error_message = sign_in_texts.login;
    auth_dependencies.challenge_error_message = sign_in_texts.challenge;
    auth_dependencies.fallback_error = &runtime_support::fallback_error;
    auth_dependencies.keepalive_busy_retry_ms = 25;
    // Half an hour in milliseconds. The auth service's constructor and the session restore below
    // are given the same number, so a change here should be weighed against those two.
    auth_dependencies.keepalive_interval_ms = 1800000;
    auth_dependencies.retry_delay_ms = 60000;
    auth_dependencies.verification_fallback_after_polls = 4;
    auth_dependencies.challenge_poll_max_attempts = 310;
    // Configured after construction because several of the callbacks refer to the auth service
    // itself or to services that were built with its state.
    auth_service.configure(std::move(auth_dependencies));
    auth_service.set_session_ready_callback(
        [&background_sync_bootstrap_slot, &publisher](const QString &reason) {
            // Until the activation service has filled the slot, and again once teardown has
            // cleared it, a ready session neither starts a bootstrap nor causes a broadcast here.
            // The lifecycle's session restore runs after the slot is filled.
            if (!background_sync_bootstrap_slot.filled())
                return;
            background_sync_bootstrap_slot.forwarder()(reason);
            publisher.broadcast_snapshot();
        });

    // The services that call the account service with the session ask it for their
    // configuration.
    const AgentSessionWorkspaceContext session_workspace_context(
        AgentSessionWorkspaceContext::Dependencies{&resolver, &session_client, &auth_service,
                                                   &teams_service});
    // From here on the relay runtime can learn the selected team workspace. The returned pointer
    // may be null, as the slot's type has no other way to say that none is selected.
    selected_team_workspace_slot.fill(
        [&session_workspace_context] { return session_workspace_context.selected_team_workspace(); });
    {
        // A short name for the enclosing object, itself a reference. The lambdas below capture it
        // by reference, which binds them to the workspace context and not to this name, so they
        // stay valid after the block has ended.
        const AgentSessionWorkspaceContext &c = session_workspace_context;
        AgentTeamsRuntimeService::Dependencies teams;
        teams.session_state = &session_state;
        teams.session_client = &session_client;
        teams.command_service = &command_service;
        teams.worker_pool = &blocking_pool;
        teams.selected_team_workspace = [&c] { return c.selected_team_workspace(); };
        teams.teams_config = [&c] { return c.teams_config(); };
        teams.teams_config_for_workspace = [&c](const teams::TeamWorkspace &w) {
            return c.teams_config_for_workspace(w);
        };
        teams.vault_config_for_workspace = [&c](const teams::TeamWorkspace &w) {
            return c.vault_config_for_workspace(w);
        };
        teams.schedule_auth_rejection_confirmation = [&auth_service](int status) {
            auth_service.schedule_auth_rejection_confirmation(status);
        };
        teams.fallback_error = &runtime_support::fallback_error;
        teams.publish_snapshot = [&publisher] { return publisher.broadcast_snapshot(); };
        teams.schedule_snapshot_broadcast = [&publisher] { publisher.schedule_broadcast(); };
        // The pointer is checked at each call because teardown empties it while the teams service,
        // declared much earlier, still exists.
        teams.invalidate_relay_product_context = [&relay_runtime] {
            if (relay_runtime)
                relay_runtime->invalidate_product_context();
        };
        teams_service.configure(std::move(teams));
    }
    account_guid_slot.fill(
        [&session_workspace_context] { return session_workspace_context.active_global_account_guid(); });

    // Named once and copied into the vault services below, so they all ask the workspace context
    // for their configuration at the time of use. A configuration captured here would keep the
    // session that was active at start.
    const auto vault_config = [&session_workspace_context] {
        return session_workspace_context.vault_config();
    };
    const auto vault_config_for_vault_workspace =
        [&session_workspace_context](const vault::VaultWorkspace &workspace) {
            return session_workspace_context.vault_config_for_vault_workspace(workspace);
        };
    const auto account_guid = [&session_workspace_context] {
        return session_workspace_context.active_global_account_guid();
    };
    // Schedules a check of whether the session was really rejected, and does not sign out by
    // itself. Services pass on the status they received and leave the conclusion to the auth
    // service.
    const auto schedule_rejection_confirmation = [&auth_service](int status) {
        auth_service.schedule_auth_rejection_confirmation(status);
    };
    // Opens and activates vault workspaces. It is built before the coordinator, the sync engine
    // and the workspace service, yet has to notify them, so they are attached later through its
    // setters.
    AgentVaultWorkspaceActivationService vault_activation(
        AgentVaultWorkspaceActivationService::Dependencies{
            vault_runtime.workspace_activation_runtime_references(),
            &session_state,
            &command_service,
            &blocking_pool,
            config.secure_store_timeout_ms,
            60000,
            25,
            make_background_work_predicate(AgentBackgroundWorkFlags{
                runtime_stopping, update_activity, system_suspended, priority_depth}),
            [&auth_service, &resolver] { auth_service.refresh_session_state_from_store(resolver); },
            account_guid,
            vault_config,
            vault_config_for_vault_workspace,
            schedule_rejection_confirmation,
            &runtime_support::fallback_error,
            [&publisher] { publisher.schedule_broadcast(); },
            {}});
    AgentVaultWorkspaceContextService vault_workspace_context(
        AgentVaultWorkspaceContextService::Dependencies{&vault_state, &session_workspace_context,
                                                        &vault_activation, {}});
    // Refreshes what the window shows of the vaults after transfers and deletions.
    AgentLateBoundSlot<void()> refresh_vault_workspaces_slot;
    // The time source is the agent's uptime, which counts from the start of the process and is not
    // the calendar time. A rejected session is confirmed directly here, with the result returned,
    // where the other vault services only schedule the confirmation.
    AgentVaultPresentationRefreshService vault_presentation_refresh(AgentVaultPresentationRefreshService::Dependencies{
        vault_runtime.presentation_refresh_runtime_references(),
        &command_service,
        &vault_workspace_context,
        [&uptime] { return uptime.elapsed(); },
        25,
        1250,
        10000,
        10000,
        make_background_work_predicate(
            AgentBackgroundWorkFlags{runtime_stopping, update_activity, system_suspended, priority_depth}),
        vault_config,
        vault_config_for_vault_workspace,
        [&auth_service](int status) { return auth_service.confirm_auth_rejected(status); },
        &runtime_support::fallback_error,
        [&publisher] { publisher.schedule_broadcast(); },
        refresh_vault_workspaces_slot.forwarder()});
    vault_presentation_refresh.initialize();
    // Attached only after initialize(), so the activation service does not reach a refresh service
    // that has not been set up.
    vault_activation.set_presentation_refresh_observer(&vault_presentation_refresh);
    // The vault transfer queue: built with the runtime's bundle and restored once here, before
    // the runtime objects move to their thread.
    AgentVaultTransferCoordinatorService::Dependencies coordinator_dependencies;
    coordinator_dependencies.runtime = vault_runtime.transfer_coordinator_runtime_references();
    coordinator_dependencies.state_store_status = &session_state;
    coordinator_dependencies.state_store = &state_store;
    coordinator_dependencies.secure_store = secure_store.get();
    coordinator_dependencies.runtime_context = &command_service;
    // Positional values, mostly from the configuration. The lane limit and block settings are the
    // ones that also went into the network worker count above, so the two should be changed
    // together.
    coordinator_dependencies.tuning = AgentVaultTransferCoordinatorService::Tuning{
        config.max_active_vault, config.vault_retry_attempts, config.vault_max_block_workers,
        config.vault_max_blocks_per_transfer, config.vault_parallel_min_file_size_bytes,
        config.vault_parallel_buffer_budget_bytes, 15000, 60000};
    coordinator_dependencies.work_admission_allowed = make_background_work_predicate(
        AgentBackgroundWorkFlags{runtime_stopping, update_activity, system_suspended, priority_depth});
    coordinator_dependencies.workspace_context = &vault_workspace_context;
    coordinator_dependencies.allow_local_http = config.allow_local_http;
    coordinator_dependencies.workspace_activation = &vault_activation;
    coordinator_dependencies.vault_config_for_workspace = vault_config_for_vault_workspace;
    // Returns a held read scope of the session as an untyped shared pointer. The pointer remembers
    // how to destroy the real type, so the scope ends when the last holder lets go, and the
    // coordinator need not know the resolver's type.
    coordinator_dependencies.hold_session_read = [&resolver]() -> std::shared_ptr<void> {
        return std::make_shared<DesktopEndpointResolver::SessionReadScope>(&resolver);
    };
    coordinator_dependencies.build_queue_record = &AgentVaultTransferCoordinatorService::make_queue_record;
    coordinator_dependencies.publish_transfer_snapshot = transfer_changes.vault_transfer_changed;
    coordinator_dependencies.publish_transfer_removal = transfer_changes.vault_transfer_removed;
    coordinator_dependencies.publish_queue_record = transfer_changes.vault_queue_changed;
    coordinator_dependencies.publish_queue_removal = transfer_changes.vault_queue_removed;
    coordinator_dependencies.queue_secret_removals = release_callbacks.secure_removals;
    coordinator_dependencies.queue_file_removals = release_callbacks.file_removals;
    coordinator_dependencies.schedule_snapshot_broadcast = [&publisher] { publisher.schedule_broadcast(); };
    // Passes on whether the refresh concerns the selected vault. The coordinator only asks for a
    // refresh; when it runs is up to the refresh service.
    coordinator_dependencies.schedule_presentation_refresh = [&vault_presentation_refresh](bool selected) {
        vault_presentation_refresh.schedule(selected);
    };
    coordinator_dependencies.safe_error_text = &runtime_support::fallback_error;
    coordinator_dependencies.update_allows_transfers = make_new_work_admission_predicate(updates_state);
    // The same checkpoint lifetime that the auth service can invalidate through the vault runtime.
    // That is how the end of a session reaches checkpoints of transfers that are still running.
    coordinator_dependencies.shared_checkpoint_lifetime = vault_runtime.checkpoint_lifetime();
    coordinator_dependencies.secure_store_timeout_ms = config.secure_store_timeout_ms;
    coordinator_dependencies.queue_control_in_flight = [&transfer_queue_control] {
        return transfer_queue_control.in_flight;
    };
    coordinator_dependencies.transfer_resources = governor;
    AgentVaultTransferCoordinatorService vault_coordinator(std::move(coordinator_dependencies));
    // Closes the loop between the two: the coordinator was given the activation service at
    // construction, and the activation service can now ask it to resume transfers.
    vault_activation.set_transfer_auto_resume_callback([&vault_coordinator] { vault_coordinator.try_auto_resume(); });
    // The queue service was built before the coordinator, so it receives it here. This has to
    // happen before its IPC methods can be called, which is the case because the lifecycle runs
    // only at the end.
    transfer_queue_service->set_vault_coordinator(&vault_coordinator,
                                                  [&vault_coordinator] { vault_coordinator.schedule(); });
    // Vault Sync: after the coordinator whose sync transfers it queues and answers for, before
    // the restore, which asks it whether a sync transfer may resume.
    AgentVaultSyncEngineService::Dependencies sync_dependencies;
    sync_dependencies.vault_state = &vault_state;
    // Pointers to counters owned by the vault runtime, not to copies. A change made by another
    // vault service is therefore visible to the engine, which can compare a remembered number with
    // the current one.
    sync_dependencies.worker_generation = &vault_runtime.worker_generation();
    sync_dependencies.workspaces_generation = &vault_runtime.workspaces_generation();
    sync_dependencies.workspace_selection_generation = &vault_runtime.workspace_selection_generation();
    sync_dependencies.session_state = &session_state;
    sync_dependencies.state_store = &state_store;
    sync_dependencies.runtime_context = &command_service;
    sync_dependencies.ipc_worker_pool = &blocking_pool;
    sync_dependencies.ipc_server = &server;
    sync_dependencies.transfer_coordinator = &vault_coordinator;
    sync_dependencies.transfer_resources = governor;
    sync_dependencies.secure_store = secure_store.get();
    sync_dependencies.hash_concurrency = config.vault_max_block_workers;
    sync_dependencies.parallel_hash_min_bytes = config.vault_parallel_min_file_size_bytes;
    sync_dependencies.hash_memory_budget_bytes = config.vault_parallel_buffer_budget_bytes;
    sync_dependencies.runtime_configuration
        = AgentVaultSyncRuntime::Configuration{60000, config.vault_sync_debounce_ms, 250};
    sync_dependencies.background_work_allowed = make_background_work_predicate(
        AgentBackgroundWorkFlags{runtime_stopping, update_activity, system_suspended, priority_depth});
    sync_dependencies.runtime_stopping = runtime_stopping;
    sync_dependencies.active_account_guid = account_guid;
    sync_dependencies.session_cookie = [&session_client] { return session_client.session_cookie(); };
    // Besides reporting failure, this writes it into the vault state: loading is ended and a
    // sign-in message is set, so the window does not stay in its loading state. The admin and
    // provisioning services use the plain check without this side effect.
    sync_dependencies.ensure_session_cookie = [&session_workspace_context, &vault_state] {
        if (session_workspace_context.ensure_session_cookie())
            return true;
        vault_state.loading = false;
        vault_state.error = QStringLiteral("Sign in to load Vault.");
        return false;
    };
    sync_dependencies.workspace_context = &vault_workspace_context;
    sync_dependencies.workspace_activation = &vault_activation;
    sync_dependencies.vault_config_for_workspace = vault_config_for_vault_workspace;
    // Changes the configuration passed in through the pointer and returns nothing. It ties the
    // configuration to the given account, so the engine does not have to know how a session is
    // attached.
    sync_dependencies.bind_vault_sync_session =
        [&session_workspace_context](vault::VaultClientConfig *config, const QString &account_id) {
            session_workspace_context.bind_vault_sync_session(config, account_id);
        };
    sync_dependencies.team_workspace_for_id = [&session_workspace_context](const QString &id) {
        return session_workspace_context.team_workspace_for_id(id);
    };
    sync_dependencies.teams_config_for_workspace =
        [&session_workspace_context](const teams::TeamWorkspace &workspace) {
            return session_workspace_context.teams_config_for_workspace(workspace);
        };
    sync_dependencies.schedule_transfers = [&vault_coordinator] { vault_coordinator.schedule(); };
    sync_dependencies.vault_changed = [&vault_presentation_refresh] { vault_presentation_refresh.schedule(true); };
    sync_dependencies.make_queue_record = &AgentVaultTransferCoordinatorService::make_queue_record;
    sync_dependencies.enqueue_secure_removes = release_callbacks.secure_removals;
    sync_dependencies.enqueue_file_removes = release_callbacks.file_removals;
    sync_dependencies.schedule_auth_rejection_confirmation = schedule_rejection_confirmation;
    sync_dependencies.schedule_snapshot_broadcast = [&publisher] { publisher.schedule_broadcast(); };
    sync_dependencies.broadcast_snapshot = [&publisher] { return publisher.broadcast_snapshot(); };
    sync_dependencies.safe_error_text = &runtime_support::fallback_error;
    // Derived from the state store, the log folder and the configuration file, so the engine knows
    // which folders hold the agent's own files. The configuration path may be empty when the
    // default file is in use.
    sync_dependencies.own_file_folders = agent_vault_sync_own_file_folders(
        session_state.state_store_path, config.log_dir, d->result.config_path);
    AgentVaultSyncEngineService vault_sync_engine(std::move(sync_dependencies));
    // Called before the slots below are filled and before the transfers are restored, so the first
    // call that reaches the engine from either finds it initialised.
    vault_sync_engine.initialize();
    // Replaces the answer that was fixed to busy. Only from this point can the update service's
    // idle check come out as idle.
    sync_interactive_busy_slot.fill(
        [&vault_sync_engine] { return vault_sync_engine.interactive_operation_busy(); });
    vault_sync_replan_slot.fill(
        [&vault_sync_engine](const QString &sync_root_id) { vault_sync_engine.schedule_replan(sync_root_id); });
    vault_coordinator.restore_from_state();
    AgentLateBoundSlot<void()> open_active_workspace_slot;
    AgentLateBoundSlot<void(std::function<void(bool)>)> open_active_workspace_with_completion_slot;
    // The same operation offered in two forms, with and without a completion. Both slots are
    // filled before the workspace service below takes their content.
    open_active_workspace_slot.fill([&vault_activation] {
        vault_activation.schedule_active_workspace_open({});
    });
    open_active_workspace_with_completion_slot.fill(
        [&vault_activation](std::function<void(bool)> done) {
            vault_activation.schedule_active_workspace_open(std::move(done));
        });
    // Turns on the path from a ready session to the vaults: the session-ready callback and the
    // session restore both test whether this slot is filled before they do anything with it.
    background_sync_bootstrap_slot.fill([&vault_activation](const QString &reason) {
        vault_activation.request_background_sync_bootstrap(reason);
    });
    // One reset shared by sign-out and the lifecycle. It brings together the vault runtime, the
    // queue control record, the sync engine and the power service, so neither caller can clear one
    // part and forget the rest.
    vault_state_reset_slot.fill(make_vault_state_reset(
        vault_runtime, transfer_queue_control,
        [&vault_sync_engine] { vault_sync_engine.clear_for_vault_state_reset(); },
        [&power_service] { power_service.reconcile(); }));
    AgentLateBoundSlot<void()> restore_immediate_trash_jobs_slot;
    restore_immediate_trash_jobs_slot.fill(
        [&vault_sync_engine] { vault_sync_engine.restore_immediate_trash_jobs(); });
    // The two services refer to each other: activation reports to the engine directly, and the
    // engine asks for a bootstrap through the slot. The direct pointer has to be taken back before
    // the engine is destroyed, since activation lives longer.
    vault_activation.set_sync_observer(&vault_sync_engine);
    vault_sync_engine.set_background_bootstrap_handler(background_sync_bootstrap_slot.forwarder());
    AgentVaultWorkspaceService vault_workspace_service(AgentVaultWorkspaceService::Dependencies{
        vault_runtime.workspace_runtime_references(),
        &session_state,
        [&session_client] { return session_client.session_cookie(); },
        account_guid,
        vault_config,
        vault_config_for_vault_workspace,
        &command_service,
        &blocking_pool,
        [&vault_activation](const vault::VaultWorkspace *workspace) {
            vault_activation.apply_active_workspace(workspace);
        },
        open_active_workspace_slot.content(),
        schedule_rejection_confirmation,
        &runtime_support::fallback_error,
        &reconcile_vault_presentation_from_settings,
        &reconcile_vault_presentation_from_selected_workspace,
        open_active_workspace_with_completion_slot.content(),
        restore_immediate_trash_jobs_slot.content(),
        [&publisher] { return publisher.broadcast_snapshot(); },
        &make_agent_vault_snapshot_response,
        config.allow_local_http});
    // The workspace service was built with callbacks into activation, so the opposite direction
    // can be connected only now.
    vault_activation.set_workspace_observer(&vault_workspace_service);
    refresh_vault_workspaces_slot.fill([&vault_workspace_service] { vault_workspace_service.refresh_workspaces_for_bootstrap({}); });
    // Takes a generation from the engine when the vault context begins to change and can later ask
    // whether that generation is still current. Work that finishes after another change can so be
    // told apart from work that still applies. The suppression flag is a pointer into the
    // activation service, so both see one value.
    AgentVaultLifecycleService vault_lifecycle(AgentVaultLifecycleService::Dependencies{
        vault_runtime.lifecycle_runtime_references(),
        &session_state,
        [&session_client] { return session_client.session_cookie(); },
        account_guid,
        vault_config,
        vault_config_for_vault_workspace,
        &command_service,
        &blocking_pool,
        session_state.secure_store_service,
        config.secure_store_timeout_ms,
        &vault_activation.remembered_unlock_suppressed(),
        [&vault_sync_engine] { return vault_sync_engine.begin_context_transition(); },
        [&vault_sync_engine](std::uint64_t generation) {
            return vault_sync_engine.context_is_current(generation);
        },
        [&vault_activation] { vault_activation.clear_key_material_state(); },
        [&vault_sync_engine] { vault_sync_engine.stop_for_lock(); },
        schedule_rejection_confirmation,
        &runtime_support::fallback_error,
        [&publisher] { return publisher.broadcast_snapshot(); },
        &make_agent_vault_snapshot_response,
        {},
        background_sync_bootstrap_slot.forwarder()});
    // Filled with a function that makes a handler, not with the handler itself. Each call from the
    // relay runtime thus gets a handler created by the auth service at that time.
    relay_cookie_rotation_slot.fill([&auth_service] {
        return auth_service.make_session_cookie_rotation_handler(QStringLiteral("relay"), QString());
    });
    // The common restart for all transfer work, used by the power service. It asks the relay
    // queue, the vault coordinator and the sync engine in turn; the relay is checked first because
    // its pointer can be empty during teardown.
    schedule_all_transfer_work_slot.fill([&relay_runtime, &vault_coordinator, &vault_sync_engine] {
        if (relay_runtime)
            relay_runtime->schedule_queue();
        vault_coordinator.schedule();
        vault_sync_engine.schedule_bootstrap(0);
    });
    // Has to come after the slots for account, team workspace and cookie rotation are filled.
    // Initialised where it was constructed, the relay runtime would have asked them while they
    // were still empty.
    relay_runtime->initialize();
    // Only constructed here. The lifecycle starts the restore through a callback, so no saved
    // session is validated while services are still being wired.
    AgentSessionRestoreService session_restore(AgentSessionRestoreService::Dependencies{
        &session_state,
        &auth_state,
        &session_client,
        &command_service,
        [&auth_service, &resolver] { auth_service.refresh_session_state_from_store(resolver); },
        auth_dependencies_remember,
        [&auth_service](QString *error) { return auth_service.clear_agent_session(error); },
        [&auth_service] { auth_service.set_auth_signed_out(); },
        [&auth_service](int delay_ms) { auth_service.schedule_session_keepalive(delay_ms); },
        [&background_sync_bootstrap_slot](const QString &reason) {
            if (background_sync_bootstrap_slot.filled())
                background_sync_bootstrap_slot.forwarder()(reason);
        },
        [&publisher] { return publisher.broadcast_snapshot(); },
        [&auth_service] { return auth_service.validate_current_session(); },
        1800000,
        60000,
    });

    // Maps method names to the services that answer them. Each service publishes its own list of
    // names, and each handler moves the reply on, so exactly one receiver is left to answer the
    // request.
    AgentIpcFeatureRouter router;
    AgentTransferResourceService transfer_resource_service(AgentTransferResourceService::Dependencies{
        governor, session_state.state_store_path, session_state.state_store_open, &command_service,
        &blocking_pool, [&publisher] { return publisher.broadcast_snapshot(); }});
    router.register_handler(AgentTransferResourceService::ipc_methods(),
                            [&transfer_resource_service](const QJsonObject &request, AgentIpcReply reply) {
                                transfer_resource_service.handle_ipc(request, std::move(reply));
                            });
    // Uses its own action generation from the vault runtime's admission bundle, separate from the
    // one the admission service receives below, so actions of the two do not make each other
    // stale.
    AgentVaultVerificationExportService vault_verification_export(
        AgentVaultVerificationExportService::Dependencies{
            vault_state, vault_runtime.worker_generation(),
            *vault_runtime.transfer_admission_runtime_references().verification_export.action_generation,
            session_workspace_context, vault_workspace_context, &command_service, &blocking_pool,
            [&publisher] { return publisher.broadcast_snapshot(); }});
    router.register_handler(AgentVaultVerificationExportService::ipc_methods(),
                            [&vault_verification_export](const QJsonObject &request,
                                                         AgentIpcReply reply) {
                                vault_verification_export.handle_ipc(request, std::move(reply));
                            });
    router.register_handler(AgentPowerService::ipc_methods(),
                            [&power_service](const QJsonObject &request, AgentIpcReply reply) {
                                power_service.handle_ipc(request, std::move(reply));
                            });
    router.register_handler(AgentAuthRuntimeService::ipc_methods(),
                            [&auth_service](const QJsonObject &request, AgentIpcReply reply) {
                                auth_service.handle_ipc(request, std::move(reply));
                            });
    router.register_handler(AgentTeamsRuntimeService::ipc_methods(),
                            [&teams_service](const QJsonObject &request, AgentIpcReply reply) {
                                teams_service.handle_ipc(request, std::move(reply));
                            });
    // The pointer is captured by reference and checked at each request, because the relay runtime
    // is destroyed by hand while the router still exists.
    router.register_handler(AgentRelayRuntimeService::ipc_methods(),
                            [&relay_runtime](const QJsonObject &request, AgentIpcReply reply) {
                                if (relay_runtime)
                                    relay_runtime->handle_ipc(request, std::move(reply));
                            });
    router.register_handler(AgentTransferQueueIpcService::ipc_methods(),
                            [&transfer_queue_service](const QJsonObject &request, AgentIpcReply reply) {
                                if (transfer_queue_service)
                                    transfer_queue_service->handle_ipc(request, std::move(reply));
                            });
    // Manages cloud transfers with the shared session client, and has its own name for cookie
    // rotation, so its rotations are distinguishable from those of the relay.
    AgentCloudTransferManagementService cloud_transfer_management(
        AgentCloudTransferManagementService::Dependencies{
            &session_state, &resolver, &session_client, &blocking_pool, &command_service,
            [&auth_service] {
                return auth_service.make_session_cookie_rotation_handler(
                    QStringLiteral("cloud-management"), QString());
            },
            [&auth_service] { return auth_service.make_session_cookie_rotation_validity_guard(QString()); },
            [&relay_runtime](const QString &transfer_id, AgentCloudRevokeOutcome outcome) {
                // Only the outcome "revoked" is passed on as true; any other outcome ends the send
                // with false. The relay runtime thus needs to know nothing of the outcome type.
                if (relay_runtime)
                    relay_runtime->end_revoked_cloud_send(
                        transfer_id, outcome == AgentCloudRevokeOutcome::revoked);
            }});
    router.register_handler(AgentCloudTransferManagementService::ipc_methods(),
                            [&cloud_transfer_management](const QJsonObject &request, AgentIpcReply reply) {
                                cloud_transfer_management.handle_ipc(request, std::move(reply));
                            });
    router.register_handler(AgentVaultWorkspaceService::ipc_methods(),
                            [&vault_workspace_service](const QJsonObject &request, AgentIpcReply reply) {
                                vault_workspace_service.handle_ipc(request, std::move(reply));
                            });
    // Uploads and intake need each other. The uploads object captures this variable by reference,
    // so it sees the address assigned after the intake service is built. Until then the pointer is
    // null and the verification callback does nothing.
    AgentVaultPublicVaultIntakeService *vault_public_intake_ref = nullptr;
    AgentVaultPublicVaultIntakeUploads vault_public_intake_uploads(AgentVaultPublicVaultIntakeUploads::Dependencies{
        vault_runtime.public_vault_intake_runtime_references(),
        &session_state,
        config.network_timeout_ms,
        config.secure_store_timeout_ms,
        config.allow_local_http,
        &command_service,
        &blocking_pool,
        &runtime_support::fallback_error,
        [&publisher] { return publisher.broadcast_snapshot(); },
        &make_agent_vault_snapshot_response,
        {},
        [&vault_coordinator](const std::vector<DesktopVaultResumeRecord> &resumes,
                             const std::vector<DesktopTransferQueueRecord> &queue_records) {
            // Hands the coordinator records of uploads that have already been admitted, resume and
            // queue records together. Scheduling is a separate callback, so a batch can be
            // published first and started afterwards.
            vault_coordinator.publish_durable_admission(resumes, queue_records);
        },
        [&vault_coordinator] { vault_coordinator.schedule(); },
        [&vault_public_intake_ref](const QStringList &file_paths, const QString &folder_path,
                                   const QString &sender_note, const QString &access_code,
                                   AgentVaultPublicVaultIntakeService::Callback done) {
            if (vault_public_intake_ref)
                vault_public_intake_ref->enqueue_verification(file_paths, folder_path, sender_note, access_code,
                                                              std::move(done));
        },
        {}});
    AgentVaultPublicVaultIntakeService vault_public_intake(AgentVaultPublicVaultIntakeService::Dependencies{
        vault_runtime.public_vault_intake_runtime_references(),
        [&session_state, &resolver] {
            // The base address of a signed-in session wins if it has one. In the other cases,
            // signed out, no active session or an empty address, the resolver's bootstrap endpoint
            // is used, so public intake also works without an account.
            if (session_state.signed_in && session_state.active_session
                && !session_state.active_session->app_base_url.isEmpty())
                return session_state.active_session->app_base_url;
            return resolver.bootstrap_endpoint().app_base_url;
        },
        config.network_timeout_ms,
        &command_service,
        &blocking_pool,
        310,
        make_background_work_predicate(AgentBackgroundWorkFlags{
            runtime_stopping, update_activity, system_suspended, priority_depth}),
        &runtime_support::fallback_error,
        [&publisher] { return publisher.broadcast_snapshot(); },
        &make_agent_vault_snapshot_response,
        config.allow_local_http,
        {},
        [&vault_public_intake_uploads](AgentPublicVaultIntakeUploadBatch batch,
                                       AgentVaultPublicVaultIntakeService::Callback done) {
            vault_public_intake_uploads.enqueue_upload_batch(std::move(batch), std::move(done));
        },
        [&vault_public_intake_uploads](const QJsonObject &request, AgentIpcReply reply) {
            vault_public_intake_uploads.handle_upload(request, std::move(reply));
        }});
    // Completes the pair. It comes before the intake methods are registered, so no request can
    // reach the uploads object while the pointer is still null.
    vault_public_intake_ref = &vault_public_intake;
    router.register_handler(AgentVaultPublicVaultIntakeService::ipc_methods(),
                            [&vault_public_intake](const QJsonObject &request, AgentIpcReply reply) {
                                vault_public_intake.handle_ipc(request, std::move(reply));
                            });
    router.register_handler(AgentVaultLifecycleService::ipc_methods(),
                            [&vault_lifecycle](const QJsonObject &request, AgentIpcReply reply) {
                                vault_lifecycle.handle_ipc(request, std::move(reply));
                            });
    // "Delete now" and a created vault reach Vault Sync's engine through these two.
    const auto immediate_delete_bridge =
        std::make_shared<RuntimeVaultImmediateDeleteBridge<AgentVaultSyncEngineService>>(&vault_sync_engine);
    // Both bridges keep a plain pointer to the sync engine while being shared themselves. The
    // services that hold them are declared after the engine and are destroyed before it.
    const auto provisioning_sync_bridge =
        std::make_shared<RuntimeVaultProvisioningSyncBridge<AgentVaultSyncEngineService>>(&vault_sync_engine);
    // After a change in the browser two things follow that this service only triggers: a new sync
    // plan for the affected workspace and a refresh of the shown vault.
    AgentVaultBrowserMutationService vault_browser_mutation(AgentVaultBrowserMutationService::Dependencies{
        vault_runtime.browser_mutation_runtime_references(), &vault_workspace_context,
        vault_config_for_vault_workspace, &command_service, &blocking_pool,
        schedule_rejection_confirmation, &runtime_support::fallback_error,
        [&publisher] { return publisher.broadcast_snapshot(); }, &make_agent_vault_snapshot_response,
        &session_state, account_guid,
        immediate_delete_bridge,
        [&vault_sync_engine](const vault::VaultWorkspace &workspace) {
            vault_sync_engine.schedule_replan_for_active_workspace(workspace);
        },
        [&vault_presentation_refresh] { vault_presentation_refresh.schedule(true); },
        config.allow_local_http});
    router.register_handler(AgentVaultBrowserMutationService::ipc_methods(),
                            [&vault_browser_mutation](const QJsonObject &request, AgentIpcReply reply) {
                                vault_browser_mutation.handle_ipc(request, std::move(reply));
                            });
    AgentVaultAdminService vault_admin(AgentVaultAdminService::Dependencies{
        vault_runtime.admin_runtime_references(),
        [&session_workspace_context] { return session_workspace_context.ensure_session_cookie(); },
        vault_config_for_vault_workspace, &command_service, &blocking_pool, schedule_rejection_confirmation,
        &runtime_support::fallback_error, &reconcile_vault_presentation_from_settings,
        [&publisher] { return publisher.broadcast_snapshot(); }, &make_agent_vault_snapshot_response,
        config.allow_local_http});
    router.register_handler(AgentVaultAdminService::ipc_methods(),
                            [&vault_admin](const QJsonObject &request, AgentIpcReply reply) {
                                vault_admin.handle_ipc(request, std::move(reply));
                            });
    // Admits new vault transfers and passes them to the coordinator, which it holds by reference.
    // It is given the session state and the secure store time-out, but no secure store object of
    // its own.
    AgentVaultTransferAdmissionService vault_admission(AgentVaultTransferAdmissionService::Dependencies{
        vault_state, vault_runtime.worker_generation(),
        *vault_runtime.transfer_admission_runtime_references().admission.action_generation, session_state,
        &session_workspace_context, command_service, blocking_pool, config.secure_store_timeout_ms,
        vault_coordinator, vault_workspace_context, schedule_rejection_confirmation, &runtime_support::fallback_error,
        [&publisher] { return publisher.broadcast_snapshot(); }, &make_agent_vault_snapshot_response, {}, {}, {}});
    router.register_handler(AgentVaultTransferAdmissionService::ipc_methods(),
                            [&vault_admission](const QJsonObject &request, AgentIpcReply reply) {
                                vault_admission.handle_ipc(request, std::move(reply));
                            });
    AgentVaultProvisioningService vault_provisioning(AgentVaultProvisioningService::Dependencies{
        vault_runtime.provisioning_runtime_references(),
        [&session_workspace_context] { return session_workspace_context.ensure_session_cookie(); },
        [&session_workspace_context](const QString &id) -> std::optional<teams::TeamWorkspace> {
            // The lookup returns a pointer into the teams state, which may change later. It is
            // copied into an optional, so the provisioning service keeps a value of its own, and a
            // null pointer becomes an empty optional.
            const teams::TeamWorkspace *team = session_workspace_context.team_workspace_for_id(id);
            return team ? std::optional<teams::TeamWorkspace>(*team) : std::nullopt;
        },
        vault_config,
        [&session_workspace_context](const teams::TeamWorkspace &team) {
            return session_workspace_context.vault_config_for_workspace(team);
        },
        [&session_workspace_context](const teams::TeamWorkspace &team) {
            return session_workspace_context.teams_config_for_workspace(team);
        },
        &command_service,
        &blocking_pool,
        provisioning_sync_bridge,
        [&vault_activation](const vault::VaultWorkspace *workspace) {
            vault_activation.apply_active_workspace(workspace);
        },
        &reconcile_vault_presentation_from_selected_workspace,
        schedule_rejection_confirmation,
        &runtime_support::fallback_error,
        [&publisher] { return publisher.broadcast_snapshot(); },
        &make_agent_vault_snapshot_response});
    router.register_handler(AgentVaultProvisioningService::ipc_methods(),
                            [&vault_provisioning](const QJsonObject &request, AgentIpcReply reply) {
                                vault_provisioning.handle_ipc(request, std::move(reply));
                            });
    AgentVaultSyncIpcService vault_sync_ipc(AgentVaultSyncIpcService::Dependencies{
        &vault_sync_engine, [&publisher] { return publisher.broadcast_snapshot(); },
        &make_agent_vault_snapshot_response});
    // Kept under a name because it is registered twice: for the exact method names, and for the
    // whole family with the common prefix.
    const AgentIpcHandler vault_sync_handler = [&vault_sync_ipc](const QJsonObject &request, AgentIpcReply reply) {
        vault_sync_ipc.handle_ipc(request, std::move(reply));
    };
    router.register_handler(AgentVaultSyncIpcService::ipc_methods(), vault_sync_handler);
    // A misspelt Vault Sync method is answered by the Vault Sync service, in its words.
    router.register_family_handler(QStringLiteral("vault.sync."), vault_sync_handler);
    // Works on the same priority depth that the background predicates read. Its callbacks schedule
    // a broadcast, the vault transfers and the relay queue, so work held back by priority calls
    // can be picked up again.
    AgentIpcPriorityGate priority_gate(make_priority_gate_dependencies(
        &command_service, priority_depth, runtime_stopping, [&publisher] { publisher.schedule_broadcast(); },
        [&vault_coordinator] { vault_coordinator.schedule(); },
        [&relay_runtime] {
            if (relay_runtime)
                relay_runtime->schedule_queue();
        }));
    priority_gate.install(server);

    // Joins the router with the update, teams and auth operations. Actions come in as callbacks,
    // so this service does not depend on the full types of the services behind them.
    AgentRuntimeCoreIpcService core_ipc(AgentRuntimeCoreIpcService::Dependencies{
        broadcaster,
        command_service,
        router,
        publisher,
        updates_state,
        {[&update_service](bool user_initiated) { return update_service.check(user_initiated); },
         [&update_service] { return update_service.download(); },
         [&update_service] { return update_service.install(); },
         [&update_service] { return update_service.dismiss(); }},
        session_state,
        auth_state,
        teams_state,
        {[&teams_service](const QString &id) { return teams_service.select_workspace(id); },
         [&teams_service] { teams_service.clear_vault_access_unlock(); }},
        snapshot_sequence,
        identity,
        5000,
        uptime,
        [&auth_service] { auth_service.reset_auth_flow_sensitive_state(); },
        priority_depth,
    });
    // Installed after the last feature handler is registered, so a request does not find a router
    // that knows only part of the methods.
    core_ipc.install();

    // Receives the finished parts and the steps for moving, starting and stopping them. Many
    // neighbouring arguments are plain callbacks of the same type, so two swapped entries would
    // still compile; compare with the struct before changing the order.
    AgentRuntimeLifecycle lifecycle(AgentRuntimeLifecycle::Dependencies{
        d->app, context, profile_id, endpoint, main_loop_lag, publisher,
        session_state.state_store_open, state_store, blocking_pool, secure_store_maintenance,
        250, 500, 1000, [&update_service] { update_service.stop(); }, governor,
        [&memory_accounting] { return memory_accounting.start(); },
        [&memory_accounting] { memory_accounting.stop(); },
        [&auth_service, &network_manager, &session_client, &relay_runtime](QThread *thread) {
            // Qt lets an object be moved only from the thread it currently belongs to, so this
            // step has to be called on the thread that built these objects. The network manager
            // and the session client go together because the client sends through the manager.
            auth_service.move_timers_to_thread(thread);
            network_manager.moveToThread(thread);
            session_client.moveToThread(thread);
            if (relay_runtime)
                relay_runtime->move_runtime_objects_to_thread(thread);
        },
        [&auth_service, &vault_presentation_refresh, &vault_activation] {
            // Nothing of a session flow runs past the quit: a completion the pool still posts
            // is dropped, and the service's own threads have ended. An activation finishing
            // late no longer reaches Vault Sync, which stops next.
            vault_activation.set_sync_observer(nullptr);
            // Refresh and timers are stopped before the service is disarmed and its threads are
            // ended, so no timer starts new session work while the threads are being waited for.
            vault_presentation_refresh.stop();
            auth_service.stop_timers();
            auth_service.disarm();
            auth_service.stop_threads();
        },
        [&session_restore] { session_restore.restore_saved_session(); },
        [] { AgentAuthWorkerService::abort_validations_without_events(); },
        report,
        [&relay_runtime] {
            if (relay_runtime)
                relay_runtime->schedule_queue();
        },
        [&relay_runtime] {
            if (relay_runtime)
                relay_runtime->clear_state();
        },
        5000,
        &vault_runtime,
        &vault_sync_engine,
        vault_state_reset_slot.content()});
    // Runs the agent. All that follows is teardown, and it happens while the locals above still
    // exist, so the order below can differ from their order of destruction.
    const int exit_code = lifecycle.run();
    // Before the command service, the pool and the publisher go: completions still queued
    // find the service disarmed.
    auth_service.disarm();

    // Nothing may call into the power service or the slots once teardown begins, and no
    // inhibition outlives the agent.
    system_sleep_state_slot.clear();
    // Emptying a slot affects the forwarders already given away, which is why the holders need not
    // be visited one by one. The slots themselves are destroyed only later, with the other locals.
    power_backend_available_slot.clear();
    power_reconcile_slot.clear();
    power_vault_changed_slot.clear();
    power_vault_removed_slot.clear();
    schedule_all_transfer_work_slot.clear();
    background_sync_bootstrap_slot.clear();
    vault_state_reset_slot.clear();
    vault_sync_replan_slot.clear();
    sync_interactive_busy_slot.clear();
    restore_immediate_trash_jobs_slot.clear();
    // The lifecycle's stop callback does the same. Repeating it costs nothing and also covers a
    // run that ended without getting to that callback.
    vault_activation.set_sync_observer(nullptr);
    // The monitor is declared before the power service and outlives it, so its handlers are
    // removed first. After that a sleep or availability event has nowhere to go.
    power_monitor.set_sleep_state_handler({});
    power_monitor.set_availability_handler({});
    // Done explicitly and after the handlers are gone, so that no late event can ask for the
    // inhibition again once it has been released.
    power_monitor.release_sleep_inhibition();
    // The application object outlives this function, while the connected lambda refers to a local
    // of it. Taking the connection away here ties its life to that of the monitor.
    QObject::disconnect(release_on_quit);
    // Before the delta publisher, the power service and the slots it reaches; readers find
    // the pointer empty first.
    transfer_queue_service.reset();
    // The pointer is emptied first and the service destroyed afterwards. While its destructor
    // runs, the state getter already returns the empty state and the guarded lambdas skip their
    // calls, so nothing reads a half-destroyed service. Left to the end of the scope, it would go
    // after the slots and services it refers to.
    std::unique_ptr<AgentRelayRuntimeService> retired_relay_runtime = std::move(relay_runtime);
    retired_relay_runtime.reset();
    return exit_code;
}

} // namespace vorlen::desktop::agent_detail
