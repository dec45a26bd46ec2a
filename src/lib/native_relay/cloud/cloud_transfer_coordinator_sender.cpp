/*
 * Runs the sending side of a cloud transfer: it checks an admission against its own descriptor,
 * asks the control service to create the transfer, and then answers questions about it.
 * admit_sender and restore_sender are the two ways in. Both build a complete SenderState first and
 * put it into the shared senders map as their last step, so a refused call leaves the map as it
 * was. The context, edge origin and concurrency lookups read that map and need one of the two to
 * have succeeded. Progress polling and cancelling work from the admission passed in and do not
 * look at the map.
 */
#include "native_relay/cloud/cloud_transfer_coordinator.h"

#include "crypto_hash/digest.h"
#include "native_relay/cloud/cloud_transfer_coordinator_p.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"

#include <QJsonArray>

#include <limits>

namespace vorlen::native {

using namespace coordinator_detail;

namespace {

const QString kAdmissionLabel = QStringLiteral("Cloud transfer admission");
const QString kProgressUnavailable = QStringLiteral("Cloud upload progress is unavailable.");
const QString kProgressInvalid = QStringLiteral("Cloud upload progress could not be validated.");
const QString kAdoptedElsewhere
    = QStringLiteral("Cloud transfer cannot be adopted by a different account.");

// Callers that do not want a reason may pass a null error. The text is written on failure and not
// cleared on success, so the return value, not the string, tells whether a call worked.
void sender_fail(QString *error, const QString &message)
{
    if (error)
        *error = message;
}

// Decides whether a second admit for a known transfer id is a harmless repeat. The edge origin and
// the concurrency values are left out on purpose: admit_sender overwrites them in the held copy
// with the server's answer, so comparing them could refuse a genuine repeat.
bool same_admitted_transfer(const CloudSenderAdmission &held, const CloudSenderAdmission &asked)
{
    return held.owner_identity == asked.owner_identity && held.locator == asked.locator
        && held.job_key == asked.job_key && held.create_body == asked.create_body;
}

// Builds the checkpoint a file has before saved progress is applied. The caller supplies the
// position and the commitment chain, because sender_context and restore_sender take them from
// different places.
CloudCheckpoint fresh_send_checkpoint(const CloudSenderAdmission &admission,
    const CloudSenderFile &file, quint64 ordinal, const QString &chain)
{
    CloudCheckpoint checkpoint;
    // The same choice of 6 for background uploads and 5 otherwise is made for the secrets in
    // admit_sender and for the version test in restore_sender. Change all three together, or
    // stored checkpoints will be refused on restore.
    checkpoint.checkpoint_version = background_sender(admission) ? 6 : 5;
    checkpoint.direction = CloudCheckpointDirection::send;
    checkpoint.transfer_id = admission.transfer_id;
    checkpoint.file_id = file.file_id;
    checkpoint.owner_identity = admission.owner_identity;
    checkpoint.source_identity = file.source_identity;
    checkpoint.secret_ref = send_secret_ref(admission.transfer_id, file.file_id);
    checkpoint.generation = static_cast<quint64>(admission.generation);
    checkpoint.attempt = static_cast<quint64>(admission.attempt);
    checkpoint.frames_per_segment = static_cast<quint64>(admission.frames_per_segment);
    checkpoint.file_ordinal = ordinal;
    checkpoint.logical_size = file.size;
    checkpoint.api_origin = admission.api_origin;
    checkpoint.edge_origin = admission.edge_origin;
    checkpoint.commitment_chain = chain;
    return checkpoint;
}

// The match is exact and case-sensitive, and a value that is not a JSON string fails even if its
// text form would match. The progress check uses this to refuse status words it does not know.
bool in_list(const QJsonValue &value, std::initializer_list<const char *> allowed)
{
    if (!value.isString())
        return false;
    const QString text = value.toString();
    for (const char *name : allowed) {
        if (text == QLatin1String(name))
            return true;
    }
    return false;
}

} // namespace

// Proves that the admission's separate fields agree with its descriptor, then returns the JSON
// body for the create request. admit_sender sends that body, while restore_sender calls this for
// the checks and drops the result.
std::optional<QJsonObject> CloudTransferCoordinator::bound_create_body(
    const CloudSenderAdmission &admission, QString *error)
{
    const QString unbound
        = QStringLiteral("Cloud create descriptor is not bound to this admission.");
    // Validation runs only if the descriptor could be opened. Either failure leaves descriptor
    // empty and gives the same message, so callers cannot tell the two apart.
    const std::optional<QJsonObject> opened = open_admission_descriptor(admission);
    const std::optional<QJsonObject> descriptor
        = opened ? cloud_transfer::validate_descriptor(*opened) : std::nullopt;
    if (!descriptor) {
        sender_fail(error, unbound);
        return std::nullopt;
    }
    const std::optional<qint64> version
        = json_integer(descriptor->value(QStringLiteral("version")));
    const std::optional<qint64> generation
        = json_integer(descriptor->value(QStringLiteral("generation")));
    const std::optional<qint64> frames
        = json_integer(descriptor->value(QStringLiteral("frames_per_segment")));
    // The optionals are tested before they are dereferenced, so a missing or non-integer field
    // counts as a mismatch. Directories are compared only for version 2, and as whole arrays, so a
    // changed order is refused too.
    if (descriptor->value(QStringLiteral("transfer_id")).toString() != admission.transfer_id
        || !version || *version != admission.version
        || (admission.version == 2
            && descriptor->value(QStringLiteral("directories")).toArray() != admission.directories)
        || !generation || *generation != admission.generation || !frames
        || *frames != admission.frames_per_segment) {
        sender_fail(error, unbound);
        return std::nullopt;
    }
    // The sizes must agree before the loop below, which uses one index for both lists. Files are
    // matched by position, so the same files in another order are refused as a changed identity.
    const QJsonArray described = descriptor->value(QStringLiteral("files")).toArray();
    if (described.size() != admission.files.size()) {
        sender_fail(error, QStringLiteral("Cloud create file list changed."));
        return std::nullopt;
    }
    QJsonArray files;
    for (qsizetype index = 0; index < admission.files.size(); ++index) {
        const CloudSenderFile &file = admission.files.at(index);
        // For version 1, a name held as the letter e followed by U+0301 is compared as the single
        // character U+00E9. For other versions the two spellings stay different and the comparison
        // fails.
        const QJsonObject entry = described.at(index).toObject();
        // A plain-file descriptor names files composed; a folder transfer keeps names as sent.
        const QString name = admission.version == 1
            ? file.name.normalized(QString::NormalizationForm_C)
            : file.name;
        // The size has to be a string in plain decimal form: for a file of 1024 bytes, "1024"
        // matches, but the number 1024 and the text "01024" do not. Text keeps large sizes exact,
        // which a JSON number read as a double does not do above 2^53.
        const bool same = entry.value(QStringLiteral("file_id")).toString() == file.file_id
            && entry.value(QStringLiteral("name")).toString() == name
            && (admission.version != 2
                || entry.value(QStringLiteral("parent_id")).toString() == file.parent_id)
            && entry.value(QStringLiteral("size")).isString()
            && entry.value(QStringLiteral("size")).toString() == QString::number(file.size);
        if (!same) {
            sender_fail(error, QStringLiteral("Cloud create file identity changed."));
            return std::nullopt;
        }
        files.append(QJsonObject { { QStringLiteral("file_id"), file.file_id },
            { QStringLiteral("logical_bytes"), QString::number(file.size) } });
    }

    // Starts from the caller's create_body and lets the checked values win, since insert replaces
    // a key that is already there. Other keys in create_body go out unchanged.
    QJsonObject body = admission.create_body;
    // This is the version of the request body. It stays 1 even when admission.version is 2, so the
    // two must not be linked.
    body.insert(QStringLiteral("version"), 1);
    body.insert(QStringLiteral("transport"), QStringLiteral("cloud_backed"));
    body.insert(QStringLiteral("cloud_policy_accepted"), true);
    body.insert(QStringLiteral("transfer_id"), admission.transfer_id);
    // The sizes are checked because a failed hash or derivation would otherwise put an empty or
    // short value into the request. The capability itself is not added to the body, only its
    // SHA-256 digest in hex.
    const QString hash = locator_hash(admission.locator, nullptr);
    const QByteArray capability
        = cloud_transfer::recipient_capability(admission.job_key, admission.transfer_id);
    const QByteArray capability_digest = crypto::sha256(capability);
    if (hash.size() != 64 || capability.isEmpty()
        || capability_digest.size() != crypto::kSha256Bytes) {
        sender_fail(error, QStringLiteral("Could not hash cloud transfer capabilities."));
        return std::nullopt;
    }
    body.insert(QStringLiteral("locator_hash"), hash);
    body.insert(QStringLiteral("recipient_capability_hash"),
        QString::fromLatin1(capability_digest.toHex()));
    body.insert(QStringLiteral("frames_per_segment"), admission.frames_per_segment);
    body.insert(QStringLiteral("files"), files);
    return body;
}

// Asks the service which upload modes it offers and picks background_v1 when it is listed.
// confirmed_v1 is the baseline that has to be present in any list the service sends.
std::optional<QString> CloudTransferCoordinator::upload_processing_mode(
    const QString &workspace_id, const QString &cookie, QString *error)
{
    if (!control || cookie.trimmed().isEmpty()) {
        sender_fail(error, QStringLiteral("Sign in to check cloud upload options."));
        return std::nullopt;
    }
    // The workspace id is percent-encoded so that characters such as & or # in it cannot change
    // the query. Trimming is used only to test for an empty id; the id is sent as given.
    QString path = kTransfersPath + QStringLiteral("/options");
    if (!workspace_id.trimmed().isEmpty())
        path += QStringLiteral("?workspace_id=")
            + QString::fromLatin1(QUrl::toPercentEncoding(workspace_id));
    const CloudControlResponse response
        = perform({ QStringLiteral("GET"), path, cookie, {}, {}, {} },
            QStringLiteral("Cloud upload options"), {});
    if (!response_ok(response, error, QStringLiteral("Cloud upload options")))
        return std::nullopt;
    // A missing field means confirmed_v1, but a field that is present must be well formed. So
    // ["confirmed_v1", "background_v1"] gives background_v1, while ["background_v1"] alone, null
    // or a plain string is an error.
    const QJsonValue modes = response.body.value(QStringLiteral("upload_processing_modes"));
    if (modes.isUndefined())
        return QStringLiteral("confirmed_v1");
    const QJsonArray list = modes.toArray();
    if (!modes.isArray() || !list.contains(QStringLiteral("confirmed_v1"))) {
        sender_fail(error, QStringLiteral("Cloud upload processing options are invalid."));
        return std::nullopt;
    }
    return list.contains(QStringLiteral("background_v1")) ? QStringLiteral("background_v1")
                                                          : QStringLiteral("confirmed_v1");
}

// Creates the transfer at the control service and records the sender state. Repeating the call for
// an admitted transfer succeeds without a new request if the identity matches, and the held state,
// including its cookie, is then left unchanged.
bool CloudTransferCoordinator::admit_sender(
    const CloudSenderAdmission &admission, const QString &cookie, QString *error)
{
    if (!control || !valid_sender_admission(admission) || cookie.isEmpty()) {
        sender_fail(error, QStringLiteral("Cloud sender admission is invalid."));
        return false;
    }
    const std::optional<QJsonObject> body = bound_create_body(admission, error);
    if (!body)
        return false;
    if (!open_admission_descriptor(admission)) {
        sender_fail(error, QStringLiteral("Cloud sender restore descriptor is invalid."));
        return false;
    }
    // Looks the entry up afresh on each call and dereferences it without an end check, so it may
    // be called only after senders.contains has returned true. Both uses below do that.
    const auto already = [&] {
        const auto held = senders.constFind(admission.transfer_id);
        if (same_admitted_transfer(held->admission, admission))
            return true;
        sender_fail(error, kAdoptedElsewhere);
        return false;
    };
    if (senders.contains(admission.transfer_id))
        return already();

    const CloudControlResponse response
        = perform({ QStringLiteral("POST"), kTransfersPath, cookie, {}, *body, {} },
            kAdmissionLabel, admission.transfer_id);
    if (!response_ok(response, error, kAdmissionLabel))
        return false;

    // An absent generation is read as 0, so such an answer passes only for an admission whose
    // generation is 0. A present value that is not an integer is refused.
    const QJsonValue generation = response.body.value(QStringLiteral("generation"));
    const std::optional<qint64> granted_generation
        = generation.isUndefined() ? std::optional<qint64>(0) : json_integer(generation);
    // The answer has to name the same transfer and generation that were asked for. A background
    // admission also needs the mode confirmed in the answer, because its checkpoints and secrets
    // are versioned for that mode.
    if (response.body.value(QStringLiteral("transfer_id")).toString() != admission.transfer_id
        || !granted_generation || *granted_generation != admission.generation
        || (background_sender(admission)
            && response.body.value(QStringLiteral("upload_processing_mode")).toString()
                != QLatin1String("background_v1"))) {
        sender_fail(error, QStringLiteral("Cloud admission identity changed."));
        return false;
    }
    const std::optional<::vorlen::cloud_transfer::CloudFileConcurrencyPolicy> policy
        = ::vorlen::cloud_transfer::file_concurrency_policy(response.body);
    if (!policy) {
        sender_fail(error, QStringLiteral("Cloud admission concurrency is invalid."));
        return false;
    }
    // Strict mode refuses a malformed address instead of repairing it. The type is tested
    // separately because toString turns a non-string into an empty string. Plain loopback
    // addresses depend on the coordinator's own setting, not on the answer.
    const QJsonValue edge_text = response.body.value(QStringLiteral("edge_origin"));
    const QUrl edge(edge_text.toString(), QUrl::StrictMode);
    if (!edge_text.isString() || !valid_control_origin(edge, allow_loopback_http_)) {
        sender_fail(error, QStringLiteral("Cloud admission edge origin is invalid."));
        return false;
    }

    // A restore of this transfer may have run while the create waited; what it stored stays.
    if (senders.contains(admission.transfer_id))
        return already();

    // The stored copy takes its edge origin and concurrency values from the answer, replacing what
    // the caller passed in. sender_edge_origin, sender_concurrency_policy and sender_context later
    // read them from here.
    SenderState state;
    state.admission = admission;
    state.admission.edge_origin = edge;
    state.admission.max_concurrent_relay_streams = policy->max_concurrent_relay_streams;
    state.admission.relay_admission_mode = policy->relay_admission_mode;
    state.cookie = cookie;
    // Secrets are keyed by file id, and sender_context refuses a file that has none. The locator
    // and job key are the same for all files of the transfer; only the file id differs.
    for (const CloudSenderFile &file : admission.files) {
        CloudCheckpointSecret secret;
        secret.version = background_sender(admission) ? 6 : 5;
        secret.transfer_id = admission.transfer_id;
        secret.file_id = file.file_id;
        secret.owner_identity = admission.owner_identity;
        secret.link = admission.locator;
        secret.job_key = admission.job_key;
        state.secrets.insert(file.file_id, secret);
    }
    senders.insert(admission.transfer_id, state);
    return true;
}

namespace detail {

// Checks one progress page against the admission and against itself, using no coordinator state.
// It answers yes or no without a reason, and one failing entry rejects the whole page.
bool cloud_upload_progress_page_is_valid(
    const CloudSenderAdmission &admission, const QJsonObject &page)
{
    const qint64 max = std::numeric_limits<qint64>::max();
    qint64 total_bytes = 0;
    qint64 total_segments = 0;
    QList<qint64> segment_counts;
    for (const CloudSenderFile &file : admission.files) {
        // Comparing with max minus the running total avoids signed overflow: if total_bytes is max
        // - 10, a file of 11 bytes is refused before anything is added. A negative size wraps in
        // the cast, but the same condition refuses it before the geometry is used.
        const auto geometry = cloud_transfer::segment_geometry(
            static_cast<quint64>(file.size), static_cast<quint64>(admission.frames_per_segment));
        if (file.size < 0 || !geometry || file.size > max - total_bytes
            || geometry->segment_count > static_cast<quint64>(max - total_segments))
            return false;
        total_bytes += file.size;
        total_segments += static_cast<qint64>(geometry->segment_count);
        // Kept in the order of admission.files, so a file ordinal indexes both lists. The segment
        // loop at the end relies on this to bound each segment index.
        segment_counts.append(static_cast<qint64>(geometry->segment_count));
    }
    const qint64 file_count = admission.files.size();

    const auto total = decimal_text(page.value(QStringLiteral("total_bytes")));
    const auto uploaded = decimal_text(page.value(QStringLiteral("uploaded_bytes")));
    const auto committed = decimal_text(page.value(QStringLiteral("committed_bytes")));
    // Committed bytes are a part of the uploaded bytes, and those a part of the total. With a
    // total of 100, uploaded 80 and committed 60 pass, while uploaded 60 and committed 80 fail.
    if (!total || !uploaded || !committed || *total != total_bytes || *committed > *uploaded
        || *uploaded > *total)
        return false;
    const auto generation = json_integer(page.value(QStringLiteral("generation")));
    const QJsonValue status = page.value(QStringLiteral("status"));
    if (!generation || *generation != admission.generation
        || page.value(QStringLiteral("upload_processing_mode")).toString()
            != QLatin1String("background_v1")
        || !in_list(
            status, { "uploading", "finalizing", "complete", "attention_required", "unavailable" }))
        return false;
    // The flags are checked for type first because toBool would turn a missing or wrongly typed
    // flag into false, and a broken page would then look like an ordinary one.
    for (const char *flag : { "handoff_accepted", "safe_to_close", "accounting_pending", "has_more",
             "files_has_more" }) {
        if (!page.value(QLatin1String(flag)).isBool())
            return false;
    }
    const bool handoff = page.value(QStringLiteral("handoff_accepted")).toBool();
    const bool safe = page.value(QStringLiteral("safe_to_close")).toBool();
    const bool accounting = page.value(QStringLiteral("accounting_pending")).toBool();
    const bool files_more = page.value(QStringLiteral("files_has_more")).toBool();
    qint64 counters[4] = {};
    const char *const counter_names[4]
        = { "total_segments", "uploaded_segments", "pending_segments", "failed_segments" };
    // The order of counter_names fixes what each slot of counters means below. Reordering the
    // names without the reads that follow would swap, for example, pending and failed.
    for (int i = 0; i < 4; ++i) {
        const auto value = json_integer(page.value(QLatin1String(counter_names[i])));
        if (!value || *value < 0 || *value > total_segments)
            return false;
        counters[i] = *value;
    }
    const qint64 uploaded_segments = counters[1];
    const qint64 pending = counters[2];
    const qint64 failed = counters[3];
    if (counters[0] != total_segments)
        return false;
    const QJsonValue files_value = page.value(QStringLiteral("files"));
    const QJsonValue segments_value = page.value(QStringLiteral("segments"));
    const QJsonArray files = files_value.toArray();
    const QJsonArray segments = segments_value.toArray();
    if (!files_value.isArray() || !segments_value.isArray() || files.size() > 128
        || segments.size() > 128)
        return false;
    // These rules stop a page from contradicting itself. Safe to close needs an accepted handoff
    // and no failed segment; pending accounting needs all bytes committed and a status other than
    // complete; complete needs everything uploaded and committed with nothing pending.
    const QString state = status.toString();
    if (safe && (!handoff || failed != 0 || state == QLatin1String("unavailable")))
        return false;
    if (accounting
        && (!handoff || failed != 0 || *committed != total_bytes
            || state == QLatin1String("complete")))
        return false;
    if (state == QLatin1String("complete")
        && (!safe || !handoff || accounting || failed != 0 || pending != 0
            || uploaded_segments != total_segments || *uploaded != *committed
            || *committed != total_bytes))
        return false;

    // Starting at -1 makes the first comparison refuse negative ordinals as well. Ordinals must
    // rise strictly, which rules out duplicates, but gaps are allowed.
    qint64 previous_file = -1;
    for (const QJsonValue &value : files) {
        const QJsonObject entry = value.toObject();
        const auto ordinal = json_integer(entry.value(QStringLiteral("file_ordinal")));
        if (!value.isObject() || !ordinal || *ordinal <= previous_file || *ordinal >= file_count)
            return false;
        previous_file = *ordinal;
        const auto file_total = decimal_text(entry.value(QStringLiteral("total_bytes")));
        const auto file_uploaded = decimal_text(entry.value(QStringLiteral("uploaded_bytes")));
        const auto file_committed = decimal_text(entry.value(QStringLiteral("committed_bytes")));
        // The index is in range only because the ordinal was checked above, so that check has to
        // stay first.
        const CloudSenderFile &file = admission.files.at(*ordinal);
        if (!file_total || !file_uploaded || !file_committed || *file_committed > *file_uploaded
            || *file_uploaded > *file_total
            || entry.value(QStringLiteral("file_id")).toString() != file.file_id
            || *file_total != file.size)
            return false;
    }
    // The next position must lie past the last file listed, so that paging moves forward. With
    // five files and a page that lists 0 to 2, next_file may be 3 or 4.
    if (files_more) {
        const auto next = json_integer(page.value(QStringLiteral("next_file")));
        if (files.isEmpty() || !next || *next <= previous_file || *next >= file_count)
            return false;
    }
    qint64 last_file = -1;
    qint64 last_segment = -1;
    for (const QJsonValue &value : segments) {
        const QJsonObject entry = value.toObject();
        const auto ordinal = json_integer(entry.value(QStringLiteral("file_ordinal")));
        const auto index = json_integer(entry.value(QStringLiteral("segment_index")));
        if (!value.isObject() || !ordinal || !index || *ordinal < 0 || *ordinal >= file_count
            || *index < 0)
            return false;
        // Segments are ordered by file and then by index. The sequence (0,3), (0,4), (1,0) passes,
        // while a repeated (0,4) or a step back from (1,0) to (0,5) is refused.
        if (*ordinal < last_file || (*ordinal == last_file && *index <= last_segment))
            return false;
        last_file = *ordinal;
        last_segment = *index;
        const auto segment_generation = json_integer(entry.value(QStringLiteral("generation")));
        const auto attempt = json_integer(entry.value(QStringLiteral("attempt")));
        if (!segment_generation || *segment_generation != admission.generation || !attempt
            || *attempt != admission.attempt
            || !in_list(entry.value(QStringLiteral("status")),
                { "queued", "verifying", "committing", "committed", "needs_upload", "failed" })
            || entry.value(QStringLiteral("file_id")).toString()
                != admission.files.at(*ordinal).file_id
            || *index >= segment_counts.at(*ordinal))
            return false;
    }
    return true;
}

} // namespace detail

// Fetches one page of background upload progress and returns it only after validation. The cursor
// is a pair: -1 and -1 ask for the first page, and giving just one of the two is refused before
// any request.
std::optional<QJsonObject> CloudTransferCoordinator::upload_progress(
    const CloudSenderAdmission &admission, const QString &cookie, int after_file,
    qint64 after_segment, QString *error, bool *gone)
{
    // Cleared first so that the caller gets a defined value on early returns too.
    if (gone)
        *gone = false;
    if (!control || !valid_sender_admission(admission) || !background_sender(admission)
        || after_segment < -1 || after_segment > 4294967295LL || after_file < -1 || cookie.isEmpty()
        || ((after_file == -1) != (after_segment == -1))) {
        sender_fail(error, kProgressUnavailable);
        return std::nullopt;
    }
    QString path = kTransfersPath + QLatin1Char('/') + admission.transfer_id
        + QStringLiteral("/upload-progress");
    if (after_file >= 0)
        path
            += QStringLiteral("?after_file=%1&after_segment=%2").arg(after_file).arg(after_segment);
    const QString label = QStringLiteral("Cloud upload progress");
    const CloudControlResponse response = perform(
        { QStringLiteral("GET"), path, cookie, {}, {}, {} }, label, admission.transfer_id);
    // Revoked or removed meanwhile: no later poll can ever be answered.
    if (gone)
        *gone = response.status == 404;
    if (!response_ok(response, error, label))
        return std::nullopt;
    if (!detail::cloud_upload_progress_page_is_valid(admission, response.body)) {
        sender_fail(error, kProgressInvalid);
        return std::nullopt;
    }
    return response.body;
}

std::optional<::vorlen::cloud_transfer::CloudFileConcurrencyPolicy>
CloudTransferCoordinator::sender_concurrency_policy(const QString &transfer_id) const
{
    const auto held = senders.constFind(transfer_id);
    if (held == senders.constEnd())
        return std::nullopt;
    // The stored values go back through the same parser that read the server's answer, so its
    // rules live in one place. An empty result can mean an unknown transfer or values the parser
    // refuses.
    return ::vorlen::cloud_transfer::file_concurrency_policy(
        QJsonObject { { QStringLiteral("max_concurrent_relay_streams"),
                          held->admission.max_concurrent_relay_streams },
            { QStringLiteral("relay_admission_mode"), held->admission.relay_admission_mode } });
}

// An unknown transfer gives an empty QUrl rather than an error, so the caller has to test the
// result.
QUrl CloudTransferCoordinator::sender_edge_origin(const QString &transfer_id) const
{
    const auto held = senders.constFind(transfer_id);
    return held == senders.constEnd() ? QUrl() : held->admission.edge_origin;
}

// Collects what is needed to upload one file of an admitted or restored transfer. The cookie must
// equal the one held, so after update_sender_cookie a caller still using the old one is refused.
std::optional<CloudTransferContext> CloudTransferCoordinator::sender_context(
    const QString &transfer_id, const QString &file_id, const QString &cookie, QString *error) const
{
    const auto held = senders.constFind(transfer_id);
    if (held == senders.constEnd() || !held->secrets.contains(file_id) || cookie.isEmpty()
        || cookie != held->cookie) {
        sender_fail(error, QStringLiteral("Cloud sender context is unavailable."));
        return std::nullopt;
    }
    const CloudSenderAdmission &admission = held->admission;
    // The ordinal is the file's position in the admitted list, the same position that progress
    // pages and checkpoint_matches_descriptor use.
    qsizetype ordinal = -1;
    for (qsizetype index = 0; index < admission.files.size(); ++index) {
        if (admission.files.at(index).file_id == file_id) {
            ordinal = index;
            break;
        }
    }
    if (ordinal < 0) {
        sender_fail(error, QStringLiteral("Cloud sender file is unavailable."));
        return std::nullopt;
    }
    const CloudSenderFile &file = admission.files.at(ordinal);
    CloudTransferContext context;
    context.direction = desktop::relay::RelayTransferDirection::send;
    context.background_upload = background_sender(admission);
    context.transfer_id = transfer_id;
    context.file_id = file_id;
    context.generation = static_cast<quint64>(admission.generation);
    context.attempt = static_cast<quint64>(admission.attempt);
    context.frames_per_segment = static_cast<quint64>(admission.frames_per_segment);
    context.file_ordinal = static_cast<quint64>(ordinal);
    context.logical_size = file.size;
    context.api_origin = admission.api_origin;
    context.edge_origin = admission.edge_origin;
    context.job_key = admission.job_key;
    context.owner_identity = admission.owner_identity;
    context.session_cookie = cookie;
    context.allow_loopback_http = allow_loopback_http_;
    // The chain starts at initial_commitment(), the value checkpoint_matches_descriptor demands
    // while no segment has been committed.
    context.checkpoint = fresh_send_checkpoint(
        admission, file, static_cast<quint64>(ordinal), initial_commitment());
    return context;
}

// Gives all held transfers the new session cookie. The loop variable has to be a reference, or
// only copies would change. Contexts handed out earlier keep the cookie they were built with.
void CloudTransferCoordinator::update_sender_cookie(const QString &cookie)
{
    for (SenderState &state : senders)
        state.cookie = cookie;
}

// Checks that a checkpoint belongs to this file of this descriptor and that its progress is
// possible. restore_sender runs it before loading the file's secret.
bool CloudTransferCoordinator::checkpoint_matches_descriptor(const CloudCheckpoint &checkpoint,
    const QJsonObject &descriptor, const QString &file_id, QString *error)
{
    const std::optional<QJsonObject> checked = cloud_transfer::validate_descriptor(descriptor);
    const QJsonValue generation_value
        = checked ? checked->value(QStringLiteral("generation")) : QJsonValue();
    // An absent generation counts as 0, as in admit_sender. The negative test comes before the
    // cast because -1 would become a huge unsigned number.
    const std::optional<qint64> generation = generation_value.isUndefined()
        ? std::optional<qint64>(0)
        : json_integer(generation_value);
    if (!checked || checkpoint.file_id != file_id
        || checked->value(QStringLiteral("transfer_id")).toString() != checkpoint.transfer_id
        || !generation || *generation < 0
        || static_cast<quint64>(*generation) != checkpoint.generation || checkpoint.attempt != 1) {
        sender_fail(error, QStringLiteral("Cloud checkpoint is not bound to the descriptor."));
        return false;
    }
    const QJsonArray files = checked->value(QStringLiteral("files")).toArray();
    qsizetype found = -1;
    for (qsizetype index = 0; index < files.size(); ++index) {
        if (files.at(index).toObject().value(QStringLiteral("file_id")).toString() == file_id) {
            found = index;
            break;
        }
    }
    if (found < 0) {
        sender_fail(error, QStringLiteral("Cloud checkpoint file is absent from the descriptor."));
        return false;
    }
    const QJsonObject entry = files.at(found).toObject();
    bool size_ok = false;
    const quint64 size = entry.value(QStringLiteral("size")).toString().toULongLong(&size_ok, 10);
    const auto geometry = size_ok
        ? cloud_transfer::segment_geometry(size, checkpoint.frames_per_segment)
        : std::nullopt;
    const std::optional<qint64> frames
        = json_integer(checked->value(QStringLiteral("frames_per_segment")));
    // The order matters here: geometry and frames are tested before they are dereferenced.
    // next_committed_segment may equal the segment count, which means all are done: with 3
    // segments, 0 to 3 pass and 4 fails. At 0 the chain must still be the initial one.
    const bool consistent = entry.value(QStringLiteral("size")).isString() && size_ok && geometry
        && frames && *frames >= 0 && static_cast<quint64>(*frames) == checkpoint.frames_per_segment
        && static_cast<quint64>(found) == checkpoint.file_ordinal && checkpoint.logical_size >= 0
        && static_cast<quint64>(checkpoint.logical_size) == size
        && checkpoint.next_committed_segment <= geometry->segment_count
        && (checkpoint.next_committed_segment != 0
            || checkpoint.commitment_chain == initial_commitment());
    if (!consistent) {
        sender_fail(error, QStringLiteral("Cloud checkpoint progress is inconsistent."));
        return false;
    }
    return true;
}

// Rebuilds the sender state from a saved admission and its checkpoints without sending a create
// request. The admission must already carry its edge origin and concurrency values, since no
// server answer fills them in here.
bool CloudTransferCoordinator::restore_sender(const CloudSenderAdmission &admission,
    const QString &cookie, const QList<CloudCheckpoint> &checkpoints, QString *error)
{
    const QJsonObject policy { { QStringLiteral("max_concurrent_relay_streams"),
                                   admission.max_concurrent_relay_streams },
        { QStringLiteral("relay_admission_mode"), admission.relay_admission_mode } };
    if (!valid_sender_admission(admission) || cookie.isEmpty()
        || !::vorlen::cloud_transfer::file_concurrency_policy(policy)) {
        sender_fail(error, QStringLiteral("Cloud sender restore is invalid."));
        return false;
    }
    if (!bound_create_body(admission, error))
        return false;
    const std::optional<QJsonObject> descriptor = open_admission_descriptor(admission);
    if (!descriptor) {
        sender_fail(error, QStringLiteral("Cloud sender restore descriptor is invalid."));
        return false;
    }

    SenderState state;
    state.admission = admission;
    state.cookie = cookie;
    const int version = background_sender(admission) ? 6 : 5;
    for (const CloudSenderFile &file : admission.files) {
        CloudCheckpoint checkpoint
            = fresh_send_checkpoint(admission, file, static_cast<quint64>(file.ordinal), QString());
        // Marks checkpoints that came from the caller, as only those are kept in the state. The
        // first one with a matching file id is used, and checkpoints for files outside the
        // admission are ignored.
        bool saved = false;
        for (const CloudCheckpoint &candidate : checkpoints) {
            if (candidate.file_id == file.file_id) {
                checkpoint = candidate;
                saved = true;
                break;
            }
        }
        if (checkpoint.checkpoint_version != version)
            return false;
        if (!checkpoint_matches_descriptor(checkpoint, *descriptor, file.file_id, error))
            return false;
        // Reads the secure store: nothing above may be kept across it by reference.
        const std::optional<CloudCheckpointSecret> secret
            = checkpoint_store.load(checkpoint, admission.owner_identity, error);
        if (!secret)
            return false;
        state.secrets.insert(file.file_id, *secret);
        if (saved)
            state.checkpoints.insert(file.file_id, checkpoint);
    }
    // Reached only when all files passed, so a transfer is not restored in part. Unlike
    // admit_sender, this replaces an entry already held for the same transfer.
    senders.insert(admission.transfer_id, state);
    return true;
}

// Cancels the transfer at the control service. It takes the whole admission, so it also works for
// a transfer that has no entry in senders, and it does not change that map.
bool CloudTransferCoordinator::revoke_sender(const CloudSenderAdmission &admission,
    const QString &cookie, QString *error, bool *session_refused)
{
    if (session_refused)
        *session_refused = false;
    if (!valid_sender_admission(admission) || cookie.trimmed().isEmpty()) {
        sender_fail(error, QStringLiteral("Sign in before cancelling this cloud transfer."));
        return false;
    }
    const QString label = QStringLiteral("Cloud transfer cancellation");
    // The request goes to the origin recorded in the admission, since the transfer may belong to
    // another one than the current default. The default is used when none was recorded.
    const CloudControlResponse response
        = perform({ QStringLiteral("DELETE"),
                      kTransfersPath + QLatin1Char('/') + admission.transfer_id, cookie, {}, {},
                      admission.api_origin.isEmpty() ? default_api_origin : admission.api_origin },
            label, admission.transfer_id);
    // Already gone is what a revoke wants.
    if (response.status == 404)
        return true;
    // Reports a 401 apart from other failures, so the caller can ask for a new sign-in instead of
    // treating the cancellation as refused for good.
    if (session_refused)
        *session_refused = response.status == 401;
    return response_ok(response, error, label);
}

} // namespace vorlen::native
