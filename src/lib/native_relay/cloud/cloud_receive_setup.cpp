#include "native_relay/cloud/cloud_receive_setup.h"

#include "desktop_client/relay/relay_file_placement.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"

#include <QFileInfo>

#include <algorithm>

namespace vorlen::native {

namespace {

using desktop::relay::RelayNoFollowFileOpenMode;

const QString k_folder_failed = QStringLiteral("Could not create the cloud download folder.");
const QString k_path_unsafe =
    QStringLiteral("Cloud download staging path already exists or is unsafe.");
const QString k_no_recorder = QStringLiteral("Cloud download cleanup ownership is unavailable.");
const QString k_open_failed = QStringLiteral("Could not open the cloud download file.");
const QString k_output_changed = QStringLiteral("Cloud completed download output changed.");
const QString k_partial_changed = QStringLiteral("Cloud checkpoint partial file changed.");
const QString k_output_integrity =
    QStringLiteral("Cloud completed download output integrity changed.");
const QString k_initial_prefix = QString(128, QLatin1Char('0'));
constexpr quint64 k_recovery_chunk = 1048576;

std::optional<TransferFileOpen> refuse(QString *error, const QString &message)
{
    if (error != nullptr)
        *error = message;
    return std::nullopt;
}

bool fail(cloud_replies::Failure *failure, int status, const QString &message)
{
    if (failure != nullptr)
        *failure = cloud_replies::Failure{status, message};
    return false;
}

} // namespace

std::optional<TransferFileOpen> cloud_receive_open_target(const CloudReceiveOpenPlan &plan,
                                                          QString *error)
{
    if (plan.partial_path.isEmpty() || plan.output_path.isEmpty())
        return refuse(error, k_open_failed);
    if (plan.restoring && !desktop::relay::relay_filesystem_entry_exists(plan.partial_path))
        return TransferFileOpen{plan.output_path, RelayNoFollowFileOpenMode::OpenExistingReadOnly,
                                {}};

    const QString folder = QFileInfo(plan.partial_path).absolutePath();
    if (!desktop::relay::relay_ensure_directory_no_follow(folder))
        return refuse(error, k_folder_failed);
    if (QFileInfo(plan.partial_path).isSymLink()
        || (!plan.restoring && desktop::relay::relay_filesystem_entry_exists(plan.partial_path)))
        return refuse(error, k_path_unsafe);
    if (plan.restoring)
        return TransferFileOpen{plan.partial_path,
                                RelayNoFollowFileOpenMode::OpenExistingReadWrite, {}};

    TransferFileOpen open{plan.partial_path, RelayNoFollowFileOpenMode::CreateExclusive, {}};
    if (plan.checkpoint) {
        if (!plan.destination_recorder)
            return refuse(error, k_no_recorder);
        // Recorded before the first byte, so a crash from here on leaves a file we can prove
        // is ours to remove.
        open.creation_receipt = [checkpoint = *plan.checkpoint,
                                 recorder = plan.destination_recorder](const QString &identity,
                                                                       QString *receipt_error) {
            CloudCheckpoint created = checkpoint;
            created.recipient_destination_identity = identity;
            return recorder(created, receipt_error);
        };
    }
    return open;
}

bool cloud_receive_check_opened(const CloudReceiveOpenPlan &plan, const TransferFileResult &result,
                                const CloudReceiveCommitted &committed,
                                CloudReceiveOpened *opened, cloud_replies::Failure *failure)
{
    if (!result.ok)
        return fail(failure, 400, result.error.isEmpty() ? k_open_failed : result.error);
    CloudReceiveOpened found;
    found.identity = result.identity;
    found.size = result.size;
    found.output_complete = result.path == plan.output_path;
    found.partial_bound = plan.restoring && plan.checkpoint
                          && plan.checkpoint->recipient_destination_identity == result.identity;

    const QString &changed = found.output_complete ? k_output_changed : k_partial_changed;
    if (found.output_complete && committed.bytes == 0 && plan.checkpoint
        && !plan.checkpoint->recipient_prefix_sha512.isEmpty()
        && plan.checkpoint->recipient_prefix_sha512 != k_initial_prefix)
        return fail(failure, 400, k_output_integrity);

    if (plan.restoring) {
        if (!plan.checkpoint || plan.checkpoint->recipient_destination_identity.isEmpty()
            || plan.checkpoint->recipient_destination_identity != result.identity
            || found.size < committed.bytes)
            return fail(failure, 400, changed);
        if (found.output_complete) {
            const auto geometry = cloud_transfer::segment_geometry(
                quint64(std::max<qint64>(committed.logical_size, 0)),
                committed.frames_per_segment);
            if (committed.logical_size < 0 || !geometry
                || committed.segments != geometry->segment_count
                || found.size != committed.bytes || committed.bytes != committed.logical_size)
                return fail(failure, 400, changed);
        }
        found.next = committed.bytes <= 0 ? CloudReceiveStage::size_partial
                                          : CloudReceiveStage::verify_prefix;
    } else if (found.output_complete) {
        // A fresh receive never opens the output.
        return fail(failure, 400, k_output_changed);
    }
    if (opened != nullptr)
        *opened = std::move(found);
    return true;
}

std::optional<CloudPrefixRead> cloud_receive_prefix_read(qint64 logical_size,
                                                        quint64 frames_per_segment, quint64 segment,
                                                        qint64 hashed, bool budgeted,
                                                        cloud_replies::Failure *failure)
{
    const auto layout = logical_size < 0 ? std::nullopt
                                         : cloud_transfer::segment_layout(quint64(logical_size),
                                                                          frames_per_segment, segment);
    if (!layout) {
        fail(failure, 400, QStringLiteral("Cloud checkpoint progress is invalid."));
        return std::nullopt;
    }
    const qint64 length = qint64(layout->plaintext_size);
    const qint64 remaining = length - hashed;
    if (hashed < 0 || remaining <= 0 || (!budgeted && hashed != 0)) {
        fail(failure, 400, QStringLiteral("Cloud recovery chunk is invalid."));
        return std::nullopt;
    }
    CloudPrefixRead read;
    read.offset = qint64(layout->plaintext_offset) + hashed;
    read.length = budgeted ? std::min<qint64>(remaining, qint64(k_recovery_chunk)) : remaining;
    read.completes_segment = hashed + read.length == length;
    return read;
}

QString cloud_receive_prefix_hash(const QString &prefix, QByteArrayView chunk,
                                  const CloudPrefixRead &read,
                                  std::shared_ptr<crypto::Digest> *running)
{
    if (chunk.size() != read.length)
        return {};
    if (running == nullptr)
        return read.completes_segment
                   ? cloud_checkpoint_prefix_step_digest(prefix, cloud_transfer::sha512_digest(chunk))
                   : QString();
    if (!*running)
        *running = std::make_shared<crypto::Digest>(crypto::HashAlgorithm::Sha512);
    if (!(*running)->update(chunk))
        return {};
    if (!read.completes_segment)
        return prefix;
    const auto digest = (*running)->finalize();
    running->reset();
    if (!digest || digest->size() != 64)
        return {};
    return cloud_checkpoint_prefix_step_digest(prefix, *digest);
}

} // namespace vorlen::native
