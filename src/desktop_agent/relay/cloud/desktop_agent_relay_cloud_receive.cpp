/*
 * Sets up a cloud download on the recipient's side, after clearing a cancelled earlier one for the
 * same transfer. The request handler verifies the link, settles the destination, makes the
 * folders, stores a secret per file and then saves the parent row and its file rows in one call.
 * The free helpers turn paths, names and the verified preview into checked values, and answer with
 * an empty result when something does not fit. The transfer id ties the parts together: it names
 * the staging folder and the queue ids and is the rows' batch id. Memory and the scheduler learn
 * of the rows after that save.
 */
#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "crypto_hash/digest.h"
#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "native_relay/cleanup/cloud_recipient_cleanup.h"
#include "native_relay/cleanup/owned_directory_cleanup_posix.h"
#include "native_relay/cloud/cloud_checkpoint.h"
#include "native_relay/cloud/cloud_checkpoint_secret.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"
#include "native_relay/receive/relay_directory_destination.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QUuid>

#include <QJsonArray>
#include <QJsonValue>
#include <QList>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <cmath>
#include <limits>

// The recipient parent of a cloud download: what its stored record proves about the link.
namespace vorlen::desktop::agent_detail {

namespace {

// A flag counts when it is stored as JSON true; a missing key, the number 1 or the text "true"
// reads as false.
bool payload_flag(const QJsonObject &payload, const char *key)
{
    const QJsonValue value = payload.value(QLatin1String(key));
    return value.isBool() && value.toBool();
}

// The end states. A row that is queued, running or paused counts as still in use and keeps its
// whole family from being retired.
bool finished(DesktopTransferQueueState state)
{
    return state == DesktopTransferQueueState::completed || state == DesktopTransferQueueState::failed
        || state == DesktopTransferQueueState::cancelled;
}

// Trimmed on both sides of the family comparison, so ids that differ just in surrounding spaces
// still match.
QString workspace_of(const DesktopTransferQueueRecord &record)
{
    return record.workspace_id.trimmed();
}

// The parent and, for a relay parent, every relay record of its direction and workspace whose
// batch is the parent's transfer.
bool in_family(const DesktopTransferQueueRecord &parent, const DesktopTransferQueueRecord &record)
{
    // Tested first, so the parent belongs to its own family even when its transfer id is empty and
    // the batch rule below cannot hold.
    if (record.queue_id == parent.queue_id)
        return true;
    // The empty-id test matters: without it, a parent lacking a transfer id would claim each relay
    // row that has no batch id.
    return parent.product == DesktopTransferQueueProduct::relay && record.product == DesktopTransferQueueProduct::relay
        && record.direction == parent.direction && workspace_of(record) == workspace_of(parent)
        && !parent.transfer_id.isEmpty() && record.batch_id == parent.transfer_id;
}

// Opened without following a link at its last step, then read whole: hidden entries count.
bool is_real_empty_folder(const QString &path)
{
    // O_DIRECTORY makes the open fail on a plain file and O_NOFOLLOW on a symbolic link in the
    // last place; links earlier in the path are still followed. Reading through this descriptor
    // means the folder checked is the folder opened, even if the path is renamed meanwhile.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR *dir = ::fdopendir(fd);
    // fdopendir takes over the descriptor when it succeeds, so it is closed by hand on failure
    // alone; afterwards closedir closes both.
    if (!dir) {
        ::close(fd);
        return false;
    }
    const std::unique_ptr<DIR, int (*)(DIR *)> owned(dir, &::closedir);
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        // A directory lists itself and its parent, so those two do not count. The first other name
        // settles the answer.
        if (name != "." && name != "..")
            return false;
    }
    return true;
}

} // namespace

