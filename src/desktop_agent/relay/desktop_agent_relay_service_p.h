#pragma once

// The relay runtime's state object, shared by the desktop_agent_relay_service*.cpp files and
// the tests of this library; nothing outside the relay runtime includes it.

#include "desktop_agent/cloud/desktop_agent_cloud_relay_transport_router.h"
#include "desktop_agent/relay/desktop_agent_relay_admission.h"
#include "desktop_agent/relay/cloud/desktop_agent_relay_cloud_parent_drafts.h"
#include "desktop_agent/relay/desktop_agent_relay_service.h"
#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_client.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_client_config.h"
#include "desktop_client/relay/relay_http_records.h"
#include "desktop_client/relay/relay_transfer_clock.h"
#include "desktop_client/relay/relay_transport.h"
#include "desktop_client/transfers/desktop_transfer_queue_dedupe.h"
#include "desktop_client/session/workspace_product_context_client.h"
#include "native_relay/cloud/cloud_transfer_coordinator.h"
#include "native_relay/transport/worker_relay_transport.h"
#include "native_client/native_secure_store.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QMetaObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vorlen::desktop::agent_detail {

// The relay client of one direction and what it was built for.
struct RelayRuntime
{
    // Declared so that destruction releases the account, cookie and endpoint, then the
    // client, and the transport last.
    std::shared_ptr<relay::RelayTransport> transport;
    std::unique_ptr<relay::RelayClient> client;
    QUrl endpoint;
    QString session_cookie;
    QString account_identity;
    quint64 cookie_generation = 0;
};

struct AgentRelayRuntimeService::Impl : std::enable_shared_from_this<AgentRelayRuntimeService::Impl>
{
    using Record = DesktopTransferQueueRecord;

    struct RelayReconnectAdmissionWaiter
    {
        relay::RelayTransferDirection direction = relay::RelayTransferDirection::send;
        QString transfer_id;
        std::function<void(bool)> completion;
    };
    struct ProductContextWaiter
    {
        QString request_id;
        std::function<void(QJsonObject)> reply;
    };
    // What the list shows of a bundle record once its names are decrypted.
    struct BundlePresentation
    {
        QByteArray key;
        QJsonArray child_names;
        QUrl link;
        qint64 next_attempt_ms = 0;
        bool loaded = false;
        bool visible = true;
    };
    // A background-uploading cloud sender parent as its polls left it.
    struct CloudBackgroundProgress
    {
        QJsonObject last_progress;
        QHash<QString, QJsonObject> progress_files;
        QString owner_identity;
        QString message;
        qint64 next_poll_at_ms = 0;
        qint64 next_handoff_at_ms = 0;
        qint32 failure_count = 0;
        qint32 next_file = 0;
        bool in_flight = false;
        bool progress_known = false;
        bool repair_requested = false;
        bool finalization_started = false;
        bool seal_sent = false;
        bool staging_recovery_unavailable = false;
    };
    // What the activity of a cloud parent last showed, for its clocks.
    struct CloudParentActivity
    {
        qint64 last_bytes_sent = 0;
        QElapsedTimer progress_clock;
        QElapsedTimer phase_clock;
        QString phase;
    };
    struct PendingDownloadMetadata;
    // One "relay.beginBundleReceive" from its request to its answer, shared by the runtime, its
    // timers and the attempt running on the worker pool. Only `finished` and `attempts` change
    // once the request step is over; the worker reads nothing else that does.
    struct BundleReceiveSetup
    {
        QString request_id;
        QString download_link;
        QString destination_directory;
        QString correlation_id;
        // The parent row's template: its queue id and secret reference are fixed here.
        Record record;
        relay::RelayClientConfig config;
        std::shared_ptr<relay::RelayTransferClock> clock;
        qint64 deadline_ms = 0; // on `clock`'s steady milliseconds
        std::function<void(QJsonObject)> reply;
        std::atomic<bool> finished{false};
        std::atomic<qint32> attempts{0};
        bool admission_started = false;

        [[nodiscard]] bool expired() const { return clock->steady_ms() >= deadline_ms; }
        [[nodiscard]] qint64 remaining_ms() const { return deadline_ms - clock->steady_ms(); }
    };

    explicit Impl(Dependencies dependencies);
    ~Impl();
    Impl(const Impl &) = delete;
    Impl &operator=(const Impl &) = delete;

    // Lifecycle.
    void initialize();
    void clear_state();
    void invalidate_product_context();
    void refresh_selected_product_context();
    void move_runtime_objects_to_thread(QThread *thread);

    // Requests and answers.
    void handle_ipc(const QJsonObject &request, std::function<void(QJsonObject)> reply);
    [[nodiscard]] QJsonObject snapshot_response(
        const QString &request_id, bool ok, const QJsonObject &snapshot) const;
    void complete(const std::function<void(QJsonObject)> &reply, const QString &request_id, bool ok);
    [[nodiscard]] QString relay_queue_id_for_transfer(const QString &transfer_id) const;
    [[nodiscard]] QString relay_queue_id_for_request(const QString &id) const;
    [[nodiscard]] RelayRuntime &runtime_for(DesktopTransferQueueDirection direction);
    [[nodiscard]] const RelayRuntime &runtime_for(DesktopTransferQueueDirection direction) const;
    [[nodiscard]] relay::RelayClient *client_for(DesktopTransferQueueDirection direction) const;

