#include "desktop_client/vault_sync/vault_sync_path_rules.h"

#include <QDir>
#include <QStringList>
#include <QFile>
#include <QFileInfo>
#include <QObject>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace vorlen::desktop::vault_sync {

namespace {

const QString kBatchPrefix = QStringLiteral("vault-sync:");

// Filesystem magic numbers as statfs reports them.
constexpr unsigned long kExtMagic = 0xEF53UL;
constexpr unsigned long kF2fsMagic = 0xF2F52010UL;
constexpr unsigned long kXfsMagic = 0x58465342UL;
constexpr unsigned long kBtrfsMagic = 0x9123683EUL;
constexpr unsigned long kTmpfsMagic = 0x01021994UL;
constexpr unsigned long kOverlayMagic = 0x794C7630UL;
constexpr unsigned long kZfsMagic = 0x2FC12FC1UL;
constexpr unsigned long kSquashfsMagic = 0x73717368UL;

// ext4 and f2fs can fold case per folder; a root created with the casefold flag compares
// names without case.
bool root_has_casefold_flag(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    const int rc = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
    ::close(fd);
    if (rc != 0)
        return false;
#ifdef FS_CASEFOLD_FL
    return (flags & FS_CASEFOLD_FL) != 0;
#else
    return (flags & 0x40000000) != 0;
#endif
}

} // namespace

QString normalize_relative_path(const QString &path)
{
    QString text = QDir::fromNativeSeparators(path).trimmed();
    while (text.startsWith(QLatin1String("./")))
        text.remove(0, 2);
    while (text.contains(QLatin1String("//")))
        text.replace(QLatin1String("//"), QLatin1String("/"));
    if (text == QLatin1String("."))
        return QString();
    return text;
}

QString parent_relative_path(const QString &path)
{
    const QString normalized = normalize_relative_path(path);
    const qsizetype slash = normalized.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0)
        return QString();
    return normalized.left(slash);
}

QString file_name(const QString &path)
{
    const QString normalized = normalize_relative_path(path);
    const qsizetype slash = normalized.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? normalized : normalized.mid(slash + 1);
}

QString batch_id(const QString &sync_root_id)
{
    return kBatchPrefix + sync_root_id.trimmed();
}

std::optional<QString> sync_root_id_from_batch_id(const QString &batch_id)
{
    const QString trimmed = batch_id.trimmed();
    if (!trimmed.startsWith(kBatchPrefix))
        return std::nullopt;
    const QString rest = trimmed.mid(kBatchPrefix.size()).trimmed();
    if (rest.isEmpty())
        return std::nullopt;
    return rest;
}

LocalPathPolicy local_path_policy_for_root(const QString &root)
{
    LocalPathPolicy policy;
    policy.platform = LocalPathPlatform::Posix;
    policy.case_insensitive = true;
    if (root.isEmpty())
        return policy;
    const QByteArray path = QFile::encodeName(QFileInfo(root).absoluteFilePath());
    struct statfs info = {};
    if (::statfs(path.constData(), &info) != 0)
        return policy;
    const auto type = static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFUL;
    switch (type) {
    case kExtMagic:
    case kF2fsMagic:
        policy.case_insensitive = root_has_casefold_flag(path);
        break;
    case kXfsMagic:
    case kBtrfsMagic:
    case kTmpfsMagic:
    case kOverlayMagic:
    case kZfsMagic:
    case kSquashfsMagic:
        policy.case_insensitive = false;
        break;
    default:
        // vfat, exfat, ntfs3, SMB and whatever we do not know: assume names fold.
        policy.case_insensitive = true;
        break;
    }
    return policy;
}

QString materialized_relative_path_key(const QString &path, const LocalPathPolicy &policy)
{
    const QString normalized = normalize_relative_path(path);
    return policy.case_insensitive ? normalized.toCaseFolded() : normalized;
}

QString materialized_relative_path_key(const QString &path, LocalPathPlatform platform)
{
    LocalPathPolicy policy;
    switch (platform) {
    case LocalPathPlatform::Windows:
        policy.platform = LocalPathPlatform::Windows;
        policy.case_insensitive = true;
        break;
    case LocalPathPlatform::Posix:
        policy.case_insensitive = false;
        break;
    case LocalPathPlatform::Host:
        policy = local_path_policy_for_root(QString());
        break;
    }
    return materialized_relative_path_key(path, policy);
}

// ---- Remote names made into local ones ------------------------------------------------------

namespace {

// This machine's file systems take any character but the separators.
bool windows_rules(LocalPathPlatform platform)
{
    return platform == LocalPathPlatform::Windows;
}

bool reserved_on_windows(const QString &name)
{
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    const QString base = (dot < 0 ? name : name.left(dot)).trimmed().toUpper();
    if (base == QLatin1String("CON") || base == QLatin1String("PRN") || base == QLatin1String("AUX")
        || base == QLatin1String("NUL"))
        return true;
    return base.size() == 4 && (base.startsWith(QLatin1String("COM")) || base.startsWith(QLatin1String("LPT")))
           && base.at(3) >= QLatin1Char('1') && base.at(3) <= QLatin1Char('9');
}

QString safe_fallback(const QString &fallback, LocalPathPlatform platform)
{
    if (fallback.trimmed().isEmpty())
        return QStringLiteral("Vault item");
    return materialize_path_segment(fallback, QString(), platform);
}

} // namespace

