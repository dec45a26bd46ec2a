/*
 * Takes the recipient from a link to a running download: it resolves the link to the transfer's
 * present origin, decrypts and checks the descriptor, and opens a receive session under a token
 * kept in the secure store. preview_recipient yields the preview that the other methods take;
 * begin_recipient then makes the context for one file, while restore_recipient_session and
 * prepare_recipient_rebind carry on from saved checkpoints. Cancelling works through two shared
 * records, the retired tokens and a generation per transfer. Methods that wait on the receive
 * route compare both after the reply and drop the result if either has changed.
 */
#include "native_relay/cloud/cloud_transfer_coordinator.h"

#include "client_side_crypto/relay_link_cipher.h"
#include "crypto_hash/digest.h"
#include "desktop_client/relay/relay_base64url.h"
#include "native_client/native_secure_store.h"
#include "native_relay/cloud/cloud_transfer_coordinator_p.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QUuid>

namespace vorlen::native {

using namespace coordinator_detail;

namespace {

const QString kCancelled = QStringLiteral("Cloud download was cancelled.");
const QString kSessionInvalid = QStringLiteral("Cloud receive session is invalid.");
const QString kTokenStateInvalid = QStringLiteral("Cloud receive token state is invalid.");
const QString kTokenHashFailed = QStringLiteral("Could not hash the cloud receive token context.");
// Serves twice: as the error text expected in the descriptor reply and as the code handed to the
// caller, who can then ask for a password.
const QString kPasswordCode = QStringLiteral("cloud_transfer_password_required");
const QString kReceiveLabel = QStringLiteral("Cloud receive session");

void fail(QString *error, const QString &message)
{
    if (error)
        *error = message;
}

// Accepts just the form that begin_recipient_session creates: 32 bytes as 43 characters of
// unpadded base64url. Encoding again and comparing rules out a second spelling of the same token.
bool canonical_receive_token(const QString &text)
{
    const auto bytes = from_base64url(text);
    return bytes && bytes->size() == 32 && base64url(*bytes) == text;
}

// Names the store record by a SHA-256 over locator, job key and, in the current form, descriptor
// version. The digest keeps the locator and the key themselves out of the record's name.
QString initial_receive_token_ref(const CloudRecipientPreview &preview, bool legacy)
{
    QByteArray material = preview.locator.toUtf8();
    // The zero byte marks where the locator ends. Without it, "ab" with key "c" and "a" with key
    // "bc" would give the same material.
    material.append('\0');
    material.append(preview.job_key);
    // With the version included, the same link under version 1 and version 2 has two separate
    // records.
    if (!legacy) {
        material.append('\0');
        material.append(QByteArray::number(
            json_integer(preview.descriptor.value(QStringLiteral("version"))).value_or(0)));
    }
    const QString digest = QString::fromLatin1(crypto::sha256(material).toHex());
    // SHA-256 gives 32 bytes, so 64 hex characters; any other length means hashing failed, and
    // callers take the empty name as that failure.
    if (digest.size() != 64)
        return {};
    return QStringLiteral("cloud-receive-token:%1:%2").arg(preview.transfer_id, digest);
}

// The digest is the part after the last colon: "cloud-receive-token:t1:ab12" gives "ab12". Stored
// inside the record, it ties the content to the name it was saved under.
QString key_fingerprint(const QString &key)
{
    return key.section(u':', -1);
}

bool usable_preview(const CloudRecipientPreview &preview)
{
    return !preview.transfer_id.isEmpty() && !preview.locator.isEmpty()
        && preview.job_key.size() == cloud_transfer::kJobKeyBytes
        && cloud_transfer::validate_descriptor(preview.descriptor).has_value();
}

// Keeps the scheme and authority alone, so nothing from the link's path, query or fragment gets
// into the request URLs built on it.
QUrl origin_of(const QUrl &url)
{
    return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

} // namespace

namespace coordinator_detail {

QString base64url(const QByteArray &bytes)
{
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::optional<QByteArray> from_base64url(const QString &text)
{
    // Qt's own decoder takes a trailing "=" and spare bits: two spellings of one value.
    QByteArray bytes = desktop::relay::relay_base64url_decode_strict(text);
    // The decoder's empty result covers refused text and empty text alike, so callers never
    // receive an empty value as a success.
    if (bytes.isEmpty())
        return std::nullopt;
    return bytes;
}

// One body shape for the descriptor, receive and release routes and for the renewal in
// send_saved_inventory. An open link simply sends an empty password.
QJsonObject recipient_proof(
    const QString &hash, const CloudRecipientPreview &preview, const QString &password)
{
    return QJsonObject { { QStringLiteral("locator_hash"), hash },
        { QStringLiteral("recipient_capability"), base64url(preview.recipient_capability) },
        { QStringLiteral("password"), password } };
}

// Leaves out origins, password and stream limit, which may differ after a move. Descriptors are
// compared in their validated form, and an invalid one equals nothing, not even itself.
bool same_recipient_descriptor(const CloudRecipientPreview &a, const CloudRecipientPreview &b)
{
    const auto first = cloud_transfer::validate_descriptor(a.descriptor);
    const auto second = cloud_transfer::validate_descriptor(b.descriptor);
    return first && second && a.transfer_id == b.transfer_id && a.locator == b.locator
        && a.job_key == b.job_key && a.recipient_capability == b.recipient_capability
        && *first == *second;
}

} // namespace coordinator_detail

// The order matters: recipient_session_token takes the first record it finds, so the current name
// has to come before the legacy one.
QList<QString> CloudTransferCoordinator::recipient_token_refs(const CloudRecipientPreview &preview)
{
    const std::optional<qint64> version
        = json_integer(preview.descriptor.value(QStringLiteral("version")));
    if (preview.transfer_id.isEmpty() || preview.locator.isEmpty()
        || preview.job_key.size() != cloud_transfer::kJobKeyBytes || !version
        || (*version != 1 && *version != 2))
        return {};
    return { initial_receive_token_ref(preview, false), initial_receive_token_ref(preview, true) };
}

// Follows bootstrap replies to the transfer's home, then asks there for the sealed descriptor and
// opens it with the link's own key. `error_code` is set only when a password is missing or
// refused; other failures give just the text.
std::optional<CloudRecipientPreview> CloudTransferCoordinator::preview_recipient(const QUrl &link,
    const QUrl &expected_link, const QString &password, QString *error, QString *error_code)
{
    if (error_code)
        error_code->clear();
    const cloud_transfer::CloudLink parsed
        = cloud_transfer::parse_cloud_link(link, expected_link, 2, allow_loopback_http_);
    if (!parsed.valid || !control) {
        fail(error, QStringLiteral("Cloud link is invalid."));
        return std::nullopt;
    }
    const QString hash = locator_hash(parsed.locator, error);
    if (hash.isEmpty())
        return std::nullopt;

    // The search starts at the host in the link, not at the coordinator's default origin.
    QUrl origin = origin_of(link);
    QSet<QString> visited;
    QString transfer_id;
    QJsonObject answer;
    const QString bootstrap_label = QStringLiteral("Cloud bootstrap");
    // Allows three bootstrap requests. A may name B and B may name C, but C has to answer without
    // a further origin: at hop 2 another name is an error, even a valid one.
    for (int hop = 0;; ++hop) {
        const QString text = origin.toString(QUrl::FullyEncoded);
        // Catches a route such as A, B, A before the repeated request is sent.
        if (visited.contains(text)) {
            fail(error, QStringLiteral("Cloud recipient route forms a cycle."));
            return std::nullopt;
        }
        visited.insert(text);
        const CloudControlResponse response
            = perform({ QStringLiteral("GET"),
                          kTransfersPath + QLatin1Char('/') + hash + QStringLiteral("/bootstrap"),
                          {}, {}, {}, origin },
                bootstrap_label, transfer_id);
        if (!response_ok(response, error, bootstrap_label))
            return std::nullopt;
        const QString named = response.body.value(QStringLiteral("transfer_id")).toString();
        // The first reply fixes the transfer id and each later origin must repeat it, so a
        // redirect cannot lead to a different transfer.
        if (named.isEmpty() || (!transfer_id.isEmpty() && named != transfer_id)) {
            fail(error, QStringLiteral("Cloud recipient route changed the transfer identity."));
            return std::nullopt;
        }
        transfer_id = named;
        answer = response.body;
        const QString next = answer.value(QStringLiteral("api_origin")).toString();
        // No further origin means this one is the home; `origin` keeps it for the descriptor
        // request and for the preview.
        if (next.isEmpty())
            break;
        const QUrl next_origin(next, QUrl::StrictMode);
        if (!valid_control_origin(next_origin, allow_loopback_http_)) {
            fail(error, QStringLiteral("Cloud recipient route is invalid."));
            return std::nullopt;
        }
        origin = next_origin;
        if (hop == 2) {
            fail(error, QStringLiteral("Cloud recipient route exceeds its limit."));
            return std::nullopt;
        }
    }

    const QJsonValue status_value = answer.value(QStringLiteral("status"));
    // A status that is absent or not an integer reads as 0 and goes on. The values 2 and 3 stop
    // here, each with its own message.
    const qint64 status = status_value.isUndefined() ? 0 : json_integer(status_value).value_or(0);
    if (status == 2) {
        fail(error, QStringLiteral("This Cloud transfer has expired."));
        return std::nullopt;
    }
    if (status == 3) {
        fail(error, QStringLiteral("This Cloud transfer is no longer available."));
        return std::nullopt;
    }
    const QUrl edge(answer.value(QStringLiteral("edge_origin")).toString(), QUrl::StrictMode);
    if (!answer.value(QStringLiteral("edge_origin")).isString()
        || !valid_control_origin(edge, allow_loopback_http_)) {
        fail(error, QStringLiteral("Cloud recipient edge origin is invalid."));
        return std::nullopt;
    }
    CloudRecipientPreview preview;
    preview.transfer_id = transfer_id;
    preview.locator = parsed.locator;
    preview.password = password;
    preview.job_key = parsed.job_key;
    // Derived from the link's key and the transfer id, so it cannot be computed until the
    // bootstrap replies have named the transfer.
    preview.recipient_capability
        = cloud_transfer::recipient_capability(parsed.job_key, transfer_id);
    preview.api_origin = origin;
    preview.edge_origin = edge;
    // Asks at once when the service has said a password is needed and none was given, sparing a
    // request that would be refused. A password that was entered is judged by the service in the
    // next step.
    if (password.isEmpty() && answer.value(QStringLiteral("password_required")).toBool()) {
        fail(error, QStringLiteral("Enter the password for this Cloud link."));
        if (error_code)
            *error_code = kPasswordCode;
        return std::nullopt;
    }

    const QString descriptor_label = QStringLiteral("Cloud descriptor");
    const CloudControlResponse response = perform(
        { QStringLiteral("POST"),
            kTransfersPath + QLatin1Char('/') + transfer_id + QStringLiteral("/descriptor"), {}, {},
            recipient_proof(hash, preview, password), origin },
        descriptor_label, transfer_id);
    // Tested before response_ok, which would report this refusal as a general failure and leave
    // `error_code` empty. The wording depends on whether a password was tried at all.
    if (response.body.value(QStringLiteral("error")).toString() == kPasswordCode) {
        fail(error,
            password.isEmpty() ? QStringLiteral("Enter the password for this Cloud link.")
                               : QStringLiteral("Password was not accepted. Try again."));
        if (error_code)
            *error_code = kPasswordCode;
        return std::nullopt;
    }
    if (!response_ok(response, error, descriptor_label))
        return std::nullopt;
    const QJsonValue sealed_text = response.body.value(QStringLiteral("encrypted_manifest"));
    const std::optional<QByteArray> sealed
        = sealed_text.isString() ? from_base64url(sealed_text.toString()) : std::nullopt;
    // Decoding, decrypting and validating form a chain in which a failed step leaves the next one
    // empty, so the single test of `checked` below covers all three.
    const std::optional<QJsonObject> descriptor
        = sealed ? cloud_transfer::decrypt_linked_descriptor(*sealed, parsed) : std::nullopt;
    const std::optional<QJsonObject> checked
        = descriptor ? cloud_transfer::validate_descriptor(*descriptor) : std::nullopt;
    // The id inside the sealed descriptor must match the one the route gave, which binds the
    // encrypted content to the transfer the later requests name.
    if (!checked || checked->value(QStringLiteral("transfer_id")).toString() != transfer_id) {
        fail(error, QStringLiteral("Cloud descriptor verification failed."));
        return std::nullopt;
    }
    const std::optional<int> limit = ::vorlen::cloud_transfer::file_stream_limit(
        response.body.value(QStringLiteral("max_concurrent_relay_streams")));
    if (!limit) {
        fail(error, QStringLiteral("Cloud download concurrency is invalid."));
        return std::nullopt;
    }
    // The descriptor is kept as decrypted, not in its validated form; same_recipient_descriptor
    // validates both sides anew for this reason.
    preview.descriptor = *descriptor;
    preview.max_concurrent_relay_streams = *limit;
    return preview;
}

// Runs the link again with the saved password and accepts only the same transfer, keys and
// descriptor. The result may carry new origins, which prepare_recipient_rebind then puts into the
// checkpoints.
std::optional<CloudRecipientPreview> CloudTransferCoordinator::refresh_recipient_preview(
    const CloudRecipientPreview &saved, const QUrl &link, const QUrl &expected_link, QString *error)
{
    if (!usable_preview(saved)) {
        fail(error, QStringLiteral("Cloud recipient resume preview is invalid."));
        return std::nullopt;
    }
    const std::optional<CloudRecipientPreview> fresh
        = preview_recipient(link, expected_link, saved.password, error, nullptr);
    if (!fresh || !same_recipient_descriptor(saved, *fresh)) {
        fail(error, QStringLiteral("Cloud recipient route changed its authenticated descriptor."));
        return std::nullopt;
    }
    return fresh;
}

// Renews the session at the fresh origin and returns moved checkpoints with their contexts. It
// changes neither the held session nor the stored records, so on failure the caller still has its
// old state.
std::optional<CloudRecipientRebindPlan> CloudTransferCoordinator::prepare_recipient_rebind(
    const CloudRecipientPreview &saved, const CloudRecipientPreview &fresh,
    const QString &session_token, const QList<CloudRecipientRebindLane> &lanes, QString *error)
{
    // Read before the request; an invalidation while it waits raises the value and makes the plan
    // fail.
    const quint64 generation = receive_generations.value(saved.transfer_id, 0);
    if (!control || lanes.isEmpty() || !canonical_receive_token(session_token)
        || retired_receive_tokens.contains(session_token)
        || !same_recipient_descriptor(saved, fresh)
        || !valid_control_origin(fresh.api_origin, allow_loopback_http_)
        || !valid_control_origin(fresh.edge_origin, allow_loopback_http_)) {
        fail(error, QStringLiteral("Cloud recipient rebind plan is invalid."));
        return std::nullopt;
    }
    const QString hash = locator_hash(fresh.locator, error);
    if (hash.isEmpty())
        return std::nullopt;
    QSet<QString> files;
    QSet<QString> refs;
    for (const CloudRecipientRebindLane &lane : lanes) {
        // No file and no secret reference may occur twice: two lanes would otherwise continue the
        // same file, or one staged secret would replace the other.
        const bool usable = native_secure_store_key_is_valid(lane.secret_ref)
            && !files.contains(lane.checkpoint.file_id) && !refs.contains(lane.secret_ref)
            && lane.checkpoint.direction == CloudCheckpointDirection::receive
            && checkpoint_matches_descriptor(
                lane.checkpoint, saved.descriptor, lane.checkpoint.file_id, nullptr);
        if (!usable) {
            fail(error, QStringLiteral("Cloud recipient rebind checkpoint is invalid."));
            return std::nullopt;
        }
        files.insert(lane.checkpoint.file_id);
        refs.insert(lane.secret_ref);
    }

    // Offers the existing token instead of asking for a new one, so the checkpoints' secrets,
    // which hold it, still fit the session after the move.
    QJsonObject body = recipient_proof(hash, fresh, fresh.password);
    body.insert(QStringLiteral("session_token"), session_token);
    const CloudControlResponse response = perform(
        { QStringLiteral("POST"),
            kTransfersPath + QLatin1Char('/') + fresh.transfer_id + QStringLiteral("/receive"), {},
            {}, body, fresh.api_origin },
        kReceiveLabel, fresh.transfer_id);
    // A cancel may have run while the request waited: it wins over the service's answer.
    if (retired_receive_tokens.contains(session_token)
        || receive_generations.value(saved.transfer_id, 0) != generation
        || !response_ok(response, nullptr, kReceiveLabel)
        || response.body.value(QStringLiteral("transfer_id")).toString() != fresh.transfer_id
        || response.body.value(QStringLiteral("session_token")).toString() != session_token) {
        fail(error, QStringLiteral("Cloud recipient rebind session changed."));
        return std::nullopt;
    }

    CloudRecipientRebindPlan plan;
    plan.preview = fresh;
    plan.session_token = session_token;
    for (const CloudRecipientRebindLane &lane : lanes) {
        // Works on a copy in which the secret reference and the two origins change. Progress,
        // generation, ordinal and commitment chain carry over, so the download resumes where it
        // stopped.
        CloudCheckpoint checkpoint = lane.checkpoint;
        checkpoint.secret_ref = lane.secret_ref;
        checkpoint.api_origin = fresh.api_origin;
        checkpoint.edge_origin = fresh.edge_origin;
        // Validated a second time because the new reference and origins were not part of the
        // checkpoint that passed above.
        if (!cloud_checkpoint_is_valid(checkpoint, nullptr)
            || !checkpoint_matches_descriptor(
                checkpoint, fresh.descriptor, checkpoint.file_id, nullptr)) {
            fail(error, QStringLiteral("Cloud recipient rebind changed a checkpoint."));
            return std::nullopt;
        }
        // Route and geometry are taken from the checkpoint, so the two cannot disagree; only the
        // key, the token and the loopback setting come from elsewhere.
        CloudTransferContext context;
        context.direction = desktop::relay::RelayTransferDirection::receive;
        context.transfer_id = checkpoint.transfer_id;
        context.file_id = checkpoint.file_id;
        context.generation = checkpoint.generation;
        context.attempt = checkpoint.attempt;
        context.frames_per_segment = checkpoint.frames_per_segment;
        context.file_ordinal = checkpoint.file_ordinal;
        context.logical_size = checkpoint.logical_size;
        context.api_origin = checkpoint.api_origin;
        context.edge_origin = checkpoint.edge_origin;
        context.job_key = fresh.job_key;
        context.receive_session_token = session_token;
        context.allow_loopback_http = allow_loopback_http_;
        context.checkpoint = checkpoint;
        plan.contexts.append(context);
    }
    return plan;
}

// Finds the token in this order: the session in memory, the current record, the legacy record, a
// new random one. Reusing a stored token lets a restarted client come back to the session it had
// opened.
std::optional<QString> CloudTransferCoordinator::begin_recipient_session(
    const CloudRecipientPreview &preview, QString *error)
{
    const quint64 generation = receive_generations.value(preview.transfer_id, 0);
    if (!control || !cloud_transfer::validate_descriptor(preview.descriptor)) {
        fail(error, QStringLiteral("Cloud recipient metadata is invalid."));
        return std::nullopt;
    }
    const QString hash = locator_hash(preview.locator, error);
    if (hash.isEmpty())
        return std::nullopt;
    if (const auto held = recipient_sessions.constFind(preview.transfer_id);
        held != recipient_sessions.constEnd()) {
        if (held->preview.locator != preview.locator || held->preview.job_key != preview.job_key) {
            fail(error,
                QStringLiteral("Cloud recipient session belongs to a different capability."));
            return std::nullopt;
        }
        if (retired_receive_tokens.contains(held->session_token)) {
            fail(error, kCancelled);
            return std::nullopt;
        }
        // A held session answers without a request. One with an empty token falls through to the
        // store.
        if (!held->session_token.isEmpty())
            return held->session_token;
    }

    const QString current = initial_receive_token_ref(preview, false);
    if (current.isEmpty()) {
        fail(error, kTokenHashFailed);
        return std::nullopt;
    }
    QString read_error;
    std::optional<QString> record = secure_store.read_text(current, &read_error);
    // No record and no error text means there is none. With an error text the store could not be
    // read, and going on would create a second token while an earlier one may still be stored.
    if (!record && !read_error.isEmpty()) {
        fail(error, QStringLiteral("Cloud receive token storage is unavailable."));
        return std::nullopt;
    }
    const QString legacy = initial_receive_token_ref(preview, true);
    if (legacy.isEmpty()) {
        fail(error, kTokenHashFailed);
        return std::nullopt;
    }
    bool from_legacy = false;
    // The legacy name is tried only when the current one has no record, so a migrated token is not
    // overtaken by an old one.
    if (!record) {
        read_error.clear();
        record = secure_store.read_text(legacy, &read_error);
        if (!record && !read_error.isEmpty()) {
            fail(error, QStringLiteral("Cloud receive token storage is unavailable."));
            return std::nullopt;
        }
        from_legacy = record.has_value();
    }

    const qint64 protocol_version
        = json_integer(preview.descriptor.value(QStringLiteral("version"))).value_or(0);
    QString token;
    bool write = true;
    if (!record) {
        // 32 random bytes, the length that canonical_receive_token asks for when the record is
        // read back.
        token = base64url(crypto::relay_random_bytes(32));
    } else {
        const QJsonDocument document = QJsonDocument::fromJson(record->toUtf8());
        const QJsonObject stored = document.object();
        const QJsonValue stored_protocol = stored.value(QStringLiteral("protocol_version"));
        // A legacy record must not name a protocol version at all. In a current one, an absent
        // version reads as 0 and a malformed one as -1, so neither matches version 1 or 2.
        const bool protocol_ok = from_legacy
            ? stored_protocol.isUndefined()
            : (stored_protocol.isUndefined() ? 0 : json_integer(stored_protocol).value_or(-1))
                == protocol_version;
        const QString key = from_legacy ? legacy : current;
        token = stored.value(QStringLiteral("token")).toString();
        // The record must name this transfer, this locator and the digest of its own key. One that
        // fails is reported, not replaced, so a damaged record does not silently lead to a new
        // session.
        if (!document.isObject() || json_integer(stored.value(QStringLiteral("version"))) != 1
            || stored.value(QStringLiteral("transfer_id")).toString() != preview.transfer_id
            || stored.value(QStringLiteral("locator")).toString() != preview.locator || !protocol_ok
            || stored.value(QStringLiteral("key_fingerprint")).toString() != key_fingerprint(key)
            || !canonical_receive_token(token)) {
            fail(error, kTokenStateInvalid);
            return std::nullopt;
        }
        // A valid current record stays as it is; only a legacy one is written again, under the
        // current name.
        write = from_legacy;
    }
    if (write) {
        const QJsonObject fresh_record { { QStringLiteral("version"), 1 },
            { QStringLiteral("protocol_version"),
                preview.descriptor.value(QStringLiteral("version")) },
            { QStringLiteral("transfer_id"), preview.transfer_id },
            { QStringLiteral("locator"), preview.locator },
            { QStringLiteral("key_fingerprint"), key_fingerprint(current) },
            { QStringLiteral("token"), token } };
        // Saved before the request, so a crash after the service has accepted the token cannot
        // lose it. For a legacy token the new record is also written before the old one is
        // removed, leaving at least one at every point.
        if (!secure_store.write_text(current,
                QString::fromUtf8(QJsonDocument(fresh_record).toJson(QJsonDocument::Compact)),
                error))
            return std::nullopt;
        if (from_legacy)
            secure_store.remove(legacy, nullptr);
    }

    // A record can still hold a retired token: release_recipient_session retires it first and
    // keeps the record if the service then refuses.
    if (retired_receive_tokens.contains(token)
        || receive_generations.value(preview.transfer_id, 0) != generation) {
        fail(error, kCancelled);
        return std::nullopt;
    }
    QJsonObject body = recipient_proof(hash, preview, preview.password);
    body.insert(QStringLiteral("session_token"), token);
    const CloudControlResponse response = perform(
        { QStringLiteral("POST"),
            kTransfersPath + QLatin1Char('/') + preview.transfer_id + QStringLiteral("/receive"),
            {}, {}, body, preview.api_origin.isEmpty() ? default_api_origin : preview.api_origin },
        kReceiveLabel, preview.transfer_id);
    if (!response_ok(response, error, kReceiveLabel))
        return std::nullopt;
    const QString answered = response.body.value(QStringLiteral("session_token")).toString();
    // A cancel that ran during the request wins and is reported as such, before the answer is
    // compared with the token sent.
    if (retired_receive_tokens.contains(answered)
        || receive_generations.value(preview.transfer_id, 0) != generation) {
        fail(error, kCancelled);
        return std::nullopt;
    }
    if (answered != token) {
        fail(error, kSessionInvalid);
        return std::nullopt;
    }
    // The session starts with no checkpoints and nothing placed. restore_recipient_session
    // replaces it with a filled one, which mark_sink_placed depends on.
    recipient_sessions.insert(preview.transfer_id, RecipientSession { preview, token, {}, {} });
    return token;
}

// Only looks the token up: it sends nothing and writes nothing. An empty result with an empty
// `error` means there is no session; with a text, the store or the record could not be used.
std::optional<QString> CloudTransferCoordinator::recipient_session_token(
    const CloudRecipientPreview &preview, QString *error)
{
    if (error)
        error->clear();
    if (const auto held = recipient_sessions.constFind(preview.transfer_id);
        held != recipient_sessions.constEnd())
        return held->session_token;
    for (const QString &key : recipient_token_refs(preview)) {
        QString read_error;
        const std::optional<QString> record = secure_store.read_text(key, &read_error);
        if (record) {
            const QString token = QJsonDocument::fromJson(record->toUtf8())
                                      .object()
                                      .value(QStringLiteral("token"))
                                      .toString();
            // The first record found decides. A damaged current record is an error and is not
            // passed over in favour of the legacy one.
            if (canonical_receive_token(token))
                return token;
            fail(error, kSessionInvalid);
            return std::nullopt;
        }
        if (!read_error.isEmpty()) {
            fail(error, read_error);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Makes waiting operations of this transfer fail when they compare generations. The first call
// turns the implied 0 into 1; the session and its token stay, and a later operation notes the new
// value and can proceed.
void CloudTransferCoordinator::invalidate_recipient_session(const QString &transfer_id)
{
    receive_generations[transfer_id] += 1;
}

// Tells the service to let go of the session, then clears the local traces. If the request fails,
// the session and the records stay, so the release can be tried again with the same token.
bool CloudTransferCoordinator::release_recipient_session(
    const CloudRecipientPreview &preview, const QString &token, QString *error)
{
    if (error)
        error->clear();
    if (!control || !canonical_receive_token(token)) {
        fail(error, kSessionInvalid);
        return false;
    }
    // Retired first: whatever the service says, this token is never used again here.
    retired_receive_tokens.insert(token);
    const QString label = QStringLiteral("Cloud download cancellation");
    const CloudControlResponse response = perform(
        { QStringLiteral("POST"),
            kTransfersPath + QLatin1Char('/') + preview.transfer_id
                + QStringLiteral("/receive/release"),
            {}, token,
            recipient_proof(locator_hash(preview.locator, nullptr), preview, preview.password),
            preview.api_origin.isEmpty() ? default_api_origin : preview.api_origin },
        label, preview.transfer_id);
    if (!response_ok(response, error, label))
        return false;
    const QString status = response.body.value(QStringLiteral("status")).toString();
    // These three answers all let the local clean-up go ahead; with any other the session and
    // records are kept.
    if (status != QLatin1String("released") && status != QLatin1String("completed")
        && status != QLatin1String("unavailable"))
        return false;
    // Looked up after the request, and removed only if it still holds this token: another session
    // may have taken its place meanwhile.
    if (const auto held = recipient_sessions.constFind(preview.transfer_id);
        held != recipient_sessions.constEnd() && held->session_token == token)
        recipient_sessions.remove(preview.transfer_id);
    for (const QString &key : recipient_token_refs(preview)) {
        QString read_error;
        const std::optional<QString> record = secure_store.read_text(key, &read_error);
        if (!record && !read_error.isEmpty()) {
            fail(error, read_error);
            return false;
        }
        // A record with a different token belongs to another session and is left alone. An absent
        // record needs no work, so releasing twice does no harm here.
        if (record
            && QJsonDocument::fromJson(record->toUtf8())
                    .object()
                    .value(QStringLiteral("token"))
                    .toString()
                == token
            && !secure_store.remove(key, error))
            return false;
    }
    return true;
}

// Builds the session aside and stores it only after every checkpoint has passed, so a failure
// leaves a session already held as it was. No request is made.
bool CloudTransferCoordinator::restore_recipient_session(const CloudRecipientPreview &preview,
    const QString &token, const QList<CloudCheckpoint> &checkpoints, QString *error)
{
    const quint64 generation = receive_generations.value(preview.transfer_id, 0);
    if (preview.transfer_id.isEmpty() || preview.job_key.size() != cloud_transfer::kJobKeyBytes
        || token.isEmpty() || retired_receive_tokens.contains(token)
        || !cloud_transfer::validate_descriptor(preview.descriptor)) {
        fail(error, QStringLiteral("Cloud recipient restore is invalid."));
        return false;
    }
    RecipientSession session { preview, token, {}, {} };
    for (const CloudCheckpoint &checkpoint : checkpoints) {
        if (checkpoint.direction != CloudCheckpointDirection::receive
            || !checkpoint_matches_descriptor(
                checkpoint, preview.descriptor, checkpoint.file_id, error))
            return false;
        // The stored secret must carry the same job key, locator and bearer as this session. A
        // checkpoint saved under another token is refused, even if it fits the descriptor.
        const std::optional<CloudCheckpointSecret> secret
            = checkpoint_store.load(checkpoint, checkpoint.owner_identity, error);
        if (retired_receive_tokens.contains(token) || !secret || secret->job_key != preview.job_key
            || secret->link != preview.locator || secret->receiving_session_bearer != token)
            return false;
        session.checkpoints.insert(checkpoint.file_id, checkpoint);
        // Starts as false even for a complete file: after each restore, mark_sink_placed has to be
        // called again before the saved confirmation can go out.
        session.placed.insert(checkpoint.file_id, false);
    }
    if (retired_receive_tokens.contains(token)
        || receive_generations.value(preview.transfer_id, 0) != generation) {
        fail(error, kCancelled);
        return false;
    }
    recipient_sessions.insert(preview.transfer_id, session);
    return true;
}

// Opens or reuses the session and returns a context with a new checkpoint at its starting point.
// The checkpoint is not entered into the session here; restore_recipient_session does that once
// its secret can be loaded.
std::optional<CloudTransferContext> CloudTransferCoordinator::begin_recipient(
    const CloudRecipientPreview &preview, const QString &file_id, const QString &partial_path,
    const QString &output_path, QString *error)
{
    // Compared in canonical form, so that two spellings of one path do not pass as separate
    // partial and output files. The empty test uses the paths as given.
    const QString partial = cloud_checkpoint_canonical_path(partial_path);
    const QString output = cloud_checkpoint_canonical_path(output_path);
    if (!control || file_id.isEmpty() || partial_path.isEmpty() || output_path.isEmpty()
        || partial == output) {
        fail(error, QStringLiteral("Cloud recipient context is invalid."));
        return std::nullopt;
    }
    const QString hash = locator_hash(preview.locator, error);
    if (hash.isEmpty())
        return std::nullopt;
    const std::optional<QString> token = begin_recipient_session(preview, error);
    if (!token)
        return std::nullopt;

    const QJsonArray files = preview.descriptor.value(QStringLiteral("files")).toArray();
    // The ordinal is the file's position in the descriptor, counted from 0: the third file gets 2.
    // It stays -1 when the id is not listed.
    qsizetype ordinal = -1;
    for (qsizetype index = 0; index < files.size(); ++index) {
        if (files.at(index).toObject().value(QStringLiteral("file_id")).toString() == file_id) {
            ordinal = index;
            break;
        }
    }
    bool size_ok = false;
    // The descriptor holds sizes as decimal strings. A JSON number reads as an empty string here
    // and fails the conversion, while "0" is accepted as an empty file.
    const qint64 size = ordinal < 0 ? 0
                                    : files.at(ordinal)
                                          .toObject()
                                          .value(QStringLiteral("size"))
                                          .toString()
                                          .toLongLong(&size_ok, 10);
    const qint64 generation
        = json_integer(preview.descriptor.value(QStringLiteral("generation"))).value_or(0);
    const qint64 frames
        = json_integer(preview.descriptor.value(QStringLiteral("frames_per_segment"))).value_or(0);
    // Stands before the casts to unsigned below, where an ordinal of -1 would become a huge index.
    if (ordinal < 0 || !size_ok || size < 0 || generation <= 0 || frames <= 0 || token->isEmpty()) {
        fail(error, QStringLiteral("Cloud recipient file is unavailable."));
        return std::nullopt;
    }

    CloudTransferContext context;
    context.direction = desktop::relay::RelayTransferDirection::receive;
    context.transfer_id = preview.transfer_id;
    context.file_id = file_id;
    context.generation = static_cast<quint64>(generation);
    context.attempt = 1;
    context.frames_per_segment = static_cast<quint64>(frames);
    context.file_ordinal = static_cast<quint64>(ordinal);
    context.logical_size = size;
    context.api_origin = preview.api_origin.isEmpty() ? default_api_origin : preview.api_origin;
    context.edge_origin = preview.edge_origin;
    context.job_key = preview.job_key;
    context.receive_session_token = *token;
    context.allow_loopback_http = allow_loopback_http_;

    CloudCheckpoint checkpoint;
    checkpoint.direction = CloudCheckpointDirection::receive;
    checkpoint.transfer_id = preview.transfer_id;
    checkpoint.file_id = file_id;
    // The recipient has no account here, so the hash of the locator serves as owner;
    // restore_recipient_session passes this value on when it loads the secret.
    checkpoint.owner_identity = QStringLiteral("recipient:%1").arg(hash);
    checkpoint.partial_path = partial;
    checkpoint.output_path = output;
    // A new name on each call, so two files, or two starts of the same file, do not share a stored
    // secret.
    checkpoint.secret_ref = QStringLiteral("cloud-context:receive:%1")
                                .arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    checkpoint.generation = context.generation;
    checkpoint.attempt = 1;
    checkpoint.frames_per_segment = context.frames_per_segment;
    checkpoint.file_ordinal = context.file_ordinal;
    checkpoint.logical_size = size;
    checkpoint.api_origin = context.api_origin;
    checkpoint.edge_origin = context.edge_origin;
    // Has to follow the assignments above, because the starting commitment is computed from the
    // checkpoint as filled so far.
    checkpoint.commitment_chain = cloud_checkpoint_initial_commitment(checkpoint);
    context.checkpoint = checkpoint;
    return context;
}

} // namespace vorlen::native
