/*
 * Sends one file through the cloud coordinator and transport and reports it as JSON lines. A fresh
 * run creates the ids and keys, admits the transfer and writes a draft to the state folder; a
 * restore rebuilds the same admission from that draft, the secure store and the checkpoint. Both
 * paths then share the context, the saver and the transport. A timer polls the transfer, and once
 * the upload has ended the handler seals it. A foreground send finishes there, while a background
 * send, whose staging records live in a database, goes on asking the service until its processing
 * stops.
 */
#include "cloud_peer_send.h"

#include "cloud_peer_shared.h"

#include "client_side_crypto/relay_link_cipher.h"
#include "core/desktop_diagnostics.h"
#include "desktop_client/relay/relay_retry_policy.h"
#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/transfers/desktop_transfer_queue_record.h"
#include "native_relay/cloud/cloud_checkpoint_secret.h"
#include "native_relay/cloud/cloud_relay_transport.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"
#include "native_relay/cloud/cloud_upload_staging.h"
#include "native_relay/send/local_relay_source.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QTimer>
#include <QUuid>

#include <memory>
#include <mutex>
#include <optional>

namespace vorlen::tools {

namespace {

using namespace cloud_peer;
using desktop::relay::RelayTransfer;
using desktop::relay::RelayTransferState;
using native::CloudCheckpoint;
using native::CloudSenderAdmission;
using native::CloudTransferContext;

// Becomes the owner identity of each fresh admission and, through it, of the checkpoint secret.
const QString kOwner = QStringLiteral("cloud-peer");
// The mode query, the create body, the queue row and the send request all name this workspace, so
// they have to change together.
const QString kWorkspace = QStringLiteral("private_workspace");

// One store entry per transfer. The draft holds the transfer id in the open, and that id is how a
// restore finds its way back to the secret half.
QString admission_secret_ref(const QString &transfer_id)
{
    return QStringLiteral("cloud-peer-admission:%1").arg(transfer_id);
}

// Kept apart from the admission secret because only background sends have a staging key.
QString staging_key_ref(const QString &transfer_id)
{
    return QStringLiteral("cloud-peer-staging-key:%1").arg(transfer_id);
}

// The state folder of a send.
struct SendPaths
{
    // The file names are appended with a slash, so this has to be a path without a trailing one,
    // as QDir::absolutePath returns it.
    QString folder;
    // Written after the service has admitted the transfer; a restore reads it before anything
    // else.
    QString draft() const { return folder + QStringLiteral("/send-draft.json"); }
    QString checkpoint() const { return folder + QStringLiteral("/send-checkpoint.json"); }
    // Exists only once a seal body has been prepared. Its presence makes a later run repeat that
    // body.
    QString seal() const { return folder + QStringLiteral("/send-seal.json"); }
    // Used by background sends only, for the queue row and the staging records.
    QString database() const { return folder + QStringLiteral("/state.db"); }
};

// The public half of the admission: everything but the job key and the locator.
QJsonObject admission_draft(const CloudSenderAdmission &a, const QString &queue_id)
{
    QJsonArray files;
    // The size is written as decimal text, so a large file keeps its exact digits however JSON
    // numbers are handled. admission_from parses the text back.
    for (const native::CloudSenderFile &f : a.files)
        files.append(QJsonObject { { QStringLiteral("file_id"), f.file_id },
            { QStringLiteral("name"), f.name }, { QStringLiteral("path"), f.path },
            { QStringLiteral("source_identity"), f.source_identity },
            { QStringLiteral("size"), QString::number(f.size) },
            { QStringLiteral("ordinal"), f.ordinal } });
    // queue_id is not part of the admission. It travels along so that a restore finds the staging
    // records stored under the same queue row.
    return { { QStringLiteral("owner_identity"), a.owner_identity },
        { QStringLiteral("transfer_id"), a.transfer_id },
        { QStringLiteral("generation"), a.generation }, { QStringLiteral("attempt"), a.attempt },
        { QStringLiteral("frames_per_segment"), a.frames_per_segment },
        { QStringLiteral("api_origin"), a.api_origin.toString() },
        { QStringLiteral("edge_origin"), a.edge_origin.toString() },
        { QStringLiteral("create_body"), a.create_body }, { QStringLiteral("files"), files },
        { QStringLiteral("version"), a.version },
        { QStringLiteral("max_concurrent_relay_streams"), a.max_concurrent_relay_streams },
        { QStringLiteral("relay_admission_mode"), a.relay_admission_mode },
        { QStringLiteral("queue_id"), queue_id } };
}

std::optional<CloudSenderAdmission> admission_from(const QJsonObject &d, const QJsonObject &secret)
{
    // The inverse of admission_draft, with the key and the locator taken from the secret. Missing
    // fields fall back to empty or zero values; only the size text, the key length and the number
    // of files can make it fail.
    CloudSenderAdmission a;
    a.owner_identity = d.value(QStringLiteral("owner_identity")).toString();
    a.transfer_id = d.value(QStringLiteral("transfer_id")).toString();
    a.generation = d.value(QStringLiteral("generation")).toInteger();
    a.attempt = d.value(QStringLiteral("attempt")).toInteger();
    a.frames_per_segment = d.value(QStringLiteral("frames_per_segment")).toInteger();
    a.api_origin = QUrl(d.value(QStringLiteral("api_origin")).toString());
    a.edge_origin = QUrl(d.value(QStringLiteral("edge_origin")).toString());
    a.create_body = d.value(QStringLiteral("create_body")).toObject();
    a.version = d.value(QStringLiteral("version")).toInt();
    a.max_concurrent_relay_streams
        = d.value(QStringLiteral("max_concurrent_relay_streams")).toInt();
    a.relay_admission_mode = d.value(QStringLiteral("relay_admission_mode")).toString();
    for (const QJsonValue &value : d.value(QStringLiteral("files")).toArray()) {
        const QJsonObject o = value.toObject();
        native::CloudSenderFile f;
        f.file_id = o.value(QStringLiteral("file_id")).toString();
        f.name = o.value(QStringLiteral("name")).toString();
        f.path = o.value(QStringLiteral("path")).toString();
        f.source_identity = o.value(QStringLiteral("source_identity")).toString();
        bool ok = false;
        f.size = o.value(QStringLiteral("size")).toString().toLongLong(&ok);
        // A missing ordinal becomes -1, which keeps it distinct from a stored 0.
        f.ordinal = o.value(QStringLiteral("ordinal")).toInteger(-1);
        // A missing size reads as empty text, which does not parse, so it ends here and is not
        // taken for an empty file.
        if (!ok)
            return std::nullopt;
        a.files.append(f);
    }
    const auto key = from_base64url(secret.value(QStringLiteral("job_key")).toString());
    a.locator = secret.value(QStringLiteral("locator")).toString();
    // Exactly one file is demanded because the rest of the command works with files.at(0).
    if (!key || key->size() != native::cloud_transfer::kJobKeyBytes || a.files.size() != 1)
        return std::nullopt;
    a.job_key = *key;
    return a;
}

// The staging records of a background send, kept as the runtime keeps them: protected with
// the transfer's staging key, in the state database under the send's queue row. Called on
// checkpoint workers: each call opens its own connection.
struct StagingStorage
{
    QString database;
    QString queue_id;
    QString secret_ref;
    // Has to be set before the first record is encoded or decoded. The callbacks made in bind read
    // it when they are called, not when they are made.
    QByteArray key;
    // Taken from the checkpoint in bind. Records of another identity are refused on saving, and
    // decoding is given this one as well.
    native::CloudUploadStagingIdentity identity;
    // Lets one database call through at a time. It also makes the struct impossible to copy or
    // move, which suits the callbacks in bind, since they hold its address.
    std::mutex mutex;

