/*
 * Brings paths and names into the forms that the sync compares, stores and creates on disk.
 * Relative paths pass through normalize_relative_path first, and the ignore rules, comparison keys
 * and trash and subtree checks build on its result. A policy read from the root's file system says
 * whether names fold case; keys and the control-folder tests follow it. Remote names are cleaned
 * segment by segment and then made unique against the keys in use. The functions keep no changing
 * state between calls, and those that take a root may also ask the file system about it.
 */
#include "desktop_client/vault_sync/vault_sync_path_rules.h"

#include "core/desktop_diagnostics.h"

#include <QDateTime>
#include <QDir>
#include <QStringBuilder>
#include <QStringList>
#include <QFile>
#include <QFileInfo>
#include <QObject>

#include <charconv>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace vorlen::desktop::vault_sync {

namespace {

// Shared by batch_id and sync_root_id_from_batch_id, which undo each other; a change here makes
// batch ids already stored unreadable as root ids.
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
    // A folder that cannot be opened, or whose flags cannot be read, is reported as not folding
    // case.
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
    // The same bit written out, for kernel headers that do not define the name.
    return (flags & 0x40000000) != 0;
#endif
}

} // namespace

// Already canonical: nothing to trim, no leading "./", no doubled slash, not ".". Most paths a
// pass meets are, and they come back shared instead of rebuilt.
static bool vault_sync_path_rules_is_canonical(const QString &path)
{
    const qsizetype size = path.size();
    // Must come before the reads of the first and last character below.
    if (size == 0)
        return true;
    const QChar *text = path.constData();
    if (text[0].isSpace() || text[size - 1].isSpace())
        return false;
    // Only a leading "./" matters. Dot segments further in and a single '/' at either end pass, so
    // "a/./b/" is canonical here and comes back unchanged.
    if (size >= 2 && text[0] == u'.' && text[1] == u'/')
        return false;
    if (size == 1 && text[0] == u'.')
        return false;
    // One plain pass: this runs for nearly every path the planner touches.
    const char16_t *units = reinterpret_cast<const char16_t *>(text);
    // Starts at 1 because each unit is compared with the one before it.
    for (qsizetype i = 1; i < size; ++i) {
        if (units[i] == u'/' && units[i - 1] == u'/')
            return false;
    }
    // Native separators differ from '/' only on Windows.
    return QDir::separator() == u'/' || !path.contains(QDir::separator());
}

QString normalize_relative_path(const QString &path)
{
    if (vault_sync_path_rules_is_canonical(path))
        return path;
    // " ./a//b " becomes "./a//b" here, then "a//b", then "a/b".
    QString text = QDir::fromNativeSeparators(path).trimmed();
    while (text.startsWith(QLatin1String("./")))
        text.remove(0, 2);
    // One replace only halves a run of slashes: "a////b" gives "a//b", and the second round gives
    // "a/b".
    while (text.contains(QLatin1String("//")))
        text.replace(QLatin1String("//"), QLatin1String("/"));
    // The root itself is written as the empty path, so "." and "./." both end up empty.
    if (text == QLatin1String("."))
        return QString();
    return text;
}

QString parent_relative_path(const QString &path)
{
    const QString normalized = normalize_relative_path(path);
    const qsizetype slash = normalized.lastIndexOf(QLatin1Char('/'));
    // A top-level name has the root as its parent, given as the empty string; "a/b/c" gives "a/b".
    if (slash <= 0)
        return QString();
    return normalized.left(slash);
}

QString file_name(const QString &path)
{
    const QString normalized = normalize_relative_path(path);
    const qsizetype slash = normalized.lastIndexOf(QLatin1Char('/'));
    // With no slash the whole path is the name. The normalised path may still end in '/', in which
    // case the name is empty.
    return slash < 0 ? normalized : normalized.mid(slash + 1);
}

int path_depth(const QString &path)
{
    const QString normalized = normalize_relative_path(path);
    // The root has depth 0, "a" has 1 and "a/b" has 2.
    return normalized.isEmpty() ? 0 : static_cast<int>(normalized.count(QLatin1Char('/'))) + 1;
}

