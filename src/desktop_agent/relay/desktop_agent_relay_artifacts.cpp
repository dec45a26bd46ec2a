#include "desktop_agent/relay/desktop_agent_relay_artifacts.h"

#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/relay/relay_path_utilities.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QStandardPaths>

namespace vorlen::desktop::agent_detail {

namespace {

// Whether every existing folder from root down to the file's parent is a real folder: a
// symbolic link anywhere below the root could point the removal at a user's file.
bool no_link_below(const QString &root, const QString &candidate)
{
    if (QFileInfo(root).isSymLink())
        return false;
    QString folder = QFileInfo(candidate).absolutePath();
    while (folder.size() > root.size()) {
        if (QFileInfo(folder).isSymLink())
            return false;
        folder = QFileInfo(folder).absolutePath();
    }
    return true;
}

bool below_root(const QString &root, const QString &candidate, const QString &suffix)
{
    if (root.isEmpty())
        return false;
    return candidate.startsWith(root + QLatin1Char('/'), Qt::CaseSensitive)
        && QFileInfo(candidate).fileName().endsWith(suffix, Qt::CaseSensitive)
        && no_link_below(root, candidate);
}

} // namespace

QString relay_clean_absolute_path(const QString &path)
{
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty())
        return {};
    return QDir::cleanPath(QFileInfo(trimmed).absoluteFilePath());
}

QString relay_profile_artifact_root(const QString &state_path, const QString &folder)
{
    const QString trimmed = state_path.trimmed();
    if (trimmed.isEmpty())
        return {};
    return QDir::cleanPath(QFileInfo(trimmed).absoluteDir().filePath(folder));
}

QString relay_application_artifact_root(const QString &folder)
{
    const QString location = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (location.trimmed().isEmpty())
        return {};
    return QDir::cleanPath(QDir(relay_clean_absolute_path(location)).filePath(folder));
}

QString relay_queue_destination_partial(const DesktopTransferQueueRecord &record)
{
    if (record.product != DesktopTransferQueueProduct::relay
        || record.direction != DesktopTransferQueueDirection::receive)
        return {};
    if (record.queue_id.trimmed().isEmpty())
        return {};
    const QJsonObject payload = json_object_from_compact(record.payload_json);
    if (payload.value(QStringLiteral("bundle")).toBool())
        return {};
    const QString output = payload.value(QStringLiteral("output_path")).toString();
    const QString partial = payload.value(QStringLiteral("partial_path")).toString();
    if (output.trimmed().isEmpty() || partial.trimmed().isEmpty())
        return {};
    const QJsonValue key_value = payload.value(QStringLiteral("partial_queue_id"));
    const QString key = key_value.isString() ? key_value.toString() : record.queue_id;
    const QString expected
        = QDir::cleanPath(relay::relay_partial_download_path(output, key, QString()));
    if (expected.isEmpty() || expected != relay_clean_absolute_path(partial))
        return {};
    return expected;
}

bool relay_managed_artifact_path(
    const QString &path, const QString &state_path, const QString &folder, const QString &suffix)
{
    const QString candidate = relay_clean_absolute_path(path);
    if (candidate.isEmpty())
        return false;
    return below_root(relay_profile_artifact_root(state_path, folder), candidate, suffix)
        || below_root(relay_application_artifact_root(folder), candidate, suffix);
}

bool relay_managed_legacy_zip(const QString &path, const QString &state_path)
{
    const QString candidate = relay_clean_absolute_path(path);
    if (candidate.isEmpty())
        return false;
    const QFileInfo file(candidate);
    if (file.isSymLink() || !file.exists() || !file.isFile()
        || !file.fileName().endsWith(QStringLiteral(".zip"), Qt::CaseInsensitive))
        return false;
    const QString parent = file.absolutePath();
    const QFileInfo parent_info(parent);
    if (parent_info.isSymLink() || parent_info.isJunction())
        return false;
    const QString archives = QString::fromLatin1(kRelayArchivesFolder);
    if (!state_path.trimmed().isEmpty() && parent == relay_profile_artifact_root(state_path, archives))
        return true;
    const QString application = relay_application_artifact_root(archives);
    return !application.isEmpty() && parent == application;
}

void append_relay_managed_legacy_zip(QList<QString> *paths, const QString &state_path, const QString &path)
{
    if (paths == nullptr || !relay_managed_legacy_zip(path, state_path))
        return;
    const QString clean = relay_clean_absolute_path(path);
    if (!paths->contains(clean))
        paths->append(clean);
}

void append_relay_managed_artifact_path(QList<QString> *paths, const QString &state_path, const QString &path)
{
    if (paths == nullptr)
        return;
    if (!relay_managed_artifact_path(path, state_path, QString::fromLatin1(kRelayDownloadsFolder),
            QStringLiteral(".part"))
        && !relay_managed_legacy_zip(path, state_path))
        return;
    const QString clean = relay_clean_absolute_path(path);
    if (!paths->contains(clean))
        paths->append(clean);
}

void append_relay_queue_artifacts(
    QList<QString> *paths, const QString &state_path, const DesktopTransferQueueRecord &record)
{
    if (paths == nullptr)
        return;
    const QString partial = relay_queue_destination_partial(record);
    if (!partial.isEmpty() && !paths->contains(partial))
        paths->append(partial);
    const QJsonObject payload = json_object_from_compact(record.payload_json);
    const QJsonValue archive = payload.value(QStringLiteral("archive"));
    if (archive.isObject())
        append_relay_managed_legacy_zip(
            paths, state_path, archive.toObject().value(QStringLiteral("archive_path")).toString());
}

void remove_relay_artifact_path(QList<QString> *paths, const QString &path)
{
    if (paths != nullptr)
        paths->removeAll(path);
}

} // namespace vorlen::desktop::agent_detail
