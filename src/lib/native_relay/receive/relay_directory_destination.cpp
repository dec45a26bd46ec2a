#include "native_relay/receive/relay_directory_destination.h"

#include "native_relay/cleanup/owned_directory_cleanup_posix.h"
#include "native_relay/cloud/cloud_checkpoint.h"
#include "native_relay/cleanup/cloud_recipient_cleanup.h"
#include "native_relay/files/relay_file_sync.h"

#include "desktop_client/relay/relay_bundle_destinations.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace vorlen::native {
namespace {

const QString kChanged = QStringLiteral("The transfer destination changed. Its contents were preserved.");
const QString kOwnershipKey = QStringLiteral("directory_ownership");

std::function<void(const QString &)> &create_hook()
{
    static std::function<void(const QString &)> hook;
    return hook;
}

void set_error(QString *error, const QString &message)
{
    if (error)
        *error = message;
}

bool inside(const QString &path, const QString &folder)
{
    return path.startsWith(folder + u'/');
}

} // namespace

bool relay_verify_directory_destination(const QJsonObject &record, QString *error,
                                        const QString &required_path)
{
    const auto failed = [error] {
        set_error(error, kChanged);
        return false;
    };
    const QString root = record.value(QStringLiteral("root_path")).toString();
    const QString root_identity = record.value(QStringLiteral("root_identity")).toString();
    QString ignored;
    if (root.isEmpty() || root_identity.isEmpty()
        || cloud_staging_directory_identity(root, &ignored) != root_identity
        || (!required_path.isEmpty() && !inside(required_path, root)))
        return failed();
    for (const QJsonValue &value : record.value(QStringLiteral("directories")).toArray()) {
        const QJsonObject entry = value.toObject();
        const QString path = entry.value(QStringLiteral("path")).toString();
        const QString identity = entry.value(QStringLiteral("identity")).toString();
        if (!inside(path, root) || cloud_checkpoint_canonical_path(path) != path
            || identity.isEmpty())
            return failed();
        if (!required_path.isEmpty() && !inside(required_path, path))
            continue;
        if (cloud_staging_directory_identity(path, &ignored) != identity)
            return failed();
    }
    return true;
}

RelayDirectoryDestination relay_prepare_directory_destination(
    const desktop::relay::RelayBundleManifest &manifest, const QString &chosen_folder)
{
    RelayDirectoryDestination result;
    const QString root = cloud_checkpoint_canonical_path(chosen_folder);
    const QString root_identity = cloud_staging_directory_identity(root, &result.error);
    if (root_identity.isEmpty()) {
        result.error = QStringLiteral("Could not verify the selected destination folder.");
        return result;
    }
    const QStringList existing = QDir(root).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    const auto paths = desktop::relay::relay_bundle_destination_paths(manifest, existing);
    if (!paths.ok) {
        result.error = paths.error;
        return result;
    }
    result.record = QJsonObject{{QStringLiteral("root_path"), root},
                                {QStringLiteral("root_identity"), root_identity},
                                {QStringLiteral("directories"), QJsonArray()}};
    for (const QString &relative : paths.file_paths)
        result.file_paths.append(root + u'/' + relative);

    QList<desktop::relay::RelayBundleManifestDirectory> ordered = manifest.directories;
    const auto depth = [&](const desktop::relay::RelayBundleManifestDirectory &directory) {
        return paths.directory_paths.value(directory.directory_id).count(u'/');
    };
    std::stable_sort(ordered.begin(), ordered.end(), [&](const auto &a, const auto &b) {
        return depth(a) < depth(b);
    });

    QJsonArray directories;
    for (const auto &directory : ordered) {
        const QString relative = paths.directory_paths.value(directory.directory_id);
        const QString path = root + u'/' + relative;
        if (!relay_verify_directory_destination(result.record, &result.error, path))
            break;
        if (create_hook())
            create_hook()(path);
        if (!detail::posix_create_directory_no_follow(path)) {
            result.error = QStringLiteral(
                "Could not create a new transfer folder. Select the destination again.");
            break;
        }
        const QString identity = cloud_staging_directory_identity(path, &result.error);
        if (identity.isEmpty())
            break;
        const bool keep_empty = std::none_of(
            paths.file_paths.cbegin(), paths.file_paths.cend(),
            [&](const QString &file) { return file.startsWith(relative + u'/'); });
        directories.append(QJsonObject{{QStringLiteral("directory_id"), directory.directory_id},
                                       {QStringLiteral("path"), path},
                                       {QStringLiteral("identity"), identity},
                                       {QStringLiteral("keep_empty"), keep_empty}});
        result.record[QStringLiteral("directories")] = directories;
        if (!desktop::relay::detail::relay_sync_parent_directory(path)) {
            result.error = QStringLiteral("Could not durably save the transfer folder.");
            break;
        }
    }
    if (directories.size() < manifest.directories.size() || !result.error.isEmpty()) {
        if (result.error.isEmpty())
            result.error = kChanged;
        QString scratch;
        static_cast<void>(relay_cleanup_directory_destination(result.record, false, &scratch));
        return result;
    }
    result.ok = relay_verify_directory_destination(result.record, &result.error);
    return result;
}

bool relay_cleanup_directory_destination(const QJsonObject &record, bool respect_keep_empty,
                                         QString *error)
{
    const QString root = record.value(QStringLiteral("root_path")).toString();
    QString ignored;
    if (root.isEmpty()
        || cloud_staging_directory_identity(root, &ignored)
               != record.value(QStringLiteral("root_identity")).toString()) {
        set_error(error, kChanged);
        return false;
    }
    if (!cloud_recover_owned_directory_cleanup(root, error))
        return false;
    bool result = true;
    const QJsonArray directories = record.value(QStringLiteral("directories")).toArray();
    for (qsizetype i = directories.size() - 1; i >= 0; --i) {
        const QJsonObject entry = directories.at(i).toObject();
        const QString path = entry.value(QStringLiteral("path")).toString();
        const QString identity = entry.value(QStringLiteral("identity")).toString();
        if (!inside(path, root) || cloud_checkpoint_canonical_path(path) != path)
            return false;
        struct stat st {};
        // A link, even a dangling one, is an entry: it is reported as changed, never skipped.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0
            && (errno == ENOENT || errno == ENOTDIR))
            continue;
        if (cloud_staging_directory_identity(path, &ignored) != identity) {
            set_error(error, QStringLiteral("A transfer folder changed. Its contents were preserved."));
            result = false;
            continue;
        }
        if (respect_keep_empty && entry.value(QStringLiteral("keep_empty")).toBool())
            continue;
        if (!QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                  | QDir::NoDotAndDotDot)
                 .isEmpty())
            continue;
        // The removal clears its error text on entry; keep an earlier folder's text unless this one fails.
        QString removal_error;
        if (!cloud_remove_empty_owned_staging_directory(path, identity, &removal_error, root)) {
            set_error(error, removal_error);
            result = false;
        }
    }
    return result;
}

QJsonObject relay_directory_ownership(const QJsonObject &local_state)
{
    return local_state.value(kOwnershipKey).toObject();
}

void relay_set_directory_ownership(QJsonObject *local_state, const QJsonObject &record)
{
    if (record.isEmpty())
        local_state->remove(kOwnershipKey);
    else
        local_state->insert(kOwnershipKey, record);
}

namespace detail {
void set_directory_destination_create_hook(std::function<void(const QString &path)> hook)
{
    create_hook() = std::move(hook);
}
} // namespace detail

} // namespace vorlen::native