    // The queue and its one write path.
    [[nodiscard]] Record *relay_queue_record_by_id(const QString &queue_id);
    // A saved row takes the place of its copy in memory (or joins the others) and is announced;
    // the caller rebuilds the indexes once every row of its save is placed.
    void place_saved_relay_queue_row(const Record &row);
    bool upsert_relay_queue_record(Record record, bool persist, bool allow_stopped_completion);
    bool apply_relay_queue_dedupe(bool persist, bool cancel_dropped_runtimes);
    void cancel_relay_runtime_transfer_for_queue_record(const Record &record);
    [[nodiscard]] bool state_store_open() const;

    // Client configurations, the runtime factory and reconnect admission.
    [[nodiscard]] relay::RelayClientConfig relay_config_for_send();
    [[nodiscard]] relay::RelayClientConfig relay_config_for_receive();
    void install_runtime_callbacks(relay::RelayClientConfig &config, relay::RelayTransferDirection direction);
    // May be called on any thread; the transports learn the cookie on the runtime thread.
    [[nodiscard]] std::function<void(const QString &)> relay_cookie_rotation_handler();
    void adopt_rotated_session_cookie(const QString &cookie);
    void request_relay_reconnect_admission(relay::RelayTransferDirection direction,
        const QString &transfer_id, std::function<void(bool)> completion);
    void release_relay_reconnect_admission(relay::RelayTransferDirection direction, const QString &transfer_id);
    bool ensure_relay_session_cookie();
    bool ensure_relay_runtime(RelayRuntime &runtime, const relay::RelayClientConfig &config);
    // Hands a changed session cookie to the transports built for the active account; first
    // step of every state refresh.
    void synchronize_relay_runtime_credentials();
    // The state refresh's two closures: the runtime's live snapshots, retired ones left out,
    // into the refresh's map by transfer id (a later runtime replaces an earlier entry); and
    // whether a snapshot belongs to a record whose activity was cleared, so it is not listed.
    void collect_relay_runtime_snapshots(
        const RelayRuntime &runtime, QMap<QString, relay::RelayTransferSnapshot> &snapshots) const;
    [[nodiscard]] bool relay_snapshot_activity_cleared(const relay::RelayTransferSnapshot &snapshot) const;

    // Resume persistence: what a running transfer needs after a restart, and the commit and
    // durability questions its transport asks while its lane waits.
    void persist_relay_resume_state(relay::RelayTransferDirection direction, const QString &id);
    void persist_relay_resume_persistence(
        const relay::RelayTransferSnapshot &snapshot, const relay::RelayResumeMetadata &metadata);
    [[nodiscard]] QString relay_resume_persistence_fingerprint(
        const relay::RelayTransferSnapshot &snapshot, const relay::RelayResumeMetadata &metadata) const;
    bool persist_relay_queue_resume_binding(Record *record, const QString &server_id, QString *error);
    // Whether a cloud-backed record names `server_id` as its cloud transfer.
    [[nodiscard]] bool cloud_record_names_transfer(const QString &server_id);
    [[nodiscard]] QString relay_queue_id_for_server_resume(
        relay::RelayTransferDirection direction, const QString &server_id) const;
    bool commit_worker_resume(relay::RelayTransferDirection direction, const QString &id,
        const relay::RelayResumeMetadata &metadata);
    // Saves a resume secret unless this runtime already saved that value under that name.
    bool save_relay_resume_secret(const QString &name, const QString &value, QString *error);
    [[nodiscard]] bool relay_send_checkpoint_is_durable(const QString &id);
    [[nodiscard]] bool bundle_child_resume_checkpoint_is_durable(
        const QString &id, const relay::RelayResumeMetadata &metadata) const;

    // Hooks of the transfer-queue service, after it persisted a change; removal and pruning.
    void apply_persisted_queue_update(Record record, QueueControlOperation operation);
    // Pauses one child runtime of a paused bundle; false when it goes on running.
    bool pause_bundle_child_runtime(relay::RelayClient &client, const QString &queue_id, const QString &transfer_id);
    void prepare_bundle_resume(const Record &record);
    void apply_persisted_queue_removal(const Record &record);
    void apply_persisted_queue_history(const Record &record);
    void apply_persisted_queue_activity_clear(const Record &record);
    void remove_relay_queue_record(const QString &queue_id, bool remove_stored);
    // Rows already reported removed whose delete the database refused: deleted again by every
    // scheduler pass, and kept out of memory until they are gone.
    void retry_stored_queue_removals();
    [[nodiscard]] bool stored_removal_pending(const QString &queue_id) const;
    // A row that was never taken (a rolled-back admission) whose delete the database refused:
    // deleted again with those above.
    void keep_deleting_stored_row(const QString &queue_id);
    void prune_cleared_activity();
    // Drops the per-queue caches of the state reduction for this (untrimmed) id.
    void forget_relay_activity_caches(const QString &queue_id);