namespace {

// The general test, used for segments with non-ASCII characters. Its names, prefixes and suffixes
// must stay the same as those in ascii_segment_is_ignored, or a file would be treated differently
// according to its alphabet.
bool segment_is_ignored(const QString &segment)
{
    if (segment == QLatin1String(".") || segment == QLatin1String("..")
        || segment == QLatin1String(".vorlenfile-sync"))
        return true;
    // Entries in these three lists must be lower case, because they are compared with the
    // case-folded segment.
    static const QStringList names{
        QStringLiteral(".trashes"),        QStringLiteral(".ds_store"),
        QStringLiteral("thumbs.db"),       QStringLiteral(".fseventsd"),
        QStringLiteral("desktop.ini"),     QStringLiteral("$recycle.bin"),
        QStringLiteral(".temporaryitems"), QStringLiteral(".spotlight-v100"),
        QStringLiteral("system volume information"),
    };
    static const QStringList prefixes{QStringLiteral("._"), QStringLiteral("~$"), QStringLiteral(".#")};
    static const QStringList suffixes{
        QStringLiteral(".part"),       QStringLiteral(".tmp"),      QStringLiteral(".temp"),
        QStringLiteral(".swp"),        QStringLiteral(".swo"),      QStringLiteral(".crdownload"),
        QStringLiteral(".download"),   QStringLiteral(".partial"),  QStringLiteral("~"),
    };
    const QString folded = segment.toCaseFolded();
    if (names.contains(folded))
        return true;
    for (const QString &prefix : prefixes) {
        if (folded.startsWith(prefix))
            return true;
    }
    for (const QString &suffix : suffixes) {
        if (folded.endsWith(suffix))
            return true;
    }
    // Editor auto-save copies such as "#notes#".
    return folded.size() >= 2 && folded.startsWith(QLatin1Char('#')) && folded.endsWith(QLatin1Char('#'));
}

// ASCII lower case of one UTF-16 unit; other units unchanged.
inline char16_t ascii_lower(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? char16_t(c + (u'a' - u'A')) : c;
}

// The part of the segment from `offset` equals the lower-case ASCII text, ignoring ASCII case.
template <std::size_t N>
bool ascii_part_is(QStringView segment, qsizetype offset, const char (&lower)[N])
{
    // The array includes the literal's closing NUL, which is not part of the text.
    constexpr qsizetype length = qsizetype(N) - 1;
    // A negative offset comes from a suffix longer than the segment: ".part" against "a" gives 1 -
    // 5 = -4, which is no match.
    if (offset < 0 || offset + length > segment.size())
        return false;
    const QChar *text = segment.data() + offset;
    for (qsizetype i = 0; i < length; ++i) {
        if (ascii_lower(text[i].unicode()) != char16_t(lower[i]))
            return false;
    }
    return true;
}

// The same rule as segment_is_ignored for a segment of ASCII characters, whose case folding
// is ASCII lower case: compared in place, without folding a copy.
bool ascii_segment_is_ignored(QStringView segment)
{
    const qsizetype size = segment.size();
    // Taking the literal by reference keeps its array type, so sizeof gives its characters plus
    // the NUL. Passed by value it would decay to a pointer and the length would be lost.
    const auto is = [&](const auto &name) {
        return size == qsizetype(sizeof(name)) - 1 && ascii_part_is(segment, 0, name);
    };
    const auto starts = [&](const auto &prefix) { return ascii_part_is(segment, 0, prefix); };
    const auto ends = [&](const auto &suffix) {
        return ascii_part_is(segment, size - (qsizetype(sizeof(suffix)) - 1), suffix);
    };
    // Compared with exact case; the overload of path_is_ignored that takes a policy adds other
    // spellings of the control folder where the volume folds case.
    if (segment == QLatin1StringView(".") || segment == QLatin1StringView("..")
        || segment == QLatin1StringView(".vorlenfile-sync"))
        return true;
    if (is(".trashes") || is(".ds_store") || is("thumbs.db") || is(".fseventsd") || is("desktop.ini")
        || is("$recycle.bin") || is(".temporaryitems") || is(".spotlight-v100")
        || is("system volume information"))
        return true;
    if (starts("._") || starts("~$") || starts(".#"))
        return true;
    if (ends(".part") || ends(".tmp") || ends(".temp") || ends(".swp") || ends(".swo")
        || ends(".crdownload") || ends(".download") || ends(".partial") || ends("~"))
        return true;
    // The size check keeps a lone "#" from matching as both its own start and end.
    return size >= 2 && segment.front() == u'#' && segment.back() == u'#';
}

bool view_is_ascii(QStringView text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

} // namespace

// One ignored segment anywhere makes the whole path ignored, so everything below an ignored folder
// is ignored as well. The empty path, meaning the root, is ignored too.
bool path_is_ignored(const QString &path)
{
    const QString normalized = normalize_relative_path(path);
    if (normalized.isEmpty())
        return true;
    // On this platform only a leading '/' makes a path absolute, and a leading ':' names a
    // resource; both take the general test.
    const QChar first = normalized.front();
    // The first character decides whether the costlier isRelativePath call is needed at all;
    // ordinary relative paths skip it.
    if ((first == u'/' || first == u':' || QDir::separator() != u'/')
        && !QDir::isRelativePath(normalized))
        return true;
    const QStringView text(normalized);
    qsizetype start = 0;
    // In "a/bc" the segments are 0 to 1 and 2 to 4; start then becomes 5, past the size of 4, and
    // the loop ends.
    while (start <= text.size()) {
        qsizetype end = text.indexOf(u'/', start);
        if (end < 0)
            end = text.size();
        // Empty segments, as after a trailing '/', are passed over.
        if (end > start) {
            const QStringView segment = text.sliced(start, end - start);
            // ASCII segments are tested in place; others are copied to a string so that Unicode
            // case folding applies.
            if (view_is_ascii(segment) ? ascii_segment_is_ignored(segment)
                                       : segment_is_ignored(segment.toString()))
                return true;
        }
        start = end + 1;
    }
    return false;
}

namespace {

const QString kFoldedControlFolderName = QStringLiteral(".vorlenfile-sync");

// Compared as the volume compares: composed first, then case-folded, as the path keys are.
bool folds_to_control_folder(QStringView segment)
{
    // For ASCII text composing changes nothing and folding is plain lower case, so a comparison in
    // place gives the same answer without a copy.
    if (view_is_ascii(segment))
        return segment.size() == kFoldedControlFolderName.size()
            && ascii_part_is(segment, 0, ".vorlenfile-sync");
    // Non-ASCII text can still fold to the ASCII name: the long s (U+017F), for one, folds to a
    // plain "s".
    return segment.toString().normalized(QString::NormalizationForm_C).toCaseFolded()
        == kFoldedControlFolderName;
}

} // namespace

bool path_is_ignored(const QString &path, const LocalPathPolicy &policy)
{
    if (path_is_ignored(path))
        return true;
    // Where case counts, ".Vorlenfile-Sync" is an ordinary folder of the user's and stays in the
    // sync.
    if (!policy.case_insensitive)
        return false;
    const QString normalized = normalize_relative_path(path);
    for (const QStringView segment : QStringView(normalized).split(u'/', Qt::SkipEmptyParts)) {
        if (folds_to_control_folder(segment))
            return true;
    }
    return false;
}

namespace {

// The fingerprint's characters, two numbers in decimal and the colon between them: at most 40.
struct FingerprintDigits
{
    FingerprintDigits(std::int64_t size, std::int64_t modified_ms)
    {
        // A 64-bit integer takes at most 19 digits and a sign, so 20 places are enough and
        // to_chars cannot run out of room.
        char *end = std::to_chars(digits, digits + 20, size).ptr;
        *end++ = ':';
        end = std::to_chars(end, digits + sizeof digits, modified_ms).ptr;
        length = end - digits;
    }
    // Holds no closing NUL, so readers must pass length along with it.
    char digits[48];
    qsizetype length = 0;
};

} // namespace

// A size of 1024 and a time of 1700000000000 give "1024:1700000000000". A negative size or a time
// that is not positive gives the empty string; a size of 0 is valid.
QString local_fingerprint(std::int64_t size, std::int64_t modified_ms)
{
    if (size < 0 || modified_ms <= 0)
        return QString();
    // Made where it is read (a scanned entry keeps none): one block at its exact size.
    const FingerprintDigits made(size, modified_ms);
    return QString::fromLatin1(made.digits, made.length);
}

// Same answer as comparing the text with local_fingerprint, without building a string. The empty
// text therefore matches values that have no fingerprint.
bool local_fingerprint_equals(const QString &text, std::int64_t size, std::int64_t modified_ms)
{
    if (size < 0 || modified_ms <= 0)
        return text.isEmpty();
    const FingerprintDigits made(size, modified_ms);
    return text == QLatin1StringView(made.digits, made.length);
}

bool local_fingerprint_equals(QByteArrayView utf8, std::int64_t size, std::int64_t modified_ms)
{
    if (size < 0 || modified_ms <= 0)
        return utf8.isEmpty();
    // Its characters are all ASCII: the bytes are equal exactly when the texts are.
    const FingerprintDigits made(size, modified_ms);
    return utf8 == QByteArrayView(made.digits, made.length);
}

QString batch_id(const QString &sync_root_id)
{
    return kBatchPrefix + sync_root_id.trimmed();
}

// Gives the id back from a text made by batch_id: "vault-sync:abc" gives "abc". Another prefix, or
// nothing after the prefix, gives no value.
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

namespace {

QString action_stamp_or_now(const QString &stamp)
{
    const QString trimmed = stamp.trimmed();
    if (!trimmed.isEmpty())
        return trimmed;
    // The stamp is in UTC and counts whole seconds, so two calls within one second get the same
    // one. Pass a stamp where several paths must share it.
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-hhmmss"));
}

// A name whose only dot leads it (".env") is all stem; its extension is still what follows.
QString name_with_tag(const QString &name, const QString &tag)
{
    // With the tag " (x)", "a.tar.gz" becomes "a.tar (x).gz", ".env" becomes ".env (x).env", and
    // "name." becomes "name (x)" without its dot.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    QString stem = dot < 0 ? name : name.left(dot);
    if (stem.isEmpty())
        stem = name;
    const QString extension = dot < 0 ? QString() : name.mid(dot + 1);
    return extension.isEmpty() ? stem + tag : stem + tag + QLatin1Char('.') + extension;
}

} // namespace

// The copy stays in the folder of the original: "docs/a.txt" with the stamp "S" gives "docs/a
// (VorlenFile conflict S).txt". The path is not normalised, and a bare name comes back with "./"
// in front.
QString conflict_path(const QString &path, const QString &stamp)
{
    const QString tag = QStringLiteral(" (VorlenFile conflict %1)").arg(action_stamp_or_now(stamp));
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString name = slash < 0 ? path : path.mid(slash + 1);
    const QString directory = slash < 0 ? QStringLiteral(".") : slash == 0 ? QStringLiteral("/") : path.left(slash);
    const QString copy = name_with_tag(name, tag);
    // The root directory already ends in '/', so adding another would give "//name".
    return directory == QLatin1String("/") ? directory + copy : directory + QLatin1Char('/') + copy;
}

QString trash_path(const QString &root, const QString &relative_path, const QString &stamp)
{
    // The relative path is kept whole below the stamp, so entries of the same name from different
    // folders do not collide. Both values go into one arg call, so a "%1" inside a file name is
    // not taken for a placeholder.
    return QDir(root).filePath(QStringLiteral(".vorlenfile-sync/trash/%1/%2")
                                   .arg(action_stamp_or_now(stamp), normalize_relative_path(relative_path)));
}

// Returns the normalised path, or no value when it is empty, absolute, holds a NUL, has a "." or
// ".." segment or starts in the control folder.
std::optional<QString> vault_sync_safe_trash_relative_path(const QString &path)
{
    const QString normalized = normalize_relative_path(path);
    // A U+0000 would cut the name short at the system call, so the trash would touch another entry.
    if (normalized.isEmpty() || !QDir::isRelativePath(normalized) || normalized.contains(QChar(0)))
        return std::nullopt;
    const QStringList segments = normalized.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &segment : segments) {
        if (segment == QLatin1String(".") || segment == QLatin1String(".."))
            return std::nullopt;
    }
    // Tested without case whatever the volume, and only for the first segment, since the control
    // folder sits directly below the root.
    if (!segments.isEmpty() && segments.front().toCaseFolded() == QLatin1String(".vorlenfile-sync"))
        return std::nullopt;
    return normalized;
}

