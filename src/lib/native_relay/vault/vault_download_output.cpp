#include "native_relay/vault/vault_download_output.h"

#include "desktop_client/relay/relay_bundle_destinations.h"
#include "native_relay/vault/vault_transfer_requests.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace vorlen::desktop::vault {

namespace {

const QString kUnsafePath = QStringLiteral("Vault refused an unsafe local download path.");
const QString kBlockedByItem
    = QStringLiteral("A linked or non-file item blocks the Vault download path.");

void set_error(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// A real folder: there, a folder, and not itself a link.
bool real_folder(const QString &path)
{
    const QFileInfo info(path);
    return !info.isSymLink() && info.exists() && info.isDir();
}

QString relative_below(const QString &root, const QString &path)
{
    const QString relative = QDir(root).relativeFilePath(path);
    return relative == QLatin1String(".") ? QString() : relative;
}

std::optional<QString> identity_of_descriptor(int fd)
{
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0)
        return std::nullopt;
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid())
        return std::nullopt;
    VaultDownloadFileStatus fields;
    fields.device = static_cast<std::int64_t>(status.st_dev);
    fields.inode = static_cast<std::uint64_t>(status.st_ino);
    fields.size = static_cast<std::int64_t>(status.st_size);
    fields.mtime_seconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
    fields.mtime_nanoseconds = static_cast<std::int64_t>(status.st_mtim.tv_nsec);
    fields.ctime_seconds = static_cast<std::int64_t>(status.st_ctim.tv_sec);
    fields.ctime_nanoseconds = static_cast<std::int64_t>(status.st_ctim.tv_nsec);
    return vault_download_file_identity_text(fields);
}

const QStringList &required_identity_keys()
{
    static const QStringList keys {QStringLiteral("device"), QStringLiteral("inode"),
        QStringLiteral("mtime_nanoseconds"), QStringLiteral("mtime_seconds"),
        QStringLiteral("size")};
    return keys;
}

const QStringList &optional_identity_keys()
{
    static const QStringList keys {
        QStringLiteral("ctime_nanoseconds"), QStringLiteral("ctime_seconds")};
    return keys;
}

std::optional<QJsonObject> identity_object(const QString &text)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

QSet<QString> key_set(const QJsonObject &object)
{
    const QStringList keys = object.keys();
    return QSet<QString>(keys.begin(), keys.end());
}

} // namespace

QString vault_partial_download_path(
    const QString &output_path, const QString &transfer_id, const QString &fixed_partial_path)
{
    if (!fixed_partial_path.trimmed().isEmpty())
        return fixed_partial_path;
    const QFileInfo output(output_path);
    const QString suffix = QLatin1Char('.') + transfer_id.trimmed() + QStringLiteral(".part");
    // 255 bytes for the whole name: the leading dot, the output's name, the suffix.
    const qint64 room = std::max<qint64>(0, 255 - 1 - suffix.toUtf8().size());
    const QString name = output.fileName().isEmpty() ? QStringLiteral("vault-download")
                                                     : output.fileName();
    const QString partial_name = QLatin1Char('.') + relay::truncate_utf8(name, room) + suffix;
    return QDir(output.path()).filePath(partial_name);
}

QString clean_absolute_transfer_path(const QString &path)
{
    QString text = QDir::fromNativeSeparators(path);
    if (!text.startsWith(QLatin1Char('/')))
        text = QDir::currentPath() + QLatin1Char('/') + text;
    QStringList kept;
    for (const QString &segment : text.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (segment == QLatin1String("."))
            continue;
        if (segment == QLatin1String("..")) {
            if (!kept.isEmpty())
                kept.removeLast();
            continue;
        }
        kept.append(segment);
    }
    return QLatin1Char('/') + kept.join(QLatin1Char('/'));
}

