/*
 * Persists the progress of a cloud file in two places that must agree: secret material in a secure
 * store and the "cloud" object of the file's queue row in SQLite. A callback bound to one queue id
 * opens the stores, reads the row afresh and passes both to persist_checkpoint, which advances the
 * row's envelope, finds the secret of the previous checkpoint and hands commit_checkpoint to the
 * secret store's save as the step that writes the row. The row write is a compare-and-save, so
 * progress stored by another writer is not overwritten. Threads share the store factory, the quit
 * flag and each callback's remembered secret, while the connections stay with their thread.
 */
#include "desktop_agent/relay/cloud/desktop_agent_relay_cloud_checkpoints.h"

#include "core/desktop_diagnostics.h"
#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"
#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "native_relay/cloud/cloud_checkpoint_secret.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QThread>

#include <atomic>
#include <mutex>
#include <vector>

namespace vorlen::desktop::agent_detail {

namespace {

using desktop_agent::CloudRelayQueueAdapter;
using desktop_agent::CloudRelayQueueEnvelope;
using native::CloudCheckpoint;
using native::CloudCheckpointDirection;

// Guards installed_factory, which lane threads read while another thread may be replacing it.
std::mutex factory_mutex;
CloudLaneSecureStoreFactory installed_factory;

std::shared_ptr<SecureStore> make_lane_secure_store(const QString &service, int timeout_ms)
{
    {
        // The lock is still held while the installed factory runs, so a factory must not call
        // set_cloud_lane_secure_store_factory: the mutex is not recursive and the thread would
        // block on itself. The platform store below is made after the lock is released.
        const std::lock_guard lock(factory_mutex);
        if (installed_factory)
            return installed_factory(service, timeout_ms);
    }
    return std::shared_ptr<SecureStore>(make_platform_secure_store(service, timeout_ms));
}

// Set once the event loop has ended: from then on the process is exiting.
std::atomic<bool> application_quitting{false};

void watch_application_quit()
{
    // The lambda has no receiver object and captures nothing, so it runs directly in the thread
    // that emits the signal and depends on no lifetime but that of the global flag.
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                     [] { application_quitting = true; });
}

// Caches kept to the process's end, reachable from here: a kept cache is not a leak.
struct KeptLaneCaches
{
    // Several pool threads can end at the same moment, and each appends its own cache.
    std::mutex mutex;
    std::vector<std::shared_ptr<CloudLaneResources>> resources;
};

// A pool thread may end while the process exits, after the SQL module's globals are gone:
// closing its connection then would crash, so a cache that outlives the event loop is kept.
struct LaneCache
{
    std::shared_ptr<CloudLaneResources> resources;
    // Runs when its thread ends. A thread that ends while the application is still running returns
    // early, and the member's own destructor then closes the stores. After the event loop has
    // ended, or when no application object exists, the resources move to the kept list instead.
    ~LaneCache()
    {
        if (!resources || !(application_quitting || QCoreApplication::instance() == nullptr))
            return;
        // Allocated once and not deleted, so no static destructor closes the kept connections at
        // process exit. The initialisation of a function-local static is thread-safe, so two
        // ending threads get the same list.
        static KeptLaneCaches *const kept = new KeptLaneCaches;
        const std::lock_guard lock(kept->mutex);
        // The move leaves the member null, so its destruction right after this body releases
        // nothing.
        kept->resources.push_back(std::move(resources));
    }
    // Drops only the cache's share: a caller that still holds the shared pointer keeps the stores
    // open until it lets go.
    void reset() { resources.reset(); }
};

// One per thread, because a Qt SQL connection may be used only from the thread that created it.
thread_local LaneCache lane_cache;

// False when there is no application object, so code running before or after its lifetime takes
// the cached path in open_resources.
bool on_main_thread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

// The path, service and timeout are kept in the result because open_resources compares them later
// to decide whether a cached set still fits.
std::shared_ptr<CloudLaneResources> build_resources(const QString &path, const QString &service,
                                                    int timeout_ms, QString *error)
{
    auto resources = std::make_shared<CloudLaneResources>();
    resources->state_database_path = path;
    resources->secure_store_service = service;
    resources->secure_store_timeout_ms = timeout_ms;
    resources->secure_store = make_lane_secure_store(service, timeout_ms);
    resources->state_store = std::make_unique<SqliteDesktopStateStore>(path);
    // A null secure store ends the test before open is called, so no reason is written and
    // cloud_lane_resources supplies its general message.
    if (!resources->secure_store || !resources->state_store->open(error))
        return nullptr;
    return resources;
}

std::shared_ptr<CloudLaneResources> open_resources(const QString &path, const QString &service,
                                                   int timeout_ms, QString *error)
{
    // Nothing is cached here: each call on the main thread opens its own set, which closes when
    // the caller drops it.
    if (on_main_thread())
        return build_resources(path, service, timeout_ms, error);
    // A reference, so the resets and assignments below change the thread's cache itself.
    std::shared_ptr<CloudLaneResources> &cached = lane_cache.resources;
    // All three settings form the key. The same path and service asked for with a timeout of 8000
    // instead of 5000 still cause a rebuild.
    if (!cached || cached->state_database_path != path || cached->secure_store_service != service
        || cached->secure_store_timeout_ms != timeout_ms) {
        // The old set is let go before the new one is opened. If the build then fails the cache
        // stays null, and the next call tries again from the start.
        cached.reset();
        cached = build_resources(path, service, timeout_ms, error);
        return cached;
    }
    // A cached set is opened again on each reuse, and a failure drops it, so the next call builds
    // a new one rather than meeting the same broken connection.
    if (!cached->secure_store || !cached->state_store->open(error)) {
        cached.reset();
        return nullptr;
    }
    return cached;
}

// Whatever is not send counts as receive.
CloudCheckpointDirection checkpoint_direction(const DesktopTransferQueueRecord &record)
{
    return record.direction == DesktopTransferQueueDirection::send ? CloudCheckpointDirection::send
                                                                    : CloudCheckpointDirection::receive;
}

// Returns false in every case so that a caller can set the reason and leave in one statement. The
// message is read as Latin-1, so keep it to plain literals.
bool fail(QString *error, const char *message)
{
    if (error)
        *error = QString::fromLatin1(message);
    return false;
}

// The row must exist, have been read without an error, still name the same secret, not be paused
// by the user and not have reached an end state. This keeps a late checkpoint from writing over a
// pause or a cancel. The test of stored has to come first, since the others dereference it.
bool record_writable(const std::optional<DesktopTransferQueueRecord> &stored, const QString &read_error,
                     const QString &secret_ref)
{
    return stored && read_error.isEmpty() && stored->secret_ref == secret_ref && !stored->user_paused
        && stored->state != DesktopTransferQueueState::completed
        && stored->state != DesktopTransferQueueState::failed
        && stored->state != DesktopTransferQueueState::cancelled;
}

// Writes the advanced "cloud" object while the row still holds the one the save began from.
bool commit_checkpoint(SqliteDesktopStateStore &store, const DesktopTransferQueueRecord &captured,
                       const CloudRelayQueueEnvelope &advanced, const QJsonObject &captured_cloud,
                       QString *error)
{
    QString last_error;
    // Each try reads the row again. If another writer changes, say, only the row's state to
    // another active one between read and save, the next try applies the progress on top of that
    // change. A changed "cloud" object ends the tries instead.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Reached on the first try only, so a retry does not pass the same crash point twice.
        if (attempt == 0)
            agent_test_crash_point("cloud.checkpoint.journal_written");
        QString read_error;
        // The captured record supplies just the queue id and the secret reference; the contents to
        // be written back come from this fresh read.
        const std::optional<DesktopTransferQueueRecord> stored
            = store.transfer_queue_record(captured.queue_id, &read_error);
        if (!record_writable(stored, read_error, captured.secret_ref))
            return fail(error, "Cloud upload progress is no longer writable.");
        QJsonObject payload = json_object_from_compact(stored->payload_json);
        // The advanced object was derived from the captured one. If the save began at segment 4
        // and the row now says 5, writing would take progress back, and trying again could not
        // help.
        if (payload.value(QStringLiteral("cloud")).toObject() != captured_cloud)
            return fail(error, "Cloud upload progress changed concurrently.");
        // Replaces this one key, so the other payload values stay as they were just read.
        payload.insert(QStringLiteral("cloud"),
                       CloudRelayQueueAdapter::public_payload(advanced).value(QStringLiteral("cloud")));
        DesktopTransferQueueRecord row = *stored;
        row.payload_json = compact_json(payload);
        row.updated_at = QDateTime::currentSecsSinceEpoch();
        last_error.clear();
        // The first list is what the row must still hold, the second what replaces it. A write
        // that slips in after the read makes this fail, and the loop starts over.
        if (store.compare_and_save_transfer_queue_records({*stored}, {row}, &last_error)) {
            agent_test_crash_point("cloud.checkpoint.payload_saved");
            return true;
        }
    }
    // Reached only after three refused saves. The reason given is that of the last one, or a
    // general text when it is blank.
    if (error)
        *error = last_error.trimmed().isEmpty() ? QStringLiteral("Could not durably save cloud progress.")
                                                : last_error;
    return false;
}