bool vault_sync_tracking_path_in_subtree(const QString &path, const QString &folder_path)
{
    const QString folder = normalize_relative_path(folder_path);
    // An empty folder path would mean the root; it is answered with false, not with every path.
    if (folder.isEmpty())
        return false;
    const QString normalized = normalize_relative_path(path);
    // The added '/' keeps siblings apart: "a/b" and "a/b/c" lie in "a/b", but "a/bc" does not.
    // Case counts here.
    return normalized == folder || normalized.startsWith(folder + QLatin1Char('/'));
}

QString vault_sync_item_kind(const vault::VaultSyncItem &item)
{
    const QString kind = item.object_kind.trimmed().toLower();
    // "directory" and "folder" are two spellings of one kind; other kinds come back trimmed and in
    // lower case.
    return kind == QLatin1String("directory") ? QStringLiteral("folder") : kind;
}

namespace {

template <typename Row>
bool revision_needs_confirmation(const Row &tracked, const vault::VaultSyncItem &remote_item)
{
    // The same version needs nothing, whatever the ids: decided before trimming them.
    if (tracked.object_version == remote_item.object_version)
        return false;
    const QString object_id = tracked.object_id.trimmed();
    // Only a live tracked row and a remote item for the same non-empty object id qualify, and the
    // remote item must not be waiting for deletion. A version that differs in either direction
    // counts, not just a newer one.
    return !tracked.deleted && !object_id.isEmpty() && object_id == remote_item.object_id.trimmed()
        && !remote_item.is_pending_delete && tracked.object_version != remote_item.object_version;
}

} // namespace