    // The Zazuv limits of the selected workspace, their load and the requests waiting for it.
    void handle_refresh_product_context(const QJsonObject &request, std::function<void(QJsonObject)> reply);
    [[nodiscard]] QString current_product_workspace_id() const;
    [[nodiscard]] QString product_context_key(const QString &account_id, const QString &workspace_id) const;
    [[nodiscard]] bool current_product_context_has_eligible_dero_zaru(
        const QString &workspace_id, const QString &dero_zaru_id, qint64 *max_file_size_out) const;
    void complete_product_context_load(qint64 generation, const QString &account_id,
        const QString &workspace_id, const WorkspaceProductContextResult &result, bool encryption_enabled);
    void complete_product_context_waiters(bool ok);
    [[nodiscard]] WorkspaceProductContextClientConfig product_context_config_for_selected_workspace();
    [[nodiscard]] WorkspaceProductContextClientConfig product_context_config_for_user_account() const;

    // What the cloud road of "relay.beginSend" takes over from the common checks.
    struct CloudSendRequest
    {
        QString request_id;
        QJsonObject params;
        QList<relay::RelayFileSnapshot> files;
        std::optional<relay::RelayBundleManifest> manifest;
        QJsonObject tree;
        QString workspace_id;
        QString funding;
    };

    // The live send request and the admission hand-off it shares with the receive requests.
    void handle_begin_send(const QJsonObject &request, std::function<void(QJsonObject)> reply);
    bool enqueue_relay_queue_admission(const QString &request_id, AgentRelayQueueAdmissionRequest request,
        std::function<void(QJsonObject)> reply);
    void apply_relay_queue_admission(const QString &request_id, const AgentRelayQueueAdmissionRequest &request,
        bool receive, qint64 enqueued_queue_generation, const std::function<void(QJsonObject)> &reply,
        const AgentRelayQueueAdmissionResult &result);

    // The live receive request, admitted through the same hand-off, and the link metadata
    // look-up that comes before it.
    void handle_begin_receive(const QJsonObject &request, std::function<void(QJsonObject)> reply);
    void handle_fetch_download_metadata(const QJsonObject &request, std::function<void(QJsonObject)> reply);
    void finish_download_metadata(const std::function<void(QJsonObject)> &reply, const QString &request_id,
        qint64 generation, const relay::RelayDownloadMetadata &metadata);
    void answer_download_metadata(const std::function<void(QJsonObject)> &reply, const QString &request_id,
        bool ok, const QJsonObject &metadata);
    // Answers every live lookup still open with `ok` false; their late reports are dropped.
    void abandon_download_metadata_lookups();

    // The bundle receive set-up: look-up with retries, staging, names and the parent row.
    void handle_begin_bundle_receive(const QJsonObject &request, std::function<void(QJsonObject)> reply);
    void run_bundle_receive_attempt(const std::shared_ptr<BundleReceiveSetup> &setup);
    void finish_bundle_receive_setup(
        const std::shared_ptr<BundleReceiveSetup> &setup, bool ok, const QString &message);

    // One failed file of a live bundle tried again; the others keep what they have.
    void handle_retry_bundle_child(const QJsonObject &request, std::function<void(QJsonObject)> reply);

    // The cloud road of a send: the draft parent, its admission with the service and the children.
    void begin_cloud_send(const CloudSendRequest &request, std::function<void(QJsonObject)> reply);
    // Cloud aggregate parents: the parent of a child, its children, and the parent's follow-up
    // once a child reports; a send is sealed once every file has uploaded.
    [[nodiscard]] const Record *cloud_parent_of(const Record &child) const;
    [[nodiscard]] QList<Record> cloud_children_of(const Record &parent) const;
    void update_cloud_parent_after_child(Record child, relay::RelayTransferState reported);
    void finalize_cloud_send_parent(const QString &queue_id);
    // A folder without files has nothing to move: a send is sealed at once, a download confirmed.
    void finish_cloud_directory_parent(const QString &queue_id);
    // A download once every file is in: receipt proof, restored session, placement marks, the
    // saved confirmation, completion and staging clean-up; retried while the receipt waits.
    void finalize_cloud_receive_parent(Record parent, const Record &child);
    void retry_cloud_receipt_when_due(const Record &child);
    void finish_cloud_recipient_directory_parent(const QString &queue_id);
    [[nodiscard]] bool send_cloud_saved_inventory(const QString &queue_id,
        const native::CloudRecipientPreview &preview, const QString &bearer, bool folder_form, QString *error,
        bool *gone = nullptr);
    // The service no longer has the download's transfer: it fails for good, its placed files stay,
    // its empty staging folder and its receive session's secrets go.
    void end_gone_cloud_receive_parent(const QString &queue_id, const native::CloudRecipientPreview &preview);
    // Removes the staging folder of a completed download once it is empty and still its own.
    bool cleanup_completed_cloud_recipient_staging(const QString &queue_id);
    // The scheduler's pass over downloads whose receipt or staging clean-up is owed.
    void retry_cloud_recipient_receipts();
    [[nodiscard]] std::optional<QString> cloud_parent_key_text(const Record &parent, QString *error) const;
    // Seals `local_state` into the stored row of `parent` while that row is unchanged.
    [[nodiscard]] bool store_cloud_parent_local_state(
        Record *parent, const QString &key_text, const QJsonObject &local_state, QString *error);
    // Whether a finished cloud parent and its files may leave the queue: nothing of it runs,
    // no transport still holds a file and no revocation, release or clean-up is owed.
    [[nodiscard]] bool can_forget_cloud_parent(const Record &parent, const std::vector<Record> &records) const;
    // True when no earlier receive of the parent's cloud transfer stands in the way: none was
    // stored, or a cancelled one whose release and clean-up ended was removed as one family.
    [[nodiscard]] bool retire_cancelled_cloud_receive(const QString &parent_queue_id, QString *error);
    // The cloud road of "relay.beginReceive": the preview of the link, the destination and its
    // staging folder, one checkpoint secret per file, then the parent and its files saved at once.
    void handle_begin_cloud_receive(const QString &request_id, const QJsonObject &params, const QUrl &link,
        std::function<void(QJsonObject)> reply);
    // Background uploads: the 2000 ms poll of every such parent and one step for one parent.
    void poll_cloud_background_parents();
    bool process_cloud_background_parent(const QString &queue_id, bool force);
    // The service no longer has the transfer: the parent and its unfinished files fail for good.
    void end_gone_cloud_background_parent(const QString &queue_id, const QString &transfer_id, const Record &scope);
    void schedule_cloud_background_follow_up(const QString &queue_id, qint64 generation, const QString &owner,
        const QUrl &api, const QString &transfer_id, const QString &secret_ref);
    [[nodiscard]] QUrl active_api_base_url() const;
    // Runs the 1000 ms and 2000 ms cloud timers only while something needs them.
    void refresh_cloud_activity_timer();
    // Moves the published cloud activity counters on by the whole seconds since the last reduction.
    void advance_cloud_activity();