// Returns the staging folder's path, or an empty string when it cannot be used. The created flag
// tells the caller whether this call made the folder: one left from an earlier attempt is accepted
// while it is a real, empty directory, but leaves the flag false, so the caller's undo does not
// remove what it did not make.
QString prepare_cloud_receive_staging(const QString &destination, const QString &transfer_id, bool *created)
{
    if (created)
        *created = false;
    // Only a UUID names the folder, so no transfer id can reach outside the destination.
    const QUuid id = QUuid::fromString(transfer_id);
    // QUuid also reads the form with braces, but the text built back has none, so such an id fails
    // the comparison. Lowering the input lets upper-case ids through; the folder then keeps the
    // spelling that was passed in.
    if (id.isNull() || id.toString(QUuid::WithoutBraces) != transfer_id.toLower() || destination.isEmpty())
        return {};
    const QString staging
        = QDir::cleanPath(QDir(destination).absoluteFilePath(QStringLiteral(".vorlenfile-cloud-%1").arg(transfer_id)));
    // Creating first, instead of looking and then creating, lets the result itself say who made
    // the folder.
    if (native::detail::posix_create_directory_no_follow(staging)) {
        if (created)
            *created = true;
        return staging;
    }
    // Reached for whatever reason the creation failed. A file, a link or a folder with content at
    // that path ends as an empty result.
    return is_real_empty_folder(staging) ? staging : QString();
}

// Splits the user's path into a folder and, for a single flat file, a name. An existing directory
// "/d/in" gives the folder alone. "/d/in/x.bin", when it is no directory, gives folder "/d/in" and
// name "x.bin" for one file, and is refused for two.
std::optional<CloudReceiveDestination> cloud_receive_destination(
    const QString &output_path, qsizetype file_count, bool folder_transfer)
{
    const QString trimmed = output_path.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    // Cleaning drops a trailing slash and folds "..", so "/d/in/new/" yields the file name "new"
    // instead of an empty one.
    const QFileInfo output(QDir::cleanPath(QFileInfo(trimmed).absoluteFilePath()));
    CloudReceiveDestination destination;
    if (output.isDir()) {
        destination.folder = output.absoluteFilePath();
    } else {
        // A path that is no existing directory can stand for one file's name, which a folder
        // transfer or a set of files cannot use.
        if (folder_transfer || file_count != 1 || output.fileName().isEmpty())
            return std::nullopt;
        destination.folder = output.absolutePath();
        destination.named_file = output.fileName();
    }
    const QFileInfo folder(destination.folder);
    // The folder has to exist already, as it is not created here. A lack of write permission shows
    // up later, when the tree or the staging folder is made.
    if (!folder.isDir() || !folder.isReadable())
        return std::nullopt;
    return destination;
}

// Chooses one local name per file in descriptor order, so entry i belongs to file i; the caller
// relies on that index. One unusable name fails the whole list.
std::optional<QStringList> cloud_receive_local_names(
    const QJsonArray &files, const QString &destination, const QString &named_file)
{
    const QDir folder(destination);
    // exists() follows links and reports a dangling one as absent, so the link itself is tested
    // too and its name counts as taken.
    const auto present = [&folder](const QString &name) {
        const QFileInfo info(folder.filePath(name));
        return info.exists() || info.isSymLink();
    };
    QSet<QString> used;
    QStringList names;
    for (const QJsonValue &value : files) {
        const auto safe = relay::relay_bundle_safe_flat_destination_name(
            value.toObject().value(QStringLiteral("name")).toString());
        if (!safe)
            return std::nullopt;
        // The user's name applies to a single file alone. It is not checked here:
        // handle_begin_cloud_receive passes each chosen name through the name check again.
        QString name = files.size() == 1 && !named_file.isEmpty() ? named_file : *safe;
        // Alternatives grow from the sender's name, also when the first choice was the user's.
        for (qint64 n = 2; used.contains(name.toCaseFolded()) || present(name); ++n) {
            // Comparing case-folded names keeps "A.txt" and "a.txt" apart, which would be one file
            // on a case-insensitive disk. If both are sent, the second enters the loop and gets
            // the alternative for n = 2.
            name = bundle_conflict_name(*safe, n);
            // An alternative has to pass the same check as a sent name, since the added part may
            // break its rules. The count ends the search: the name built for n = 100001 is refused
            // even if it is free.
            if (!relay::relay_bundle_safe_flat_destination_name(name) || n > 100000)
                return std::nullopt;
        }
        // Names chosen in this call are not on disk yet, so the presence test would miss a clash
        // between two files of the same download.
        used.insert(name.toCaseFolded());
        names.append(name);
    }
    return names;
}