bool transfer_path_inside_or_equal(const QString &path, const QString &root)
{
    const QString cleaned_path = clean_absolute_transfer_path(path);
    const QString cleaned_root = clean_absolute_transfer_path(root);
    if (cleaned_path == cleaned_root)
        return true;
    if (cleaned_root.isEmpty())
        return false;
    // The file-system root already ends in its separator.
    const QString prefix = cleaned_root.endsWith(QLatin1Char('/'))
        ? cleaned_root
        : cleaned_root + QLatin1Char('/');
    return cleaned_path.startsWith(prefix, Qt::CaseSensitive);
}

bool sync_download_path_uses_control_root(const QString &root, const QString &path)
{
    const QString relative = relative_below(root, clean_absolute_transfer_path(path));
    const QString first = relative.section(QLatin1Char('/'), 0, 0);
    return first.toCaseFolded() == QStringLiteral(".vorlenfile-sync").toCaseFolded();
}

bool validate_real_transfer_directory_chain(
    const QString &root, const QString &directory, QString *error)
{
    const QString cleaned_root = clean_absolute_transfer_path(root);
    const QString cleaned_directory = clean_absolute_transfer_path(directory);
    if (!transfer_path_inside_or_equal(cleaned_directory, cleaned_root)) {
        set_error(error,
            QStringLiteral("Vault download path is outside its configured destination folder."));
        return false;
    }
    if (!real_folder(cleaned_root)) {
        set_error(
            error, QStringLiteral("Vault download destination folder is not a safe directory."));
        return false;
    }
    QString current = cleaned_root;
    const QString relative = relative_below(cleaned_root, cleaned_directory);
    for (const QString &segment : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (segment == QLatin1String(".") || segment == QLatin1String("..")) {
            set_error(error, QStringLiteral("Vault download path is not valid."));
            return false;
        }
        current = QDir(current).filePath(segment);
        if (!real_folder(current)) {
            set_error(error,
                QStringLiteral("A linked or non-folder item blocks the Vault download path."));
            return false;
        }
    }
    return true;
}

bool validate_sync_download_output_paths(const VaultDownloadTransferRequest &request,
    const QString &output_path, const QString &partial_path, QString *error)
{
    if (request.destination_root.trimmed().isEmpty()) {
        set_error(error, QString());
        return true;
    }
    const QString root = clean_absolute_transfer_path(request.destination_root);
    const QString output = clean_absolute_transfer_path(output_path);
    const QString partial = clean_absolute_transfer_path(partial_path);
    if (output == root || partial == root || !transfer_path_inside_or_equal(output, root)
        || !transfer_path_inside_or_equal(partial, root)) {
        set_error(error, kUnsafePath);
        return false;
    }
    if (request.batch_id.startsWith(QLatin1String("vault-sync:"), Qt::CaseSensitive)
        && (sync_download_path_uses_control_root(root, output)
            || sync_download_path_uses_control_root(root, partial))) {
        set_error(error, kUnsafePath);
        return false;
    }
    for (const QString &file : {output, partial}) {
        if (!validate_real_transfer_directory_chain(root, QFileInfo(file).absolutePath(), error))
            return false;
    }
    for (const QString &file : {output, partial}) {
        const QFileInfo info(file);
        if (info.isSymLink() || (info.exists() && !info.isFile())) {
            set_error(error, kBlockedByItem);
            return false;
        }
    }
    set_error(error, QString());
    return true;
}

QString VaultDownloadDiskRoot::on_disk(const QString &path) const
{
    if (root.isEmpty() || resolved.isEmpty() || !transfer_path_inside_or_equal(path, root))
        return path;
    return resolved + clean_absolute_transfer_path(path).mid(root.size());
}

namespace {

// `given` with its first `length` characters, a folder, resolved on disk and the rest kept;
// nothing when that changes nothing or cannot be resolved.
VaultDownloadDiskRoot disk_root_resolving(const QString &given, qsizetype length)
{
    const QString real = QFileInfo(given.left(length)).canonicalFilePath();
    if (real.isEmpty())
        return {};
    const QString resolved = clean_absolute_transfer_path(real + given.mid(length));
    if (resolved == given)
        return {};
    return { given, resolved };
}

} // namespace