QString materialize_path_segment(const QString &name, const QString &fallback, LocalPathPlatform platform)
{
    QString s = name.trimmed();
    s.replace(QLatin1Char('\\'), QLatin1Char('/'));
    s = s.mid(s.lastIndexOf(QLatin1Char('/')) + 1).trimmed();

    const bool windows = windows_rules(platform);
    static const QString windows_unusable = QStringLiteral("<>:\"|?*");
    QString t;
    t.reserve(s.size());
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s.at(i);
        bool unusable = c.unicode() < 0x20 || c == QLatin1Char('/') || c == QLatin1Char('\\')
                        || (windows && windows_unusable.contains(c));
        if (c.isHighSurrogate()) {
            if (i + 1 < s.size() && s.at(i + 1).isLowSurrogate()) {
                t.append(c);
                t.append(s.at(++i));
                continue;
            }
            unusable = true;
        } else if (c.isLowSurrogate()) {
            unusable = true;
        }
        t.append(unusable ? QChar(QLatin1Char('_')) : c);
    }
    t = t.trimmed();

    if (t == QLatin1String(".") || t == QLatin1String(".."))
        return fallback.isEmpty() ? QStringLiteral("Vault item") : materialize_path_segment(fallback, QString(), platform);
    if (windows) {
        while (!t.isEmpty() && (t.endsWith(QLatin1Char('.')) || t.endsWith(QLatin1Char(' '))))
            t.chop(1);
        if (!t.isEmpty() && reserved_on_windows(t))
            t.prepend(QLatin1Char('_'));
    }
    return t.isEmpty() ? safe_fallback(fallback, platform) : t;
}

QString materialize_relative_path(const QString &path, const QString &fallback, LocalPathPlatform platform)
{
    const QString canonical = normalize_relative_path(path);
    if (canonical.isEmpty())
        return QString();
    QStringList segments;
    for (const QString &segment : canonical.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        segments.append(materialize_path_segment(segment, fallback, platform));
    return normalize_relative_path(segments.join(QLatin1Char('/')));
}

// ---- Absolute paths of a sync root ----------------------------------------------------------

namespace {

const QString kControlFolderName = QStringLiteral(".vorlenfile-sync");

// A NUL would cut the path short at the system call and name something else.
bool holds_nul(const QString &text)
{
    return text.contains(QChar(u'\0'));
}

bool is_real_directory(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() && info.isDir() && !info.isSymLink();
}

} // namespace

QString vault_sync_clean_absolute_path(const QString &path)
{
    if (path.isEmpty())
        return QString();
    return QDir::cleanPath(QDir::fromNativeSeparators(QFileInfo(path).absoluteFilePath()));
}

bool vault_sync_path_inside_or_equal(const QString &path, const QString &container)
{
    const QString clean_path = vault_sync_clean_absolute_path(path);
    const QString clean_container = vault_sync_clean_absolute_path(container);
    if (clean_path == clean_container)
        return true;
    if (clean_container.isEmpty())
        return false;
    // The root "/" already ends with the separator.
    const QString prefix = clean_container.endsWith(QLatin1Char('/'))
                               ? clean_container
                               : clean_container + QLatin1Char('/');
    return clean_path.startsWith(prefix);
}

QString vault_sync_trash_root_path(const QString &root)
{
    const QString trimmed = root.trimmed();
    if (trimmed.isEmpty())
        return QString();
    return QDir(trimmed).filePath(QStringLiteral(".vorlenfile-sync/trash"));
}

bool vault_sync_path_uses_control_root(const QString &root, const QString &path)
{
    const QString clean_root = vault_sync_clean_absolute_path(root);
    const QString clean_path = vault_sync_clean_absolute_path(path);
    if (clean_root.isEmpty() || !vault_sync_path_inside_or_equal(clean_path, clean_root))
        return false;
    const QString relative = normalize_relative_path(QDir(clean_root).relativeFilePath(clean_path));
    const QString first = relative.section(QLatin1Char('/'), 0, 0);
    return first.toCaseFolded() == kControlFolderName;
}

bool vault_sync_validate_existing_real_directory_chain(const QString &root, const QString &path, QString *error)
{
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    if (holds_nul(root))
        return fail(QObject::tr("The local sync folder is not a safe directory."));
    if (holds_nul(path))
        return fail(QObject::tr("The local sync path is outside the configured sync folder."));
    const QString clean_root = vault_sync_clean_absolute_path(root);
    const QString clean_path = vault_sync_clean_absolute_path(path);
    if (clean_root.isEmpty() || !vault_sync_path_inside_or_equal(clean_path, clean_root))
        return fail(QObject::tr("The local sync path is outside the configured sync folder."));
    if (!is_real_directory(clean_root))
        return fail(QObject::tr("The local sync folder is not a safe directory."));
    const QString relative = normalize_relative_path(QDir(clean_root).relativeFilePath(clean_path));
    QString current = clean_root;
    for (const QString &segment : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        current = QDir(current).filePath(segment);
        if (!is_real_directory(current))
            return fail(QObject::tr("A linked or non-folder item blocks the local sync path."));
    }
    if (error)
        error->clear();
    return true;
}

} // namespace vorlen::desktop::vault_sync
