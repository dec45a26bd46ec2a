// The vault API's upload sessions and prepared downloads; the bodies go to the block store.
#include "devservice/vault/dev_service_vault.h"
#include "devservice/account/dev_service_accounts.h"
#include "devservice/core/dev_service_reply.h"
#include "devservice/core/dev_service_state.h"
#include "devservice/vault/dev_vault_checks.h"
#include "devservice/vault/dev_vault_routes.h"

#include <QFile>
#include <QJsonArray>
#include <QMultiHash>
#include <QSet>

#include <algorithm>
#include <utility>

namespace vorlen::devservice {

using namespace vault;

namespace {

constexpr int kMaxDirectories = 500;
// The upper limit of a download page. A client that asks for more blocks gets a shorter page, not
// a refusal, and goes on from next_block_index.
constexpr int kMaxDownloadBlocks = 25;
const QString kOctetStream = QStringLiteral("application/octet-stream");
// 32 MiB of plain text. The plan arithmetic below uses this value, while the block size in a
// request is compared with Vault::kBlockSizeBytes. The two must stay equal, or the blocks planned
// here would not fit the size the client was held to.
constexpr std::int64_t kBlockBytes = 33554432;

// One answer for a session that is unknown, expired or someone else's, so the caller does not
// learn which of them it was.
DevReply forbidden_session()
{
    return DevService::VaultRoutes::refuse(403, QStringLiteral("vault_upload_session_forbidden"),
        QStringLiteral("that upload session is not yours"));
}

// The plain size of block `index` of a file of `size` bytes.
std::int64_t block_plain(std::int64_t size, int index)
{
    // For a file of 70000000 bytes, blocks 0 and 1 hold 33554432 bytes each and block 2 the
    // remaining 2891136. An empty file has block 0 with 0 bytes. The index must be below
    // planned_count, since past the end the result turns negative.
    return std::min<std::int64_t>(kBlockBytes, size - index * kBlockBytes);
}

int planned_count(std::int64_t size)
{
    // Rounds up, with one block for an empty file so that there is still something to upload and
    // seal: 0 and 33554432 bytes give 1 block, 33554433 give 2. The largest size prepare_upload
    // accepts gives 268435456 blocks, which fits an int.
    return size == 0 ? 1 : static_cast<int>((size + kBlockBytes - 1) / kBlockBytes);
}

// One block descriptor as the clients write it, equal to the plan's block `index`; with
// `guid_optional`, the guid may be left out (a single block refreshed or completed).
template <typename Block>
bool descriptor_matches(const QJsonValue &value, const Block &planned, int index)
{
    static const QStringList keys = { QStringLiteral("block_index"), QStringLiteral("blob_guid"),
        QStringLiteral("plain_byte_size"), QStringLiteral("cipher_byte_size"), QStringLiteral("content_type") };
    const QJsonObject block = value.toObject();
    // Four of the five keys are enough because the guid may be missing. If another key is the
    // missing one, its own comparison below fails.
    if (!value.isObject() || !keys_within(block, keys) || block.size() < 4)
        return false;
    // An empty guid is treated as one left out. Any other must be the name prepare_upload gives
    // the block, such as "part-2" for index 2.
    if (block.contains(QStringLiteral("blob_guid"))) {
        const QJsonValue guid = block.value(QStringLiteral("blob_guid"));
        if (!guid.isString() || (!guid.toString().isEmpty() && guid.toString() != QStringLiteral("part-%1").arg(index)))
            return false;
    }
    // json_integer with equal bounds accepts exactly one value. The index has to match as well as
    // the sizes, so the blocks of a plan cannot be sent in another order.
    return json_integer(block.value(QStringLiteral("block_index")), index, index)
        && json_integer(block.value(QStringLiteral("plain_byte_size")), planned.plain_byte_size, planned.plain_byte_size)
        && json_integer(block.value(QStringLiteral("cipher_byte_size")), planned.cipher_byte_size, planned.cipher_byte_size)
        && block.value(QStringLiteral("content_type")) == kOctetStream;
}

// The five keys of a V1 file format with a 32-byte tag.
bool v1_format(const QJsonValue &value)
{
    static const QStringList keys = { QStringLiteral("format_id"), QStringLiteral("format_version"),
        QStringLiteral("chunk_nonce_scheme"), QStringLiteral("manifest_auth_algorithm"),
        QStringLiteral("manifest_auth_tag_b64") };
    const QJsonObject format = value.toObject();
    // Equal counts and keys_within together require exactly these keys. Of the tag just the length
    // is checked; whether it fits the content is for the client that holds the key to find out.
    return value.isObject() && format.size() == keys.size() && keys_within(format, keys)
        && format.value(QStringLiteral("format_id")) == QStringLiteral("vorlenfile-vault")
        && json_integer(format.value(QStringLiteral("format_version")), 1, 1)
        && format.value(QStringLiteral("chunk_nonce_scheme")) == QStringLiteral("fixed-zero32-be64-index-v1")
        && format.value(QStringLiteral("manifest_auth_algorithm")) == QStringLiteral("HMAC-SHA-256")
        && base64_of_size(format.value(QStringLiteral("manifest_auth_tag_b64")), 32);
}

// The parent reference of a planned entry: exactly one of the two keys.
struct ParentRef
{
    // An object already in the vault; empty when the entry names its parent by the other key
    // alone.
    QString object_id;
    // The client's own name for a folder planned earlier in the same request, which resolve_parent
    // turns into an object id. When set, it decides over object_id.
    QString client_directory_id;
};

// An intake's sender may name both: the folder of the plan then decides, the other must be
// valid too.
// An intake's sender names no parent for what lands at the top: that is the intake's root,
// which the sender never learns.
std::optional<ParentRef> parent_ref(const QJsonObject &entry, bool both_allowed, const QString &default_parent = QString())
{
    const bool by_object = entry.contains(QStringLiteral("parent_object_id"));
    const bool by_client = entry.contains(QStringLiteral("parent_client_directory_id"));
    // An entry without a parent is accepted only when the caller passes a default. prepare_upload
    // passes the vault's root for an intake and an empty text otherwise, so a member has to name
    // the parent.
    if (!by_object && !by_client) {
        if (default_parent.isEmpty())
            return std::nullopt;
        ParentRef ref;
        ref.object_id = default_parent;
        return ref;
    }
    if (by_object && by_client && !both_allowed)
        return std::nullopt;
    ParentRef ref;
    // Both keys go through the same checks, and one bad value refuses the entry even when the
    // other key would have been enough.
    for (const bool object : { true, false }) {
        if (!(object ? by_object : by_client))
            continue;
        const QJsonValue value = entry.value(object ? QStringLiteral("parent_object_id") : QStringLiteral("parent_client_directory_id"));
        // Surrounding blanks are refused rather than trimmed, because the text is later looked up
        // exactly as sent. Only the object id has to be a UUID; the client's directory id may be
        // any other non-empty text.
        if (!value.isString() || value.toString().isEmpty() || value.toString().trimmed() != value.toString()
            || (object && !lower_uuid(value.toString())))
            return std::nullopt;
        (object ? ref.object_id : ref.client_directory_id) = value.toString();
    }
    return ref;
}

// The envelope of what an intake's sender uploads: its key sealed to the intake's key.
bool intake_envelope(const QJsonObject &envelope)
{
    // Looks at the three fields in which an intake's envelope differs. prepare_upload calls it
    // next to valid_envelope, which has to hold as well.
    return envelope.value(QStringLiteral("metadata_key_source")) == 2 && envelope.value(QStringLiteral("metadata_wrap_algorithm")) == 3
        && base64_of_size(envelope.value(QStringLiteral("metadata_wrapped_key_b64")), kMlKemSealedKeyBytes);
}

// The sealed sender note: exactly its eight keys and values.
bool valid_sender_note(const QJsonValue &value)
{
    static const QStringList keys = { QStringLiteral("ciphertext_b64"), QStringLiteral("nonce_b64"), QStringLiteral("key_version"),
        QStringLiteral("schema_version"), QStringLiteral("aead_algorithm"), QStringLiteral("wrapped_key_b64"),
        QStringLiteral("wrap_algorithm"), QStringLiteral("recipient_key_version") };
    const QJsonObject note = value.toObject();
    const auto ciphertext = canonical_base64(note.value(QStringLiteral("ciphertext_b64")));
    // Sizes count decoded bytes: 12 for the nonce and 16 to 8192 for the ciphertext. The version
    // and algorithm fields are pinned to one value each, while recipient_key_version may be any
    // positive int, since the recipient's key can have later versions.
    return value.isObject() && note.size() == keys.size() && keys_within(note, keys)
        && base64_of_size(note.value(QStringLiteral("nonce_b64")), 12) && ciphertext && ciphertext->size() >= 16
        && ciphertext->size() <= 8192 && base64_of_size(note.value(QStringLiteral("wrapped_key_b64")), kMlKemSealedKeyBytes)
        && json_integer(note.value(QStringLiteral("key_version")), 1, 1) && json_integer(note.value(QStringLiteral("schema_version")), 1, 1)
        && json_integer(note.value(QStringLiteral("aead_algorithm")), 1, 1) && json_integer(note.value(QStringLiteral("wrap_algorithm")), 3, 3)
        && json_integer(note.value(QStringLiteral("recipient_key_version")), 1, 2147483647);
}

// The finalisation a body asks for, as it is kept to recognise a repeat: without the session
// token and what an intake's sender sends with every call.
QJsonObject applied_finalization(const QJsonObject &body)
{
    // refuse_upload and finalize_upload compare bodies in this form, so both have to strip the
    // same keys. The sealed note, encrypted_sender_note, stays in: a repeat that carries another
    // sealed note is not the same finalisation.
    QJsonObject applied = body;
    applied.remove(QStringLiteral("upload_prepare_token"));
    applied.remove(QStringLiteral("sender_note"));
    applied.remove(QStringLiteral("access_code"));
    return applied;
}

QString finished_key(const QString &session_token, const QString &object_id)
{
    // The object id is a UUID without spaces, so the two parts cannot run into each other. The key
    // is not unique: one session may have finished several versions of the same object, which is
    // why refuse_upload reads a list of values under it.
    return session_token + QLatin1Char(' ') + object_id;
}

} // namespace

// Makes the URL for one block, with PUT for uploads and GET for downloads. What the URL allows is
// kept in a capability under a random token, and the path carries just that token. A further call
// for the same block makes a further capability and leaves the earlier ones in place.
QJsonObject DevService::VaultRoutes::block_target(const QString &vault_id, const QString &object_id, int version,
    const Vault::StoredBlock &block, int index, const QByteArray &method)
{
    Vault::BlockCapability capability;
    capability.vault_id = vault_id;
    capability.object_id = object_id;
    capability.version = version;
    capability.block_index = index;
    capability.method = method;
    const bool put = method == "PUT";
    // Upload and download URLs have lifetimes of their own. The same value goes into expires_at
    // and into the reply's expires_in_seconds, so the client's view agrees with the service's.
    const std::int64_t lifetime = put ? v.upload_url_lifetime : v.download_url_lifetime;
    capability.expires_at = now + lifetime;
    capability.grant = ++v.capability_grants;
    QJsonObject headers;
    if (put) {
        // The headers are kept with the capability and also returned as required_headers, so that
        // the client knows what it has to send with the body. A GET has none.
        capability.required_headers.append({ "Content-Type", kOctetStream.toLatin1() });
        capability.required_headers.append(v.extra_block_headers);
        for (const auto &[name, value] : std::as_const(capability.required_headers))
            headers.insert(QString::fromLatin1(name), QString::fromLatin1(value));
    }
    const QString token = random_token(32);
    // Three tables refer to the token: by token for the capability itself, by object so that
    // drop_upload can find the URLs of an upload, and by time. The entry by time lies a whole
    // session length after the URL's own end, not at it.
    v.capabilities.insert(token, capability);
    v.capabilities_by_object.insert(object_id, token);
    v.capability_expiry.insert(capability.expires_at + Vault::kUploadSessionSeconds, token);
    QUrl url = service.state_->block_urls.value(region);
    url.setPath(QStringLiteral("/blocks/") + token);
    QJsonObject target { { QStringLiteral("block_index"), index },
        { QStringLiteral("blob_guid"), block.blob_guid }, { QStringLiteral("url"), url.toString() },
        { QStringLiteral("method"), QString::fromLatin1(method) },
        { QStringLiteral("expires_in_seconds"), static_cast<qint64>(lifetime) } };
    // An upload gets the headers to send. A download gets the two sizes instead, because its
    // client did not plan the blocks and has to learn them here.
    if (put)
        target.insert(QStringLiteral("required_headers"), headers);
    else {
        target.insert(QStringLiteral("plain_byte_size"), static_cast<qint64>(block.plain_byte_size));
        target.insert(QStringLiteral("cipher_byte_size"), static_cast<qint64>(block.cipher_byte_size));
    }
    return target;
}

// Sums the encrypted size of uploads that are planned but not finalised, whether or not their
// bodies have arrived. Without it, several plans could each fit the quota and together exceed it.
std::int64_t DevService::VaultRoutes::planned_bytes_of(const QString &account) const
{
    std::int64_t total = 0;
    for (const Vault::Upload &upload : v.uploads) {
        // A finalised upload belongs to its object as a revision and would be counted twice if it
        // were added here.
        if (upload.revision.ready)
            continue;
        const auto vault = v.vaults.constFind(upload.vault_id);
        // The bytes are charged to the account team_owner names for the vault, not to whoever
        // opened the upload. An upload whose vault is gone counts for nobody.
        if (vault == v.vaults.constEnd() || team_owner(*vault) != account)
            continue;
        for (const Vault::StoredBlock &block : upload.revision.blocks)
            total += block.cipher_byte_size;
    }
    return total;
}

// Plans folders and files in one request, for a member or for the sender of an intake. The whole
// plan is checked first against the vault and against itself, and the plan is stored after the
// last refusal, so a refused one leaves no folder, session or upload behind. Folders exist as soon
// as the reply is sent; files come into being in finalize_upload.
DevReply DevService::VaultRoutes::prepare_upload(Record &vault, const Access &access)
{
    const bool intake = intake_call.has_value();
    // An intake's sender is not a member and has no vault generation to be measured by; the
    // intake's own rules are applied further down instead.
    if (!intake) {
        if (auto refusal = refuse_generation(vault, true))
            return *refusal;
    }
    const auto body = json_object_body(request);
    QStringList top_keys = { QStringLiteral("directories"), QStringLiteral("files"), QStringLiteral("upload_prepare_token") };
    if (intake)
        top_keys += { QStringLiteral("sender_note"), QStringLiteral("access_code"), QStringLiteral("cf-turnstile-response") };
    if (!body || !keys_within(*body, top_keys))
        return invalid(QStringLiteral("a plan takes directories, files and a session token"));
    const QJsonValue directories_value = body->value(QStringLiteral("directories"));
    const QJsonValue files_value = body->value(QStringLiteral("files"));
    // A key that is present must hold a non-empty array, even when the other list is filled:
    // {"files": []} beside one folder is refused, while leaving out "files" is fine.
    if ((body->contains(QStringLiteral("directories")) && (!directories_value.isArray() || directories_value.toArray().isEmpty()))
        || (body->contains(QStringLiteral("files")) && (!files_value.isArray() || files_value.toArray().isEmpty()))
        || (directories_value.toArray().isEmpty() && files_value.toArray().isEmpty()))
        return invalid(QStringLiteral("a plan has folders or files"));
    if (directories_value.toArray().size() > kMaxDirectories)
        return invalid(QStringLiteral("at most 500 folders in one plan"));
    // The presence of the key decides whether the plan joins a session. An empty token is
    // therefore an error and does not quietly open a new session.
    const bool joins = body->contains(QStringLiteral("upload_prepare_token"));
    const QString token = body->value(QStringLiteral("upload_prepare_token")).toString();
    if (joins && (!body->value(QStringLiteral("upload_prepare_token")).isString() || token.isEmpty()))
        return invalid(QStringLiteral("the session token is a string"));
    if (vault.pending_delete())
        return refuse(409, QStringLiteral("vault_pending_delete"), QStringLiteral("the vault is being deleted"));
    const QJsonValue human_check = body->value(QStringLiteral("cf-turnstile-response"));
    if (intake && body->contains(QStringLiteral("cf-turnstile-response")) && (!human_check.isString() || human_check.toString().isEmpty()))
        return invalid(QStringLiteral("the human-verification response is a string"));
    if (intake) {
        if (auto refusal = refuse_intake_rules(vault, *body, !directories_value.toArray().isEmpty()))
            return *refusal;
    }
    // An intake's sender: a session of this intake by its token (which wins over a
    // human-verification response), or a new one when the intake needs no verification or the
    // response is the accepted one.
    const Vault::UploadSession *intake_session = nullptr;
    if (intake) {
        const auto found = v.upload_sessions.constFind(token);
        // A missing setting counts as true, so an intake asks for verification unless it was
        // switched off explicitly.
        const bool needs_check = vault.intake_settings.settings.value(QStringLiteral("require_human_verification")).toBool(true);
        if (joins) {
            // One refusal covers an unknown session, one of another intake, an unverified one and
            // an expired one. The end is exclusive: a session with expires_at equal to `now` is
            // over.
            if (found == v.upload_sessions.constEnd() || found->intake_token != intake_call->intake->token
                || !found->verified || found->expires_at <= now)
                return refuse(403, QStringLiteral("vault_intake_verification_required"),
                    QStringLiteral("the session is not a verified one of this intake"));
            // This points into the session table. Its last use is the size limit below, before the
            // plan is stored and the table may change.
            intake_session = &*found;
        } else if (needs_check && (v.human_check_token.isEmpty() || human_check.toString() != v.human_check_token)) {
            // When no accepted response is configured, a new session that needs the check is
            // refused whatever was sent. Without the isEmpty test, a request with no response at
            // all would equal the unset token.
            return refuse(403, QStringLiteral("vault_intake_verification_required"), QStringLiteral("a human verification is required"));
        }
    }

    // Folders: each parent is a live folder the caller writes in, or an earlier planned one.
    struct PlannedFolder
    {
        // The client's name for the folder within this request; the reply returns it beside the
        // object id so that the client can match the two.
        QString client_directory_id;
        // The id the folder really has. For a merged folder it is the id of the existing or
        // earlier planned one, not the client_object_id sent.
        QString object_id;
        QString parent_id;
        QJsonObject envelope;
        QString token;
        QJsonObject search_index;
        // True only for an entry that adds a new object when the plan is stored. It stays false
        // for a folder that already exists and for a second entry of the same name.
        bool created = false;
    };
    QList<PlannedFolder> folders;
    // Holds indexes into `folders` rather than pointers, since the list grows while the entries
    // are read.
    QHash<QString, int> by_client_id;
    // The plan's names by parent and name token, so that a plan of thousands finds its twins
    // without walking what it planned before: folders to their first planning, and files.
    QHash<std::pair<QString, QString>, int> planned_folder_names;
    QSet<std::pair<QString, QString>> planned_file_names;
    // Ids this plan takes for new folders and new files. They are not in the vault yet, so id_used
    // cannot know them.
    QSet<QString> new_ids;
    static const QStringList folder_keys = { QStringLiteral("client_directory_id"), QStringLiteral("client_object_id"),
        QStringLiteral("encrypted_metadata"), QStringLiteral("name_lookup_token_b64"),
        QStringLiteral("name_lookup_token_version"), QStringLiteral("search_index"),
        QStringLiteral("parent_object_id"), QStringLiteral("parent_client_directory_id") };
    // Object ids are unique over the vaults of the service. Ids with a tombstone count as used,
    // because a client that syncs would otherwise see one id both deleted and alive; ids of
    // planned uploads count too, as uploads are stored by object id.
    const auto id_used = [this](const QString &id) {
        for (const Record &other : std::as_const(v.vaults)) {
            if (other.objects.contains(id) || other.tombstone_ids.contains(id))
                return true;
        }
        return v.uploads.contains(id);
    };
    // A parent that is live and writable, or one planned earlier in this request.
    const auto resolve_parent = [&](const ParentRef &ref, QString *parent, std::optional<DevReply> *refusal) {
        // When a sender names both parents, the object id is checked here first and the planned
        // folder then decides below. With the object id alone, this branch settles the matter.
        if (intake && !ref.object_id.isEmpty()) {
            // A sender's uploads land in the root or in folders of its own session.
            const auto it = vault.objects.constFind(ref.object_id);
            const bool own = ref.object_id == vault.root_object_id
                || (intake_session && intake_session->folders.contains(ref.object_id));
            // A folder that exists but does not belong to the sender's session gets the same
            // answer as a missing one, so the sender learns nothing about the rest of the vault.
            if (!own || it == vault.objects.constEnd() || it->pending_delete()) {
                *refusal = refuse(404, QStringLiteral("vault_object_not_found"), QStringLiteral("no such folder"));
                return false;
            }
            if (ref.client_directory_id.isEmpty()) {
                *parent = ref.object_id;
                return true;
            }
        }
        if (!ref.client_directory_id.isEmpty()) {
            // Folders are entered in the order of the request, so a parent has to come before its
            // children. That also makes a circle of folders impossible to plan.
            if (!by_client_id.contains(ref.client_directory_id)) {
                *refusal = invalid(QStringLiteral("a parent names no earlier folder of the plan"));
                return false;
            }
            *parent = folders.at(by_client_id.value(ref.client_directory_id)).object_id;
            return true;
        }
        // The route for members. The folder must exist and be live, then lie in the caller's
        // scope, then be writable; the first failure gives the answer.
        const auto it = vault.objects.constFind(ref.object_id);
        if (it == vault.objects.constEnd() || !it->folder || it->pending_delete()) {
            *refusal = refuse(404, QStringLiteral("vault_object_not_found"), QStringLiteral("no such folder"));
            return false;
        }
        if (!in_scope(vault, access, ref.object_id)) {
            *refusal = refuse(403, QStringLiteral("vault_scope_forbidden"), QStringLiteral("outside your scope"));
            return false;
        }
        if (!can_write_at(vault, access, ref.object_id)) {
            *refusal = refuse(403, QStringLiteral("vault_read_only"), QStringLiteral("read-only access"));
            return false;
        }
        *parent = ref.object_id;
        return true;
    };
    // The live child of `parent` holding the name token, or of a folder planned now.
    const auto child_named = [&](const QString &parent, const QString &name_token) {
        return vault.objects.live_child(parent, name_token);
    };
    QStringList intake_folder_keys = folder_keys;
    intake_folder_keys.removeOne(QStringLiteral("search_index"));
    for (const QJsonValue &value : directories_value.toArray()) {
        const QJsonObject entry = value.toObject();
        // With no parent key, a sender's folder goes to the vault's root. A member has no such
        // default.
        const auto ref = parent_ref(entry, intake, intake ? vault.root_object_id : QString());
        const QString client_id = entry.value(QStringLiteral("client_directory_id")).toString();
        const QString object_id = entry.value(QStringLiteral("client_object_id")).toString();
        // Adds two booleans, giving 0, 1 or 2 parent keys, to be counted on top of the required
        // ones.
        const int parents = entry.contains(QStringLiteral("parent_object_id")) + entry.contains(QStringLiteral("parent_client_directory_id"));
        // Counting makes the required keys mandatory: a member's folder has 6 and its one parent,
        // 7 in all; a sender's has 5 and up to two parents. The client id must be new in this
        // request, as later entries refer to it.
        if (!value.isObject() || !keys_within(entry, intake ? intake_folder_keys : folder_keys)
            || entry.size() != (intake ? 5 : 6) + parents || !ref
            || !entry.value(QStringLiteral("client_directory_id")).isString() || client_id.isEmpty()
            || client_id.trimmed() != client_id || by_client_id.contains(client_id) || !client_uuid(object_id)
            || new_ids.contains(object_id))
            return invalid(QStringLiteral("each folder has a unique client id, a new id and one parent"));
        // A planned folder's envelope must carry generation 1, the first one. This holds even when
        // the folder turns out to exist and the envelope sent is then dropped.
        if (!valid_envelope(entry.value(QStringLiteral("encrypted_metadata")))
            || entry.value(QStringLiteral("encrypted_metadata")).toObject().value(QStringLiteral("metadata_generation")) != 1
            || !valid_name_token(entry.value(QStringLiteral("name_lookup_token_b64")), entry.value(QStringLiteral("name_lookup_token_version")))
            || (!intake && !valid_search_index(entry.value(QStringLiteral("search_index"))))
            || (intake && !intake_envelope(entry.value(QStringLiteral("encrypted_metadata")).toObject())))
            return invalid(QStringLiteral("a folder's envelope, name token or search index is not valid"));
        PlannedFolder folder;
        std::optional<DevReply> refusal;
        if (!resolve_parent(*ref, &folder.parent_id, &refusal))
            return *refusal;
        folder.client_directory_id = client_id;
        folder.envelope = entry.value(QStringLiteral("encrypted_metadata")).toObject();
        folder.token = entry.value(QStringLiteral("name_lookup_token_b64")).toString();
        folder.search_index = entry.value(QStringLiteral("search_index")).toObject();
        // The service compares name tokens, as it cannot read names. For a member, a live folder
        // with the same token under the same parent is reused, which lets a client plan a tree
        // that is partly there. A file of that name is a conflict, and for a sender so is a
        // folder.
        const Object *existing = child_named(folder.parent_id, folder.token);
        const auto planned_twin = planned_folder_names.constFind({ folder.parent_id, folder.token });
        if (existing && (!existing->folder || intake))
            return refuse(409, QStringLiteral("vault_name_conflict"), QStringLiteral("that name is taken"));
        if (existing) {
            folder.object_id = existing->id;
            folder.envelope = existing->envelope;
        } else if (planned_twin != planned_folder_names.constEnd()) {
            // Two entries with the same parent and token become one folder. If client ids "a" and
            // "b" both do so, each leads to the object id of "a", and children of either land in
            // the same place.
            folder.object_id = folders.at(*planned_twin).object_id;
        } else {
            // Checked just for a folder that will be created. The id sent for a merged folder is
            // not used, so it does not matter whether it is taken.
            if (id_used(object_id))
                return refuse(409, QStringLiteral("vault_object_exists"), QStringLiteral("that id is taken"));
            folder.object_id = object_id;
            folder.created = true;
            new_ids.insert(object_id);
        }
        // The size before the append is the index this folder is about to get, so both maps have
        // to be filled before the append below.
        by_client_id.insert(client_id, static_cast<int>(folders.size()));
        // The first entry of a name stays in the map, so later twins lead to the one that has the
        // object id.
        if (planned_twin == planned_folder_names.constEnd())
            planned_folder_names.insert({ folder.parent_id, folder.token }, static_cast<int>(folders.size()));
        folders.append(folder);
    }

    // Files: the block plan exactly as the transfer worker makes it.
    static const QStringList file_keys = { QStringLiteral("encrypted_metadata"), QStringLiteral("name_lookup_token_b64"),
        QStringLiteral("name_lookup_token_version"), QStringLiteral("search_index"), QStringLiteral("plain_byte_size"),
        QStringLiteral("block_size_bytes"), QStringLiteral("block_count"), QStringLiteral("wrapped_file_key_b64"),
        QStringLiteral("key_wrap_version"), QStringLiteral("blocks"), QStringLiteral("parent_object_id"),
        QStringLiteral("parent_client_directory_id") };
    // A sender's file has no search index, and its key comes sealed under another name. That
    // leaves 9 required keys instead of a member's 10.
    QStringList intake_file_keys = file_keys;
    intake_file_keys.removeOne(QStringLiteral("search_index"));
    intake_file_keys.removeOne(QStringLiteral("wrapped_file_key_b64"));
    intake_file_keys.append(QStringLiteral("sealed_file_key_b64"));
    const QString key_name = intake ? QStringLiteral("sealed_file_key_b64") : QStringLiteral("wrapped_file_key_b64");
    QList<Vault::Upload> files;
    // The sign-in that opens the session. It is empty for a sender and for a request without a
    // matching session, and an empty one does not pass for the owner of an unfinished upload
    // below.
    const QString caller = intake ? QString() : client();
    QSet<QString> replaced; // the caller's own unfinished uploads of names it plans again
    std::int64_t planned = 0;
    std::int64_t planned_plain = 0;
    // This vault's unfinished uploads by parent and name, for a plan of many files: each file
    // looks its name up instead of walking every upload of the service (a plan of thousands).
    QMultiHash<std::pair<QString, QString>, const Vault::Upload *> unfinished_by_name;
    // For a single file, one walk over the uploads costs no more than building the index, so the
    // index is made from two files on.
    const bool by_name = files_value.toArray().size() > 1;
    if (by_name) {
        // The index points into v.uploads. Nothing is added to or dropped from that table until
        // the files have been checked, so the pointers hold for the loop below.
        for (const Vault::Upload &other : std::as_const(v.uploads)) {
            if (!other.revision.ready && other.vault_id == vault.id)
                unfinished_by_name.insert({ other.parent_id, other.name_lookup_token_b64 }, &other);
        }
    }
    for (const QJsonValue &value : files_value.toArray()) {
        const QJsonObject entry = value.toObject();
        const auto ref = parent_ref(entry, intake, intake ? vault.root_object_id : QString());
        const int parents = entry.contains(QStringLiteral("parent_object_id")) + entry.contains(QStringLiteral("parent_client_directory_id"));
        if (!value.isObject() || !keys_within(entry, intake ? intake_file_keys : file_keys)
            || entry.size() != (intake ? 9 : 10) + parents || !ref)
            return invalid(QStringLiteral("each file has its keys and a parent"));
        // The upper bound is 2^53 - 1, up to which a JSON number held as a double keeps integers
        // exact.
        const auto size = json_integer(entry.value(QStringLiteral("plain_byte_size")), 0, 9007199254740991);
        if (!size || !json_integer(entry.value(QStringLiteral("block_size_bytes")), Vault::kBlockSizeBytes, Vault::kBlockSizeBytes))
            return invalid(QStringLiteral("a file has a size and blocks of 33554432 bytes"));
        const int count = planned_count(*size);
        const QJsonArray blocks = entry.value(QStringLiteral("blocks")).toArray();
        // The count is checked against both the number and the array's length, so the loop below
        // finds a descriptor for each index.
        if (!json_integer(entry.value(QStringLiteral("block_count")), count, count) || !entry.value(QStringLiteral("blocks")).isArray()
            || blocks.size() != count)
            return invalid(QStringLiteral("the block count is the size divided by the block size, rounded up"));
        Vault::Upload upload;
        upload.vault_id = vault.id;
        upload.revision.ready = false;
        upload.revision.plain_byte_size = *size;
        upload.revision.created_at = now;
        // The plan is worked out from the file size alone, and the client's descriptors must agree
        // with it. Each block grows by 16 bytes when encrypted: 70000000 bytes give encrypted
        // blocks of 33554448, 33554448 and 2891152, together 70000048. An empty file is stored as
        // one block of 16 bytes.
        for (int i = 0; i < count; ++i) {
            Vault::StoredBlock block;
            block.plain_byte_size = block_plain(*size, i);
            block.cipher_byte_size = block.plain_byte_size + 16;
            block.blob_guid = QStringLiteral("part-%1").arg(i);
            if (!descriptor_matches(blocks.at(i), block, i))
                return invalid(QStringLiteral("block %1 is not the one its index implies").arg(i));
            upload.revision.stored_byte_size += block.cipher_byte_size;
            upload.revision.blocks.append(block);
        }
        // A member wraps the file key with a key of the vault, a sender seals it to the intake's
        // key. The size and version expected follow from who is calling, so neither form passes
        // for the other.
        if (!base64_of_size(entry.value(key_name), intake ? kMlKemSealedKeyBytes : kWrappedKeyBytes)
            || !json_integer(entry.value(QStringLiteral("key_wrap_version")), intake ? 3 : 1, intake ? 3 : 1))
            return invalid(QStringLiteral("a file key is wrapped in 72 bytes with wrap version 1 (sealed in 1160 with version 3 for an intake)"));
        if (!valid_envelope(entry.value(QStringLiteral("encrypted_metadata")))
            || !valid_name_token(entry.value(QStringLiteral("name_lookup_token_b64")), entry.value(QStringLiteral("name_lookup_token_version")))
            || (!intake && !valid_search_index(entry.value(QStringLiteral("search_index"))))
            || (intake && !intake_envelope(entry.value(QStringLiteral("encrypted_metadata")).toObject())))
            return invalid(QStringLiteral("a file's envelope, name token or search index is not valid"));
        std::optional<DevReply> refusal;
        if (!resolve_parent(*ref, &upload.parent_id, &refusal))
            return *refusal;
        upload.revision.wrapped_file_key_b64 = entry.value(key_name).toString();
        upload.intake = intake;
        if (intake) {
            // Stored with the revision because prepare_download hands it to the reader, who has to
            // open a sealed key in another way than a wrapped one.
            upload.revision.file_key_wrap_mode = QStringLiteral("vault_intake_ml_kem_768_xchacha20poly1305");
            upload.revision.vault_intake_key_algorithm = 2;
        }
        upload.name_lookup_token_b64 = entry.value(QStringLiteral("name_lookup_token_b64")).toString();
        upload.search_index = entry.value(QStringLiteral("search_index")).toObject();
        upload.envelope = entry.value(QStringLiteral("encrypted_metadata")).toObject();
        // The same name under the same parent: a new revision of that file.
        const Object *existing = child_named(upload.parent_id, upload.name_lookup_token_b64);
        // A sender never replaces what is there: no revisions through an intake.
        if (existing && (existing->folder || intake))
            return refuse(409, QStringLiteral("vault_name_conflict"), QStringLiteral("that name is taken"));
        const std::pair<QString, QString> name { upload.parent_id, upload.name_lookup_token_b64 };
        // A name may be used once in a plan, by a file or by a folder. Folders were read first, so
        // a file finds each planned folder here whatever the order in the request.
        const bool twin = planned_file_names.contains(name) || planned_folder_names.contains(name);
        // An unfinished upload of the name holds it while its session lives, against everyone but
        // the sign-in that opened it: that client has given the old one up by planning anew.
        bool held = false;
        // Called for the candidates of a name, either from the index or from a walk over the whole
        // table. It tests vault, parent and name itself because the walk hands it everything.
        const auto weigh = [&](const Vault::Upload &other) {
            if (other.revision.ready || other.vault_id != vault.id || other.parent_id != upload.parent_id
                || other.name_lookup_token_b64 != upload.name_lookup_token_b64)
                return;
            const auto opened = v.upload_sessions.constFind(other.session_token);
            // The user and the sign-in must both match, and neither side may be an intake. The
            // same user on another device therefore does not take over the upload.
            const bool own = !intake && !other.intake && !caller.isEmpty() && opened != v.upload_sessions.constEnd()
                && opened->guid == guid && opened->client == caller;
            // The old upload is just noted here. It is dropped after the whole plan has been
            // accepted, so a plan refused later does not cost the client what it had already
            // uploaded.
            if (own)
                replaced.insert(other.object_id);
            else
                held = true;
        };
        if (by_name) {
            const auto named = unfinished_by_name.equal_range({ upload.parent_id, upload.name_lookup_token_b64 });
            for (auto it = named.first; it != named.second; ++it)
                weigh(**it);
        } else {
            for (const Vault::Upload &other : std::as_const(v.uploads))
                weigh(other);
        }
        if (twin || held)
            return refuse(409, QStringLiteral("vault_name_conflict"), QStringLiteral("that name is being uploaded already"));
        if (existing) {
            upload.object_id = existing->id;
            upload.new_object = false;
            // A file at version 3 is planned as version 4. finalize_upload accepts it only while
            // the object is still at 3, which catches a revision that landed in between.
            upload.revision.version = existing->version + 1;
            upload.envelope = existing->envelope; // the current metadata, which finalisation replaces
        } else {
            // finalize_upload expects generation 1 for a new file and stores an envelope of
            // generation 2, so the planned one has to start at 1.
            if (upload.envelope.value(QStringLiteral("metadata_generation")) != 1)
                return invalid(QStringLiteral("a new file's envelope has generation 1"));
            // The service picks the ids of files, unlike those of folders. The loop also avoids
            // ids taken earlier in this plan, which are not stored yet.
            do {
                upload.object_id = new_uuid();
            } while (id_used(upload.object_id) || new_ids.contains(upload.object_id));
            new_ids.insert(upload.object_id);
        }
        planned += upload.revision.stored_byte_size;
        planned_plain += upload.revision.plain_byte_size;
        // Entered after the twin check, so that a file does not conflict with itself.
        planned_file_names.insert(name);
        files.append(upload);
    }
    if (intake) {
        const QJsonValue limit = vault.intake_settings.settings.value(QStringLiteral("max_upload_size_bytes"));
        // The limit covers the session, not one request, and counts plain bytes. With a limit of
        // 1000 and 600 planned before, a further 500 is refused. A setting that is not a number
        // means no limit.
        const std::int64_t before = intake_session ? intake_session->planned_plain_bytes : 0;
        if (limit.isDouble() && before + planned_plain > limit.toInteger())
            return refuse(413, QStringLiteral("vault_intake_upload_too_large"), QStringLiteral("the upload exceeds the intake's limit"));
    }

    const QString account = team_owner(vault);
    // Uploads that are about to be replaced are still in the table and so in planned_bytes_of.
    // Their bytes are taken off again, or planning the same file anew would count it twice.
    std::int64_t given_up = 0;
    for (const QString &id : std::as_const(replaced)) {
        for (const Vault::StoredBlock &block : v.uploads.value(id).revision.blocks)
            given_up += block.cipher_byte_size;
    }
    // With 100 bytes stored, 50 planned of which 30 are given up, and a new plan of 40, the sum is
    // 160. Sizes are encrypted ones, and reaching the quota exactly is allowed.
    if (stored_bytes_of(account) + planned_bytes_of(account) - given_up + planned
        > v.quota_bytes.value(account, Vault::kDefaultQuotaBytes))
        return refuse(413, QStringLiteral("vault_storage_quota_exceeded"), QStringLiteral("the plan exceeds the storage quota"));
    // Joining for members; a sender's session was checked above. The session must be for this
    // vault and this user, not opened through an intake, and not over.
    if (joins && !intake) {
        const auto session = v.upload_sessions.constFind(token);
        if (session == v.upload_sessions.constEnd() || session->vault_id != vault.id || session->guid != guid
            || !session->intake_token.isEmpty() || session->expires_at <= now)
            return forbidden_session();
    }

    // Everything holds: store the plan.
    for (const QString &id : std::as_const(replaced))
        drop_upload(id);
    QString session_token = token;
    if (!joins) {
        session_token = random_token(32);
        Vault::UploadSession session;
        session.token = session_token;
        session.vault_id = vault.id;
        session.guid = guid;
        session.client = caller;
        // The end is set when the session is opened. A plan that joins later does not move it.
        session.expires_at = now + Vault::kUploadSessionSeconds;
        if (intake)
            session.intake_token = intake_call->intake->token;
        add_session(session);
    }
    // The session exists by now on both paths, either checked above or just added, so this lookup
    // does not create one.
    Vault::UploadSession &session = v.upload_sessions[session_token];
    // Adds up over the plans of the session and is what the intake's size limit starts from next
    // time.
    session.planned_plain_bytes += planned_plain;
    QJsonArray directories_out;
    // Parents come before their children in the list, so an object is added after the folder it
    // lies in. Merged folders add nothing but still get an entry in the reply.
    for (const PlannedFolder &folder : std::as_const(folders)) {
        if (folder.created) {
            Object object;
            object.id = folder.object_id;
            object.parent_id = folder.parent_id;
            object.envelope = folder.envelope;
            object.name_lookup_token_b64 = folder.token;
            object.search_index = folder.search_index;
            object.seq = ++v.object_seq;
            object.created_at = now;
            object.updated_at = now;
            vault.objects.insert(object.id, object);
            // Remembers which folders this session made. For a sender these are, beside the root,
            // the ones a later plan of the same session may name as a parent.
            session.folders.insert(object.id);
            record(vault, QStringLiteral("folder_created"), &object);
        }
        // Answers each planned folder, new or not, so that the client can translate its own ids.
        // The envelope is read from the vault: for a merged folder it is the stored one, not the
        // one just sent.
        directories_out.append(QJsonObject { { QStringLiteral("client_directory_id"), folder.client_directory_id },
            { QStringLiteral("object_id"), folder.object_id }, { QStringLiteral("parent_object_id"), folder.parent_id },
            { QStringLiteral("encrypted_metadata"), vault.objects.value(folder.object_id).envelope },
            { QStringLiteral("created"), folder.created } });
    }
    QJsonArray files_out;
    // The session token is known only now, because a new session is opened after the checks. Each
    // block gets its own upload URL.
    for (Vault::Upload &upload : files) {
        upload.session_token = session_token;
        QJsonArray targets;
        for (int i = 0; i < upload.revision.blocks.size(); ++i)
            targets.append(block_target(vault.id, upload.object_id, upload.revision.version, upload.revision.blocks.at(i), i, "PUT"));
        files_out.append(QJsonObject { { QStringLiteral("object_id"), upload.object_id },
            { QStringLiteral("plain_byte_size"), static_cast<qint64>(upload.revision.plain_byte_size) },
            { QStringLiteral("block_size_bytes"), static_cast<qint64>(Vault::kBlockSizeBytes) },
            { QStringLiteral("block_count"), static_cast<int>(upload.revision.blocks.size()) },
            { QStringLiteral("encrypted_metadata"), upload.envelope }, { QStringLiteral("uploads"), targets } });
        // Stored under the object id, so an object has at most one entry in this table. The name
        // check above has refused or dropped an earlier unfinished one.
        v.uploads.insert(upload.object_id, upload);
    }
    return json_reply(200,
        { { QStringLiteral("vault_id"), vault.id }, { QStringLiteral("upload_prepare_token"), session_token },
            { QStringLiteral("directories"), directories_out }, { QStringLiteral("files"), files_out } });
}

// The common gate of refresh, complete and finalise. It checks the keys, finds the upload, and
// makes sure that the caller owns its session. With no refusal, `upload` points into v.uploads or
// v.finished_uploads and is good until that table changes.
std::optional<DevReply> DevService::VaultRoutes::refuse_upload(
    Record &vault, const QJsonObject &body, const QStringList &keys, Vault::Upload **upload)
{
    QStringList allowed = keys + QStringList { QStringLiteral("upload_prepare_token") };
    if (intake_call)
        allowed += { QStringLiteral("sender_note"), QStringLiteral("access_code"), QStringLiteral("encrypted_sender_note") };
    // Only an intake's finalisation carries the sealed note.
    const bool finalizing = keys.contains(QStringLiteral("encrypted_file_format"));
    // encrypted_file_format is among the required keys just for finalize_upload, so its presence
    // there tells the calls apart.
    if (!keys_within(body, allowed) || ((!intake_call || !finalizing) && body.contains(QStringLiteral("encrypted_sender_note"))))
        return invalid(QStringLiteral("unknown keys"));
    for (const QString &key : keys) {
        if (!body.contains(key))
            return invalid(QStringLiteral("%1 is required").arg(key));
    }
    const QString object_id = body.value(QStringLiteral("object_id")).toString();
    const QJsonValue token = body.value(QStringLiteral("upload_prepare_token"));
    // A token that is left out is not refused here. It counts as an empty text further down,
    // matches no session's token and ends in a refusal.
    if (!lower_uuid(object_id) || (body.contains(QStringLiteral("upload_prepare_token")) && (!token.isString() || token.toString().isEmpty())))
        return invalid(QStringLiteral("an object id and the session token"));
    const auto current = v.uploads.find(object_id);
    // An upload of another vault is treated as not there, so an object id does not reveal what
    // goes on elsewhere.
    Vault::Upload *found = current == v.uploads.end() || current->vault_id != vault.id ? nullptr : &*current;
    // The object's next revision may have been planned since this session finished its upload
    // (by any client): the finished one set aside then answers for this session. When this
    // session planned that revision itself, only a repeat of the kept finalisation is the old one's.
    const bool theirs = found && found->session_token == token.toString();
    // Example: session A finished version 2, then session B planned version 3, so the table now
    // holds B's upload. When A repeats its finalisation, the entry is not A's, and version 2 is
    // looked up among the finished ones. Without this, a client that lost the first reply would be
    // told the session is not its own.
    if (!theirs || (finalizing && found->revision.finalize_body != applied_finalization(body))) {
        // The session's versions of the object kept: the one this finalisation applied, else the latest.
        auto kept = v.finished_uploads.end();
        const QList<QString> keys = v.finished_by_session.values(finished_key(token.toString(), object_id));
        for (const QString &key : keys) {
            const auto candidate = v.finished_uploads.find(key);
            // The index may still list an upload that has been forgotten; such a key is passed
            // over.
            if (candidate == v.finished_uploads.end())
                continue;
            // A version finalised with this very body is the one being repeated, so it ends the
            // search. Failing that, the highest version is taken.
            if (finalizing && candidate->revision.finalize_body == applied_finalization(body)) {
                kept = candidate;
                break;
            }
            if (kept == v.finished_uploads.end() || candidate->revision.version > kept->revision.version)
                kept = candidate;
        }
        const auto kept_session = kept == v.finished_uploads.end() ? v.upload_sessions.constEnd()
                                                                   : v.upload_sessions.constFind(kept->session_token);
        // A finished upload answers just as long as its session lives. If this session also has a
        // newer upload of the object, the old one is taken only for an identical finalisation;
        // otherwise the request is meant for the newer one.
        if (kept_session != v.upload_sessions.constEnd() && kept_session->expires_at > now && kept->vault_id == vault.id
            && (!theirs || kept->revision.finalize_body == applied_finalization(body)))
            found = &*kept;
    }
    if (!found)
        return refuse(404, QStringLiteral("vault_upload_not_found"), QStringLiteral("no such upload"));
    const auto session = v.upload_sessions.constFind(found->session_token);
    // A sender has no user id and is recognised by the intake its session belongs to. A member
    // must be the user who opened the session, and cannot act on one opened through an intake.
    const bool caller = session != v.upload_sessions.constEnd()
        && (intake_call ? session->intake_token == intake_call->intake->token : session->guid == guid && session->intake_token.isEmpty());
    if (token.toString() != found->session_token || !caller)
        return forbidden_session();
    // As prepare refuses: an upload planned before the vault's deletion was asked for does not
    // land in it later.
    if (vault.pending_delete())
        return refuse(409, QStringLiteral("vault_pending_delete"), QStringLiteral("the vault is being deleted"));
    if (intake_call) {
        // The intake's rules are applied again on each call, since the intake may have changed
        // after the plan was accepted. These calls plan no folders, hence false.
        if (auto refusal = refuse_intake_rules(vault, body, false))
            return refusal;
    }
    *upload = found;
    return std::nullopt;
}

// Gives out new upload URLs for a plan whose old ones have run out. The request names either the
// whole plan or a single block, and changes nothing in the plan itself.
DevReply DevService::VaultRoutes::refresh_upload(Record &vault, const Access &)
{
    if (auto refusal = intake_call ? std::nullopt : refuse_generation(vault, true))
        return *refusal;
    const auto body = json_object_body(request);
    if (!body)
        return invalid(QStringLiteral("the body is not a JSON object"));
    Vault::Upload *upload = nullptr;
    if (auto refusal = refuse_upload(vault, *body, { QStringLiteral("object_id"), QStringLiteral("blocks") }, &upload))
        return *refusal;
    const QJsonArray blocks = body->value(QStringLiteral("blocks")).toArray();
    const QList<Vault::StoredBlock> &plan = upload->revision.blocks;
    QList<int> wanted;
    // The whole plan, in order. A plan of one block falls through to the single form below, where
    // the guid is accepted for it.
    if (body->value(QStringLiteral("blocks")).isArray() && blocks.size() == plan.size() && plan.size() > 1) {
        for (int i = 0; i < plan.size(); ++i) {
            if (!descriptor_matches(blocks.at(i), plan.at(i), i))
                return invalid(QStringLiteral("block %1 is not the planned one").arg(i));
            wanted.append(i);
        }
    } else if (body->value(QStringLiteral("blocks")).isArray() && blocks.size() == 1) {
        // A missing or unusable index becomes -1 and is refused before it is used to read the
        // plan.
        const int index = blocks.at(0).toObject().value(QStringLiteral("block_index")).toInt(-1);
        // With several blocks planned, a single one must come without its guid; in a plan of one
        // block the guid may be there.
        if (index < 0 || index >= plan.size() || !descriptor_matches(blocks.at(0), plan.at(index), index)
            || (plan.size() > 1 && !blocks.at(0).toObject().value(QStringLiteral("blob_guid")).toString().isEmpty()))
            return invalid(QStringLiteral("one planned block, without its guid"));
        wanted.append(index);
    } else {
        return invalid(QStringLiteral("every planned block, or one"));
    }
    // Reached for a finished upload that refuse_upload found among those set aside, as well as for
    // one in the table.
    if (upload->revision.ready)
        return refuse(409, QStringLiteral("vault_upload_finalized"), QStringLiteral("that upload is finalised"));
    QJsonArray targets;
    QJsonArray skipped;
    QJsonArray remaining;
    for (const int index : std::as_const(wanted)) {
        // A completed block gets no new URL, so its body is not sent again and the client can go
        // on where it stopped.
        if (plan.at(index).completed)
            skipped.append(index);
        else
            targets.append(block_target(vault.id, upload->object_id, upload->revision.version, plan.at(index), index, "PUT"));
    }
    // Covers the whole plan, not just the blocks asked for. With block 0 of three completed and
    // only block 0 requested, the reply has no URLs, skips 0 and still lists 1 and 2 as remaining.
    for (int i = 0; i < plan.size(); ++i) {
        if (!plan.at(i).completed)
            remaining.append(i);
    }
    return json_reply(200,
        { { QStringLiteral("vault_id"), vault.id }, { QStringLiteral("object_id"), upload->object_id },
            { QStringLiteral("encrypted_metadata"), upload->envelope }, { QStringLiteral("uploads"), targets },
            { QStringLiteral("remaining_block_indexes"), remaining },
            { QStringLiteral("skipped_completed_block_indexes"), skipped } });
}

// Marks one block as done after its body has arrived through the upload URL. finalize_upload
// refuses while a block is unmarked, so the client calls this for each block.
DevReply DevService::VaultRoutes::complete_upload(Record &vault, const Access &)
{
    if (auto refusal = intake_call ? std::nullopt : refuse_generation(vault, true))
        return *refusal;
    const auto body = json_object_body(request);
    if (!body)
        return invalid(QStringLiteral("the body is not a JSON object"));
    Vault::Upload *upload = nullptr;
    if (auto refusal = refuse_upload(vault, *body, { QStringLiteral("object_id"), QStringLiteral("blocks") }, &upload))
        return *refusal;
    const QJsonArray blocks = body->value(QStringLiteral("blocks")).toArray();
    QList<Vault::StoredBlock> &plan = upload->revision.blocks;
    // Anything but exactly one entry with a usable index ends up as -1, so one range test below
    // covers these cases.
    const int index = blocks.size() == 1 ? blocks.at(0).toObject().value(QStringLiteral("block_index")).toInt(-1) : -1;
    if (!body->value(QStringLiteral("blocks")).isArray() || index < 0 || index >= plan.size()
        || !descriptor_matches(blocks.at(0), plan.at(index), index))
        return invalid(QStringLiteral("exactly one planned block"));
    if (upload->revision.ready)
        return refuse(409, QStringLiteral("vault_upload_finalized"), QStringLiteral("that upload is finalised"));
    Vault::StoredBlock &block = plan[index];
    // QFile gives size 0 for a file that is not there, and an encrypted block has at least 16
    // bytes, so a vanished file is caught as well as a cut one. The content is not looked at.
    if (block.path.isEmpty() || QFile(block.path).size() != block.cipher_byte_size)
        return refuse(409, QStringLiteral("vault_block_missing"), QStringLiteral("the block's body has not arrived"));
    // Completing the same block again sets the same flag and gets a normal answer, so a client may
    // repeat the call after a lost reply.
    block.completed = true;
    QJsonArray remaining;
    for (int i = 0; i < plan.size(); ++i) {
        if (!plan.at(i).completed)
            remaining.append(i);
    }
    // ready_for_download is false even when no block remains, because the file can be read only
    // after finalize_upload.
    return json_reply(200,
        { { QStringLiteral("vault_id"), vault.id }, { QStringLiteral("object_id"), upload->object_id },
            { QStringLiteral("ready_for_download"), false }, { QStringLiteral("remaining_block_indexes"), remaining } });
}

// Turns a completed upload into the file's newest revision. Refusals come first, then a repeat is
// recognised, then the vault is checked again, because it may have changed since the plan. From
// the line that sets `ready` on, nothing is refused any more, so the change is made as a whole.
DevReply DevService::VaultRoutes::finalize_upload(Record &vault, const Access &)
{
    if (auto refusal = intake_call ? std::nullopt : refuse_generation(vault, true))
        return *refusal;
    const auto body = json_object_body(request);
    if (!body)
        return invalid(QStringLiteral("the body is not a JSON object"));
    Vault::Upload *upload = nullptr;
    if (auto refusal = refuse_upload(vault, *body,
            { QStringLiteral("object_id"), QStringLiteral("expected_metadata_generation"),
                QStringLiteral("encrypted_metadata"), QStringLiteral("encrypted_file_format") },
            &upload))
        return *refusal;
    // The upper bound is one below the largest int, so that the next generation, the expected one
    // plus one, still fits.
    const auto expected = json_integer(body->value(QStringLiteral("expected_metadata_generation")), 1, 2147483646);
    const QJsonObject envelope = body->value(QStringLiteral("encrypted_metadata")).toObject();
    if (!expected || !valid_envelope(envelope))
        return invalid(QStringLiteral("an expected generation and the final envelope"));
    const QJsonObject applied = applied_finalization(*body);
    const QJsonValue sealed_note = body->value(QStringLiteral("encrypted_sender_note"));
    if (body->contains(QStringLiteral("encrypted_sender_note")) && !valid_sender_note(sealed_note))
        return invalid(QStringLiteral("the sealed sender note is not valid"));
    // The service cannot seal a note itself. A sender who gives one in plain text must therefore
    // send the sealed form too, which is the one kept with the file.
    if (upload->intake && body->contains(QStringLiteral("sender_note")) && !sealed_note.isObject())
        return refuse(400, QStringLiteral("vault_intake_sender_note_required"), QStringLiteral("a note is sent sealed as well"));
    // A repeat is answered with what that finalisation applied (its envelope and format, its
    // revision ready) even when the object has moved on since: the client learns the object's
    // present state from listings, and `idempotent` tells it this reply is of the earlier one.
    const auto answer = [&](bool idempotent) {
        // Reads the upload at the moment of the call, not when the lambda is made, so the first
        // answer already has the final envelope and format.
        return json_reply(200,
            { { QStringLiteral("vault_id"), vault.id }, { QStringLiteral("object_id"), upload->object_id },
                { QStringLiteral("ready_for_download"), true }, { QStringLiteral("idempotent"), idempotent },
                { QStringLiteral("encrypted_metadata"), upload->envelope },
                { QStringLiteral("encrypted_file_format"), upload->revision.encrypted_file_format } });
    };
    // Comes before the checks against the vault: after the first success the generation and
    // version have moved on, and a harmless repeat would look stale. The same session with a
    // different body is a conflict.
    if (upload->revision.ready) {
        if (applied != upload->revision.finalize_body)
            return refuse(409, QStringLiteral("vault_finalize_conflict"), QStringLiteral("the upload was finalised with another body"));
        return answer(true);
    }
    if (!v1_format(body->value(QStringLiteral("encrypted_file_format"))))
        return refuse(400, QStringLiteral("vault_format_unsupported"), QStringLiteral("only the V1 file format with its tag"));
    // A new file is planned with generation 1, so it expects 1 and brings an envelope of 2. For a
    // file at generation 5 the pair is 5 and 6.
    if (envelope.value(QStringLiteral("metadata_generation")).toInteger() != *expected + 1)
        return invalid(QStringLiteral("the final envelope's generation is the expected one plus one"));
    const auto incomplete = std::any_of(upload->revision.blocks.begin(), upload->revision.blocks.end(),
        [](const Vault::StoredBlock &block) { return !block.completed; });
    if (incomplete)
        return refuse(409, QStringLiteral("vault_upload_incomplete"), QStringLiteral("not every block is completed"));
    const auto existing = vault.objects.find(upload->object_id);
    // A new file has no object yet and counts as generation 1, that of its planned envelope. An
    // object that is gone gives 0, which no accepted expectation can equal, so it is refused as
    // stale.
    const int current = upload->new_object ? 1 : (existing == vault.objects.end() ? 0 : existing->metadata_generation());
    if (*expected != current)
        return refuse(409, QStringLiteral("vault_metadata_generation_stale"), QStringLiteral("the metadata generation is not current"));
    // prepare_upload checked the folder and the name, but hours may lie in between: the folder may
    // be gone, or another upload may have taken the name first.
    if (upload->new_object) {
        const auto parent = vault.objects.constFind(upload->parent_id);
        if (parent == vault.objects.constEnd() || parent->pending_delete())
            return refuse(409, QStringLiteral("vault_parent_missing"), QStringLiteral("the folder is gone"));
        if (vault.objects.live_child(upload->parent_id, upload->name_lookup_token_b64))
            return refuse(409, QStringLiteral("vault_name_conflict"), QStringLiteral("the name was taken meanwhile"));
    } else if (existing == vault.objects.end() || existing->pending_delete()
        || existing->version + 1 != upload->revision.version) {
        // The object was deleted or got another revision since the plan. Going on would put this
        // version number on top of a file it was not planned for.
        return refuse(409, QStringLiteral("vault_finalize_conflict"), QStringLiteral("the file changed meanwhile"));
    }

    upload->revision.ready = true;
    upload->revision.encrypted_file_format = body->value(QStringLiteral("encrypted_file_format")).toObject();
    // Kept so that a later request can be told apart as a repeat or a conflict; refuse_upload
    // compares it as well.
    upload->revision.finalize_body = applied;
    upload->envelope = envelope;
    upload->encrypted_sender_note = sealed_note.toObject();
    std::int64_t bytes_before = 0;
    if (upload->new_object) {
        // Adds just what a new file has at birth. Envelope, version and the revision follow below,
        // on the path shared with a new revision of an existing file.
        Object object;
        object.id = upload->object_id;
        object.parent_id = upload->parent_id;
        object.folder = false;
        object.name_lookup_token_b64 = upload->name_lookup_token_b64;
        object.search_index = upload->search_index;
        object.seq = ++v.object_seq;
        object.created_at = now;
        vault.objects.insert(object.id, object);
    }
    // Taken after the insertion above, since adding to the table could move its entries and leave
    // an earlier reference dangling.
    Object &object = vault.objects[upload->object_id];
    if (upload->intake) {
        object.vault_intake_upload = true;
        object.encrypted_sender_note = upload->encrypted_sender_note;
    }
    // Read before the new revision is added, so that the recorded event has the size before and,
    // after the trimming, the size after.
    bytes_before = object.stored_bytes();
    object.envelope = envelope;
    object.version = upload->revision.version;
    object.updated_at = now;
    object.revisions.append(upload->revision);
    // Comes after the append, because the new revision counts as the current one and the trimming
    // keeps it.
    trim_revisions(vault, object);
    record(vault, QStringLiteral("file_uploaded"), &object, bytes_before, object.stored_bytes());
    // The reply has to be built first: setting the upload aside erases the entry that `upload`
    // points to.
    const DevReply reply = answer(false);
    set_aside_finished_upload(upload->object_id);
    return reply;
}

// Removes the stored files of the object's revisions and leaves the records as they are. A block
// without a path has no body to remove.
void DevService::VaultRoutes::drop_bodies(const Object &object)
{
    for (const Vault::Revision &revision : object.revisions) {
        for (const Vault::StoredBlock &block : revision.blocks) {
            if (!block.path.isEmpty())
                QFile::remove(block.path);
        }
    }
}

void DevService::VaultRoutes::set_aside_finished_upload(const QString &object_id)
{
    // An upload that is not finalised stays where it is, so calling this for such an object
    // changes nothing.
    const auto finished = v.uploads.constFind(object_id);
    if (finished == v.uploads.constEnd() || !finished->revision.ready)
        return;
    // Copied into the finished ones before the entry is erased, because `finished` refers to that
    // entry.
    v.keep_finished(*finished);
    // Erased directly and not through drop_upload, which would delete the block files that the
    // object's new revision now uses.
    v.uploads.erase(finished);
}

void DevService::VaultRoutes::add_session(const Vault::UploadSession &session)
{
    v.upload_sessions.insert(session.token, session);
}

void DevService::VaultRoutes::add_tombstone(Record &vault, const Vault::Tombstone &tombstone)
{
    // The list and the set of ids have to change together: the sync snapshot walks the list, while
    // id_used asks the set whether an id may be given out again.
    vault.tombstones.append(tombstone);
    vault.tombstone_ids.insert(tombstone.id);
}

// Clears what is remembered of an object's finalised uploads, both in the table and among those
// set aside, so that a repeated finalisation is no longer answered from them. An upload of the
// object that is still unfinished is left alone.
void DevService::VaultRoutes::forget_finished_uploads(const QString &vault_id, const QString &object_id)
{
    const auto finished = v.uploads.constFind(object_id);
    if (finished != v.uploads.constEnd() && finished->vault_id == vault_id && finished->revision.ready)
        drop_upload(object_id);
    for (auto it = v.finished_uploads.begin(); it != v.finished_uploads.end();) {
        if (it->vault_id == vault_id && it->object_id == object_id) {
            // forget_finished returns the iterator to go on with, so the loop must not advance it
            // again.
            it = v.forget_finished(it);
        } else {
            ++it;
        }
    }
}

void DevService::VaultRoutes::forget_uploads_of_vault(const QString &vault_id)
{
    // The ids are collected first because drop_upload takes entries out of the table that would be
    // walked.
    QStringList ids;
    for (const Vault::Upload &upload : std::as_const(v.uploads)) {
        if (upload.vault_id == vault_id)
            ids.append(upload.object_id);
    }
    for (const QString &id : std::as_const(ids))
        drop_upload(id);
    for (auto it = v.finished_uploads.begin(); it != v.finished_uploads.end();) {
        if (it->vault_id == vault_id) {
            it = v.forget_finished(it);
        } else {
            ++it;
        }
    }
    // The sessions go after the uploads that belong to them, so that no token is left that could
    // join a plan for this vault.
    for (auto it = v.upload_sessions.begin(); it != v.upload_sessions.end();)
        it = it->vault_id == vault_id ? v.upload_sessions.erase(it) : std::next(it);
}

// Takes an upload out of the table, deletes the bodies that have arrived and withdraws its upload
// URLs. It is for uploads whose content is given up; a finalised one that lives on as a revision
// goes through set_aside_finished_upload.
void DevService::VaultRoutes::drop_upload(const QString &object_id)
{
    const Vault::Upload upload = v.uploads.take(object_id);
    for (const Vault::StoredBlock &block : upload.revision.blocks) {
        if (!block.path.isEmpty())
            QFile::remove(block.path);
    }
    // A copy of the tokens, as entries are removed from the same index inside the loop.
    const QList<QString> tokens = v.capabilities_by_object.values(object_id);
    for (const QString &token : tokens) {
        const auto capability = v.capabilities.constFind(token);
        if (capability == v.capabilities.constEnd()) {
            // The capability is gone already and just its index entry was left, so that is cleared
            // on the way.
            v.capabilities_by_object.remove(object_id, token);
        } else if (capability->version == upload.revision.version && capability->method == "PUT") {
            // Restricted to PUT and to the dropped version. If version 4 of a file is given up,
            // download URLs for version 3, kept under the same object id, go on working.
            v.capabilities.erase(capability);
            v.capabilities_by_object.remove(object_id, token);
        }
    }
}

// Names the sign-in behind the request, which is finer than the user: two devices of one user
// differ. The result is empty when the session is not valid or belongs to another user.
QString DevService::VaultRoutes::client() const
{
    const Accounts::Session *session = service.accounts_->valid_session(request);
    return session && session->guid == guid ? session->sign_in_id : QString();
}

void DevService::VaultRoutes::trim_revisions(Record &vault, Object &object)
{
    // Earlier revisions are kept up to the vault's count, never listed; their bodies go with them.
    const int keep = vault.versioning_enabled ? vault.keep_revision_count : 0;
    // The current revision comes on top of the kept ones. With a count of 2 and versions 1 to 4,
    // version 1 goes and 2 to 4 stay; with versioning off, just the newest stays.
    while (object.revisions.size() > keep + 1) {
        for (const Vault::StoredBlock &block : object.revisions.front().blocks)
            QFile::remove(block.path);
        // Removed after its files, because the paths are known from this record alone.
        object.revisions.removeFirst();
    }
}

// Hands out download URLs for one page of a file's newest revision, together with what the reader
// needs to open it. The client repeats the call with next_block_index until has_more_blocks is
// false.
DevReply DevService::VaultRoutes::prepare_download(Record &vault, const Access &access)
{
    if (auto refusal = refuse_generation(vault, false))
        return *refusal;
    const auto body = json_object_body(request);
    static const QStringList keys = { QStringLiteral("object_id"), QStringLiteral("scope_object_id"),
        QStringLiteral("start_block_index"), QStringLiteral("max_blocks"),
        QStringLiteral("expected_encrypted_file_format"), QStringLiteral("expected_object_version") };
    // The start and the page size are named as required here. A missing object id is caught below,
    // where an empty text is not a UUID.
    if (!body || !keys_within(*body, keys) || !body->contains(QStringLiteral("start_block_index"))
        || !body->contains(QStringLiteral("max_blocks")))
        return invalid(QStringLiteral("a download takes an object, a start and a page size"));
    const QString object_id = body->value(QStringLiteral("object_id")).toString();
    const auto start = json_integer(body->value(QStringLiteral("start_block_index")), 0, 2147483647);
    const auto max_blocks = json_integer(body->value(QStringLiteral("max_blocks")), 1, 2147483647);
    const QJsonValue scope = body->value(QStringLiteral("scope_object_id"));
    const QJsonValue expected_version = body->value(QStringLiteral("expected_object_version"));
    const QJsonValue expected_format = body->value(QStringLiteral("expected_encrypted_file_format"));
    // An optional key that is present must have the right type. The later isString, isDouble and
    // isObject tests can therefore stand for "was it sent".
    if (!lower_uuid(object_id) || !start || !max_blocks
        || (body->contains(QStringLiteral("scope_object_id")) && !lower_uuid(scope.toString()))
        || (body->contains(QStringLiteral("expected_object_version")) && !json_integer(expected_version, 0, 2147483647))
        || (body->contains(QStringLiteral("expected_encrypted_file_format")) && !expected_format.isObject()))
        return invalid(QStringLiteral("ids, indexes and expectations of their types"));
    const auto it = vault.objects.constFind(object_id);
    if (it == vault.objects.constEnd() || it->folder || it->pending_delete())
        return refuse(404, QStringLiteral("vault_object_not_found"), QStringLiteral("no such file"));
    if (!in_scope(vault, access, object_id)
        || (scope.isString() && (!in_scope(vault, access, scope.toString()) || !at_or_below(vault, object_id, scope.toString()))))
        return refuse(403, QStringLiteral("vault_scope_forbidden"), QStringLiteral("outside your scope"));
    const Object &object = *it;
    // Reads the newest revision only; earlier ones are kept but not offered here.
    if (object.revisions.isEmpty() || !object.revisions.back().ready || object.revisions.back().blocks.isEmpty())
        return refuse(409, QStringLiteral("vault_object_not_ready"), QStringLiteral("the file has no stored content"));
    const Vault::Revision &revision = object.revisions.back();
    // A file may be replaced between two pages. A client that sends the version or format it saw
    // first is stopped here instead of joining blocks of two revisions.
    if (expected_version.isDouble() && expected_version.toInt() != object.version)
        return refuse(409, QStringLiteral("vault_object_version_mismatch"), QStringLiteral("the file has another version"));
    if (expected_format.isObject() && expected_format.toObject() != revision.encrypted_file_format)
        return refuse(409, QStringLiteral("vault_format_mismatch"), QStringLiteral("the file has another format"));
    const int count = static_cast<int>(revision.blocks.size());
    // An empty file has one block, so a start of 0 is fine for it. A start equal to the count is
    // refused, so the client must stop when has_more_blocks is false.
    if (*start >= count)
        return invalid(QStringLiteral("the start is past the last block"));
    const int first = static_cast<int>(*start);
    // The page size is cut to 25 in 64 bits before the cast, so a huge request cannot overflow the
    // sum. For 60 blocks and a request of 100, the pages are 0 to 24, 25 to 49 and 50 to 59.
    const int last = std::min<int>(count, first + static_cast<int>(std::min<std::int64_t>(*max_blocks, kMaxDownloadBlocks)));
    QJsonArray blocks;
    for (int i = first; i < last; ++i)
        blocks.append(block_target(vault.id, object.id, revision.version, revision.blocks.at(i), i, "GET"));
    // next_block_index is the first block not on this page and equals block_count on the last one.
    // The name is empty, since the service has it only inside the sealed envelope.
    QJsonObject page { { QStringLiteral("vault_id"), vault.id }, { QStringLiteral("object_id"), object.id },
            { QStringLiteral("parent_object_id"), object.parent_id }, { QStringLiteral("object_kind"), QStringLiteral("file") },
            { QStringLiteral("name"), QString() }, { QStringLiteral("mime_type"), kOctetStream },
            { QStringLiteral("plain_byte_size"), static_cast<qint64>(revision.plain_byte_size) },
            { QStringLiteral("block_size_bytes"), static_cast<qint64>(revision.block_size_bytes) },
            { QStringLiteral("block_count"), count }, { QStringLiteral("start_block_index"), first },
            { QStringLiteral("next_block_index"), last }, { QStringLiteral("has_more_blocks"), last < count },
            { QStringLiteral("wrapped_file_key_b64"), revision.wrapped_file_key_b64 },
            { QStringLiteral("key_wrap_version"), revision.key_wrap_version },
            { QStringLiteral("file_key_wrap_mode"), revision.file_key_wrap_mode },
            { QStringLiteral("vault_intake_key_algorithm"), revision.vault_intake_key_algorithm },
            { QStringLiteral("encrypted_metadata"), object.envelope },
            { QStringLiteral("encrypted_file_format"), revision.encrypted_file_format },
            { QStringLiteral("object_version"), object.version }, { QStringLiteral("blocks"), blocks } };
    // A planted rewrite: the page disagrees with the others or with what the owner sealed.
    const int page_size = static_cast<int>(std::min<std::int64_t>(*max_blocks, kMaxDownloadBlocks));
    for (auto rewrite = v.download_page_rewrites.begin(); rewrite != v.download_page_rewrites.end(); ++rewrite) {
        // Pages are numbered by the page size in use: with 25 blocks to a page, a start of 50 is
        // page 2.
        if (rewrite->object_id != object.id || rewrite->page != first / page_size)
            continue;
        // Lets the given number of matching replies pass unchanged before the rewrite takes
        // effect. The break keeps a second rewrite for the same page from acting on this reply.
        if (rewrite->skip > 0) {
            --rewrite->skip;
            break;
        }
        const auto flipped = [](const QString &b64) {
            QByteArray bytes = QByteArray::fromBase64(b64.toLatin1());
            // Changes one bit of the last byte, so the value stays valid base64 of the same length
            // and fails only where the client really checks it. An empty value stays empty.
            if (!bytes.isEmpty())
                bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
            return QString::fromLatin1(bytes.toBase64());
        };
        QJsonObject format = page.value(QStringLiteral("encrypted_file_format")).toObject();
        if (rewrite->what == QLatin1String("wrapped_key")) {
            page.insert(QStringLiteral("wrapped_file_key_b64"), flipped(revision.wrapped_file_key_b64));
        } else if (rewrite->what == QLatin1String("object_version")) {
            page.insert(QStringLiteral("object_version"), object.version + 1);
        } else if (rewrite->what == QLatin1String("format")) {
            format.insert(QStringLiteral("chunk_nonce_scheme"), QStringLiteral("fixed-zero32-be64-index-v2"));
        } else if (rewrite->what == QLatin1String("block_count")) {
            page.insert(QStringLiteral("block_count"), count + 1);
        } else if (rewrite->what == QLatin1String("has_more")) {
            page.insert(QStringLiteral("has_more_blocks"), true);
        } else {
            // Any other value of `what` ends here and spoils the authentication tag.
            format.insert(QStringLiteral("manifest_auth_tag_b64"),
                flipped(format.value(QStringLiteral("manifest_auth_tag_b64")).toString()));
        }
        // Put back in each case. Where the rewrite was about another field, the format is
        // unchanged and this writes the same value again.
        page.insert(QStringLiteral("encrypted_file_format"), format);
        // Counts the replies that were really rewritten; once the count is used up, the rewrite is
        // removed and later replies are plain.
        if (--rewrite->times <= 0)
            v.download_page_rewrites.erase(rewrite);
        // The entry may just have been erased, which leaves the iterator unusable, so the loop has
        // to end here.
        break;
    }
    return json_reply(200, page);
}

} // namespace vorlen::devservice