// The stored checkpoint of a receive record, for its clean-up destination.
bool save_cleanup_destination(CloudLaneResources &resources, const DesktopTransferQueueRecord &record,
                              const CloudCheckpoint &reported, bool allow_local_http, QString *error)
{
    // Parsed as a receive whatever the record's own direction says, since only downloads have a
    // destination to clean up.
    const auto envelope = CloudRelayQueueAdapter::envelope_from_payload(
        json_object_from_compact(record.payload_json), CloudCheckpointDirection::receive, error,
        allow_local_http);
    if (!envelope)
        return false;
    const auto stored = CloudRelayQueueAdapter::checkpoint(*envelope, error);
    // The secret reference inside the payload must agree with the row's own column; otherwise the
    // destination could be recorded under another secret.
    if (!stored || !resources.secure_store || envelope->secret_ref != record.secret_ref)
        return false;
    // Takes the secure store and not the state store, so the queue row is left unchanged: stored
    // is the checkpoint the row holds, reported the one that has just arrived.
    return native::cloud_save_cleanup_destination(*resources.secure_store, *stored, reported, error);
}

// The secret material a job's callback saved last: it does not change while the job runs, and
// the store's save checks it against the journal anyway, so later saves skip one more read.
constexpr const char *kCredentialsChanged = "Cloud checkpoint credentials changed.";