    // Saved cloud links: "cloudLinks.list" and "cloudLinks.forget", answered with IPC error codes.
    void handle_saved_cloud_links(const QJsonObject &request, std::function<void(QJsonObject)> reply);
    // The links of the workspace's admitted cloud sends of this account, in stored order; an
    // unreadable secret skips its link and leaves a message in `error`.
    [[nodiscard]] QJsonArray saved_cloud_links(const QString &workspace_id, QString *error);

    // Retried work of cloud sends: the revocation a cancelled send still owes, and the pass over
    // parents whose files all completed but which did not.
    bool retry_pending_cloud_sender_revocation(const QString &queue_id);
    void retry_pending_cloud_sender_revocations();
    void retry_completed_cloud_receipts();
    // Cancelled cloud downloads: one save of the rows and a clean-up intent, then the release of
    // the receive session and the removal of what the download made, retried until done.
    bool cancel_cloud_recipient_queue_record(const QString &queue_id, bool release_recipient_session);
    // One read-and-save of the above; `changed` says another writer got in between.
    bool try_cancel_cloud_recipient_queue_record(
        const QString &queue_id, bool release_recipient_session, bool *changed);
    bool retry_pending_cloud_recipient_release(const QString &queue_id);
    bool retry_pending_cloud_recipient_cleanup(const QString &queue_id);
    void retry_pending_cloud_recipient_cleanups();

    // The scheduler pass.
    void schedule_relay_queue();

    // Start-up restore, artifact reconciliation and the clean-up of ended transfers.
    void restore_relay_queue_records(const QString &only_queue_id);
    void reconcile_relay_startup_artifacts();
    bool retire_legacy_relay_archive(const Record &record);
    // A cloud sender parent brought back before any of its uploads runs again; false leaves the
    // record untouched for the plain restore. Its commit adopts what was stored meanwhile.
    bool restore_cloud_parent_draft(Record &record, const std::vector<Record> &records);
    // A cloud download parent after a restart: false only when it cannot act; otherwise the
    // parent as left here (restored, rebound or paused) waits for the commit of a restored parent.
    bool restore_cloud_recipient_parent(Record &parent, const std::vector<Record> &records);
    void commit_restored_cloud_parent(Record restored, const Record &original);
    // A cloud parent and its live children paused, or resumed from their checkpoints, in one
    // compare-and-save; false with the relay error set when it could not be saved.
    bool pause_cloud_parent_record(const QString &queue_id);
    bool resume_cloud_parent_record(const QString &queue_id);
    // One failed file of a cloud parent queued again with its parent running, in one save.
    bool retry_cloud_parent_child(const Record &parent, const QString &child_id);
    bool cleanup_relay_resume_persistence(relay::RelayTransferDirection direction, const QString &transfer_id);
    void remove_bundle_child_legacy_resume_records(relay::RelayTransferDirection direction,
        const QString &first_id, const QString &second_id, const QString &third_id);
    [[nodiscard]] QString state_database_path() const;