// Builds the parent row without saving it. The payload's open part gets the flags and the bundle
// state, while the locator, password and job key go to store_bundle_local_state together with the
// key. The caller must store that key under the row's secret_ref, or the local state cannot be
// read back. An unreadable size, an empty file id or a failed store gives no record.
std::optional<DesktopTransferQueueRecord> cloud_recipient_parent_record(const native::CloudRecipientPreview &preview,
    const QString &display_name, const QString &staging_path, const QString &staging_identity,
    const std::optional<QJsonObject> &directory_ownership, const QByteArray &key)
{
    const QJsonValue version_value = preview.descriptor.value(QStringLiteral("version"));
    // A descriptor without a version reads as 0, as does one whose version is no integer. Just 2
    // selects the second schema below; other values fall back to schema 1.
    const qint64 version = version_value.isUndefined() ? 0 : version_value.toInteger(0);
    relay::RelayBundleSafeState safe;
    safe.schema_version = version == 2 ? 2 : 1;
    safe.bundle_id = preview.transfer_id;
    safe.max_concurrent_relay_streams = preview.max_concurrent_relay_streams;
    safe.direction = relay::RelayTransferDirection::receive;
    safe.state = relay::RelayTransferState::queued;
    const QJsonArray files = preview.descriptor.value(QStringLiteral("files")).toArray();
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QJsonObject file = files.at(i).toObject();
        bool ok = false;
        // Sizes travel as decimal text. A JSON number here would read as an empty string and fail
        // the parse.
        const qint64 size = file.value(QStringLiteral("size")).toString().toLongLong(&ok, 10);
        const QString file_id = file.value(QStringLiteral("file_id")).toString();
        // The sum is guarded by subtraction, because adding first could already overflow: with 10
        // bytes counted, the next size may be at most the 64-bit maximum minus 10.
        if (!ok || size < 0 || file_id.isEmpty() || size > std::numeric_limits<qint64>::max() - safe.total_size)
            return std::nullopt;
        relay::RelayBundleChildSafeState child;
        child.ordinal = static_cast<qint32>(i);
        child.child_id = file_id;
        child.size = size;
        child.upload_init_accepted = false;
        safe.total_size += size;
        safe.children.append(child);
    }

    DesktopTransferQueueRecord record;
    // Derived from the transfer id alone, so a second set-up of the same transfer meets the
    // earlier row instead of adding another beside it.
    record.queue_id = QStringLiteral("relay:cloud-receive-parent:%1").arg(preview.transfer_id);
    record.product = DesktopTransferQueueProduct::relay;
    record.direction = DesktopTransferQueueDirection::receive;
    record.state = DesktopTransferQueueState::running;
    record.transfer_id = preview.transfer_id;
    record.batch_id = preview.transfer_id;
    record.display_name = display_name;
    // The key's reference, unlike the queue id, is new for each record, so cleaning up an earlier
    // attempt's key cannot hit this one.
    record.secret_ref
        = QStringLiteral("vf_relay_cloud_receive:%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    record.payload_json = compact_json(QJsonObject{
        {QStringLiteral("cloud_recipient_parent"), true},
        {QStringLiteral("cloud_receive_release_supported"), true},
        {QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(safe)},
    });
    QJsonObject local{
        {QStringLiteral("locator"), preview.locator},
        {QStringLiteral("password"), preview.password},
        {QStringLiteral("job_key"),
            QString::fromLatin1(preview.job_key.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))},
        {QStringLiteral("link_version"), version_value},
        {QStringLiteral("descriptor"), preview.descriptor},
        {QStringLiteral("max_concurrent_relay_streams"), preview.max_concurrent_relay_streams},
        {QStringLiteral("api_origin"), preview.api_origin.toString(QUrl::FullyEncoded)},
        {QStringLiteral("edge_origin"), preview.edge_origin.toString(QUrl::FullyEncoded)},
        {QStringLiteral("staging_path"), staging_path},
        {QStringLiteral("staging_directory_identity"), staging_identity},
    };
    // An absent version stays absent, which keeps it distinct from a stored number.
    if (version_value.isUndefined())
        local.remove(QStringLiteral("link_version"));
    if (directory_ownership)
        local.insert(QStringLiteral("directory_ownership"), *directory_ownership);
    // Comes last because it works on the finished record; a row without its local state is not
    // handed out.
    if (!store_bundle_local_state(&record, key, local))
        return std::nullopt;
    return record;
}

