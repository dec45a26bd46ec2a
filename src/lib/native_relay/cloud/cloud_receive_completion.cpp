#include "native_relay/cloud/cloud_receive_completion.h"

#include "desktop_client/relay/relay_file_placement.h"
#include "desktop_client/transfers/desktop_upload_source.h"
#include "native_relay/files/relay_file_sync.h"

#include <QFile>
#include <QFileInfo>

namespace vorlen::native {

namespace {

bool refuse(QString *error, const char *message)
{
    if (error != nullptr)
        *error = QString::fromLatin1(message);
    return false;
}

} // namespace

bool cloud_path_names_open_destination(const QString &path, const QString &identity)
{
    if (identity.isEmpty() || QFileInfo(path).isSymLink())
        return false;
    QFile file;
    if (!desktop::relay::relay_open_regular_file_no_follow(
            &file, path, desktop::relay::RelayNoFollowFileOpenMode::OpenExistingReadOnly))
        return false;
    QString error;
    return desktop::desktop_open_file_stable_identity(file, &error) == identity;
}

TransferFileSession::FinalOperation cloud_receive_close_action(CloudReceivePlacement placement)
{
    return [placement = std::move(placement)](TransferFileIo &io, QString *error) {
        QString ignored;
        if (!io.matches_path(&ignored) || io.identity() != placement.opened_identity)
            return refuse(error, "Cloud download staging file changed.");
        const auto size = io.size(&ignored);
        if (!size || *size != placement.logical_size)
            return refuse(error, "Cloud download length is incomplete.");
        if (!io.close(&ignored))
            return refuse(error, "Could not close the cloud download.");
        if (!placement.output_complete) {
            // Never replaces: an entry that appeared at the output keeps it, and we keep ours.
            const auto renamed = desktop::relay::relay_atomic_no_replace_rename(
                placement.partial_path, placement.output_path);
            if (renamed.status != desktop::relay::RelayAtomicRenameStatus::Completed)
                return refuse(error, "Could not safely place the cloud download.");
        }
        if (!desktop::relay::detail::relay_sync_parent_directory(placement.partial_path)
            || !desktop::relay::detail::relay_sync_parent_directory(placement.output_path))
            return refuse(error, "Could not durably place the cloud download.");
        if (placement.placed)
            placement.placed();
        if (!cloud_path_names_open_destination(placement.output_path, placement.opened_identity))
            return refuse(error, "Cloud completed download output changed.");
        return true;
    };
}

} // namespace vorlen::native
