#pragma once

#include "support/vault_devservice_seed.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace vorlen::desktop::vault::testing {

// One object of the vault as the other device sees it now, its metadata opened.
struct VaultSyncPeerObject
{
    VaultSyncItem item;
    QJsonObject metadata;
};

// The other device of a Vault Sync test: it changes the vault the way a vault client does
// (real keys, real requests), with names taken exactly as given, hostile ones included.
// Every call blocks; a failure comes back false or empty with last_error() set.
class VaultSyncPeer
{
public:
    VaultSyncPeer(VaultDevServiceSeed &seed, SeedAccount account, SeedVault vault);

    [[nodiscard]] std::optional<SeedObject> folder(const QString &parent_object_id, const QString &raw_name);
    // A new file, or the next revision of a live file of that name in the folder.
    [[nodiscard]] std::optional<SeedFile> file(
        const QString &parent_object_id, const QString &raw_name, const QByteArray &content);
    // To Vault Trash (pending deletion, restorable), or "Delete now": purged, tombstones left.
    bool trash(const QString &object_id);
    bool delete_now(const QString &object_id);
    bool restore(const QString &object_id);
    // The metadata opened, renamed or rebound to the new parent, sealed again at generation + 1.
    bool rename(const QString &object_id, const QString &raw_name);
    bool move(const QString &object_id, const QString &destination_object_id);

    // The object as the vault's sync snapshot lists it (the whole vault); nothing when absent.
    [[nodiscard]] std::optional<VaultSyncPeerObject> object(const QString &object_id);
    // The plaintext SHA-256 (lower-case hex) of a file: the digest its metadata commits to, else
    // that of the last content this peer uploaded as it; empty when neither is known.
    [[nodiscard]] QString plaintext_sha256(const QString &object_id);
    // The metadata an object of a listing (the service's own dump: its id, type, parent and
    // envelope) was sealed with, opened from that listing alone: it speaks for the revision the
    // listing saw, however the vault has moved on since. Nothing when it does not open.
    [[nodiscard]] std::optional<QJsonObject> listed_metadata(const QJsonObject &listed);
    // The digest that metadata commits to, else that of the last content this peer uploaded as
    // the object; empty when neither is known.
    [[nodiscard]] QString listed_plaintext_sha256(const QJsonObject &listed);
    // The same digest of bytes, for the ledger of what a test wrote.
    [[nodiscard]] static QString plaintext_sha256_of(const QByteArray &content);

    [[nodiscard]] const SeedVault &vault() const { return vault_; }
    [[nodiscard]] QString last_error() const { return last_error_; }

private:
    bool mutated(const VaultMutationResult &result);
    // The metadata `envelope` seals for the object, opened; nothing (last_error() set) otherwise.
    [[nodiscard]] std::optional<QJsonObject> opened(const QString &object_id, const QString &parent_object_id,
        const QString &object_kind, const VaultEncryptedMetadata &envelope);
    // The digest the metadata commits to, else that of the content this peer last uploaded as it.
    [[nodiscard]] QString digest_of(const QString &object_id, const QJsonObject &metadata) const;
    [[nodiscard]] std::optional<VaultEncryptedMetadata> sealed(const VaultSyncPeerObject &object,
        const QJsonObject &metadata, const QString &parent_object_id);

    VaultDevServiceSeed &seed_;
    SeedAccount account_;
    SeedVault vault_;
    QString last_error_;
    QHash<QString, QString> uploaded_sha256_;
};

} // namespace vorlen::desktop::vault::testing