// Shared by the copies of one callback, which may run on different threads, hence the mutex.
struct KnownSecret
{
    std::mutex mutex;
    std::optional<native::CloudCheckpointSecret> secret;
};

// The queue id is logged as a fingerprint rather than as itself.
void log_save_failure(const QString &queue_id, const QString &error)
{
    VF_LOG_WARNING("desktop_agent cloud checkpoint_save_failed queue_fp={} error={}",
                   diagnostic_fingerprint(queue_id), diagnostic_text(error));
}

// Steps shared by both checkpoint callbacks: true once stored; otherwise the record as read,
// if any, and the reason.
bool persist_checkpoint(const DesktopTransferQueueRecord &record, const CloudCheckpoint &checkpoint,
                        const QString &state_database_path, const QString &secure_store_service,
                        int secure_store_timeout_ms, QString *error, bool allow_local_http,
                        KnownSecret *known);

bool store_checkpoint(const QString &queue_id, const QString &path, const QString &service,
                      int timeout_ms, bool allow_local_http, const CloudCheckpoint &checkpoint,
                      KnownSecret &known, std::shared_ptr<CloudLaneResources> *resources_out,
                      std::optional<DesktopTransferQueueRecord> *record_out, QString *error)
{
    // Both outputs are filled as soon as they are known, also when the call fails later. The
    // download callback uses them to tell a store that did not open from a checkpoint that was
    // refused.
    const auto resources = cloud_lane_resources(path, service, timeout_ms, error);
    *resources_out = resources;
    if (!resources)
        return false;
    *record_out = resources->state_store->transfer_queue_record(queue_id, error);
    // A paused row stops the save before the secret is touched, with record_out already filled.
    if (!*record_out || (*record_out)->user_paused)
        return false;
    return persist_checkpoint(**record_out, checkpoint, path, service, timeout_ms, error,
                              allow_local_http, &known);
}

// All four values must match before a remembered secret is used; a row with another file, owner or
// checkpoint version makes persist_checkpoint read the store again.
bool same_file(const native::CloudCheckpointSecret &secret, const CloudRelayQueueEnvelope &envelope)
{
    return secret.transfer_id == envelope.transfer_id && secret.file_id == envelope.file_id
        && secret.owner_identity == envelope.owner_identity
        && secret.version == envelope.checkpoint_version;
}

