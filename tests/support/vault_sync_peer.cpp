/*
 * Changes and reads one seeded vault as a second client beside the agent: new folders and files go
 * through the seed, everything else through a VaultClient made for that call. Rename and move
 * first read the object from a snapshot and open its metadata, then seal it again for the next
 * generation and send it. Digests come from the opened metadata or, failing that, from what was
 * remembered at upload. A failed call returns false, nullopt or an empty string and leaves its
 * reason in last_error_, which a later success does not clear.
 */
#include "support/vault_sync_peer.h"

#include "crypto_hash/digest.h"
#include "desktop_client/vault/vault_encrypted_metadata.h"

namespace vorlen::desktop::vault::testing {

// Nothing below refreshes the account or the vault, so requests go on using the authorization
// generation and root_dir_key given here. A test that changes either needs a new peer.
VaultSyncPeer::VaultSyncPeer(VaultDevServiceSeed &seed, SeedAccount account, SeedVault vault)
    : seed_(seed)
    , account_(std::move(account))
    , vault_(std::move(vault))
{}

std::optional<SeedObject> VaultSyncPeer::folder(const QString &parent_object_id, const QString &raw_name)
{
    std::optional<SeedObject> made = seed_.folder(account_, vault_, parent_object_id, raw_name);
    if (!made)
        last_error_ = seed_.last_error();
    return made;
}

// The content's digest is remembered under the new object's id only once the upload succeeded;
// digest_of falls back on it when the metadata holds none.
std::optional<SeedFile> VaultSyncPeer::file(
    const QString &parent_object_id, const QString &raw_name, const QByteArray &content)
{
    std::optional<SeedFile> made = seed_.upload_file(account_, vault_, parent_object_id, raw_name, content);
    if (!made)
        last_error_ = seed_.last_error();
    else
        uploaded_sha256_.insert(made->object_id, plaintext_sha256_of(content));
    return made;
}

bool VaultSyncPeer::mutated(const VaultMutationResult &result)
{
    // Status 409, code "conflict" and error "stale" read "409 conflict stale". The two texts go
    // into one arg call, so a percent sign in the code cannot swallow the error.
    if (!result.ok)
        last_error_ = QStringLiteral("%1 %2 %3").arg(result.http_status).arg(result.error_code, result.error);
    return result.ok;
}

// Only the named object is listed, even for a folder; its contents are not gathered here.
bool VaultSyncPeer::trash(const QString &object_id)
{
    VaultClient client(seed_.config(account_, vault_.authorization_generation));
    VaultDeleteObjectRequest request;
    request.object_id = object_id;
    request.object_ids = {object_id};
    return mutated(client.delete_object(vault_.vault_id, request));
}

// The same request as trash but for delete_now.
bool VaultSyncPeer::delete_now(const QString &object_id)
{
    VaultClient client(seed_.config(account_, vault_.authorization_generation));
    VaultDeleteObjectRequest request;
    request.object_id = object_id;
    request.object_ids = {object_id};
    request.delete_now = true;
    return mutated(client.delete_object(vault_.vault_id, request));
}

bool VaultSyncPeer::restore(const QString &object_id)
{
    VaultClient client(seed_.config(account_, vault_.authorization_generation));
    return mutated(client.restore_object(vault_.vault_id, VaultRestoreObjectRequest{object_id, {object_id}}));
}

// Each call fetches a new snapshot and searches it in order, so a caller gets the generation and
// parent the service lists now. A failed snapshot, an unlisted id and metadata that does not open
// all give nullopt; last_error_ tells them apart.
std::optional<VaultSyncPeerObject> VaultSyncPeer::object(const QString &object_id)
{
    VaultClient client(seed_.config(account_, vault_.authorization_generation));
    const VaultSyncSnapshotResult snapshot = client.sync_snapshot(vault_.vault_id, QString(), nullptr);
    if (!snapshot.ok) {
        last_error_ = snapshot.error;
        return std::nullopt;
    }
    for (const VaultSyncItem &item : snapshot.items) {
        if (item.object_id != object_id)
            continue;
        std::optional<QJsonObject> metadata
            = opened(item.object_id, item.parent_object_id, item.object_kind, item.encrypted_metadata);
        if (!metadata)
            return std::nullopt;
        return VaultSyncPeerObject{item, std::move(*metadata)};
    }
    last_error_ = QStringLiteral("the vault lists no such object");
    return std::nullopt;
}

// `parent_object_id` is the parent the object will have after the change, since opened() is later
// given the parent the service lists. An item at generation 4 is sealed as 5. The kind is trimmed
// and lowercased as in opened(), so both sides use the same text.
std::optional<VaultEncryptedMetadata> VaultSyncPeer::sealed(
    const VaultSyncPeerObject &object, const QJsonObject &metadata, const QString &parent_object_id)
{
    const VaultMetadataEncryptResult sealed_metadata = encrypt_vault_object_metadata(
        vault_.root_dir_key, metadata, vault_.vault_id, parent_object_id,
        object.item.object_kind.trimmed().toLower(),
        VaultMetadataGeneration(object.item.metadata_generation + 1), VaultMetadataSchemaVersion(1),
        VaultObjectUuid(object.item.object_id), VaultMetadataAead::v2);
    if (!sealed_metadata.ok) {
        last_error_ = sealed_metadata.error;
        return std::nullopt;
    }
    return sealed_metadata.metadata;
}

bool VaultSyncPeer::rename(const QString &object_id, const QString &raw_name)
{
    const std::optional<VaultSyncPeerObject> current = object(object_id);
    if (!current)
        return false;
    // Starting from the opened metadata keeps the other fields; only "name" is replaced.
    QJsonObject metadata = current->metadata;
    metadata.insert(QStringLiteral("name"), raw_name);
    const std::optional<VaultEncryptedMetadata> envelope
        = sealed(*current, metadata, current->item.parent_object_id);
    if (!envelope)
        return false;
    VaultRenameObjectRequest request;
    request.object_id = object_id;
    request.encrypted_metadata = *envelope;
    // The token depends on parent, kind and name, so it is made anew here and again in move, where
    // only the parent differs.
    request.name_lookup_token_b64 = make_vault_name_lookup_token_b64(vault_.root_dir_key,
        vault_.vault_id, current->item.parent_object_id, current->item.object_kind.trimmed().toLower(),
        raw_name);
    request.search_index
        = build_vault_private_search_index(vault_.root_dir_key, vault_.root_object_id, raw_name, QString());
    VaultClient client(seed_.config(account_, vault_.authorization_generation));
    return mutated(client.rename_object(vault_.vault_id, request));
}

// The name stays, yet the metadata is sealed again, under the destination. A moved folder's
// children keep it as their parent, so one update is enough.
bool VaultSyncPeer::move(const QString &object_id, const QString &destination_object_id)
{
    const std::optional<VaultSyncPeerObject> current = object(object_id);
    if (!current)
        return false;
    const std::optional<VaultEncryptedMetadata> envelope
        = sealed(*current, current->metadata, destination_object_id);
    if (!envelope)
        return false;
    const QString name = current->metadata.value(QStringLiteral("name")).toString();
    VaultMoveMetadataUpdate update;
    update.object_id = object_id;
    // The generation just read, one below the envelope's: 4 is expected while the envelope is
    // sealed as 5.
    update.expected_metadata_generation = current->item.metadata_generation;
    update.encrypted_metadata = *envelope;
    update.name_lookup_token_b64 = make_vault_name_lookup_token_b64(vault_.root_dir_key,
        vault_.vault_id, destination_object_id, current->item.object_kind.trimmed().toLower(), name);
    update.search_index
        = build_vault_private_search_index(vault_.root_dir_key, vault_.root_object_id, name, QString());
    VaultMoveObjectRequest request;
    request.object_id = object_id;
    request.parent_object_id = destination_object_id;
    request.object_ids = {object_id};
    request.metadata_updates = {update};
    VaultClient client(seed_.config(account_, vault_.authorization_generation));
    return mutated(client.move_object(vault_.vault_id, request));
}

// Empty also when the object was found but no digest is known; last_error_ is then not set by this
// call.
QString VaultSyncPeer::plaintext_sha256(const QString &object_id)
{
    const std::optional<VaultSyncPeerObject> current = object(object_id);
    return current ? digest_of(object_id, current->metadata) : QString();
}

std::optional<QJsonObject> VaultSyncPeer::opened(const QString &object_id, const QString &parent_object_id,
    const QString &object_kind, const VaultEncryptedMetadata &envelope)
{
    const VaultMetadataDecryptResult result = decrypt_vault_object_metadata(vault_.root_dir_key, envelope,
        vault_.vault_id, parent_object_id, object_kind.trimmed().toLower(), vault_.intake, VaultObjectUuid(object_id));
    if (!result.ok) {
        last_error_ = result.error;
        return std::nullopt;
    }
    return result.metadata;
}

QString VaultSyncPeer::digest_of(const QString &object_id, const QJsonObject &metadata) const
{
    // The metadata's digest wins over the remembered one, which knows only this peer's own upload
    // and would be stale once another client replaced the content.
    const QString committed = vault_plaintext_sha256_hex_from_metadata(metadata);
    return committed.isEmpty() ? uploaded_sha256_.value(object_id) : committed;
}

// Works on a listing the caller already holds and sends no request. The parent and type must be
// those of the same entry as the envelope, because opened() decrypts with them.
std::optional<QJsonObject> VaultSyncPeer::listed_metadata(const QJsonObject &listed)
{
    const QString id = listed.value(QStringLiteral("id")).toString();
    const std::optional<VaultEncryptedMetadata> envelope
        = vault_encrypted_metadata_from_json(listed.value(QStringLiteral("encrypted_metadata")).toObject());
    if (id.isEmpty() || !envelope) {
        last_error_ = QStringLiteral("the listing holds no envelope of that object");
        return std::nullopt;
    }
    return opened(id, listed.value(QStringLiteral("parent_object_id")).toString(),
        listed.value(QStringLiteral("type")).toString(), *envelope);
}

QString VaultSyncPeer::listed_plaintext_sha256(const QJsonObject &listed)
{
    const std::optional<QJsonObject> metadata = listed_metadata(listed);
    return metadata ? digest_of(listed.value(QStringLiteral("id")).toString(), *metadata) : QString();
}

// Gives 64 lowercase hex digits; a digest compared with it must be lowercase too.
QString VaultSyncPeer::plaintext_sha256_of(const QByteArray &content)
{
    return QString::fromLatin1(vorlen::crypto::sha256(content).toHex());
}

} // namespace vorlen::desktop::vault::testing
