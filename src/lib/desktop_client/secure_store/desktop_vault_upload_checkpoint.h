#pragma once

#include "client_side_crypto/vault_encryption.h"
#include "desktop_client/transfers/desktop_transfer_queue_record.h"
#include "desktop_client/state/desktop_vault_resume_record.h"
#include "desktop_client/state/desktop_vault_upload_checkpoint_receipt.h"
#include "desktop_client/secure_store/desktop_vault_upload_key_bundle.h"
#include "desktop_client/vault/vault_transfer_snapshot.h"

#include <QHash>
#include <QReadWriteLock>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vorlen::desktop {

class SecureStore;
class SqliteDesktopStateStore;

// Publishers of upload secrets hold this for reading from the secret's write until its database
// row is committed; the maintenance queue removes upload secrets only while holding it for
// writing, so a removal never lands between a write and its commit. Not recursive.
QReadWriteLock &desktop_vault_upload_key_publication_lock();

// The generation vault upload checkpoints are issued under. `invalidate` orphans every request
// issued before it, and waits for a commit already running under the old generation.
class DesktopVaultCheckpointLifetime
{
public:
    std::uint64_t generation() const;
    void invalidate();
    // Runs `commit` with the lifetime locked, and only while it still has `generation`.
    bool run_if_current(std::uint64_t generation, const std::function<bool()> &commit);
    // The same for a commit that is made durable later, by the commit of the group it joined:
    // when it succeeds, `invalidate` also waits until `landed` is called for it.
    bool run_if_current_until_landed(std::uint64_t generation, const std::function<bool()> &commit);
    void landed();

private:
    // Held across every commit `run_if_current` runs, so `invalidate` waits for them; the
    // generation is read without it, or every reader would wait out a lane's commit and fsync.
    mutable std::mutex m_mutex;
    std::condition_variable m_landed;
    // Commits let through whose group has not committed yet.
    int m_landing = 0;
    std::atomic<std::uint64_t> m_generation{0};
};

// Connections to the state database kept between vault upload checkpoints (of the lanes and of
// shared pool threads), sparing each one an open, a schema check and a close. A connection is lent to one
// borrower at a time, taken up by the borrowing thread and handed back with no thread of its own,
// so no pool thread keeps one past its checkpoint. `close` ends the keeping, on whichever thread
// calls it: idle connections are closed there, a lent one by its borrower as it hands it back.
class DesktopVaultCheckpointConnections : public std::enable_shared_from_this<DesktopVaultCheckpointConnections>
{
public:
    class Lease;

    explicit DesktopVaultCheckpointConnections(std::size_t keep = 4);
    ~DesktopVaultCheckpointConnections();
    DesktopVaultCheckpointConnections(const DesktopVaultCheckpointConnections &) = delete;
    DesktopVaultCheckpointConnections &operator=(const DesktopVaultCheckpointConnections &) = delete;

    // An open connection to `path` for the calling thread until the lease goes: a kept one when
    // one is idle and its file is still the one it opened, else a new one. Null with `error` set
    // when none opens.
    std::unique_ptr<Lease> lend(const QString &path, QString *error);
    void close();
    std::size_t idle_count() const;

private:
    struct Kept;
    void give_back(std::unique_ptr<Kept> kept);

    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<Kept>> m_idle;
    std::size_t m_keep = 0;
    bool m_closed = false;
};

class DesktopVaultCheckpointConnections::Lease
{
public:
    Lease(std::shared_ptr<DesktopVaultCheckpointConnections> lender, std::unique_ptr<Kept> kept);
    ~Lease();
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;

    SqliteDesktopStateStore &database() const;

private:
    std::shared_ptr<DesktopVaultCheckpointConnections> m_lender;
    std::unique_ptr<Kept> m_kept;
};

struct DesktopVaultUploadCheckpointRequest
{
    QString database_path;
    QString secure_store_service;
    std::int32_t secure_store_timeout_ms = 0;
    DesktopVaultResumeRecord resume_record;
    DesktopTransferQueueRecord queue_record;
    std::shared_ptr<DesktopVaultCheckpointLifetime> lifetime;
    std::uint64_t generation = 0;
    // The calling thread's own open connection to `database_path`, when it keeps one; null
    // (or unset) opens a connection for the one checkpoint, null with an error fails it.
    std::function<SqliteDesktopStateStore *(QString *error)> thread_database;
    // Where a checkpoint on a thread that keeps no connection borrows one, only if its write has
    // to lead the grouped commit it waits for; unset, it opens its own.
    std::shared_ptr<DesktopVaultCheckpointConnections> lent_databases;
};

// A token value is published to the secure store under a fresh reference, and only the
// reference is committed; `secure_store` null makes a platform store for the request's service.
bool persist_desktop_vault_upload_checkpoint(const DesktopVaultUploadCheckpointRequest &request,
    const vault::VaultTransferSnapshot &snapshot, DesktopVaultUploadCheckpointField field,
    const QString &value, DesktopVaultUploadCheckpointReceipt *receipt, QString *error,
    SecureStore *secure_store = nullptr);
// A one-block upload's session token (sealed here) and its finalization in one grouped commit.
bool persist_desktop_vault_upload_session_and_finalize(const DesktopVaultUploadCheckpointRequest &request,
    const vault::VaultTransferSnapshot &snapshot, const QString &token, const QString &finalize_request_json,
    DesktopVaultUploadCheckpointReceipt *receipt, QString *error, SecureStore *secure_store = nullptr);
bool persist_desktop_vault_upload_progress(const DesktopVaultUploadCheckpointRequest &request,
    const vault::VaultTransferSnapshot &snapshot, DesktopVaultUploadCheckpointReceipt *receipt,
    QString *error);
// Copies the receipt's checkpoint columns into the record; nothing else changes.
void adopt_desktop_vault_upload_checkpoint(
    DesktopVaultResumeRecord &record, const DesktopVaultUploadCheckpointReceipt &receipt);
// The record's checkpoint columns as a receipt: what `adopt` last copied into it.
DesktopVaultUploadCheckpointReceipt desktop_vault_upload_checkpoint_of(const DesktopVaultResumeRecord &record);

// One file key to wrap with a bundle's key. Holds a secret: never logged.
struct DesktopVaultUploadKeyBundlePlainEntry
{
    QString transfer_id;
    vorlen::vault::Key32 file_key {};
};

// A resolution pass's bundle keys and failures, by bundle key reference.
using DesktopVaultUploadKeyBundleKeyCache = QHash<QString, vorlen::vault::Key32>;
using DesktopVaultUploadKeyBundleFailureCache = QHash<QString, QString>;

// Wraps every file key with one new bundle key and writes only that key to the store. Nothing is
// written and `bundle` is untouched on failure; the rows are the caller's, written while it
// holds the publication lock for reading. `bundle_key`, when given, receives the bundle's key
// once it is in the store (a secret: the caller keeps it only in memory).
bool create_desktop_vault_upload_key_bundle(SecureStore &store,
    const std::vector<DesktopVaultUploadKeyBundlePlainEntry> &plain_entries,
    DesktopVaultUploadKeyBundle *bundle, QString *error, vorlen::vault::Key32 *bundle_key = nullptr);
// Reads each reference from the store at most once per pair of caches.
[[nodiscard]] std::optional<vorlen::vault::Key32> load_desktop_vault_upload_key_bundle_key(
    SecureStore &store, const QString &reference, DesktopVaultUploadKeyBundleKeyCache &key_cache,
    DesktopVaultUploadKeyBundleFailureCache &failure_cache, QString *error);

} // namespace vorlen::desktop