// The record is taken as the caller read it, and commit_checkpoint later checks that the row's
// "cloud" object has not moved on since. A null known means that nothing is remembered between
// calls and the secret is loaded each time.
bool persist_checkpoint(const DesktopTransferQueueRecord &record, const CloudCheckpoint &checkpoint,
                        const QString &state_database_path, const QString &secure_store_service,
                        int secure_store_timeout_ms, QString *error, bool allow_local_http,
                        KnownSecret *known)
{
    if (state_database_path.trimmed().isEmpty() || record.queue_id.trimmed().isEmpty()
        || record.secret_ref.trimmed().isEmpty())
        return fail(error, "Cloud checkpoint storage is unavailable.");
    const QJsonObject payload = json_object_from_compact(record.payload_json);
    QString envelope_error;
    const auto envelope = CloudRelayQueueAdapter::envelope_from_payload(
        payload, checkpoint_direction(record), &envelope_error, allow_local_http);
    std::optional<CloudRelayQueueEnvelope> advanced;
    if (envelope)
        advanced = CloudRelayQueueAdapter::with_checkpoint(*envelope, checkpoint, &envelope_error);
    // An unreadable envelope also ends here, because advanced is then empty. With a secret
    // reference mismatch alone, envelope_error is empty and the general text is used.
    if (!advanced || checkpoint.secret_ref != record.secret_ref) {
        if (error)
            *error = envelope_error.isEmpty() ? QStringLiteral("Cloud checkpoint is invalid.")
                                              : envelope_error;
        return false;
    }
    // When a callback has already opened the stores on a pool thread, this returns the same cached
    // set; on the main thread it opens a second one.
    const auto resources = cloud_lane_resources(state_database_path, secure_store_service,
                                                secure_store_timeout_ms, error);
    if (!resources)
        return false;
    // The checkpoint as the row holds it before the advance. The secret is looked up by it, and
    // the save gets it as the predecessor.
    const auto previous = CloudRelayQueueAdapter::checkpoint(*envelope, error);
    if (!previous)
        return false;
    // The dereference relies on cloud_lane_resources returning a set only when its secure store is
    // not null.
    native::CloudCheckpointStore store(*resources->secure_store);
    std::optional<native::CloudCheckpointSecret> secret;
    // The lock covers just the copy, so the store work below does not hold up another thread using
    // this callback.
    if (known) {
        const std::lock_guard lock(known->mutex);
        if (known->secret && same_file(*known->secret, *envelope))
            secret = known->secret;
    }
    // Has to be taken before the load below fills secret, since it records that the material came
    // from memory.
    const bool remembered = secret.has_value();
    if (!secret)
        secret = store.load(*previous, envelope->owner_identity, error);
    if (!secret)
        return false;
    const QJsonObject captured_cloud = payload.value(QStringLiteral("cloud")).toObject();
    SqliteDesktopStateStore &state_store = *resources->state_store;
    // May run twice, with remembered and then with reloaded material. It captures locals by
    // reference, so it must not outlive this call. The checkpoint handed to the inner function is
    // ignored because advanced was already made from the same one.
    const auto save = [&](const native::CloudCheckpointSecret &material, QString *why_not) {
        return store.save(
            checkpoint, material,
            [&state_store, &record, &advanced, &captured_cloud](const CloudCheckpoint &, QString *why) {
                return commit_checkpoint(state_store, record, *advanced, captured_cloud, why);
            },
            why_not, &*previous);
    };
    // Kept apart from the caller's error, so a first failure that the second try puts right is not
    // reported.
    QString first_error;
    bool saved = save(*secret, &first_error);
    // The text is compared, so kCredentialsChanged must equal the message the store's save gives,
    // or the second try would not happen. Freshly loaded material is not tried again, as reading
    // it once more would bring nothing new.
    if (!saved && remembered && first_error == QLatin1String(kCredentialsChanged)) {
        // Material remembered from an earlier save that the journal no longer holds: read it
        // again once, as a first save would have.
        secret = store.load(*previous, envelope->owner_identity, error);
        saved = secret && save(*secret, error);
    } else if (!saved && error) {
        *error = first_error;
    }
    if (known) {
        const std::lock_guard lock(known->mutex);
        // A success is remembered for the next checkpoint; a failure forgets the secret, so the
        // next save starts from the store.
        known->secret = saved ? secret : std::nullopt;
    }
    return saved;
}

} // namespace

// Qt runs the function from the QCoreApplication constructor, so instance() is already set when it
// connects.
Q_COREAPP_STARTUP_FUNCTION(watch_application_quit)

CloudLaneResources::CloudLaneResources() = default;
// Defined here because destroying the unique_ptr needs the complete SqliteDesktopStateStore, which
// the header only declares.
CloudLaneResources::~CloudLaneResources() = default;

// Affects stores built from now on; a set already cached by a thread keeps the one it was built
// with.
void set_cloud_lane_secure_store_factory(CloudLaneSecureStoreFactory factory)
{
    const std::lock_guard lock(factory_mutex);
    installed_factory = std::move(factory);
}

