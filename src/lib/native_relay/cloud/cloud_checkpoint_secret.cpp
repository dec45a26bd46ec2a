/*
 * Keeps the secret half of a cloud file transfer in the secure store and ties it to the public
 * checkpoint by a SHA-256 binding over that checkpoint's fields. Saving writes a JSON journal
 * first and publishes the checkpoint second; the journal holds the entry for the new checkpoint
 * and, where there is one, the entry for the checkpoint published before. Loading recomputes the
 * binding and accepts whichever entry carries it, so a stop between the two steps leaves the old
 * checkpoint usable. The recovery functions use the same bindings to regain a receive destination
 * that was recorded but never reached the published checkpoint.
 */
#include "native_relay/cloud/cloud_checkpoint_secret.h"

#include "crypto_hash/digest.h"
#include "desktop_client/secure_store/cloud_checkpoint_store.h"
#include "native_client/native_secure_store.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace vorlen::native {

namespace {

const QString kJournalInvalid = QStringLiteral("Cloud checkpoint journal is invalid.");

// The result is false in every case, so a bool function can report and leave in one statement; a
// null `error` just drops the message.
bool secret_fail(QString *error, const QString &message)
{
    if (error)
        *error = message;
    return false;
}

bool secret_fail(QString *error, const char *message)
{
    return secret_fail(error, QString::fromLatin1(message));
}

// Upper-case digits are refused because bindings are compared as plain strings, and toHex() writes
// lower case.
bool lower_hex64(const QString &text)
{
    if (text.size() != 64)
        return false;
    for (const QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

QString key(const char *name)
{
    return QString::fromLatin1(name);
}

// The one JSON layout for a secret, shared by the standalone text and by both journal entries. The
// job key is raw bytes, which JSON cannot hold, so it goes in as base64.
QJsonObject secret_object(const CloudCheckpointSecret &secret)
{
    return QJsonObject{
        {key("version"), secret.version},
        {key("transfer_id"), secret.transfer_id},
        {key("file_id"), secret.file_id},
        {key("owner_identity"), secret.owner_identity},
        {key("job_key"), QString::fromLatin1(secret.job_key.toBase64())},
        {key("link"), secret.link},
        {key("receiving_session_bearer"), secret.receiving_session_bearer},
        {key("public_checkpoint_binding"), secret.public_checkpoint_binding},
    };
}

// Only the one padded standard spelling of the bytes, so a stored key cannot be read two ways.
QByteArray strict_base64(const QString &text)
{
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    // Encoding the bytes again must give back the same text. "QQ" and "QR==" both stand for the
    // single byte "A", whose standard spelling is "QQ==", so neither is accepted. The empty result
    // on failure is caught by the caller's 32-byte check.
    if (!decoded || QString::fromLatin1(decoded.decoded.toBase64()) != text)
        return {};
    return decoded.decoded;
}

// Reads one secret and validates it as a whole. A missing or wrongly typed field turns into an
// empty string or 0 here and is then refused by the check at the end. The link and the bearer are
// not checked, so they may be empty.
std::optional<CloudCheckpointSecret> secret_from_object(const QJsonObject &object)
{
    CloudCheckpointSecret secret;
    const qint64 version = object.value(key("version")).toInteger();
    secret.version = qint32(version);
    secret.transfer_id = object.value(key("transfer_id")).toString();
    secret.file_id = object.value(key("file_id")).toString();
    secret.owner_identity = object.value(key("owner_identity")).toString();
    secret.link = object.value(key("link")).toString();
    secret.receiving_session_bearer = object.value(key("receiving_session_bearer")).toString();
    secret.job_key = strict_base64(object.value(key("job_key")).toString());
    secret.public_checkpoint_binding = object.value(key("public_checkpoint_binding")).toString();
    // The version is tested in its 64-bit form, not after narrowing: 4294967301 would fit into 32
    // bits as 5 and pass for a real version.
    if ((version != 5 && version != 6) || !cloud_checkpoint_canonical_uuid(secret.transfer_id)
        || !cloud_checkpoint_canonical_uuid(secret.file_id) || secret.owner_identity.isEmpty()
        || secret.job_key.size() != 32 || !lower_hex64(secret.public_checkpoint_binding))
        return std::nullopt;
    return secret;
}

// The JSON object of a stored text; the text's bytes are wiped once parsed.
QJsonObject object_of(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    // Text that does not parse gives a null document and so an empty object; callers notice it by
    // the missing fields, not by an error from here.
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    bytes.fill('\0');
    return document.object();
}

// Compares everything but public_checkpoint_binding, which is the one field that differs between
// the two entries of a journal.
bool same_material(const CloudCheckpointSecret &a, const CloudCheckpointSecret &b)
{
    return a.version == b.version && a.transfer_id == b.transfer_id && a.file_id == b.file_id
           && a.owner_identity == b.owner_identity && a.job_key == b.job_key && a.link == b.link
           && a.receiving_session_bearer == b.receiving_session_bearer;
}

bool same_file(const CloudCheckpointSecret &secret, const CloudCheckpoint &checkpoint)
{
    return secret.transfer_id == checkpoint.transfer_id && secret.file_id == checkpoint.file_id
           && secret.owner_identity == checkpoint.owner_identity;
}

// What one secret_ref stores. `primary` belongs to the checkpoint saved last and `previous` to the
// one that was published before it. Both must carry the same material and differ only in their
// binding.
struct SecretJournal
{
    CloudCheckpointSecret primary;
    std::optional<CloudCheckpointSecret> previous;
    QString initial_receive_destination;
};

QString journal_text(const SecretJournal &journal)
{
    QJsonObject object{
        {key("journal_version"), 1},
        {key("primary"), secret_object(journal.primary)},
    };
    // The optional parts are left out rather than written empty; parse_journal reads a missing key
    // as "none".
    if (journal.previous)
        object.insert(key("previous"), secret_object(*journal.previous));
    if (!journal.initial_receive_destination.isEmpty())
        object.insert(key("initial_receive_destination"), journal.initial_receive_destination);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

std::optional<SecretJournal> parse_journal(const QString &text, QString *error)
{
    const QJsonObject object = object_of(text);
    const QJsonValue version = object.value(key("journal_version"));
    const QJsonValue primary = object.value(key("primary"));
    // Compared as a double, so that 1.5 is refused and not cut down to 1.
    if (!version.isDouble() || version.toDouble() != 1.0 || !primary.isObject()) {
        secret_fail(error, kJournalInvalid);
        return std::nullopt;
    }
    SecretJournal journal;
    const auto parsed_primary = secret_from_object(primary.toObject());
    const QJsonValue previous = object.value(key("previous"));
    if (!parsed_primary) {
        secret_fail(error, kJournalInvalid);
        return std::nullopt;
    }
    journal.primary = *parsed_primary;
    // Absent and null both mean there is no previous entry. A value of another type, such as a
    // string, becomes an empty object, fails validation and makes the whole journal invalid.
    if (!previous.isUndefined() && !previous.isNull()) {
        journal.previous = secret_from_object(previous.toObject());
        if (!journal.previous || !same_material(journal.primary, *journal.previous)) {
            secret_fail(error, kJournalInvalid);
            return std::nullopt;
        }
    }
    journal.initial_receive_destination = object.value(key("initial_receive_destination")).toString();
    return journal;
}

// The journal under a reference: nothing with `absent` set when there is no item, nothing with
// `error` set when it cannot be read or parsed.
std::optional<SecretJournal> read_journal(NativeSecureStore &store, const QString &ref,
                                          bool *absent, QString *error)
{
    QString read_error;
    const std::optional<QString> text = store.read_text(ref, &read_error);
    *absent = !text;
    if (!text)
        return std::nullopt;
    return parse_journal(*text, error);
}

// Works on its own copy, so callers can compute the binding a checkpoint would have with another
// destination without touching the original.
CloudCheckpoint with_destination(CloudCheckpoint checkpoint, const QString &identity)
{
    checkpoint.recipient_destination_identity = identity;
    return checkpoint;
}

} // namespace

// Hashes all fields in a fixed order; changing the order, the number format or the separator would
// orphan every stored entry. The result is empty if the hash fails, and that cannot match a parsed
// entry because those must hold 64 hex characters.
QString cloud_checkpoint_binding(const CloudCheckpoint &c)
{
    QByteArray preimage;
    // The zero byte after each field keeps the boundaries in the hash: without it "ab" followed by
    // "c" would hash like "a" followed by "bc". A version 5 sender starts with "5", zero, "send",
    // zero.
    const auto field = [&preimage](const QByteArray &bytes) {
        preimage += bytes;
        preimage += '\0';
    };
    field(QByteArray::number(c.checkpoint_version));
    field(c.direction == CloudCheckpointDirection::receive ? QByteArrayLiteral("receive")
                                                           : QByteArrayLiteral("send"));
    for (const QString *text : {&c.transfer_id, &c.file_id, &c.owner_identity, &c.source_identity,
                                &c.partial_path, &c.output_path, &c.secret_ref,
                                &c.recipient_destination_identity})
        field(text->toUtf8());
    for (const quint64 number : {c.generation, c.attempt, c.frames_per_segment, c.file_ordinal,
                                 c.next_committed_segment})
        field(QByteArray::number(number));
    // The signed fields stay out of the unsigned list above, so the default size of -1 is hashed
    // as "-1".
    field(QByteArray::number(c.logical_size));
    field(QByteArray::number(c.server_availability_cursor));
    field(c.commitment_chain.toUtf8());
    field(c.recipient_prefix_sha512.toUtf8());
    field(c.api_origin.toEncoded());
    field(c.edge_origin.toEncoded());
    const QByteArray digest = crypto::sha256(preimage);
    if (digest.size() != 32)
        return {};
    return QString::fromLatin1(digest.toHex());
}

QString cloud_checkpoint_secret_text(const CloudCheckpointSecret &secret)
{
    return QString::fromUtf8(QJsonDocument(secret_object(secret)).toJson(QJsonDocument::Compact));
}

std::optional<CloudCheckpointSecret> cloud_checkpoint_secret(const QString &text, QString *error)
{
    auto secret = secret_from_object(object_of(text));
    if (!secret)
        secret_fail(error, "Cloud checkpoint secret is invalid.");
    return secret;
}

CloudCheckpointStore::CloudCheckpointStore(NativeSecureStore &store) : m_store(store) {}

bool CloudCheckpointStore::save(const CloudCheckpoint &checkpoint,
                                const CloudCheckpointSecret &secret, const Publish &publish,
                                QString *error)
{
    // No published checkpoint means this is the first save for the reference, which limits what
    // may already be stored there.
    return save(checkpoint, secret, publish, error, nullptr);
}

// Order matters: check, write the journal with both entries, then publish. If the process stops
// after the write, the checkpoint still published matches `previous`; if it stops after
// publishing, the new one matches `primary`.
bool CloudCheckpointStore::save(const CloudCheckpoint &checkpoint,
                                const CloudCheckpointSecret &secret, const Publish &publish,
                                QString *error, const CloudCheckpoint *published)
{
    // The binding inside `secret` is not looked at, since the one stored is computed from
    // `checkpoint` further down.
    if (!cloud_checkpoint_is_valid(checkpoint, nullptr) || !publish
        || secret.version != checkpoint.checkpoint_version || !same_file(secret, checkpoint)
        || secret.job_key.size() != 32)
        return secret_fail(error, "Cloud checkpoint binding is invalid.");

    QString read_error;
    const std::optional<QString> old_text = m_store.read_text(checkpoint.secret_ref, &read_error);
    // No text and no read error means there is no item yet. A real read error ends the save, so a
    // journal that could not be read is not overwritten.
    if (!old_text && !read_error.isEmpty())
        return secret_fail(error, "Cloud checkpoint context could not be read safely.");
    std::optional<SecretJournal> old_journal;
    if (old_text) {
        old_journal = parse_journal(*old_text, error);
        if (!old_journal)
            return false;
    }

    const QString binding = cloud_checkpoint_binding(checkpoint);
    std::optional<CloudCheckpointSecret> previous;
    if (published) {
        const CloudCheckpoint &b = *published;
        // The published checkpoint must be an earlier state of the same file, with the same
        // reference and paths, and a journal must already exist for it.
        if (!cloud_checkpoint_is_valid(b, nullptr) || b.secret_ref != checkpoint.secret_ref
            || b.transfer_id != checkpoint.transfer_id || b.file_id != checkpoint.file_id
            || b.owner_identity != checkpoint.owner_identity
            || b.partial_path != checkpoint.partial_path
            || b.output_path != checkpoint.output_path || !old_journal)
            return secret_fail(error, "Cloud published checkpoint is invalid.");
        const QString published_binding = cloud_checkpoint_binding(b);
        // The published checkpoint is not always the primary. With A published and a save of B
        // that stopped before publishing, the journal holds B as primary and A as previous; saving
        // C now finds A in second place, keeps it and drops B.
        if (old_journal->primary.public_checkpoint_binding == published_binding)
            previous = old_journal->primary;
        else if (old_journal->previous
                 && old_journal->previous->public_checkpoint_binding == published_binding)
            previous = old_journal->previous;
        else
            return secret_fail(error, "Cloud published checkpoint binding is unavailable.");
        // Progress may move from save to save, but the job key, link and bearer must stay the
        // same, as parse_journal refuses a journal whose entries differ in them.
        if (!same_material(*previous, secret))
            return secret_fail(error, "Cloud checkpoint credentials changed.");
    } else if (old_journal
               && (old_journal->primary.public_checkpoint_binding != binding
                   || !same_material(old_journal->primary, secret))) {
        // A first save over an existing journal passes only as a repeat of the same save, with
        // equal binding and material. Anything else would replace the secret of another
        // checkpoint.
        return secret_fail(error, "Cloud initial checkpoint conflicts with protected state.");
    }

    SecretJournal journal;
    journal.primary = secret;
    journal.primary.public_checkpoint_binding = binding;
    if (!lower_hex64(binding))
        return secret_fail(error, "Could not hash cloud checkpoint context.");
    // When the checkpoint being saved is the published one, a second entry would have the same
    // binding, and load() refuses a journal where both match.
    if (previous && previous->public_checkpoint_binding != binding)
        journal.previous = previous;
    // Kept only until the first segment is committed; recover_initial_receive_destination() needs
    // it if publishing does not happen.
    if (checkpoint.direction == CloudCheckpointDirection::receive
        && checkpoint.next_committed_segment == 0)
        journal.initial_receive_destination = checkpoint.recipient_destination_identity;

    QString text = journal_text(journal);
    QString write_error;
    const bool written = m_store.write_text(checkpoint.secret_ref, text, &write_error);
    // Overwrites this copy of the key text before the result is checked, so it happens on failure
    // too.
    text.fill(u'\0');
    if (!written)
        return secret_fail(error, "Could not store cloud checkpoint context.");

    // On failure `publish` has had the chance to set `error`, and its message stands unless the
    // undo below fails as well.
    if (publish(checkpoint, error))
        return true;

    // Put the journal back as it was, so the checkpoint still published finds its secret.
    QString undo_error;
    const bool undone = old_text ? m_store.write_text(checkpoint.secret_ref, *old_text, &undo_error)
                                 : m_store.remove(checkpoint.secret_ref, &undo_error);
    if (!undone)
        return secret_fail(error, "Cloud checkpoint recovery is paused.");
    return false;
}

// Finds the secret by binding and not by position, so it works for the newest checkpoint and for
// the one before it. A checkpoint with a single changed field matches neither entry and is
// refused.
std::optional<CloudCheckpointSecret> CloudCheckpointStore::load(const CloudCheckpoint &checkpoint,
                                                                const QString &owner_identity,
                                                                QString *error) const
{
    if (!cloud_checkpoint_is_valid(checkpoint, nullptr)
        || checkpoint.owner_identity != owner_identity) {
        secret_fail(error, "Cloud checkpoint owner is invalid.");
        return std::nullopt;
    }
    bool absent = false;
    QString journal_error;
    const auto journal = read_journal(m_store, checkpoint.secret_ref, &absent, &journal_error);
    if (absent) {
        secret_fail(error, "Cloud checkpoint context is unavailable.");
        return std::nullopt;
    }
    if (!journal) {
        secret_fail(error, journal_error);
        return std::nullopt;
    }
    const QString binding = cloud_checkpoint_binding(checkpoint);
    const bool primary = journal->primary.public_checkpoint_binding == binding;
    const bool previous = journal->previous
                          && journal->previous->public_checkpoint_binding == binding;
    if (primary && previous) {
        secret_fail(error, "Cloud checkpoint journal binding is ambiguous.");
        return std::nullopt;
    }
    if (!primary && !previous) {
        secret_fail(error, "Cloud checkpoint context does not match.");
        return std::nullopt;
    }
    const CloudCheckpointSecret &found = primary ? journal->primary : *journal->previous;
    // The binding covers the checkpoint's ids, not those written inside the entry, so the entry's
    // own ids are compared as well.
    if (!same_file(found, checkpoint)) {
        secret_fail(error, "Cloud checkpoint context does not match.");
        return std::nullopt;
    }
    return found;
}

// Covers a stop between journal write and publish when the save added the destination: the
// published checkpoint has none and matches `previous`, while `primary` belongs to the same
// checkpoint with the destination filled in. Returns that completed checkpoint and stores nothing.
std::optional<CloudCheckpoint> CloudCheckpointStore::recover_initial_receive_destination(
    const CloudCheckpoint &checkpoint, const QString &owner_identity, QString *error) const
{
    if (!cloud_checkpoint_is_valid(checkpoint, error))
        return std::nullopt;
    // These cases have nothing to recover, so they return nothing and leave `error` alone; an
    // empty result is not by itself a failure.
    if (checkpoint.owner_identity != owner_identity
        || checkpoint.direction != CloudCheckpointDirection::receive
        || checkpoint.next_committed_segment != 0
        || !checkpoint.recipient_destination_identity.isEmpty())
        return std::nullopt;
    bool absent = false;
    const auto journal = read_journal(m_store, checkpoint.secret_ref, &absent, error);
    if (!journal)
        return std::nullopt;
    const QString binding = cloud_checkpoint_binding(checkpoint);
    if (!journal->previous || journal->initial_receive_destination.isEmpty()
        || journal->previous->public_checkpoint_binding != binding
        || !same_file(*journal->previous, checkpoint))
        return std::nullopt;
    CloudCheckpoint recovered = with_destination(checkpoint, journal->initial_receive_destination);
    // Filling in the destination must reproduce the primary binding exactly, which shows it is the
    // only difference between the two states. Had `attempt` also gone from 1 to 2, the hashes
    // would differ and nothing would be recovered.
    if (journal->primary.public_checkpoint_binding != cloud_checkpoint_binding(recovered))
        return std::nullopt;
    return recovered;
}

// Records the destination of a receive under a reference of its own, derived from the
// checkpoint's, and leaves the journal as it is. cloud_recover_cleanup_destination() reads it
// back.
bool cloud_save_cleanup_destination(NativeSecureStore &store, const CloudCheckpoint &published,
                                    const CloudCheckpoint &created, QString *error)
{
    if (!cloud_checkpoint_is_valid(published, error) || !cloud_checkpoint_is_valid(created, error))
        return false;
    if (published.direction != CloudCheckpointDirection::receive
        || published.next_committed_segment != 0 || created.next_committed_segment != 0
        || created.recipient_destination_identity.isEmpty())
        return false;
    // Loading is used as a check only: the published checkpoint must still match an entry in its
    // journal.
    if (!CloudCheckpointStore(store).load(published, published.owner_identity, error))
        return false;
    const QString published_binding = cloud_checkpoint_binding(published);
    const QString created_binding = cloud_checkpoint_binding(created);
    const QString ref = cloud_cleanup_checkpoint_ref(published.secret_ref);
    // `created` must be `published` with nothing but the destination changed; any other
    // difference, even in the cursor, gives another binding.
    if (!lower_hex64(published_binding) || !lower_hex64(created_binding) || ref.isEmpty()
        || cloud_checkpoint_binding(
               with_destination(published, created.recipient_destination_identity))
               != created_binding)
        return secret_fail(error, "Cloud cleanup destination changed its protected context.");
    // Holds the two bindings and the destination, but no key, link or bearer. Both bindings are
    // needed so that the reader can check the state before and after.
    const QJsonObject record{
        {key("version"), 5},
        {key("published_binding"), published_binding},
        {key("created_binding"), created_binding},
        {key("destination_identity"), created.recipient_destination_identity},
    };
    return store.write_text(ref,
                            QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact)),
                            error);
}

std::optional<CloudCheckpoint> cloud_recover_cleanup_destination(NativeSecureStore &store,
                                                                 const CloudCheckpoint &checkpoint,
                                                                 const QString &owner_identity,
                                                                 QString *error)
{
    // Only a receive with no committed segment and no destination yet can have such a record
    // applied to it.
    if (checkpoint.direction != CloudCheckpointDirection::receive
        || checkpoint.next_committed_segment != 0
        || !checkpoint.recipient_destination_identity.isEmpty())
        return std::nullopt;
    if (!CloudCheckpointStore(store).load(checkpoint, owner_identity, error))
        return std::nullopt;
    const QString ref = cloud_cleanup_checkpoint_ref(checkpoint.secret_ref);
    if (ref.isEmpty()) {
        secret_fail(error, "Could not hash cloud checkpoint context.");
        return std::nullopt;
    }
    const std::optional<QString> text = store.read_text(ref, error);
    // A missing record becomes an empty object, whose empty destination fails the check below, so
    // it needs no branch of its own.
    const QJsonObject record = text ? object_of(*text) : QJsonObject();
    const QString destination = record.value(key("destination_identity")).toString();
    const CloudCheckpoint recovered = with_destination(checkpoint, destination);
    const QJsonValue version = record.value(key("version"));
    // Both bindings are computed afresh from the checkpoint passed in. A record left from an
    // earlier state, say attempt 1 when the checkpoint is now at attempt 2, no longer matches and
    // is ignored.
    if (!version.isDouble() || version.toDouble() != 5.0 || destination.isEmpty()
        || record.value(key("published_binding")).toString() != cloud_checkpoint_binding(checkpoint)
        || record.value(key("created_binding")).toString() != cloud_checkpoint_binding(recovered))
        return std::nullopt;
    return recovered;
}

} // namespace vorlen::native