bool sync_revision_needs_confirmation(const DesktopVaultSyncItem &tracked, const vault::VaultSyncItem &remote_item)
{
    return revision_needs_confirmation(tracked, remote_item);
}

bool sync_revision_needs_confirmation(const VaultSyncTrackedRow &tracked, const vault::VaultSyncItem &remote_item)
{
    return revision_needs_confirmation(tracked, remote_item);
}

LocalPathPolicy local_path_policy_for_root(const QString &root)
{
    LocalPathPolicy policy;
    policy.platform = LocalPathPlatform::Posix;
    // The answer for an empty root or a failed statfs. Assuming that names fold means two names
    // differing only in case are kept apart, which does no harm on a volume that would have held
    // both.
    policy.case_insensitive = true;
    if (root.isEmpty())
        return policy;
    const QByteArray path = QFile::encodeName(QFileInfo(root).absoluteFilePath());
    struct statfs info = {};
    if (::statfs(path.constData(), &info) != 0)
        return policy;
    // f_type is signed on common platforms. Values with the top bit set, such as the Btrfs and
    // F2FS ones, could arrive sign-extended and miss their case labels without the mask.
    const auto type = static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFUL;
    switch (type) {
    case kExtMagic:
    case kF2fsMagic:
        // These file systems set folding per folder, so the magic number alone does not settle it.
        // The flag is read from the root folder only.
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

// The key is for comparing, not for opening files: on a folding volume "Docs/A.txt" gives
// "docs/a.txt". Keys can be compared with each other only if they were made under the same policy.
QString materialized_relative_path_key(const QString &path, const LocalPathPolicy &policy)
{
    const QString normalized = normalize_relative_path(path);
    // A volume that folds case also takes a composed and a decomposed name as one, as the
    // planner compares them: composing first keeps the two from getting one local path each.
    return policy.case_insensitive
        ? normalized.normalized(QString::NormalizationForm_C).toCaseFolded()
        : normalized;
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
        // An empty root names no volume to ask, so Host gets the default of the function above, in
        // which names fold.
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
    // Host and Posix both answer false here, so only an explicit Windows platform brings in the
    // stricter rules.
    return platform == LocalPathPlatform::Windows;
}

bool reserved_on_windows(const QString &name)
{
    // The first dot counts, not the last: "con.tar.gz" has the base "CON" and is reserved.
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    const QString base = (dot < 0 ? name : name.left(dot)).trimmed().toUpper();
    if (base == QLatin1String("CON") || base == QLatin1String("PRN") || base == QLatin1String("AUX")
        || base == QLatin1String("NUL"))
        return true;
    // COM1 to COM9 and LPT1 to LPT9 match; "COM0" and "COM10" do not. The size check also makes
    // at(3) valid.
    return base.size() == 4 && (base.startsWith(QLatin1String("COM")) || base.startsWith(QLatin1String("LPT")))
           && base.at(3) >= QLatin1Char('1') && base.at(3) <= QLatin1Char('9');
}

QString safe_fallback(const QString &fallback, LocalPathPlatform platform)
{
    if (fallback.trimmed().isEmpty())
        return QStringLiteral("Vault item");
    // Passing an empty fallback ends the recursion: if the fallback is unusable too, the next call
    // returns "Vault item".
    return materialize_path_segment(fallback, QString(), platform);
}

} // namespace

// Makes one local file name from a remote one. Unusable characters become '_', and a name with
// nothing usable left is replaced by the cleaned fallback or, failing that, by "Vault item".
QString materialize_path_segment(const QString &name, const QString &fallback, LocalPathPlatform platform)
{
    QString s = name.trimmed();
    s.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Only the part after the last separator of either kind is kept, so "a\b/c.txt" gives "c.txt"
    // and a name that ends in a separator gives an empty one.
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
            // A valid pair is copied whole, and the ++i steps over its second half. A half on its
            // own has no valid UTF-8 form, so it becomes '_' like other unusable characters.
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

    // These would name the folder itself or its parent instead of an entry in it.
    if (t == QLatin1String(".") || t == QLatin1String(".."))
        return fallback.isEmpty() ? QStringLiteral("Vault item") : materialize_path_segment(fallback, QString(), platform);
    if (windows) {
        // Windows drops dots and spaces at the end of a name, so the file would otherwise be found
        // under a different name from the one kept here: "a. ." becomes "a".
        while (!t.isEmpty() && (t.endsWith(QLatin1Char('.')) || t.endsWith(QLatin1Char(' '))))
            t.chop(1);
        // "con.txt" becomes "_con.txt", which no longer has a reserved base.
        if (!t.isEmpty() && reserved_on_windows(t))
            t.prepend(QLatin1Char('_'));
    }
    return t.isEmpty() ? safe_fallback(fallback, platform) : t;
}

QString materialize_path_segment(
    const QString &name, const QString &fallback, const LocalPathPolicy &policy)
{
    const QString t = materialize_path_segment(name, fallback, policy.platform);
    // The cleaned name is tested, not the given one, because cleaning can bring the control
    // folder's name out: "x/.Vorlenfile-Sync" is cut to ".Vorlenfile-Sync".
    if (!policy.case_insensitive || !folds_to_control_folder(t))
        return t;
    // The fallback gets the same test: "Vault item" cannot fold to the control folder.
    return fallback.trimmed().isEmpty() ? QStringLiteral("Vault item")
                                        : materialize_path_segment(fallback, QString(), policy);
}

namespace {

// Every segment is already a safe name on a POSIX volume (nothing to trim or replace, not "."
// or ".."), so making each safe would give the path back unchanged.
bool segments_already_safe(const QString &canonical)
{
    const QStringView text(canonical);
    // Needs a non-empty path, since front and back read a character; materialize_relative_path
    // returns earlier for an empty one.
    if (text.front() == u'/' || text.back() == u'/')
        return false;
    qsizetype start = 0;
    while (start <= text.size()) {
        qsizetype end = text.indexOf(u'/', start);
        if (end < 0)
            end = text.size();
        const QStringView segment = text.sliced(start, end - start);
        if (segment.isEmpty() || segment == QLatin1StringView(".") || segment == QLatin1StringView("..")
            || segment.front().isSpace() || segment.back().isSpace())
            return false;
        for (const QChar c : segment) {
            // Even a valid surrogate pair answers false. That only sends the path the slower way,
            // where the pair is kept.
            if (c.unicode() < 0x20 || c == u'\\' || c.isSurrogate())
                return false;
        }
        start = end + 1;
    }
    return true;
}

} // namespace

QString materialize_relative_path(const QString &path, const QString &fallback, LocalPathPlatform platform)
{
    const QString canonical = normalize_relative_path(path);
    if (canonical.isEmpty())
        return QString();
    // The common case: the canonical string is returned shared, with no splitting or joining.
    if (!windows_rules(platform) && segments_already_safe(canonical))
        return canonical;
    QStringList segments;
    for (const QString &segment : canonical.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        segments.append(materialize_path_segment(segment, fallback, platform));
    return normalize_relative_path(segments.join(QLatin1Char('/')));
}

QString materialize_relative_path(
    const QString &path, const QString &fallback, const LocalPathPolicy &policy)
{
    const QString plain = materialize_relative_path(path, fallback, policy.platform);
    if (!policy.case_insensitive || plain.isEmpty())
        return plain;
    bool folded = false;
    // Looks before rebuilding, because few paths hold such a segment and the others can return the
    // string they already have.
    for (const QStringView segment : QStringView(plain).split(u'/', Qt::SkipEmptyParts))
        folded = folded || folds_to_control_folder(segment);
    if (!folded)
        return plain;
    QStringList segments;
    for (const QString &segment : plain.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        segments.append(materialize_path_segment(segment, fallback, policy));
    return normalize_relative_path(segments.join(QLatin1Char('/')));
}

namespace {

QString append_object_suffix_to_relative_path(const QString &path, const QString &object_id)
{
    const QString name = file_name(path);
    const QString parent = parent_relative_path(path);
    // The tag comes from a fingerprint of the object id and not from the id as it stands. If its
    // first eight characters were "1a2b3c4d", "docs/a.txt" would become "docs/a (1a2b3c4d).txt".
    const QString tag = QStringLiteral(" (%1)").arg(diagnostic_fingerprint(object_id, 12).left(8));
    const QString tagged = name_with_tag(name, tag);
    // A top-level name has an empty parent; joining regardless would put a '/' in front and make
    // the path absolute.
    return parent.isEmpty() ? tagged : QString(parent % QLatin1Char('/') % tagged);
}

} // namespace

QString materialize_unique_relative_path(const QString &path, const QString &object_id,
                                         const QSet<QString> &used_keys, const LocalPathPolicy &policy)
{
    // The set must hold keys from materialized_relative_path_key under this same policy, not plain
    // paths, or clashes that differ only in case go unseen.
    return materialize_unique_relative_path_among(
        path, object_id, [&used_keys](const QString &key) { return used_keys.contains(key); },
        policy);
}

QString materialize_unique_relative_path_among(const QString &path, const QString &object_id,
    const std::function<bool(const QString &key)> &key_in_use, const LocalPathPolicy &policy)
{
    // The object id doubles as the fallback name for segments that cannot be used locally. The
    // chosen path is not recorded as used, so a caller placing several items must add its key
    // before asking for the next.
    const QString plain = materialize_relative_path(path, object_id, policy);
    if (plain.isEmpty())
        return QString();
    if (!key_in_use(materialized_relative_path_key(plain, policy)))
        return plain;
    QString candidate = append_object_suffix_to_relative_path(plain, object_id);
    // Each number gives another tag, and the keys in use are finite, so this ends.
    for (qint64 n = 2; key_in_use(materialized_relative_path_key(candidate, policy)); ++n)
        candidate = append_object_suffix_to_relative_path(
            plain, object_id.trimmed() + QLatin1Char('-') + QString::number(n));
    return candidate;
}

// ---- Absolute paths of a sync root ----------------------------------------------------------

namespace {

// Must stay lower case, because it is compared with case-folded text.
const QString kControlFolderName = QStringLiteral(".vorlenfile-sync");

// A NUL would cut the path short at the system call and name something else.
bool holds_nul(const QString &text)
{
    return text.contains(QChar(u'\0'));
}

bool is_real_directory(const QString &path)
{
    const QFileInfo info(path);
    // isDir follows links and is true for a link to a folder, so the separate link test is what
    // refuses those.
    return info.exists() && info.isDir() && !info.isSymLink();
}

} // namespace

QString vault_sync_clean_absolute_path(const QString &path)
{
    if (path.isEmpty())
        return QString();
    // Works on the text: "/a/./b/../c" becomes "/a/c", links are not resolved and the path need
    // not exist. A relative path is taken from the current working directory.
    return QDir::cleanPath(QDir::fromNativeSeparators(QFileInfo(path).absoluteFilePath()));
}

bool vault_sync_path_inside_or_equal(const QString &path, const QString &container)
{
    const QString clean_path = vault_sync_clean_absolute_path(path);
    const QString clean_container = vault_sync_clean_absolute_path(container);
    // Equality is tested first because the prefix below ends in '/', which the container's own
    // path lacks. Two empty paths also count as equal.
    if (clean_path == clean_container)
        return true;
    if (clean_container.isEmpty())
        return false;
    // The root "/" already ends with the separator.
    const QString prefix = clean_container.endsWith(QLatin1Char('/'))
        ? clean_container
        : clean_container + QLatin1Char('/');
    // The separator in the prefix keeps "/sync2/a" from counting as inside "/sync".
    return clean_path.startsWith(prefix);
}

QString vault_sync_trash_root_path(const QString &root)
{
    const QString trimmed = root.trimmed();
    if (trimmed.isEmpty())
        return QString();
    // The same folder in which trash_path places its stamped subfolders; the two texts must change
    // together.
    return QDir(trimmed).filePath(QStringLiteral(".vorlenfile-sync/trash"));
}

bool vault_sync_path_uses_control_root(const QString &root, const QString &path)
{
    const QString clean_root = vault_sync_clean_absolute_path(root);
    const QString clean_path = vault_sync_clean_absolute_path(path);
    if (clean_root.isEmpty() || !vault_sync_path_inside_or_equal(clean_path, clean_root))
        return false;
    const QString relative = normalize_relative_path(QDir(clean_root).relativeFilePath(clean_path));
    // For the root itself the relative path is "." and normalises to nothing, so the answer is
    // false. Otherwise the top folder decides, compared without case on every volume.
    const QString first = relative.section(QLatin1Char('/'), 0, 0);
    return first.toCaseFolded() == kControlFolderName;
}

// Checks that the path lies in the root and that the root and every folder from there down to the
// path exist as real folders, not links. The last segment must be a folder too. Where an error
// pointer is given, it gets the reason on failure and is cleared on success.
bool vault_sync_validate_existing_real_directory_chain(
    const QString &root, const QString &path, QString *error)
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
    // Both paths have been cleaned, so ".." is already worked out: "/sync/../other" is compared as
    // "/other" and refused.
    if (clean_root.isEmpty() || !vault_sync_path_inside_or_equal(clean_path, clean_root))
        return fail(QObject::tr("The local sync path is outside the configured sync folder."));
    if (!is_real_directory(clean_root))
        return fail(QObject::tr("The local sync folder is not a safe directory."));
    const QString relative = normalize_relative_path(QDir(clean_root).relativeFilePath(clean_path));
    QString current = clean_root;
    // Walks down one folder at a time: for "a/b" below "/r" it tests "/r/a" and then "/r/a/b".
    // Testing only the last would miss a link higher up, which the system follows silently. For
    // the root itself there are no segments and the test above is enough.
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