    // State reduction: snapshots into queue states, retries, clean-ups and the published list.
    void refresh_relay_state();
    // False when a pass run inside this one (from a nested event loop) published instead.
    bool refresh_relay_state_pass();
    void reduce_bundle_child_snapshot(const relay::RelayTransferSnapshot &reported);
    void reduce_relay_snapshot(const relay::RelayTransferSnapshot &snapshot);
    void append_bundle_parent_snapshots(QList<relay::RelayTransferSnapshot> &list);
    void arm_bundle_presentation_retry();
    void retry_bundle_presentations();
    // A cloud parent's files from their own rows, and its activity and phase clocks.
    void apply_cloud_children(
        const Record &parent, relay::RelayBundleSafeState &safe, relay::RelayTransferSnapshot &snapshot);
    void apply_cloud_parent_activity(const Record &parent, const QJsonObject &payload,
        const QList<relay::RelayTransferActivity> &activities, relay::RelayTransferSnapshot &snapshot);
    // Files of a cloud parent are listed only through it: their snapshots are kept for it.
    void index_cloud_child_snapshots(const QList<relay::RelayTransferSnapshot> &working, QSet<QString> &hidden);
    // The names and link a bundle record shows, decrypted at most every 5 s unless `now`.
    QByteArray bundle_presentation_key(const Record &parent) const;
    BundlePresentation &bundle_presentation_of(const Record &parent, bool now);
    // What `before` shows stays shown for `after`, the same row without the key it came from.
    void keep_bundle_presentation(const Record &before, const Record &after);

    // Dero Zaru reservations: their release queue and the renewal of their leases.
    bool enqueue_pending_dero_zaru_release(const Record &record);
    void complete_pending_dero_zaru_release(const Record &record, bool released,
        const QString &message, qint64 generation, const QString &account_id,
        const QString &workspace_key);
    void schedule_pending_dero_zaru_release_retry(
        const Record &record, qint64 generation, const QString &account_id, const QString &workspace_key);
    void publish_dero_zaru_release_state();
    void renew_pending_dero_zaru_leases();
    [[nodiscard]] bool dero_zaru_release_is_current(
        qint64 generation, const QString &account_id, const QString &workspace_key) const;
    [[nodiscard]] QString dero_zaru_workspace_key() const;
    [[nodiscard]] relay::RelayClientConfig dero_zaru_client_config();

    // Pending bundle clears: a cancelled or cleared bundle stays a retrying record until the
    // service has cancelled it (a send) or its staging is gone (a receive).
    bool persist_bundle_clear_record(Record record);
    bool retain_pending_bundle_clear(Record record, QJsonObject payload, const QString &message);
    // One attempt to finish a pending clear; true when the record is gone for good.
    bool retry_pending_bundle_clear(const QString &queue_id);
    // Whether the child transports stopped for this bundle have all gone quiet; the quiet ones
    // give up their resume state and are forgotten.
    bool bundle_children_are_closed(const Record &record);

    // Cancellation: ends a single transfer, or starts the pending clear of a bundle. True when
    // it is done, already in force or under way.
    bool cancel_relay_queue_record(const QString &request_id);
    // A cloud parent and its live files cancelled in one save; a send then owes its revocation,
    // unless `revoked` says the service has already ended it.
    bool cancel_cloud_parent(const QString &queue_id, bool revoked = false);
    // A failed bundle becomes a pending clear and makes its first attempt; a failed cloud send's
    // activity is cleared through the retention rules.
    bool clear_failed_bundle_queue_record(const QString &request_id);
    bool clear_failed_cloud_sender_activity(const Record &record);

