/*
 * Writes the checkpoints of a running Vault upload: its sealed prepare token, its finalize request
 * and its progress. Each write first checks that its generation is still current, picks a database
 * connection, seals the token if there is one, and then joins a grouped commit that checks the
 * generation again. Invalidating the lifetime bumps the generation and waits for commits already
 * let in, so no older checkpoint lands afterwards. The receipt carries the stored values back to
 * the caller's record. The last part makes and loads the key bundles that wrap the file keys of
 * several uploads under one stored secret.
 */
#include "desktop_client/secure_store/desktop_vault_upload_checkpoint.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/secure_store/desktop_vault_transfer_sealing.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault/vault_crypto_internal.h"

#include <QByteArray>
#include <QFile>
#include <QUuid>

#include <algorithm>
#include <exception>

#include <sys/stat.h>

namespace vorlen::desktop {

namespace {

const QString kCheckpointExpired
    = QStringLiteral("Vault upload checkpoint authorization expired.");
const QString kProgressExpired = QStringLiteral("Vault progress checkpoint authorization expired.");

void checkpoint_set_error(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// A state-store object may only be used on its own thread. One kept per thread would be destroyed
// when its thread ends, and a pool thread that ends during the process's exit then frees the
// database driver's state a second time: a pool thread borrows a lent one or opens its own.
std::unique_ptr<SqliteDesktopStateStore> worker_checkpoint_database(const QString &path)
{
    return std::make_unique<SqliteDesktopStateStore>(path);
}

// Device and inode together name the file itself, not its path. A database deleted and made anew
// at the same path normally differs here, so a connection to the old file is noticed. Nothing when
// the file cannot be examined.
std::optional<std::pair<dev_t, ino_t>> database_file_identity(const QString &path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return std::nullopt;
    return std::make_pair(status.st_dev, status.st_ino);
}

// What a checkpoint's write goes through: a connection it holds (the thread's kept one, or one of
// its own that closes as this ends), or a lender that lends one only if the write has to lead
// its group's commit.
struct CheckpointDatabaseOwner
{
    // After checkpoint_database succeeds, either `held` or `lender` is set. `held` may point into
    // `own`, so the owner has to outlive the write that uses it.
    SqliteDesktopStateStore *held = nullptr;
    std::unique_ptr<SqliteDesktopStateStore> own;
    std::shared_ptr<DesktopVaultCheckpointConnections> lender;
};

// The thread's kept connection when the request names one, else its lender when it has one,
// else a fresh connection.
bool checkpoint_database(const DesktopVaultUploadCheckpointRequest &request,
    CheckpointDatabaseOwner &owner, QString *error)
{
    // Three outcomes: a connection is used at once, an error text ends the checkpoint, and null
    // without an error falls through to the lender or a fresh connection.
    if (request.thread_database) {
        QString kept_error;
        if (SqliteDesktopStateStore *kept = request.thread_database(&kept_error)) {
            owner.held = kept;
            return true;
        }
        if (!kept_error.isEmpty()) {
            checkpoint_set_error(error, kept_error);
            return false;
        }
    }
    // Nothing is borrowed or opened yet, so a failure to open shows up later, when the write has
    // to lead.
    if (request.lent_databases) {
        owner.lender = request.lent_databases;
        return true;
    }
    owner.own = worker_checkpoint_database(request.database_path);
    if (!owner.own->open(error))
        return false;
    owner.held = owner.own.get();
    return true;
}

// An early check without the lifetime's mutex that spares needless work. The answer can be
// outdated at once, so the commit repeats it under the mutex.
bool lifetime_is_current(const DesktopVaultUploadCheckpointRequest &request)
{
    return request.lifetime && request.lifetime->generation() == request.generation;
}

// Lanes checkpoint at the same moments (a pass's uploads start and end together): their writes
// share commits, and each returns once its own is durable. The lifetime's commit lets the write
// into its group; `invalidate` still waits until that group's commit has ended.
template<typename Write>
bool grouped_checkpoint(const CheckpointDatabaseOwner &database, const DesktopVaultUploadCheckpointRequest &request,
    int begin_attempts, DesktopVaultUploadCheckpointReceipt *receipt, QString *error, const Write &write)
{
    // Becomes true only when the lifetime has counted this commit as landing, so that landed()
    // below is called once for each count and never without one.
    bool landing = false;
    const SqliteDesktopStateStore::VaultCheckpointAuthorization authorize
        = [lifetime = request.lifetime, generation = request.generation, &landing](
              const std::function<bool()> &commit) {
              landing = lifetime && lifetime->run_if_current_until_landed(generation, commit);
              return landing;
          };
    const SqliteDesktopStateStore::GroupedWrite grouped
        = [&](SqliteDesktopStateStore &store, QString *write_error) { return write(store, authorize, write_error); };
    bool ok = false;
    if (database.held) {
        ok = database.held->write_grouped(grouped, error, begin_attempts);
    } else {
        // Sixteen lanes checkpointing at once each held a connection while one of them led the
        // commit for all: a lent one is taken only to lead, and goes back once it has committed.
        const auto lead_on = [lender = database.lender, &path = request.database_path](QString *lend_error) {
            // The returned pointer addresses the database but shares ownership of the lease. When
            // its last copy goes, the lease ends and the connection returns to the lender.
            std::shared_ptr<DesktopVaultCheckpointConnections::Lease> lease = lender->lend(path, lend_error);
            return lease ? std::shared_ptr<SqliteDesktopStateStore>(lease, &lease->database()) : nullptr;
        };
        ok = SqliteDesktopStateStore::write_grouped_leading_on(
            request.database_path, lead_on, grouped, error, begin_attempts);
    }
    // Runs whether or not the write reported success: once the commit has been counted,
    // `invalidate` would wait for good without this call.
    if (landing)
        request.lifetime->landed();
    // The write may have filled the receipt before its commit failed. Blanking it keeps the caller
    // from taking over values that were never stored.
    if (!ok && receipt)
        *receipt = DesktopVaultUploadCheckpointReceipt();
    return ok;
}

// All the identifying members have to match, and the snapshot has to be an upload. A record
// without an authorization generation accepts any generation; a record with one accepts only its
// own.
bool snapshot_belongs_to(
    const DesktopVaultResumeRecord &record, const vault::VaultTransferSnapshot &snapshot)
{
    return snapshot.transfer_id == record.transfer_id
        && snapshot.direction == vault::VaultTransferDirection::upload
        && snapshot.workspace_id == record.workspace_id && snapshot.vault_id == record.vault_id
        && snapshot.local_path == record.local_path
        && (record.authorization_generation.isEmpty()
            || snapshot.authorization_generation == record.authorization_generation);
}

// The token sealed into the row it belongs to: it lives and goes with the row, and the Secret
// Service is asked only for the profile's key, once per process. Empty when it cannot be sealed.
QString sealed_upload_prepare_token(const DesktopVaultUploadCheckpointRequest &request,
    const QString &value, QString *error, SecureStore *secure_store)
{
    // The remembered key is tried first, so a secure store is built only when this process has no
    // key for the service yet.
    std::optional<vorlen::vault::Key32> key = desktop_vault_transfer_seal_key_if_known(request.secure_store_service);
    if (!key) {
        std::unique_ptr<SecureStore> owned;
        if (!secure_store) {
            // Lives only to the end of this block, which is long enough: the key is copied out
            // before the store goes.
            owned = make_platform_secure_store(
                request.secure_store_service, request.secure_store_timeout_ms);
            secure_store = owned.get();
            if (!secure_store)
                return QString();
        }
        key = desktop_vault_transfer_seal_key(*secure_store, request.secure_store_service, error);
    }
    const QString sealed = key ? seal_desktop_vault_transfer_secret(*key,
                                     desktop_vault_upload_prepare_token_binding(request.resume_record.transfer_id), value)
                               : QString();
    // Covers both a missing key and a failed seal. A more exact text already in `error`, such as
    // the store's own, is kept.
    if (sealed.isEmpty()) {
        VF_LOG_WARNING("vault upload token sealing failed transfer_fp={}",
            diagnostic_fingerprint(request.resume_record.transfer_id));
        if (error && error->isEmpty())
            *error = QStringLiteral("The upload token could not be sealed.");
    }
    return sealed;
}

bool publish_upload_prepare_token(const DesktopVaultUploadCheckpointRequest &request,
    const vault::VaultTransferSnapshot &snapshot, const QString &value,
    DesktopVaultUploadCheckpointReceipt *receipt, QString *error, SecureStore *secure_store)
{
    CheckpointDatabaseOwner database_owner;
    if (!checkpoint_database(request, database_owner, error))
        return false;
    // Sealing comes before the grouped write, so waiting for the secure store does not hold up a
    // commit that other lanes share.
    const QString sealed = sealed_upload_prepare_token(request, value, error, secure_store);
    if (sealed.isEmpty())
        return false;
    return grouped_checkpoint(database_owner, request, kDesktopStateCheckpointBeginAttempts, receipt, error,
        [&](SqliteDesktopStateStore &store, const auto &authorize, QString *write_error) {
            return store.save_vault_upload_checkpoint(request.resume_record, request.queue_record, snapshot,
                DesktopVaultUploadCheckpointField::UploadPrepareToken, sealed, authorize, receipt, write_error);
        });
}

} // namespace

// One open connection with the path and the file identity it was opened for; lend compares both
// before using it again.
struct DesktopVaultCheckpointConnections::Kept
{
    QString path;
    std::optional<std::pair<dev_t, ino_t>> identity;
    std::unique_ptr<SqliteDesktopStateStore> store;
};

DesktopVaultCheckpointConnections::DesktopVaultCheckpointConnections(std::size_t keep)
    : m_keep(keep)
{
}

DesktopVaultCheckpointConnections::~DesktopVaultCheckpointConnections()
{
    close();
}

// Hands out an idle connection to the same file, or opens a new one. It never waits for a
// connection to come back: `m_keep` limits how many are kept idle, not how many are lent at once.
std::unique_ptr<DesktopVaultCheckpointConnections::Lease> DesktopVaultCheckpointConnections::lend(
    const QString &path, QString *error)
{
    const auto identity = database_file_identity(path);
    std::unique_ptr<Kept> kept;
    std::vector<std::unique_ptr<Kept>> stale;
    {
        std::lock_guard locker(m_mutex);
        // Takes the most recently returned connection first and stops at the first match. Those
        // that do not match leave the pool for good and are closed outside the lock.
        while (!m_idle.empty() && !kept) {
            std::unique_ptr<Kept> candidate = std::move(m_idle.back());
            m_idle.pop_back();
            // Without the test of `identity`, two failed lookups would compare equal, and a
            // connection to a deleted file would pass as current.
            if (candidate->path == path && identity && candidate->identity == identity)
                kept = std::move(candidate);
            else
                stale.push_back(std::move(candidate));
        }
    }
    // Closed here, by the thread that takes them up: their file is gone or another one.
    stale.clear();
    // An idle connection was released by its last thread and has to be taken over by this one
    // before use. If that fails, it is dropped and a new one is opened.
    if (kept && !kept->store->adopt_thread(error))
        kept.reset();
    if (!kept) {
        auto store = worker_checkpoint_database(path);
        if (!store->open(error))
            return nullptr;
        kept = std::make_unique<Kept>();
        kept->path = path;
        // Looked up again after opening, since the lookup at the top may have found no file.
        kept->identity = database_file_identity(path);
        kept->store = std::move(store);
    }
    // A failed takeover may have left its text here although a new connection was then opened.
    if (error)
        error->clear();
    // The lease shares ownership of the lender, so the lender is still there when the lease gives
    // its connection back. This needs the lender itself to be held by a shared pointer.
    return std::make_unique<Lease>(shared_from_this(), std::move(kept));
}

void DesktopVaultCheckpointConnections::give_back(std::unique_ptr<Kept> kept)
{
    if (!kept || !kept->store)
        return;
    {
        std::lock_guard locker(m_mutex);
        // The thread is released last, only when the pool is open and has room. With `m_keep` at 2
        // and two idle, a third connection is closed instead.
        if (!m_closed && m_idle.size() < m_keep && kept->store->release_thread()) {
            m_idle.push_back(std::move(kept));
            return;
        }
    }
    // Not kept: closed at once by the borrower, as a connection of its own would have been.
    kept.reset();
}

// Closes what is idle and keeps later returns out of the pool. A connection still on loan stays
// usable and is closed when it comes back; lend goes on opening new ones.
void DesktopVaultCheckpointConnections::close()
{
    std::vector<std::unique_ptr<Kept>> idle;
    {
        std::lock_guard locker(m_mutex);
        m_closed = true;
        // Swapped out under the lock and closed after it, so that other borrowers do not wait
        // while the databases close.
        idle.swap(m_idle);
    }
    idle.clear();
}

// Counts only the connections waiting in the pool, not those on loan.
std::size_t DesktopVaultCheckpointConnections::idle_count() const
{
    std::lock_guard locker(m_mutex);
    return m_idle.size();
}

DesktopVaultCheckpointConnections::Lease::Lease(
    std::shared_ptr<DesktopVaultCheckpointConnections> lender, std::unique_ptr<Kept> kept)
    : m_lender(std::move(lender))
    , m_kept(std::move(kept))
{
}

// Runs on the thread that drops the last reference to the lease, and that thread must be able to
// release the connection for the next borrower.
DesktopVaultCheckpointConnections::Lease::~Lease()
{
    m_lender->give_back(std::move(m_kept));
}

// The reference is good only while the lease lives; afterwards the connection may belong to
// another thread or be closed.
SqliteDesktopStateStore &DesktopVaultCheckpointConnections::Lease::database() const
{
    return *m_kept->store;
}

// One lock for the whole process. It is not recursive, so a thread that holds it must not lock it
// again.
QReadWriteLock &desktop_vault_upload_key_publication_lock()
{
    static QReadWriteLock lock(QReadWriteLock::NonRecursive);
    return lock;
}

// Read without the mutex, so the value may be old by the time it is used. A decision to commit has
// to go through run_if_current or run_if_current_until_landed.
std::uint64_t DesktopVaultCheckpointLifetime::generation() const
{
    return m_generation.load(std::memory_order_acquire);
}

void DesktopVaultCheckpointLifetime::invalidate()
{
    std::unique_lock locker(m_mutex);
    // Raised under the mutex, so a commit is either counted before this point or refused after it.
    // For example, at generation 4 with two commits landing, it becomes 5, new writes carrying 4
    // are refused, and the wait ends after two calls of landed().
    m_generation.fetch_add(1, std::memory_order_acq_rel);
    // The wait gives up the mutex while it sleeps, which lets landed() lower the count.
    m_landed.wait(locker, [this] { return m_landing == 0; });
}

bool DesktopVaultCheckpointLifetime::run_if_current_until_landed(
    std::uint64_t generation, const std::function<bool()> &commit)
{
    std::lock_guard locker(m_mutex);
    // The check and the commit share one hold of the mutex, so `invalidate` cannot come between
    // them. An empty or failing commit is not counted and needs no landed().
    const bool committed = m_generation.load(std::memory_order_acquire) == generation && commit && commit();
    if (committed)
        ++m_landing;
    return committed;
}

// Has to be called exactly once for each true result of run_if_current_until_landed; a missing
// call blocks `invalidate`, and an extra one breaks the count.
void DesktopVaultCheckpointLifetime::landed()
{
    {
        std::lock_guard locker(m_mutex);
        --m_landing;
    }
    m_landed.notify_all();
}

// For a commit that is finished when its function returns: the mutex is held throughout, so
// `invalidate` waits for it without any count.
bool DesktopVaultCheckpointLifetime::run_if_current(
    std::uint64_t generation, const std::function<bool()> &commit)
{
    std::lock_guard locker(m_mutex);
    return m_generation.load(std::memory_order_acquire) == generation && commit && commit();
}

bool persist_desktop_vault_upload_checkpoint(const DesktopVaultUploadCheckpointRequest &request,
    const vault::VaultTransferSnapshot &snapshot, DesktopVaultUploadCheckpointField field,
    const QString &value, DesktopVaultUploadCheckpointReceipt *receipt, QString *error,
    SecureStore *secure_store)
{
    // Blanked before any check, so an early return cannot leave an older checkpoint's values with
    // the caller.
    if (receipt)
        *receipt = DesktopVaultUploadCheckpointReceipt();
    // A blank value is refused with the same text as an outdated generation, so the text alone
    // does not tell the two apart.
    if (!lifetime_is_current(request) || value.trimmed().isEmpty()) {
        checkpoint_set_error(error, kCheckpointExpired);
        return false;
    }
    // The finalize request is stored as given, whereas the prepare token goes through sealing
    // first and never reaches the row in plain form.
    switch (field) {
    case DesktopVaultUploadCheckpointField::FinalizeUploadRequest: {
        CheckpointDatabaseOwner database_owner;
        if (!checkpoint_database(request, database_owner, error))
            return false;
        return grouped_checkpoint(database_owner, request, kDesktopStateCheckpointBeginAttempts, receipt, error,
            [&](SqliteDesktopStateStore &store, const auto &authorize, QString *write_error) {
                return store.save_vault_upload_checkpoint(request.resume_record, request.queue_record, snapshot,
                    field, value, authorize, receipt, write_error);
            });
    }
    case DesktopVaultUploadCheckpointField::UploadPrepareToken:
        return publish_upload_prepare_token(
            request, snapshot, value, receipt, error, secure_store);
    }
    return false;
}

// Saves the token and the finalize request through one store call under one authorization, so both
// are tied to the same generation check. Either one being blank refuses the pair.
bool persist_desktop_vault_upload_session_and_finalize(const DesktopVaultUploadCheckpointRequest &request,
    const vault::VaultTransferSnapshot &snapshot, const QString &token, const QString &finalize_request_json,
    DesktopVaultUploadCheckpointReceipt *receipt, QString *error, SecureStore *secure_store)
{
    if (receipt)
        *receipt = DesktopVaultUploadCheckpointReceipt();
    if (!lifetime_is_current(request) || token.trimmed().isEmpty() || finalize_request_json.trimmed().isEmpty()) {
        checkpoint_set_error(error, kCheckpointExpired);
        return false;
    }
    CheckpointDatabaseOwner database_owner;
    if (!checkpoint_database(request, database_owner, error))
        return false;
    // Only the token is sealed; the finalize request goes to the store as it is.
    const QString sealed = sealed_upload_prepare_token(request, token, error, secure_store);
    if (sealed.isEmpty())
        return false;
    return grouped_checkpoint(database_owner, request, kDesktopStateCheckpointBeginAttempts, receipt, error,
        [&](SqliteDesktopStateStore &store, const auto &authorize, QString *write_error) {
            return store.save_vault_upload_session_and_finalize(request.resume_record, request.queue_record,
                snapshot, sealed, finalize_request_json, authorize, receipt, write_error);
        });
}

bool persist_desktop_vault_upload_progress(const DesktopVaultUploadCheckpointRequest &request,
    const vault::VaultTransferSnapshot &snapshot, DesktopVaultUploadCheckpointReceipt *receipt,
    QString *error)
{
    if (receipt)
        *receipt = DesktopVaultUploadCheckpointReceipt();
    // Progress also checks that the snapshot belongs to the resume record, before a connection is
    // chosen, so another transfer's byte counts are not written to this row.
    if (!lifetime_is_current(request) || !snapshot_belongs_to(request.resume_record, snapshot)) {
        checkpoint_set_error(error, kProgressExpired);
        return false;
    }
    CheckpointDatabaseOwner database_owner;
    if (!checkpoint_database(request, database_owner, error))
        return false;
    // Passes 1 for the begin attempts, where the token and finalize checkpoints pass the shared
    // constant. Callers should be ready for a progress write to fail.
    return grouped_checkpoint(database_owner, request, 1, receipt, error,
        [&](SqliteDesktopStateStore &store, const auto &authorize, QString *write_error) {
            return store.save_vault_upload_progress(
                request.resume_record, request.queue_record, snapshot, authorize, receipt, write_error);
        });
}

// Overwrites these members without a check, so it is meant for the receipt of a successful write:
// a failed one leaves the receipt blank, and adopting that would wipe the token and the progress.
// The members that identify the transfer are not touched.
void adopt_desktop_vault_upload_checkpoint(
    DesktopVaultResumeRecord &record, const DesktopVaultUploadCheckpointReceipt &receipt)
{
    record.source_identity_json = receipt.source_identity_json;
    record.object_id = receipt.object_id;
    record.upload_prepare_token_ref = receipt.upload_prepare_token_ref;
    record.finalize_upload_request_json = receipt.finalize_upload_request_json;
    record.file_size = receipt.file_size;
    record.file_last_modified_ms = receipt.file_last_modified_ms;
    record.bytes_total = receipt.bytes_total;
    record.chunk_size = receipt.chunk_size;
    record.chunk_count = receipt.chunk_count;
    record.prepared = receipt.prepared;
    record.bytes_done = receipt.bytes_done;
    record.chunks_done = receipt.chunks_done;
    record.resume_eligible = receipt.resume_eligible;
    record.auto_resume = receipt.auto_resume;
    record.last_error = receipt.last_error;
}

// The mirror of adopt_desktop_vault_upload_checkpoint: adopting the result into the same record
// changes nothing. A member added to the receipt has to be added to both functions.
DesktopVaultUploadCheckpointReceipt desktop_vault_upload_checkpoint_of(const DesktopVaultResumeRecord &record)
{
    DesktopVaultUploadCheckpointReceipt receipt;
    receipt.source_identity_json = record.source_identity_json;
    receipt.object_id = record.object_id;
    receipt.upload_prepare_token_ref = record.upload_prepare_token_ref;
    receipt.finalize_upload_request_json = record.finalize_upload_request_json;
    receipt.file_size = record.file_size;
    receipt.file_last_modified_ms = record.file_last_modified_ms;
    receipt.bytes_total = record.bytes_total;
    receipt.chunk_size = record.chunk_size;
    receipt.chunk_count = record.chunk_count;
    receipt.prepared = record.prepared;
    receipt.bytes_done = record.bytes_done;
    receipt.chunks_done = record.chunks_done;
    receipt.resume_eligible = record.resume_eligible;
    receipt.auto_resume = record.auto_resume;
    receipt.last_error = record.last_error;
    return receipt;
}

// Makes one random bundle key and wraps every entry's file key with it. Only the bundle key goes
// to the secure store: three uploads give three wrapped keys and one stored item. `*bundle` and
// the optional key output are filled only on success.
bool create_desktop_vault_upload_key_bundle(SecureStore &store,
    const std::vector<DesktopVaultUploadKeyBundlePlainEntry> &plain_entries,
    DesktopVaultUploadKeyBundle *bundle, QString *error, vorlen::vault::Key32 *bundle_key_out)
{
    if (!bundle || plain_entries.empty()) {
        checkpoint_set_error(error, QStringLiteral("Vault upload key bundle entries are required."));
        return false;
    }
    // Making and wrapping keys may throw; the handlers below turn that into false with an error
    // text.
    try {
        DesktopVaultUploadKeyBundle created;
        created.bundle_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        created.secret_ref = desktop_vault_upload_key_bundle_secret_ref(created.bundle_id);
        created.entries.reserve(plain_entries.size());
        const vault::detail::ScopedKey bundle_key(vault::generate_vault_file_key());
        for (const DesktopVaultUploadKeyBundlePlainEntry &plain : plain_entries) {
            // One blank id fails the whole bundle. Nothing has been stored by then, so there is
            // nothing to undo.
            const QString transfer_id = plain.transfer_id.trimmed();
            if (transfer_id.isEmpty()) {
                checkpoint_set_error(error,
                    QStringLiteral("Vault upload key bundle transfer metadata is incomplete."));
                return false;
            }
            created.entries.push_back({ created.bundle_id, transfer_id, created.secret_ref,
                vault::wrap_vault_file_key_b64(bundle_key.get(), plain.file_key), 0 });
        }
        // Only now, with every entry wrapped, does anything reach the store.
        QByteArray raw(reinterpret_cast<const char *>(bundle_key.get().data()),
            static_cast<qsizetype>(bundle_key.get().size()));
        const QString encoded = QString::fromLatin1(
            raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        // Overwrites this plain copy of the key as soon as its text form exists.
        raw.fill('\0');
        QString store_error;
        // The caller's bundle is assigned only after this write, so it never refers to a secret
        // that was not saved.
        if (!store.write_text(created.secret_ref, encoded, &store_error)) {
            const QString message = store_error.trimmed();
            checkpoint_set_error(error,
                message.isEmpty() ? QStringLiteral("Could not save the Vault upload key bundle.")
                                  : message);
            return false;
        }
        *bundle = std::move(created);
        if (bundle_key_out)
            *bundle_key_out = bundle_key.get();
        if (error)
            error->clear();
        return true;
    } catch (const std::exception &exception) {
        checkpoint_set_error(error, QString::fromUtf8(exception.what()));
    } catch (...) {
        checkpoint_set_error(error, QStringLiteral("Could not create the Vault upload key bundle."));
    }
    return false;
}

// Loads a bundle key through two caches that the caller owns, both under the trimmed reference.
// Many uploads of one bundle thus cost one store read, whether it succeeds or fails.
std::optional<vorlen::vault::Key32> load_desktop_vault_upload_key_bundle_key(SecureStore &store,
    const QString &reference, DesktopVaultUploadKeyBundleKeyCache &key_cache,
    DesktopVaultUploadKeyBundleFailureCache &failure_cache, QString *error)
{
    const QString ref = reference.trimmed();
    if (ref.isEmpty()) {
        checkpoint_set_error(error, QStringLiteral("The Vault upload key bundle reference is missing."));
        return std::nullopt;
    }
    if (const auto cached = key_cache.constFind(ref); cached != key_cache.constEnd()) {
        if (error)
            error->clear();
        return cached.value();
    }
    // A remembered failure is returned without asking the store again. To retry, for instance
    // after a keyring is unlocked, the caller has to use a cleared failure cache.
    if (const auto failed = failure_cache.constFind(ref); failed != failure_cache.constEnd()) {
        checkpoint_set_error(error, failed.value());
        return std::nullopt;
    }
    QString store_error;
    const std::optional<QString> value = store.read_text(ref, &store_error);
    if (value) {
        QByteArray text = value->trimmed().toUtf8();
        // The key is stored without padding: its 43 characters get one '=' to reach 44, a multiple
        // of four.
        while (text.size() % 4 != 0)
            text.append('=');
        // Strict: a value with foreign characters is corrupt, not quietly shortened.
        auto result = QByteArray::fromBase64Encoding(
            text, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
        QByteArray decoded = result ? std::move(result.decoded) : QByteArray();
        text.fill('\0');
        // Only a value of exactly the key's 32 bytes is accepted and cached. Both this path and
        // the refusal overwrite the decoded bytes.
        if (decoded.size() == static_cast<qsizetype>(vorlen::vault::Key32 {}.size())) {
            vorlen::vault::Key32 key {};
            std::copy(decoded.cbegin(), decoded.cend(), key.begin());
            decoded.fill('\0');
            key_cache.insert(ref, key);
            if (error)
                error->clear();
            return key;
        }
        decoded.fill('\0');
    }
    // The store's own text comes first. Without one, a value that was read but refused is reported
    // as corrupt, and no value at all as missing.
    QString message = store_error.trimmed();
    if (message.isEmpty()) {
        message = value ? QStringLiteral("The Vault upload key bundle is corrupt.")
                        : QStringLiteral("The Vault upload key bundle is missing.");
    }
    failure_cache.insert(ref, message);
    checkpoint_set_error(error, message);
    return std::nullopt;
}

} // namespace vorlen::desktop