// Clears the way for downloading a transfer again. It succeeds when no row is stored under the id
// or when the cancelled parent has been removed with its whole family; otherwise it returns false
// and puts a message in error.
bool AgentRelayRuntimeService::Impl::retire_cancelled_cloud_receive(const QString &parent_queue_id, QString *error)
{
    const auto refuse = [error](const QString &message) {
        if (error)
            *error = message;
        return false;
    };
    const QString busy = QStringLiteral("The cancelled Cloud download is still being cleaned up. Try again shortly.");
    if (!state_store)
        return refuse(QStringLiteral("Could not prepare the cloud download queue."));
    QString store_error;
    const auto stored = state_store->transfer_queue_record(parent_queue_id, &store_error);
    // No row and no error text means nothing is in the way. No row with an error is a failed read
    // and must not pass for absence.
    if (!stored)
        return store_error.isEmpty() ? true : refuse(store_error);
    const Record parent = *stored;
    // A parent in another state, or a row of another kind under this id, is left alone and
    // reported as already listed.
    if (parent.product != DesktopTransferQueueProduct::relay || parent.direction != DesktopTransferQueueDirection::receive
        || parent.state != DesktopTransferQueueState::cancelled
        || !payload_flag(json_object_from_compact(parent.payload_json), "cloud_recipient_parent"))
        return refuse(QStringLiteral("This Cloud download is already in Transfers."));
    // The row must outlive the work that still reads it: the release has to be recorded as done,
    // with neither a release nor a clean-up running for this parent.
    if (!payload_flag(json_object_from_compact(parent.payload_json), "cloud_receive_release_done")
        || cloud_releases_in_progress.contains(parent_queue_id) || cloud_cleanups_in_progress.contains(parent_queue_id))
        return refuse(busy);

    const auto all = state_store->transfer_queue_records(&store_error);
    // A failed read could look like a short list, and a family gathered from it would miss
    // children.
    if (!store_error.isEmpty())
        return refuse(store_error);
    SqliteDesktopStateStore::TransferQueueRows family;
    for (const Record &record : all)
        if (in_family(parent, record))
            family.push_back(record);

    // Decided once against the rows current inside the removal, then reused for every member.
    std::optional<bool> removable;
    // Compares the rows at removal time with the family gathered before. One member that is
    // unfinished, altered, still needed for protocol state or busy in its transport keeps the
    // whole family, so a parent is not removed apart from its children.
    const auto decide = [this, &parent, &family](const std::vector<Record> &current) {
        std::vector<Record> members;
        for (const Record &record : current)
            if (in_family(parent, record))
                members.push_back(record);
        const auto stored_parent = std::find_if(current.begin(), current.end(),
            [&parent](const Record &r) { return r.queue_id == parent.queue_id; });
        // The count catches a child added since the snapshot. A swap keeps the count, say three
        // rows before and three now, and is caught by the lookup by id below.
        if (stored_parent == current.end() || !can_forget_cloud_parent(*stored_parent, current)
            || members.size() != family.size())
            return false;
        const QList<Record> listed(current.begin(), current.end());
        for (const Record &before : family) {
            const auto now = std::find_if(members.begin(), members.end(),
                [&before](const Record &r) { return r.queue_id == before.queue_id; });
            if (now == members.end() || !finished(now->state)
                || !desktop_transfer_queue_record_semantically_equal(*now, before)
                || desktop_agent::CloudRelayQueueAdapter::requires_protocol_state(*now, listed))
                return false;
            const RelayRuntime &runtime = runtime_for(now->direction);
            // Without a transport for that direction nothing can be moving data for this member.
            if (!runtime.transport)
                continue;
            if (!runtime.transport->is_quiescent(now->transfer_id))
                return false;
            // The copy in memory can carry a transfer id the stored row lacks. When both name the
            // same secret they are the same work, so that id must be quiet as well.
            const Record *live = relay_queue_record_by_id(now->queue_id);
            if (live && live->secret_ref == now->secret_ref && !runtime.transport->is_quiescent(live->transfer_id))
                return false;
        }
        return true;
    };
    SqliteDesktopStateStore::TransferQueueRows removed;
    const bool ok = state_store->remove_transfer_queue_records_if(
        family,
        [&removable, &decide](const Record &, const SqliteDesktopStateStore::TransferQueueRows &current) {
            // An unset value means the question has not been asked yet; a false answer is kept
            // just like a true one.
            if (!removable)
                removable = decide(current);
            return *removable;
        },
        &removed, &store_error);
    if (!ok)
        return refuse(store_error.isEmpty() ? QStringLiteral("Could not prepare the cloud download queue.") : store_error);
    // A refusal by the predicate is no store error. It shows up as fewer removed rows than the
    // family has.
    if (removed.size() != family.size())
        return refuse(busy);
    // Memory follows the store, so a failed or refused removal leaves both as they were.
    for (const Record &record : removed)
        apply_persisted_queue_removal(record);
    return true;
}