std::shared_ptr<CloudLaneResources> cloud_lane_resources(const QString &state_database_path,
                                                         const QString &secure_store_service,
                                                         int secure_store_timeout_ms, QString *error)
{
    // Collected apart from the caller's error, which may be null and is written only on failure.
    QString reason;
    std::shared_ptr<CloudLaneResources> resources;
    try {
        resources = open_resources(state_database_path, secure_store_service,
                                   secure_store_timeout_ms, &reason);
    } catch (...) {
        // An exception may leave the cached set half opened, so it is dropped and the next call
        // builds anew. It also goes no further: the caller sees null and a reason.
        if (!on_main_thread())
            lane_cache.reset();
        resources.reset();
    }
    if (!resources && error)
        *error = reason.trimmed().isEmpty() ? QStringLiteral("Could not open cloud checkpoint storage.")
                                            : reason;
    return resources;
}

// For a caller that already holds the record. It has no remembered secret, so each call loads the
// secret from the store.
bool AgentRelayWorkerService::persist_cloud_checkpoint(const DesktopTransferQueueRecord &record,
                                                       const CloudCheckpoint &checkpoint,
                                                       const QString &state_database_path,
                                                       const QString &secure_store_service,
                                                       int secure_store_timeout_ms, QString *error,
                                                       bool allow_local_http)
{
    return persist_checkpoint(record, checkpoint, state_database_path, secure_store_service,
                              secure_store_timeout_ms, error, allow_local_http, nullptr);
}

CloudCheckpointCallback cloud_send_checkpoint_callback(const QString &queue_id,
                                                       const QString &state_database_path,
                                                       const QString &secure_store_service,
                                                       int secure_store_timeout_ms, bool allow_local_http)
{
    // The settings are captured by value and the remembered secret through a shared pointer, so
    // copies of the callback share one secret. The row itself is read again at each checkpoint,
    // which is how a pause made meanwhile is noticed.
    return [queue_id, state_database_path, secure_store_service, secure_store_timeout_ms,
            allow_local_http, known = std::make_shared<KnownSecret>()](const CloudCheckpoint &checkpoint) {
        std::shared_ptr<CloudLaneResources> resources;
        std::optional<DesktopTransferQueueRecord> record;
        QString error;
        if (store_checkpoint(queue_id, state_database_path, secure_store_service,
                             secure_store_timeout_ms, allow_local_http, checkpoint, *known,
                             &resources, &record, &error))
            return true;
        log_save_failure(queue_id, error);
        return false;
    };
}

// Works as the send callback does, with one more step on failure: while no segment is committed
// yet, the reported destination is recorded alone, even though the checkpoint was refused, for
// instance because the user paused.
CloudCheckpointCallback cloud_download_checkpoint_callback(const QString &queue_id,
                                                       const QString &state_database_path,
                                                       const QString &secure_store_service,
                                                       int secure_store_timeout_ms, bool allow_local_http)
{
    return [queue_id, state_database_path, secure_store_service, secure_store_timeout_ms,
            allow_local_http, known = std::make_shared<KnownSecret>()](const CloudCheckpoint &checkpoint) {
        std::shared_ptr<CloudLaneResources> resources;
        std::optional<DesktopTransferQueueRecord> record;
        QString error;
        if (store_checkpoint(queue_id, state_database_path, secure_store_service,
                             secure_store_timeout_ms, allow_local_http, checkpoint, *known,
                             &resources, &record, &error))
            return true;
        // The partial file may exist already: remember it so a clean-up can find it.
        if (resources && record && checkpoint.direction == CloudCheckpointDirection::receive
            && !checkpoint.recipient_destination_identity.isEmpty()
            && checkpoint.next_committed_segment == 0)
            (void)save_cleanup_destination(*resources, *record, checkpoint, allow_local_http, nullptr);
        // Logs the reason of the failed checkpoint; the clean-up step above was given no error to
        // write to.
        log_save_failure(queue_id, error);
        return false;
    };
}

CloudCleanupDestinationCallback cloud_download_cleanup_destination_callback(
    const QString &queue_id, const QString &state_database_path,
    const QString &secure_store_service, int secure_store_timeout_ms, bool allow_local_http)
{
    // Unlike the checkpoint callbacks it does not test for a user pause, advances no progress and
    // passes its reason to the caller instead of logging it.
    return [queue_id, state_database_path, secure_store_service, secure_store_timeout_ms,
            allow_local_http](const CloudCheckpoint &checkpoint, QString *error) {
        const auto resources = cloud_lane_resources(state_database_path, secure_store_service,
                                                    secure_store_timeout_ms, error);
        if (!resources)
            return false;
        const auto record = resources->state_store->transfer_queue_record(queue_id, error);
        if (!record)
            return false;
        if (!save_cleanup_destination(*resources, *record, checkpoint, allow_local_http, error))
            return false;
        // Recorded; the partial file gets its name only after this returns.
        agent_test_crash_point("cloud.receive.partial_recorded");
        return true;
    };
}

} // namespace vorlen::desktop::agent_detail