    // The launch of a queued record onto its relay client, and the guards it leans on.
    bool launch_queued_relay_transfer(const QString &queue_id);
    // One attempt to have the service confirm a bundle send's cancel; the record ends, or
    // retries 5 seconds later.
    void confirm_pending_bundle_cancel(Record record);
    bool launch_single_relay_send(Record record, const QJsonObject &payload);
    bool launch_single_relay_download(Record record, const QJsonObject &payload);
    // A bundle receive: settles the queued children it can from disk and starts or restores the
    // next one; once every child is saved, finalizes the bundle with the service.
    bool launch_bundle_receive(Record record, QJsonObject payload);
    bool finalize_bundle_receive(Record record, const QJsonObject &local_state,
        const relay::RelayBundleSafeState &safe_state, const QByteArray &job_key);
    // A finalized receive's stored completion lets its local-state key go; its files stay listed.
    void release_finished_bundle_receive_secret(const Record &completed);
    // A bundle send: refreshes its child sessions, starts or restores one child, or asks the
    // service whether the recipient confirmed the bundle.
    bool launch_bundle_send(Record record);
    // Nothing when the refreshed record (updated in place) goes on to its children; otherwise
    // the launch's result.
    std::optional<bool> refresh_bundle_send_sessions(Record &record, const QString &key_text);
    bool launch_bundle_send_children(Record record, const QJsonObject &local_state);
    bool poll_bundle_send_completion(Record record);
    // Asks the service for the bundle's state; nothing when the row stopped meanwhile,
    // otherwise the answer, with the record taken again from the queue.
    std::optional<relay::CreateRelayBundleResult> refresh_bundle_at_service(
        Record &record, const QString &bundle_id);
    // Completes the record; with a safe state, every child counts as delivered.
    void complete_bundle_send(Record record, relay::RelayBundleSafeState *safe_state);
    // Always false, so a launch step can end by returning it.
    bool fail_relay_queue_record(Record record, const QString &message);
    bool load_dero_zaru_auth_code(
        const Record &record, const QJsonObject &payload, QString *auth_code, QString *error);
    [[nodiscard]] bool cloud_child_work_blocked(const Record &record, const QJsonObject &payload) const;
    // The destination check of a child of a cloud folder download; empty when none applies.
    [[nodiscard]] std::function<bool(QString *)> cloud_directory_validator(const Record &record) const;
    // Registers a cloud send's context and answers its key; otherwise the record is paused
    // and saved, and nothing is answered.
    std::optional<QString> register_cloud_send_context(
        Record &record, const QJsonObject &payload, const relay::StartRelaySendRequest &request);
    bool launch_cloud_download(Record record, const QJsonObject &payload);
    // Whether a failed cloud file keeps a checkpoint to go on from.
    [[nodiscard]] bool cloud_checkpoint_available(const Record &record, const QJsonObject &payload) const;
    // Lets go of the contexts of cloud files whose transfer ended and left no protocol work.
    void release_finished_cloud_contexts();
    [[nodiscard]] bool relay_receive_queue_launch_has_conflict(const Record &record) const;
    void install_bundle_child_mapping(const std::shared_ptr<relay::RelayTransfer> &transfer,
        const QString &bundle_queue_id, const QString &child_id);
    // The launch of an interrupted transfer from its resume row; none when the record is not
    // one, else whether a transfer runs now.
    std::optional<bool> launch_relay_resume_from_queue(Record record);
    bool fail_relay_resume_queue_record(Record record, const QString &message);
    bool pause_relay_resume_queue_record(Record record, const QString &message);
    [[nodiscard]] bool validate_relay_resume_metadata(const relay::RelayResumeMetadata &metadata,
        const relay::RelayClientConfig &config, QString *error) const;
    bool relay_resume_read_secret(const QString &reference, QString *secret, QString *error);
    // Whether the bundle being launched under this id stopped its work meanwhile.
    [[nodiscard]] bool relay_bundle_launch_stopped(const QString &queue_id);

    [[nodiscard]] qint64 now_seconds() const;

    // Dependencies, in their record's order.
    std::shared_ptr<native::TransferResources> transfer_resources;
    const AgentSessionState *session_state = nullptr;
    DesktopEndpointResolver *endpoint_resolver = nullptr;
    DesktopSessionClient *session_client = nullptr;
    SqliteDesktopStateStore *state_store = nullptr;
    SecureStore *secure_store = nullptr;
    QObject *timer_context = nullptr;
    AgentIpcBlockingWorkerPool *worker_pool = nullptr;
    int secure_store_timeout_ms = 0;
    std::shared_ptr<relay::RelayTransferClock> clock;

    std::function<QString()> active_account_id;
    std::function<const teams::TeamWorkspace *()> selected_team_workspace;
    std::function<void()> refresh_session_state;
    std::function<std::function<void(const QString &)>()> make_cookie_rotation_handler;
    std::function<bool()> relay_work_allowed;
    std::function<bool()> new_work_admission;
    std::function<bool()> queue_control_in_flight;
    std::function<void(QList<QString>, const QString &)> clean_up_secrets;
    std::function<void(QList<QString>, const QString &)> clean_up_files;
    std::function<void(const relay::RelayTransferSnapshot &)> on_relay_transfer_changed;
    std::function<void(const relay::RelayTransferSnapshot &)> relay_transfer_observer;
    std::function<void(const Record &)> on_relay_queue_changed;
    std::function<void(const QString &)> on_relay_queue_removed;
    std::function<QJsonObject()> publish_snapshot;
    std::function<QJsonObject(const QString &, bool, const QJsonObject &)> snapshot_response_builder;
    std::function<QString(const QString &, const QString &)> fallback_error;

    int process_stream_ceiling = 10;
    // The inner transport of each lane; empty builds the WebSocket transport (tests script it).
    relay::WorkerRelayTransportFactory inner_transport_factory;
    // Replaces the cloud backend the lanes' routers build (tests wrap the real one).
    desktop_agent::CloudRelayTransportRouter::CloudTransportFactory cloud_transport_factory;
    // The one registry of launched cloud files, shared by every lane's router.
    std::shared_ptr<desktop_agent::CloudRelayContextRegistry> cloud_contexts;
    // Keyed by the parent's queue id; filled by the background upload of cloud senders.
    QHash<QString, std::shared_ptr<CloudBackgroundProgress>> cloud_background_progress;
    QHash<QString, CloudParentActivity> cloud_parent_activity;
    // Parent transfer ids: a child finds its parent only by that id.
    QSet<QString> restoring_cloud_recipient_parents;
    // Cloud transfer ids.
    QSet<QString> cloud_receive_setups_in_progress;
    // Queue ids.
    QSet<QString> finishing_cloud_parents;
    QSet<QString> cloud_revocations_in_progress;
    QSet<QString> cloud_cleanups_in_progress;
    QSet<QString> cloud_releases_in_progress;