VaultDownloadDiskRoot vault_download_disk_root(const QString &destination_root)
{
    if (destination_root.trimmed().isEmpty())
        return {};
    const QString root = clean_absolute_transfer_path(destination_root);
    const qsizetype slash = root.lastIndexOf(QLatin1Char('/'));
    // Right below "/" there is nothing above the folder to resolve.
    if (slash <= 0)
        return {};
    return disk_root_resolving(root, slash);
}

VaultDownloadDiskRoot vault_download_disk_folder(const QString &output_path)
{
    if (output_path.trimmed().isEmpty())
        return {};
    const QString output = clean_absolute_transfer_path(output_path);
    const qsizetype slash = output.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0)
        return {};
    const QString folder = output.left(slash);
    return disk_root_resolving(folder, folder.size());
}

QString vault_download_file_identity_text(const VaultDownloadFileStatus &status)
{
    const auto member = [](const char *key, const QString &value) {
        return QStringLiteral("\"%1\":\"%2\"").arg(QLatin1String(key), value);
    };
    const QStringList members {
        member("ctime_nanoseconds", QString::number(status.ctime_nanoseconds)),
        member("ctime_seconds", QString::number(status.ctime_seconds)),
        member("device", QString::number(status.device)),
        member("inode", QString::number(status.inode)),
        member("mtime_nanoseconds", QString::number(status.mtime_nanoseconds)),
        member("mtime_seconds", QString::number(status.mtime_seconds)),
        member("size", QString::number(status.size)),
    };
    return QLatin1Char('{') + members.join(QLatin1Char(',')) + QLatin1Char('}');
}

std::optional<QString> vault_download_file_identity(const QString &path)
{
    if (path.isEmpty())
        return std::nullopt;
    // No blocking open of a pipe placed there, and never through a link.
    const QByteArray encoded = QFile::encodeName(path);
    const int fd = ::open(encoded.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    auto identity = identity_of_descriptor(fd);
    ::close(fd);
    return identity;
}

std::optional<QString> vault_download_open_file_identity(const QFile &file)
{
    if (!file.isOpen())
        return std::nullopt;
    return identity_of_descriptor(file.handle());
}

bool vault_download_promoted_output_identity_matches(
    const QString &expected, const QString &actual)
{
    const auto expected_object = identity_object(expected);
    const auto actual_object = identity_object(actual);
    if (!expected_object || !actual_object)
        return false;
    const QStringList &required = required_identity_keys();
    const QSet<QString> required_set(required.begin(), required.end());
    QSet<QString> full_set = required_set;
    for (const QString &key : optional_identity_keys())
        full_set.insert(key);
    const QSet<QString> expected_keys = key_set(*expected_object);
    if (expected_keys != required_set && expected_keys != full_set)
        return false;
    if (key_set(*actual_object) != full_set)
        return false;
    for (const QString &key : required) {
        const QJsonValue a = expected_object->value(key);
        const QJsonValue b = actual_object->value(key);
        if (!a.isString() || !b.isString() || a.toString() != b.toString())
            return false;
    }
    for (const QString &key : optional_identity_keys()) {
        if (expected_object->contains(key) && !expected_object->value(key).isString())
            return false;
        if (!actual_object->value(key).isString())
            return false;
    }
    return true;
}

bool vault_download_identity_device_inode(
    const QString &identity, std::int64_t *device, std::int64_t *inode)
{
    const auto object = identity_object(identity);
    if (!object)
        return false;
    bool device_ok = false;
    bool inode_ok = false;
    const qint64 d = object->value(QStringLiteral("device")).toString().toLongLong(&device_ok);
    const qint64 i = object->value(QStringLiteral("inode")).toString().toLongLong(&inode_ok);
    if (!device_ok || !inode_ok)
        return false;
    if (device)
        *device = d;
    if (inode)
        *inode = i;
    return true;
}

} // namespace vorlen::desktop::vault