// Each way out completes the request once: a refusal leaves its message in receive_error and
// completes with false, while success clears it and completes with true. The cheap checks come
// first, then the link preview, then the steps that leave something behind.
void AgentRelayRuntimeService::Impl::handle_begin_cloud_receive(const QString &request_id, const QJsonObject &params,
    const QUrl &link, std::function<void(QJsonObject)> reply)
{
    using Adapter = desktop_agent::CloudRelayQueueAdapter;
    const auto refuse = [&](const QString &message) {
        state.receive_error = message;
        complete(reply, request_id, false);
    };
    const auto fallback = [this](const QString &detail, const char *message) {
        return fallback_error(detail.trimmed(), QString::fromLatin1(message));
    };

    const QString output_path = params.value(QStringLiteral("output_path")).toString().trimmed();
    // A request carrying destination_directory is turned down even when its output_path would do.
    if (output_path.isEmpty() || params.contains(QStringLiteral("destination_directory")))
        return refuse(QStringLiteral("Cloud download destination is invalid."));
    // Checked before the link is contacted, because the file secrets and the rows would have
    // nowhere to go.
    if (!cloud_coordinator || secure_store == nullptr || state_store == nullptr || !state_store_open())
        return refuse(QStringLiteral("Secure storage is required for cloud downloads."));

    QString detail;
    QUrl expected = link;
    // The address to compare with is the link without its fragment; the full link is passed beside
    // it.
    expected.setFragment(QString());
    const std::optional<native::CloudRecipientPreview> preview = cloud_coordinator->preview_recipient(
        link, expected, params.value(QStringLiteral("password")).toString(), &detail, nullptr);
    if (!preview)
        return refuse(fallback(detail, "Could not verify the cloud download link."));
    const QString transfer_id = preview->transfer_id;
    // The preview waits in a nested event loop, so a second request for this link may be past
    // its own preview by now: only one of them sets the transfer up.
    if (cloud_receive_setups_in_progress.contains(transfer_id))
        return refuse(QStringLiteral("Cloud download admission is already in progress."));
    cloud_receive_setups_in_progress.insert(transfer_id);
    // Created after the insert, so a second request refused above cannot clear the first one's
    // mark.
    const auto setup_ended = qScopeGuard([this, transfer_id] { cloud_receive_setups_in_progress.remove(transfer_id); });

    const QJsonArray files = preview->descriptor.value(QStringLiteral("files")).toArray();
    const QJsonValue version_value = preview->descriptor.value(QStringLiteral("version"));
    // Version 2 is the folder form, the same rule by which cloud_recipient_parent_record picks its
    // schema.
    const bool folder_transfer = (version_value.isUndefined() ? 0 : version_value.toInteger(0)) == 2;
    const auto destination = cloud_receive_destination(output_path, files.size(), folder_transfer);
    if (!destination)
        return refuse(QStringLiteral("Choose a destination folder for the cloud download."));

    // Has to equal the id that cloud_recipient_parent_record builds, or the cancelled row would
    // not be found.
    const QString parent_queue_id = QStringLiteral("relay:cloud-receive-parent:%1").arg(transfer_id);
    detail.clear();
    // Runs before a folder or secret exists, so a refusal here has nothing to take back.
    if (!retire_cancelled_cloud_receive(parent_queue_id, &detail))
        return refuse(fallback(detail, "Could not prepare the cloud download queue."));

    // Until the commit, whatever this request made is taken back on the way out.
    bool committed = false;
    // These are declared ahead of the guard because it reads them by reference. Locals are
    // destroyed in reverse order, so they still exist when it runs.
    QJsonObject ownership;
    QString staging;
    bool staging_created = false;
    QList<QString> secret_refs;
    const auto undo = qScopeGuard([&] {
        if (committed)
            return;
        // rmdir removes an empty folder alone, and the flag limits it to a folder this request
        // made.
        if (staging_created && !staging.isEmpty())
            QDir().rmdir(staging);
        if (!ownership.isEmpty())
            (void)native::relay_cleanup_directory_destination(ownership, false, nullptr);
        if (!secret_refs.isEmpty())
            clean_up_secrets(secret_refs, QStringLiteral("cloud-receive-admission-cleanup"));
    });

    QStringList final_paths;
    if (folder_transfer) {
        // The manifest reader expects other key names: file_id becomes child_id and name becomes
        // file_name. The order is kept, so the paths that come back line up with the descriptor's
        // files.
        QJsonArray manifest_files;
        for (const QJsonValue &value : files) {
            const QJsonObject file = value.toObject();
            manifest_files.append(QJsonObject{
                {QStringLiteral("child_id"), file.value(QStringLiteral("file_id"))},
                {QStringLiteral("file_name"), file.value(QStringLiteral("name"))},
                {QStringLiteral("size"), file.value(QStringLiteral("size"))},
                {QStringLiteral("parent_id"), file.value(QStringLiteral("parent_id"))},
            });
        }
        const auto manifest = relay::relay_bundle_manifest_from_json(QJsonObject{
            {QStringLiteral("version"), 2},
            {QStringLiteral("directories"), preview->descriptor.value(QStringLiteral("directories"))},
            {QStringLiteral("files"), manifest_files},
        });
        native::RelayDirectoryDestination tree;
        if (manifest)
            tree = native::relay_prepare_directory_destination(*manifest, destination->folder);
        // Taken before the count is checked: a tree that was created but has the wrong number of
        // paths is then still undone by the guard.
        if (tree.ok)
            ownership = tree.record;
        if (!tree.ok || tree.file_paths.size() != files.size())
            return refuse(fallback(tree.error, "Could not prepare the transfer folders."));
        final_paths = tree.file_paths;
    }

    staging = prepare_cloud_receive_staging(destination->folder, transfer_id, &staging_created);
    if (staging.isEmpty())
        return refuse(QStringLiteral("Could not prepare the cloud download destination."));
    detail.clear();
    // A path can later come to name a different folder, so the folder's identity is saved with it
    // in the parent's local state.
    const QString staging_identity = native::cloud_staging_directory_identity(staging, &detail);
    if (staging_identity.isEmpty())
        return refuse(fallback(detail, "Could not identify cloud download staging."));

    // The owner is named by a hash, so the locator itself does not appear in the rows' owner
    // identity. SHA-256 gives 32 bytes, hence 64 hex digits after the prefix.
    const QByteArray locator_digest = crypto::sha256(preview->locator.toUtf8());
    if (locator_digest.size() != 32)
        return refuse(QStringLiteral("Could not hash the cloud receive context."));
    const QString owner_identity = QStringLiteral("recipient:%1").arg(QString::fromLatin1(locator_digest.toHex()));

    // A flat download's names are the sender's made safe, clear of each other and of what the
    // folder holds; a folder download's come from the tree it created.
    QStringList local_names;
    if (folder_transfer) {
        for (const QString &path : final_paths)
            local_names.append(QFileInfo(path).fileName());
    } else if (const auto names = cloud_receive_local_names(files, destination->folder, destination->named_file)) {
        local_names = *names;
    } else {
        return refuse(QStringLiteral("Cloud download metadata is invalid."));
    }

    const bool allow_http = relay_config_for_receive().allow_local_http;
    std::vector<Record> children;
    // A pass stores one file's secret and builds its row, but saves no row. A failure on the third
    // file therefore leaves secrets and folders for the guard and nothing in the queue.
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QJsonObject file = files.at(i).toObject();
        bool size_ok = false;
        const qint64 size = file.value(QStringLiteral("size")).toString().toLongLong(&size_ok, 10);
        const QString file_id = file.value(QStringLiteral("file_id")).toString();
        const auto safe_name = relay::relay_bundle_safe_flat_destination_name(local_names.at(i));
        if (!size_ok || size < 0 || file_id.isEmpty() || !safe_name)
            return refuse(QStringLiteral("Cloud download metadata is invalid."));
        // The partial is named by file id, so two files called alike in different subfolders do
        // not meet in the single staging folder.
        const QString partial_path
            = native::cloud_checkpoint_canonical_path(QDir(staging).filePath(file_id + QStringLiteral(".part")));
        const QString final_path = native::cloud_checkpoint_canonical_path(
            folder_transfer ? final_paths.at(i) : QDir(destination->folder).filePath(*safe_name));
        // The file id names the partial file: it must stay a single name inside the staging folder.
        if (QFileInfo(partial_path).absolutePath() != native::cloud_checkpoint_canonical_path(staging))
            return refuse(QStringLiteral("Cloud download metadata is invalid."));

        detail.clear();
        const auto context = cloud_coordinator->begin_recipient(*preview, file_id, partial_path, final_path, &detail);
        // A context without a checkpoint or session token could not be saved in a form that a
        // restart can resume.
        if (!context || !context->checkpoint || context->receive_session_token.isEmpty())
            return refuse(fallback(detail, "Could not prepare cloud download credentials."));
        const native::CloudCheckpoint &checkpoint = *context->checkpoint;
        desktop_agent::CloudRelayQueueEnvelope envelope;
        envelope.checkpoint_version = checkpoint.checkpoint_version;
        envelope.transfer_id = transfer_id;
        envelope.file_id = file_id;
        envelope.owner_identity = owner_identity;
        envelope.funding = QStringLiteral("recipient");
        envelope.secret_ref = checkpoint.secret_ref;
        envelope.partial_path = checkpoint.partial_path;
        envelope.output_path = checkpoint.output_path;
        envelope.logical_size = size;
        envelope.generation = qint64(context->generation);
        envelope.attempt = qint64(context->attempt);
        envelope.frames_per_segment = qint64(context->frames_per_segment);
        envelope.file_ordinal = i;
        envelope.commitment_chain = checkpoint.commitment_chain;
        envelope.direction = native::CloudCheckpointDirection::receive;
        envelope.api_origin = context->api_origin;
        envelope.edge_origin = context->edge_origin;
        // Noted before the secret is written, so that a write failing halfway is cleaned up too.
        secret_refs.append(envelope.secret_ref);
        native::CloudCheckpointSecret secret;
        secret.version = envelope.checkpoint_version;
        secret.transfer_id = transfer_id;
        secret.file_id = file_id;
        secret.owner_identity = owner_identity;
        // The envelope, from which the row's payload is made, holds none of these three
        // credentials; the row reaches them through its secret_ref.
        secret.link = preview->locator;
        secret.receiving_session_bearer = context->receive_session_token;
        secret.job_key = preview->job_key;
        detail.clear();
        // The callback publishes nothing, because the rows are saved together once each file has
        // its secret.
        if (!Adapter::persist_initial(*secure_store, envelope, secret,
                [](const native::CloudCheckpoint &, QString *) { return true; }, &detail))
            return refuse(fallback(detail, "Could not protect cloud download state."));
        // The route the file will take must pass the same origin rule its launch applies.
        if (!Adapter::envelope_from_payload(Adapter::public_payload(envelope), native::CloudCheckpointDirection::receive,
                &detail, allow_http))
            return refuse(fallback(detail, "Could not protect cloud download state."));

        QJsonObject payload = Adapter::public_payload(envelope);
        payload.insert(QStringLiteral("output_path"), envelope.output_path);
        payload.insert(QStringLiteral("cloud_parent_transfer_id"), transfer_id);
        Record child;
        child.queue_id = QStringLiteral("relay:cloud-receive:%1:%2").arg(transfer_id, file_id);
        child.product = DesktopTransferQueueProduct::relay;
        child.direction = DesktopTransferQueueDirection::receive;
        child.state = DesktopTransferQueueState::queued;
        // The batch id is what ties the child to its parent: in_family compares it with the
        // parent's transfer id.
        child.batch_id = transfer_id;
        child.display_name = *safe_name;
        child.secret_ref = envelope.secret_ref;
        child.payload_json = compact_json(payload);
        child.created_at = now_seconds();
        child.updated_at = child.created_at;
        children.push_back(std::move(child));
    }

    const qsizetype folders = preview->descriptor.value(QStringLiteral("directories")).toArray().size();
    const QString display_name = folder_transfer ? directory_count_label(files.size(), folders)
                                                 : QStringLiteral("%1 files").arg(files.size());
    const QByteArray key = relay::relay_bundle_generate_local_state_key();
    std::optional<Record> parent;
    // A key of the wrong length leaves the parent unset and so ends in the refusal below.
    if (key.size() == 32)
        parent = cloud_recipient_parent_record(*preview, display_name, staging, staging_identity,
            folder_transfer ? std::optional<QJsonObject>(ownership) : std::nullopt, key);
    if (!parent)
        return refuse(QStringLiteral("Could not save the cloud download queue."));
    parent->created_at = now_seconds();
    parent->updated_at = parent->created_at;
    // Listed before the write for the same reason as the file secrets: a failed write is cleaned
    // up as well.
    secret_refs.prepend(parent->secret_ref);
    detail.clear();
    // The key goes in before the rows, since a stored parent without its key could not be opened.
    // If the rows then fail, the guard removes it.
    if (!secure_store->write_text(parent->secret_ref, bundle_local_state_key_text(key), &detail))
        return refuse(fallback(detail, "Could not save the cloud download queue."));
    std::vector<Record> rows{*parent};
    rows.insert(rows.end(), children.begin(), children.end());
    detail.clear();
    if (!state_store->save_transfer_queue_records(rows, &detail))
        return refuse(fallback(detail, "Could not save the cloud download queue."));

    // From here the stored rows refer to the folders and secrets, so the guard must leave them
    // alone.
    committed = true;
    agent_test_crash_point("cloud.receive.setup_saved");
    for (const Record &row : rows)
        upsert_relay_queue_record(row, false, false);
    // A folder download may consist of directories alone. No child would then finish the parent,
    // so it is finished here.
    if (children.empty())
        finish_cloud_directory_parent(parent->queue_id);
    state.receive_error.clear();
    refresh_relay_state();
    schedule_relay_queue();
    complete(reply, request_id, true);
}

} // namespace vorlen::desktop::agent_detail