    // Child transfer id to (bundle queue id, child id).
    QHash<QString, std::pair<QString, QString>> bundle_child_runtimes;
    QSet<QString> cancelling_queue_ids;
    QSet<QString> receive_launches_in_progress;
    QSet<QString> resumes_in_progress;
    QHash<QString, QSet<QString>> retiring_runtime_ids_by_queue;
    QHash<QString, QHash<QString, relay::RelayTransferSnapshot>> child_snapshots;
    QHash<QString, BundlePresentation> bundle_presentations;
    bool presentation_retry_armed = false;
    // Resume secrets known to be in the store, by name, as the SHA-256 of their value: a
    // checkpoint every few MiB then costs the Secret Service nothing while they stay the same.
    // A name leaves when its secret is cleaned up or written elsewhere.
    QHash<QString, QByteArray> saved_resume_secrets;
    // The cloud transfer id each queue record's payload names, by the record's position, beside
    // the text it was read from: a checkpoint parses again only a payload that is no longer that
    // very text, so its cost does not grow with the user's finished history.
    struct CloudTransferOfRecord
    {
        QString payload_json;
        QString cloud_transfer_id;
        bool read = false;
    };
    std::vector<CloudTransferOfRecord> cloud_transfers_of_records;
    qint64 relay_state_generation = 0;
    int relay_state_depth = 0;
    QSet<QString> retired_transfer_ids;
    QSet<QString> bundle_clears_in_progress;
    QSet<QString> bundle_cancels_in_progress;
    QSet<QString> bundle_finalizations_in_progress;
    // Bundle sends whose refresh or completion poll waits for the service.
    QSet<QString> bundle_refreshes_in_flight;
    QHash<QString, RelayReconnectAdmissionWaiter> reconnect_waiters;
    QList<QString> reconnect_waiter_order;
    AgentRelayState state;
    RelayRuntime send_runtime;
    RelayRuntime receive_runtime;
    QSet<QString> terminal_cleanup_done;
    // Survives clear_state: the rows stay in the same database file across a sign-out.
    QSet<QString> stored_removals_pending;
    QSet<QString> dero_zaru_releases_in_progress;
    QSet<QString> dero_zaru_releases_queued;
    QSet<QString> released_dero_zaru_reservations;
    std::vector<Record> restored_cancelled_records;
    // Held while a start-up restore lands its rows: a row that leaves the de-duplication as it
    // is joins the indexes alone, where rebuilding them and collapsing every row again made a
    // long history start in quadratic time. Any other row takes the full way, as it always did.
    struct RestoreBatch
    {
        DesktopRelayTransferQueueDedupeKeys keys;
        QSet<QString> ordered_ids;
        bool indexes_fresh;
    };
    std::optional<RestoreBatch> restore_batch;
    // Off, every restored row takes the full way (the reference the tests compare against).
    bool restore_in_one_pass = true;
    void start_restore_batch();
    qint64 dero_zaru_release_generation = 0;
    // Waits of a release: between two 202 answers on the pool thread, and before the next
    // attempt after a failure; tests shorten them.
    int dero_zaru_release_poll_ms = 200;
    int dero_zaru_release_retry_ms = 5000;
    QTimer schedule_timer;
    // Exist with their intervals; the cloud transfer work connects them.
    QTimer cloud_activity_timer;
    QTimer cloud_parent_poll_timer;
    // On `clock`'s steady milliseconds, restarted by every reduction; -1 before the first.
    qint64 cloud_activity_clock_started_ms = -1;
    qint64 cloud_activity_advanced_ms = 0;
    QMetaObject::Connection schedule_timer_connection;
    QTimer lease_renewal_timer;
    QMetaObject::Connection lease_renewal_timer_connection;
    QTimer schedule_follow_up_timer;
    QMetaObject::Connection schedule_follow_up_timer_connection;
    qint64 download_metadata_generation = 0;
    std::vector<std::weak_ptr<PendingDownloadMetadata>> download_metadata_lookups;
    // Moves whenever published activity may have to be derived again.
    qint64 activity_revision = 0;
    std::shared_ptr<BundleReceiveSetup> active_bundle_receive_setup;
    int bundle_lookup_timeout_ms = 60000;
    relay::RelayRetryPolicy bundle_lookup_retry_policy;
    qint64 queue_generation = 0;
    qint64 product_context_generation = 0;
    // Moves only when the limits are dropped (sign-out, another view of the workspace), not
    // when they are merely read again.
    qint64 product_context_drops = 0;
    qint64 product_context_load_generation = 0;
    QString product_context_load_key;
    std::vector<ProductContextWaiter> product_context_waiters;
    bool initialized = false;
    // The admission worker's own secure store; empty opens the platform store (tests replace it).
    std::function<std::shared_ptr<SecureStore>()> admission_secure_store_factory;

    // Last, so they go first: the coordinator, then its network access, before the runtimes.
    native::CloudControlExecutor cloud_control;
    std::unique_ptr<QNetworkAccessManager> cloud_network_access;
    std::unique_ptr<native::CloudTransferCoordinator> cloud_coordinator;
};

// Ends a record as cancelled or completed; a completed bundle counts every child delivered.
void finish_relay_queue_cancellation(
    DesktopTransferQueueRecord &record, DesktopTransferQueueState state, qint64 now_seconds);