    // Segments are stored under their own number and the progress record under -1, so the two
    // kinds cannot overwrite each other.
    bool store(qint64 segment, const QString &text, QString *error)
    {
        std::lock_guard guard(mutex);
        desktop::SqliteDesktopStateStore state(database);
        return state.open(error)
            && state.save_cloud_upload_staging(queue_id, secret_ref, segment, text, error);
    }

    // An empty result can mean that the database did not open or that the lookup gave nothing; the
    // error text is what can tell them apart.
    std::optional<QString> load(qint64 segment, QString *error)
    {
        std::lock_guard guard(mutex);
        desktop::SqliteDesktopStateStore state(database);
        if (!state.open(error))
            return std::nullopt;
        return state.cloud_upload_staging(queue_id, segment, error);
    }

    // Drops the detailed error, since the callers either supply their own message or leave a field
    // out.
    std::optional<native::CloudUploadStagingProgress> progress()
    {
        QString error;
        const auto text = load(-1, &error);
        if (!text)
            return std::nullopt;
        return native::cloud_upload_staging_progress(*text, key, identity, &error);
    }

    void bind(CloudTransferContext &context)
    {
        // Reads the checkpoint as it is now, so a restored checkpoint must be in the context
        // before bind is called.
        identity = native::cloud_upload_staging_identity(*context.checkpoint);
        context.save_staged_segment
            = [this](const native::CloudUploadStagingSegment &segment, QString *error) {
                  if (!native::cloud_upload_staging_identity_matches(segment.identity, identity))
                      return false;
                  const QString text = native::cloud_upload_staging_segment_text(segment, key);
                  // Empty text means the segment could not be encoded. Storing it would leave a
                  // record that cannot be read back.
                  if (text.isEmpty()) {
                      if (error)
                          *error = QStringLiteral("Cloud staging recovery data is invalid.");
                      return false;
                  }
                  if (!store(qint64(segment.segment), text, error))
                      return false;
                  // Placed between the stored record and the return, so a process ending here
                  // would leave a segment in the database that its caller has not yet counted.
                  crash_point("cloud_peer.staging.saved");
                  return true;
              };
        context.load_staged_segment
            = [this](quint64 segment,
                  QString *error) -> std::optional<native::CloudUploadStagingSegment> {
            // The number is used twice: to find the row and, in the decoding below, to say which
            // segment the text is expected to hold.
            const auto text = load(qint64(segment), error);
            if (!text)
                return std::nullopt;
            return native::cloud_upload_staging_segment(*text, key, identity, segment, error);
        };
        context.save_staging_progress
            = [this](const native::CloudUploadStagingProgress &saved, QString *error) {
                  if (!native::cloud_upload_staging_identity_matches(saved.identity, identity))
                      return false;
                  const QString text = native::cloud_upload_staging_progress_text(saved, key);
                  // The key -1 is the one progress() reads, and the seal is later built from that
                  // record.
                  if (text.isEmpty() || !store(-1, text, error))
                      return false;
                  // Reported only after the record is stored, so a reader of the output can count
                  // on a checkpoint it has seen.
                  QJsonObject line = event("checkpoint");
                  line.insert(QStringLiteral("segments"),
                      QString::number(saved.next_staged_segment).toLongLong());
                  line.insert(QStringLiteral("staged"), true);
                  print(line);
                  crash_point("cloud_peer.checkpoint.saved");
                  return true;
              };
    }
};

// The queue row the staging records hang on: a running relay send of the checkpoint's secret.
bool write_queue_row(const QString &database, const QString &queue_id, const QString &secret_ref,
    const QString &name, QString *error)
{
    // The connection is local and ends with this call, so the staging calls later open their own.
    desktop::SqliteDesktopStateStore state(database);
    if (!state.open(error))
        return false;
    desktop::DesktopTransferQueueRecord row;
    row.queue_id = queue_id;
    row.product = desktop::DesktopTransferQueueProduct::relay;
    row.direction = desktop::DesktopTransferQueueDirection::send;
    row.state = desktop::DesktopTransferQueueState::running;
    row.workspace_id = kWorkspace;
    row.display_name = name;
    // Has to equal the reference StagingStorage saves with; the caller passes both from the same
    // field.
    row.secret_ref = secret_ref;
    row.created_at = row.updated_at = QDateTime::currentSecsSinceEpoch();
    return state.save_transfer_queue_record(row, error);
}

QString link_of(const CloudSenderAdmission &a)
{
    // With version 1, locator L and key K the fragment reads cloud=v1&j=L&k=K. Browsers do not
    // send a fragment to the server, so the key stays with whoever holds the link.
    QUrl link = a.api_origin;
    link.setPath(QStringLiteral("/dl"));
    // The last two values go in with a single arg call, so text inside the locator is not itself
    // searched for place markers.
    link.setFragment(
        QStringLiteral("cloud=v%1&j=%2&k=%3").arg(a.version).arg(a.locator, base64url(a.job_key)));
    return link.toString(QUrl::FullyEncoded);
}

// Serves the exits before the event loop starts; the poll handler prints its failures itself and
// leaves through the application's exit.
int fail_send(const QString &category, const QString &message)
{
    print(failed(category, message));
    return 1;
}

} // namespace

int run_cloud_peer_send(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Sends one file through the cloud coordinator and the cloud relay transport and prints one "
        "JSON "
        "line per event. The session cookie is read from the first line of standard input."));
    parser.addPositionalArgument(QStringLiteral("file"), QStringLiteral("The file to send."));
    const CommonOptions common;
    common.add_to(parser);
    const QCommandLineOption service(QStringLiteral("service"),
        QStringLiteral("The service's API origin."), QStringLiteral("url"));
    const QCommandLineOption background(QStringLiteral("background"),
        QStringLiteral("Upload in the background mode (\"background_v1\")."));
    const QCommandLineOption frames(QStringLiteral("frames-per-segment"),
        QStringLiteral("Frames per segment: 1, 4, 8, 16 or 32 (default 32)."), QStringLiteral("n"),
        QStringLiteral("32"));
    const QCommandLineOption print_link(
        QStringLiteral("print-link"), QStringLiteral("Print the cloud link on the starting line."));
    parser.addOptions({ service, background, frames, print_link });
    if (!parse(parser, arguments, QStringLiteral("vorlenfile-cloud-peer send")))
        return usage(parser);
    const QStringList positional = parser.positionalArguments();
    // Reduces the option to the service's base, onto which link_of later sets its own path.
    const QUrl api = QUrl(parser.value(service)).adjusted(QUrl::RemovePath);
    // Text that is not a number becomes 0, which is not among the accepted values below and so
    // leads to the usage text.
    const qint64 frames_per_segment = parser.value(frames).toLongLong();
    const auto percent = memory_percent(parser, common);
    const bool frames_ok = frames_per_segment == 1 || frames_per_segment == 4
        || frames_per_segment == 8 || frames_per_segment == 16 || frames_per_segment == 32;
    if (positional.size() != 1 || !parser.isSet(service) || !api.isValid() || api.host().isEmpty()
        || !parser.isSet(common.state) || !frames_ok || !percent)
        return usage(parser);
    start_log(parser, common, "vorlenfile-cloud-peer-send");

    // The cookie never goes on the command line, where every user of the machine can read it.
    const QString cookie = read_stdin_line();
    const QFileInfo info(positional.first());
    // isFile is false for a missing path and for a folder alike. A restore goes through this check
    // too, although it then sends the path kept in the draft.
    if (cookie.isEmpty() || !info.isFile())
        return fail_send(QStringLiteral("unsupported"),
            QStringLiteral("A cookie and a readable file are needed."));
    const SendPaths paths { QDir(parser.value(common.state)).absolutePath() };
    if (!QDir().mkpath(paths.folder))
        return fail_send(
            QStringLiteral("unknown"), QStringLiteral("The state folder could not be made."));
    // Applied to an existing folder too, since the draft, the checkpoint, the seal and the staging
    // database all live in it.
    QFile::setPermissions(
        paths.folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const bool allow_local_http = parser.isSet(common.allow_local_http);
    const bool restoring = parser.isSet(common.restore);

    std::unique_ptr<desktop::SecureStore> secrets = open_secure_store();
    if (!secrets)
        return 1;
    Control control(*secrets, api, allow_local_http);
    // Must come before the first coordinator call. Later code asks control for the cookie and does
    // not reuse the local one, because the service may replace it during the run.
    control.set_cookie(cookie);
    native::CloudTransferCoordinator &coordinator = control.coordinator();
    QString error;

    // Both branches below have to fill the admission and queue_id. saved stays empty on a fresh
    // send.
    CloudSenderAdmission admission;
    QString queue_id;
    std::optional<CloudCheckpoint> saved;
    // A restore takes the file, the frame count and the ids from the draft, so the options given
    // for them on this run have no effect.
    if (restoring) {
        const auto draft = read_json(paths.draft());
        // Each step needs the one before it, so a missing draft leaves secret and rebuilt empty
        // too, and one check further down covers them all.
        const auto stored = draft
            ? secrets->read_text(
                admission_secret_ref(draft->value(QStringLiteral("transfer_id")).toString()),
                &error)
            : std::nullopt;
        // Text that is not valid JSON yields an empty object, whose missing key admission_from
        // then rejects.
        const auto secret = stored
            ? std::optional<QJsonObject>(QJsonDocument::fromJson(stored->toUtf8()).object())
            : std::nullopt;
        const auto rebuilt = secret ? admission_from(*draft, *secret) : std::nullopt;
        const auto published = read_json(paths.checkpoint());
        saved = published ? checkpoint_from_json(*published) : std::nullopt;
        if (!rebuilt || !saved)
            return fail_send(QStringLiteral("unknown"),
                QStringLiteral("No saved send state for this state folder."));
        admission = *rebuilt;
        queue_id = draft->value(QStringLiteral("queue_id")).toString();
        // Makes the transfer known to the coordinator again. The sender_context call after the
        // branches looks it up by id.
        if (!coordinator.restore_sender(admission, control.cookie(), { *saved }, &error))
            return fail_send(QStringLiteral("unknown"), error);
    } else {
        // Asked before any id or key is made, so a service without the background mode is refused
        // with nothing to clean up.
        const auto mode = coordinator.upload_processing_mode(kWorkspace, control.cookie(), &error);
        if (!mode)
            return fail_send(QStringLiteral("network_error"), error);
        if (parser.isSet(background) && *mode != QLatin1String("background_v1"))
            return fail_send(QStringLiteral("unsupported"),
                QStringLiteral("The service does not offer the background upload."));
        // Opened only to learn the file's identity and size. Both come from the same open source,
        // so they describe the same file.
        native::LocalRelaySource probe(info.absoluteFilePath(), QString(), QString(), false);
        if (!probe.open(&error))
            return fail_send(QStringLiteral("unknown"), error);
        const QString identity = probe.identity().source_identity_json;
        const qint64 size = probe.identity().size;
        probe.close();

        admission.owner_identity = kOwner;
        admission.transfer_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // Fresh random bytes for each transfer. A restore must reuse them, which is why they go to
        // the secure store further down.
        admission.job_key = crypto::relay_random_bytes(native::cloud_transfer::kJobKeyBytes);
        admission.locator
            = base64url(crypto::relay_random_bytes(native::cloud_transfer::kLocatorBytes));
        admission.frames_per_segment = frames_per_segment;
        admission.api_origin = api;
        native::CloudSenderFile file;
        file.file_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        file.name = info.fileName();
        file.path = info.absoluteFilePath();
        file.source_identity = identity;
        file.size = size;
        admission.files = { file };
        // Repeats the id, frame count and file data of the admission, because the recipient learns
        // of them through this sealed copy. The receive command reads file_id from its files
        // array.
        const QJsonObject descriptor { { QStringLiteral("version"), 1 },
            { QStringLiteral("transport"), QStringLiteral("cloud_backed") },
            { QStringLiteral("transfer_id"), admission.transfer_id },
            { QStringLiteral("generation"), 1 },
            { QStringLiteral("frames_per_segment"), frames_per_segment },
            { QStringLiteral("files"),
                QJsonArray { QJsonObject { { QStringLiteral("file_id"), file.file_id },
                    { QStringLiteral("name"), file.name },
                    { QStringLiteral("size"), QString::number(size) } } } } };
        const auto canonical = native::cloud_transfer::validate_descriptor(descriptor);
        // A descriptor that fails validation is never encrypted. It gives the same empty result as
        // failed encryption, so one check handles both.
        const QByteArray sealed = canonical
            ? native::cloud_transfer::encrypt_descriptor(*canonical, admission.job_key,
                admission.locator,
                crypto::relay_random_bytes(native::cloud_transfer::kSealNonceBytes))
            : QByteArray();
        if (sealed.isEmpty())
            return fail_send(QStringLiteral("unsupported"),
                QStringLiteral("The file cannot be described for a cloud transfer."));
        // The retention comes to 604800 seconds, seven days.
        admission.create_body = { { QStringLiteral("funding"), QStringLiteral("free_account") },
            { QStringLiteral("workspace_id"), kWorkspace },
            { QStringLiteral("friendly_name"), file.name },
            { QStringLiteral("password"), QString() },
            { QStringLiteral("retention_seconds"), 7 * 86400 },
            { QStringLiteral("encrypted_descriptor"), base64url(sealed) } };
        // The key is absent for a foreground send; no other value is sent in its place.
        if (parser.isSet(background))
            admission.create_body.insert(
                QStringLiteral("upload_processing_mode"), QStringLiteral("background_v1"));

        // The secret half goes to the store before the service first hears of the transfer.
        const QJsonObject secret { { QStringLiteral("job_key"), base64url(admission.job_key) },
            { QStringLiteral("locator"), admission.locator } };
        if (!secrets->write_text(admission_secret_ref(admission.transfer_id),
                QString::fromUtf8(QJsonDocument(secret).toJson(QJsonDocument::Compact)), &error))
            return fail_send(QStringLiteral("unknown"), error);
        // From here on the service knows the transfer, and the coordinator can answer the queries
        // below by its id.
        if (!coordinator.admit_sender(admission, control.cookie(), &error))
            return fail_send(QStringLiteral("unknown"), error);
        // The limits are copied into the admission so that the draft carries them and a restore
        // does not have to ask again.
        const auto policy = coordinator.sender_concurrency_policy(admission.transfer_id);
        if (policy) {
            admission.max_concurrent_relay_streams = policy->max_concurrent_relay_streams;
            admission.relay_admission_mode = policy->relay_admission_mode;
        }
        // Known only after the admission, and set before the draft is written so that it is kept
        // there.
        admission.edge_origin = coordinator.sender_edge_origin(admission.transfer_id);
        // Also becomes the id of the RelayTransfer, so the transport and the staging rows use the
        // same name.
        queue_id = QStringLiteral("relay:") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        // Comes last in this branch because it records what the admission returned. Without this
        // file a restore has nothing to rebuild from.
        if (!write_durably(
                paths.draft(), QJsonDocument(admission_draft(admission, queue_id)).toJson()))
            return fail_send(
                QStringLiteral("unknown"), QStringLiteral("The send draft could not be written."));
    }

    // Both branches end with the transfer registered in the coordinator, which this lookup by id
    // depends on.
    auto context = coordinator.sender_context(
        admission.transfer_id, admission.files.at(0).file_id, control.cookie(), &error);
    if (!context)
        return fail_send(QStringLiteral("unknown"), error);
    const std::shared_ptr<native::TransferResources> governor = make_governor(*percent);
    context->resources = governor;
    // Has to happen before bind, which takes the staging identity from this checkpoint.
    if (saved)
        context->checkpoint = saved;
    // A replaced cookie goes back to control, so the seal and the status queries that follow use
    // the current one.
    context->session_cookie_changed
        = [&control](const QString &rotated) { control.set_cookie(rotated); };

    // Has no session bearer, unlike the receiving side, because a sender is identified by its
    // cookie.
    native::CloudCheckpointSecret secret;
    secret.transfer_id = admission.transfer_id;
    secret.file_id = context->file_id;
    secret.owner_identity = admission.owner_identity;
    secret.link = admission.locator;
    secret.job_key = admission.job_key;
    // A restore passes the checkpoint just read from the file; a fresh send passes none and makes
    // its first save below.
    CheckpointSaver saver(*secrets, secret, paths.checkpoint(), saved);

    // Declared outside the branch because the context's callbacks hold its address and the poll
    // handler reads it until the command ends.
    StagingStorage staging;
    if (context->background_upload) {
        staging.database = paths.database();
        staging.queue_id = queue_id;
        staging.secret_ref = context->checkpoint->secret_ref;
        std::optional<QString> key_text
            = secrets->read_text(staging_key_ref(admission.transfer_id), &error);
        // A new key is made only for a fresh send. Records of an earlier run were protected with
        // the old key, so a restore that cannot read it has to stop and must not replace it.
        if (!key_text && !restoring) {
            key_text = base64url(crypto::relay_random_bytes(32));
            if (!secrets->write_text(staging_key_ref(admission.transfer_id), *key_text, &error))
                return fail_send(QStringLiteral("unknown"), error);
        }
        const auto key = key_text ? from_base64url(*key_text) : std::nullopt;
        // Also catches a key that was never found, since an absent text gives an absent key.
        if (!key || key->size() != 32)
            return fail_send(QStringLiteral("unknown"),
                QStringLiteral("No saved send state for this state folder."));
        staging.key = *key;
        // The row goes in before any staging record refers to it. On a restore it is there from
        // the first run.
        if (!restoring
            && !write_queue_row(
                paths.database(), queue_id, staging.secret_ref, admission.files.at(0).name, &error))
            return fail_send(QStringLiteral("unknown"), error);
        // Done before the context is copied for the transport, so the copy carries the three
        // callbacks.
        staging.bind(*context);
    }
    // The initial checkpoint is saved before the send starts, as the relay runtime saves it.
    if (!restoring && !saver.save(*context->checkpoint))
        return fail_send(QStringLiteral("unknown"), saver.last_error());

    // Nothing changes this copy after this point, so the transport's callback reads it without a
    // lock. The receiver replaces its checkpoint and needs one.
    const CloudTransferContext held = *context;
    // The last argument, which the receiver uses as its publisher, is left empty here.
    native::CloudRelayTransport transport(
        [&held](const std::shared_ptr<RelayTransfer> &,
            desktop::relay::RelayTransferDirection direction)
            -> std::optional<CloudTransferContext> {
            if (direction != desktop::relay::RelayTransferDirection::send)
                return std::nullopt;
            return held;
        },
        [&saver](const std::shared_ptr<RelayTransfer> &,
            desktop::relay::RelayTransferDirection direction,
            const desktop::relay::RelayResumeMetadata &) -> std::optional<CloudCheckpoint> {
            if (direction != desktop::relay::RelayTransferDirection::send)
                return std::nullopt;
            return saver.published();
        },
        [&saver](const CloudCheckpoint &checkpoint) { return saver.save(checkpoint); }, {});
    // Taken from control and not from the line read at the start, since the coordinator calls
    // above may have brought a newer cookie.
    transport.update_session_cookie(control.cookie());

    // Filled from the admission, so a restored send describes the same path, size and identity as
    // the first run.
    desktop::relay::RelayFileSnapshot file;
    file.local_path = admission.files.at(0).path;
    file.display_name = admission.files.at(0).name;
    file.size = admission.files.at(0).size;
    file.source_identity_json = admission.files.at(0).source_identity;
    desktop::relay::StartRelaySendRequest request;
    request.files = { file };
    request.workspace_id = kWorkspace;
    request.history_file_name = file.display_name;
    auto transfer = std::make_shared<RelayTransfer>(
        queue_id, request, desktop::relay::relay_transfer_retry_policy());

    QJsonObject starting = event("starting");
    starting.insert(QStringLiteral("memory_budget_bytes"), memory_budget_bytes(*governor));
    starting.insert(
        QStringLiteral("transfer_fp"), desktop::diagnostic_fingerprint(admission.transfer_id, 12));
    starting.insert(QStringLiteral("background"), context->background_upload);
    starting.insert(QStringLiteral("restored"), restoring);
    // The link contains the job key, so it appears in the output only on request.
    if (parser.isSet(print_link))
        starting.insert(QStringLiteral("link"), link_of(admission));
    print(starting);
    // The transfer gets its state first and is then handed to the transport, in both branches.
    if (restoring) {
        desktop::relay::RelayResumeMetadata metadata;
        metadata.transfer_id = admission.transfer_id;
        metadata.resume_eligible = true;
        metadata.file = file;
        transfer->restore_from_resume(metadata);
        transport.restore_send(transfer, request, metadata);
    } else {
        transfer->begin_preparing();
        transport.start_send(transfer, request);
    }

    // Seals with the body kept in the state folder, so a restart seals exactly the same bytes.
    const auto seal = [&]() -> bool {
        // Empty until the first seal. When present it is passed to the prepare call, which can
        // then repeat it.
        const auto stored = read_json(paths.seal());
        std::optional<QJsonObject> body;
        if (held.background_upload) {
            // A background send is sealed from what was staged, so the progress record and not the
            // published checkpoint describes its end.
            const auto progress = staging.progress();
            if (!progress) {
                error = QStringLiteral("Cloud staging manifest is unavailable.");
                return false;
            }
            body = coordinator.prepare_staged_seal_body(
                admission.transfer_id, control.cookie(), { *progress }, stored, &error);
        } else {
            const auto last = saver.published();
            // Gives the coordinator the final checkpoint before the body is made; what it holds so
            // far dates from the start of the run.
            if (!last
                || !coordinator.restore_sender(admission, control.cookie(), { *last }, &error))
                return false;
            body = coordinator.prepare_seal_body(
                admission.transfer_id, control.cookie(), stored, &error);
        }
        if (!body)
            return false;
        // Written before the body is sent. In the other order, a stop after sending would leave
        // the next run without the bytes the service has already received.
        if (!stored
            && !write_durably(paths.seal(), QJsonDocument(*body).toJson(QJsonDocument::Compact))) {
            error = QStringLiteral("The seal could not be written to the state folder.");
            return false;
        }
        return coordinator.send_seal_body(admission.transfer_id, control.cookie(), *body, &error);
    };

    QString phase;
    // Below any real count, so the first tick prints a progress line even at 0 bytes.
    qint64 progress = -1;
    int exit_code = 1;
    // Set once the upload has ended. From then on the handler skips the ending and only follows
    // the service's processing.
    bool uploaded = false;
    // The control calls below wait in a local event loop, where this timer fires again.
    bool busy = false;
    int ticks = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (busy)
            return;
        busy = true;
        // Releases the flag on each return path, so no early exit can leave the timer blocked.
        const auto done = qScopeGuard([&busy] { busy = false; });
        const auto s = transfer->snapshot();
        if (s.activity.phase != phase) {
            phase = s.activity.phase;
            QJsonObject line = event("activity");
            line.insert(QStringLiteral("phase"), phase);
            line.insert(QStringLiteral("reason"), s.activity.reason);
            print(line);
        }
        // The two modes keep separate counters, and the background one follows what was uploaded.
        const qint64 bytes = held.background_upload ? s.uploaded_bytes : s.bytes_sent;
        if (bytes != progress && s.state != RelayTransferState::failed) {
            progress = bytes;
            QJsonObject line = event("progress");
            line.insert(QStringLiteral("bytes"), bytes);
            line.insert(QStringLiteral("total"), s.bytes_total);
            print(line);
        }
        // A background send has no more to do once it is finalizing, although its state still says
        // transferring; waiting for a terminal state would miss this point.
        const bool staged
            = held.background_upload && s.finalizing && s.state == RelayTransferState::transferring;
        const bool ended = desktop::relay::relay_is_terminal_state(s.state) || staged;
        // Waits until the transport is idle as well, so the records the seal is built from are no
        // longer changing.
        if (!uploaded && ended && transport.is_quiescent(transfer->id())) {
            // Set before the seal is sent, so no later tick can seal a second time.
            uploaded = true;
            if (s.state != RelayTransferState::completed && !staged) {
                print(failed(desktop::relay::relay_error_category_to_string(s.last_error_category),
                    s.safe_error_message));
                poll.stop();
                QCoreApplication::exit(1);
                return;
            }
            QJsonObject line = event("completed");
            line.insert(QStringLiteral("bytes"), s.bytes_total);
            line.insert(QStringLiteral("kind"), staged ? 8 : 14);
            // The chain comes from the same record the seal is built from: the staging progress in
            // the background, the published checkpoint otherwise.
            if (held.background_upload) {
                if (const auto last = staging.progress())
                    line.insert(QStringLiteral("commitment_chain"), last->commitment_chain);
            } else if (const auto last = saver.published()) {
                line.insert(QStringLiteral("commitment_chain"), last->commitment_chain);
            }
            print(line);
            crash_point("cloud_peer.send.finished");
            // The background seal is the hand-off: the service completes the transfer after it.
            if (seal()) {
                print(event("sealed"));
                // A foreground send is done once sealed. A background send leaves the timer
                // running and moves on to the status queries.
                if (!held.background_upload) {
                    poll.stop();
                    exit_code = 0;
                    QCoreApplication::exit(0);
                }
                return;
            }
            poll.stop();
            print(failed(QStringLiteral("unknown"), error));
            QCoreApplication::exit(1);
            return;
        }
        // The counter advances only after the upload has ended. Ticks 1 to 9 return and the tenth
        // asks the service, which at 5 ms a tick is at least 50 ms between queries.
        if (!uploaded || ++ticks % 10 != 0)
            return;
        // A background upload is done once the service says its processing is complete.
        const auto page = coordinator.upload_progress(admission, control.cookie(), -1, -1, &error);
        // Stays empty when the query failed; the tests on page below keep that apart from an
        // unknown status.
        const QString status = page ? page->value(QStringLiteral("status")).toString() : QString();
        // A status other than these three, an empty one included, means the work goes on. A failed
        // query does not return here and ends the command.
        if (page && status != QLatin1String("complete")
            && status != QLatin1String("attention_required")
            && status != QLatin1String("unavailable"))
            return;
        poll.stop();
        if (page && status == QLatin1String("complete")) {
            print(event("processing_complete"));
            exit_code = 0;
        } else {
            // Names the status when the service gave one, and otherwise passes on the error of the
            // failed query.
            print(failed(QStringLiteral("unknown"),
                page ? QStringLiteral("Cloud upload processing stopped: %1.").arg(status) : error));
        }
        QCoreApplication::exit(exit_code);
    });
    poll.start(5);
    // Control and transport work that relies on the event loop proceeds here until one of the
    // handler's exits ends it.
    QCoreApplication::exec();
    return exit_code;
}

} // namespace vorlen::tools