// Cancelled when the service cancelled the bundle, completed when it had already finished it;
// nothing otherwise.
[[nodiscard]] std::optional<DesktopTransferQueueState> bundle_cancellation_terminal_state(
    const relay::RelayBundleOperationResult &result);

// The share URL carrying the key (and the fixed-v1 attempt when one is given) in its fragment;
// an invalid URL or a blank key leaves it unchanged.
[[nodiscard]] QUrl relay_share_url_with_encryption_key(QUrl url, const QString &key, const QString &attempt_id);

// The share URL without its "k" fragment item; every other URL unchanged.
[[nodiscard]] QUrl relay_share_url_without_encryption_key(const QUrl &url);

QString relay_session_token_ref(relay::RelayTransferDirection direction, const QString &server_id);
// A pause or cancel the transfer-queue service saved is the user's word: memory that has not
// caught up with it yet must not write the row back as active. The stored row, when it holds
// such a word that writing `record` would undo.
[[nodiscard]] std::optional<DesktopTransferQueueRecord> stored_user_stop(
    SqliteDesktopStateStore &store, const DesktopTransferQueueRecord &record);
// The same rule for a row already read: whether `stored` holds such a word against `record`.
[[nodiscard]] bool stored_row_holds_user_stop(
    const DesktopTransferQueueRecord &stored, const DesktopTransferQueueRecord &record);
// The store keys a queue row names: its secret and its share link's secret, trimmed; blanks
// left out.
[[nodiscard]] QList<QString> relay_queue_record_secret_refs(const DesktopTransferQueueRecord &record);

// The chunk size of a live send: 1 MiB below 1 byte, at most what one sealed or plain frame holds.
[[nodiscard]] qint64 relay_send_chunk_size(qint64 requested, bool client_encryption);
// A folder send's name in the list: "3 files, 1 folder"; a count of 0 takes the plural.
[[nodiscard]] QString directory_count_label(qsizetype files, qsizetype folders);

// Whether a pasted link names a cloud transfer: its fragment, read as a query, has "cloud".
[[nodiscard]] bool relay_link_is_cloud(const QString &link);
// The n-th alternative of a file name whose local name is taken: "report (2).pdf", "notes (3)";
// never above 255 UTF-8 bytes.
[[nodiscard]] QString bundle_conflict_name(const QString &name, qint64 n);

// The staging folder ".vorlenfile-cloud-<transfer id>" inside `destination`: made new (0700) or
// an existing real folder with no entries at all, never through a link. Empty text on refusal;
// `created` tells whether this call made it.
[[nodiscard]] QString prepare_cloud_receive_staging(
    const QString &destination, const QString &transfer_id, bool *created);

// The recipient parent of a cloud download as its admission saves it: state running, one queued
// child per descriptor file in its safe state, and the link's credentials, route and staging
// sealed under `key` in its local state. Nothing for a descriptor whose sizes or ids do not read.
[[nodiscard]] std::optional<DesktopTransferQueueRecord> cloud_recipient_parent_record(
    const native::CloudRecipientPreview &preview, const QString &display_name, const QString &staging_path,
    const QString &staging_identity, const std::optional<QJsonObject> &directory_ownership, const QByteArray &key);

// The local names of a flat cloud download's files inside `destination`, in descriptor order: each
// sender name made safe, a name taken by an earlier file or an existing entry (links count)
// replaced by its next alternative. `named_file`, when given, names the single file instead.
// Nothing when a name is refused or no alternative fits.
[[nodiscard]] std::optional<QStringList> cloud_receive_local_names(
    const QJsonArray &files, const QString &destination, const QString &named_file);

// Where a cloud download goes: the folder (absolute) and, for one plain file saved under a name
// of the user's, that name. Several files or a folder transfer need an existing folder; nothing
// when the folder is missing or unreadable.
struct CloudReceiveDestination
{
    QString folder;
    QString named_file;
};
[[nodiscard]] std::optional<CloudReceiveDestination> cloud_receive_destination(
    const QString &output_path, qsizetype file_count, bool folder_transfer);

// Both relay records of one direction and workspace: the children a cloud parent may have.
[[nodiscard]] bool cloud_queue_scope_matches(const DesktopTransferQueueRecord &a, const DesktopTransferQueueRecord &b);
// A cloud-backed snapshot whose activity counters run: a phase, neither paused nor ended.
[[nodiscard]] bool cloud_activity_advances(const relay::RelayTransferSnapshot &snapshot);

// What a bundle receive shows while the sender has not yet seen every saved file delivered.
[[nodiscard]] QString relay_bundle_confirming_delivery_message();

// The environment overrides of the runtime's limits; junk keeps the default, range is clamped.
[[nodiscard]] int relay_process_stream_ceiling(int configured);
[[nodiscard]] int relay_lease_renewal_interval_ms();

} // namespace vorlen::desktop::agent_detail

namespace vorlen::desktop_agent {
// Writes the secret unless the store already holds exactly that value.
bool persist_relay_resume_secret(
    native::NativeSecureStore &store, const QString &name, const QString &value, QString *error);
}
