/*
 * Moves local items within a sync root, above all into its trash, by a rename that refuses to
 * overwrite, and supplies the identity, device and path checks those moves depend on. The two
 * trash entry points share one template, which validates the text paths and then loops over
 * candidate destinations. Each candidate goes to the bound rename, which opens the root and both
 * parents, compares identities, renames between the held folders, syncs them and proves the result
 * or reverses it. An identity is the device and inode number of a folder or regular file, so it
 * follows the item and not its name. The one state shared between calls is the rename script for
 * tests, kept behind a mutex.
 */
#include "desktop_client/vault_sync/vault_sync_filesystem.h"
#include "desktop_client/vault_sync/vault_sync_filesystem_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/vault_sync/vault_sync_filesystem_testing.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QStringList>
#include <QUuid>

#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <type_traits>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vorlen::desktop::vault_sync {

namespace {

using relay::Descriptor;

// O_NOFOLLOW covers just the last component of a name, which is enough here because these flags
// are used to open a single name relative to a held folder.
constexpr int kDirectoryOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The first attempt takes the requested target and the other 32 take fresh batch folders. The
// final message of the trash rename says 32 retries in words, so both have to change together.
constexpr int kTrashDestinationAttempts = 33;

// Repeats a system call that a signal interrupted. The call must report failure as a negative
// result with errno set. errno is left as the last attempt set it, so callers can read it straight
// afterwards.
template <typename Call> int fs_retry_eintr(Call call)
{
    int result = -1;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

// A NUL would cut the text short at the system call and name something else.
bool fs_holds_nul(const QString &text)
{
    return text.contains(QChar(u'\0'));
}

// Accepts a name that means exactly one entry of a folder. A slash would make the *at calls walk
// further down, and ".." would climb out of the folder the descriptor stands for.
bool fs_usable_name(const QByteArray &name)
{
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/')
        && !name.contains('\0');
}

// Gives the untranslated system description, or an empty text for 0, so a result without an error
// carries no message.
QString fs_system_text(int error_number)
{
    if (error_number == 0)
        return QString();
    // strerrordesc_np returns null for a number it does not know, hence the fallback below.
    const char *description = ::strerrordesc_np(error_number);
    return description ? QString::fromUtf8(description)
                       : QStringLiteral("Unknown error %1").arg(error_number);
}

// Links, sockets, pipes and devices get no identity. An empty optional compares unequal to any
// real identity, so callers that compare against an expected one treat such an item as a changed
// one.
std::optional<VaultSyncNativePathIdentity> fs_identity_of(const struct stat &st)
{
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
        return std::nullopt;
    VaultSyncNativePathIdentity identity;
    identity.volume_id = static_cast<quint64>(st.st_dev);
    // A Linux inode number fits the low half, so the high half stays 0. It still takes part in
    // comparisons and in the text form.
    identity.object_id_high = 0;
    identity.object_id_low = static_cast<quint64>(st.st_ino);
    return identity;
}

// Expects a cleaned absolute path: "/a/b" gives "/a", and "/a" gives "/" because its one slash is
// at index 0.
QString fs_parent_path(const QString &clean)
{
    const qsizetype slash = clean.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : clean.left(slash);
}

// Log lines carry this short fingerprint in place of the user's path.
QString fs_fingerprint(const QString &path)
{
    return diagnostic_fingerprint(path, 12);
}

// Opens the root itself without following a link at its own name; the folders above it are
// the user's choice and are reached as the system resolves them.
Descriptor fs_open_root(const QString &clean_root)
{
    // A relative path would be resolved against the working directory of the process, so it is
    // refused along with empty text.
    if (clean_root.isEmpty() || fs_holds_nul(clean_root)
        || !clean_root.startsWith(QLatin1Char('/')))
        return {};
    // "/" has no name of its own below a parent, so the two-step opening that follows cannot be
    // used for it.
    if (clean_root == QLatin1String("/"))
        return relay::detail::open_unix_directory(clean_root, false);
    const Descriptor above
        = relay::detail::open_unix_directory(fs_parent_path(clean_root), false, true);
    if (!above.valid())
        return {};
    const QByteArray name = clean_root.mid(clean_root.lastIndexOf(QLatin1Char('/')) + 1).toUtf8();
    // If the last name is a link, the call fails and the descriptor comes back invalid. Every
    // caller tests for that or compares an identity that will then be empty.
    return Descriptor(fs_retry_eintr(
        [&] { return ::openat(above.get(), name.constData(), kDirectoryOpenFlags); }));
}

// A held folder descriptor may be a search-only one, which cannot be synced: reopen it.
void fs_sync_directory(int fd, const QString &path_for_log)
{
    // "." is looked up from the held descriptor and not from a path, so this is the same folder
    // even if it was renamed in the meantime.
    const Descriptor readable(
        fs_retry_eintr([&] { return ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    // Stays -1 when the reopening fails, so that failure reaches the warning below with its own
    // errno.
    int rc = -1;
    if (readable.valid())
        rc = fs_retry_eintr([&] { return ::fsync(readable.get()); });
    // A failed sync is logged and nothing more: the function returns nothing, and callers go on as
    // if the folder had been written.
    if (rc != 0) {
        const int error_number = errno;
        VF_LOG_WARNING("vault_sync fsync_failed dir_fp={} errno={}", fs_fingerprint(path_for_log),
            error_number);
    }
}

// ---- The test switch ------------------------------------------------------------------------

struct FsRenameScriptState
{
    // Guards both the script and the counter, since renames may run on several threads while a
    // test sets the script.
    std::mutex mutex;
    VaultSyncNativeRenameScript script;
    // Renames counted since the script was last set. The count moves only while the script has a
    // hook.
    int calls = 0;
};

// The state is a function-local static, built on first use, so it does not depend on the
// initialization order of other globals.
FsRenameScriptState &fs_rename_script_state()
{
    static FsRenameScriptState state;
    return state;
}

// Builds a failed result. rename_error tells whether the number stands for the rename call itself.
// An EINVAL from our own argument check must not be mapped, because renameat2 reports the same
// number when a file system lacks the no-replace flag.
VaultSyncAtomicNoReplaceRenameResult fs_rename_failure(int error_number, bool rename_error)
{
    VaultSyncAtomicNoReplaceRenameResult result;
    result.error_number = error_number;
    result.message = fs_system_text(error_number);
    if (!rename_error) {
        result.status = VaultSyncNoReplaceRenameStatus::Failed;
        return result;
    }
    // One mapping for every exclusive rename of the client.
    switch (relay::detail::native_failure(error_number).status) {
    case relay::RelayAtomicRenameStatus::DestinationExists:
        result.status = VaultSyncNoReplaceRenameStatus::DestinationExists;
        break;
    case relay::RelayAtomicRenameStatus::CrossDevice:
        result.status = VaultSyncNoReplaceRenameStatus::CrossDevice;
        break;
    case relay::RelayAtomicRenameStatus::Unsupported:
        result.status = VaultSyncNoReplaceRenameStatus::Unsupported;
        break;
    default:
        result.status = VaultSyncNoReplaceRenameStatus::Failed;
        break;
    }
    return result;
}

// ---- Proofs of the bound rename -------------------------------------------------------------

struct FsBoundState
{
    // What was verified before the rename. The root is kept as a path because the proof afterwards
    // has to walk from it again.
    QString clean_root;
    VaultSyncNativePathIdentity root_identity;
    VaultSyncBoundRelativePath source;
    VaultSyncBoundRelativePath destination;
    VaultSyncNativePathIdentity source_parent_identity;
    VaultSyncNativePathIdentity destination_parent_identity;
    // The leaf names as the UTF-8 bytes handed to the system calls, made once so the check, the
    // rename and the proof all use the same bytes.
    QByteArray source_name;
    QByteArray destination_name;
};

// Either both descriptors are valid or neither is; a half-filled pair is not returned.
struct FsFreshParents
{
    Descriptor source_parent;
    Descriptor destination_parent;
};

// The root and both parents reached again by path; empty descriptors unless all three are
// still the folders seen before the rename.
FsFreshParents fs_reopen_parents(const FsBoundState &state)
{
    FsFreshParents fresh;
    const Descriptor root = fs_open_root(state.clean_root);
    // A root that can no longer be read yields an empty identity, which differs from the stored
    // one, so failure and replacement are handled alike.
    if (!root.valid() || vault_sync_native_identity_from_fd(root.get()) != state.root_identity)
        return fresh;
    Descriptor source_parent(
        vault_sync_open_bound_directory(root.get(), state.source.parent_segments));
    Descriptor destination_parent(
        vault_sync_open_bound_directory(root.get(), state.destination.parent_segments));
    // A parent that could not be opened arrives here as -1. The identity lookup turns that into an
    // empty value, so no separate validity test is needed.
    if (vault_sync_native_identity_from_fd(source_parent.get()) != state.source_parent_identity
        || vault_sync_native_identity_from_fd(destination_parent.get())
            != state.destination_parent_identity)
        return fresh;
    // Handed over only after both parents matched, which keeps the promise of empty descriptors on
    // any mismatch.
    fresh.source_parent = std::move(source_parent);
    fresh.destination_parent = std::move(destination_parent);
    return fresh;
}

// The argument is the kind that was asked for, not the kind that was found.
QString fs_file_kind_message(VaultSyncTrashSourceKind kind)
{
    return kind == VaultSyncTrashSourceKind::File
        ? QObject::tr("The local trash source is not a regular file.")
        : QObject::tr("The local trash source is not a directory.");
}

} // namespace

// Lends the file-local way of opening a root to other code, so both follow the same rule about a
// link at the root's own name.
relay::Descriptor detail::open_sync_root_directory(const QString &clean_root)
{
    return fs_open_root(clean_root);
}

// Installs the hooks that every later no-replace rename consults, and restarts the numbering so
// the first of them sees index 0. An empty script switches the hooks off. A rename that has
// already taken its copy keeps the old one.
void set_vault_sync_native_rename_script_for_tests(VaultSyncNativeRenameScript script)
{
    FsRenameScriptState &state = fs_rename_script_state();
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.script = std::move(script);
    state.calls = 0;
}

// ---- Identity text --------------------------------------------------------------------------

namespace {

// "v1" and three 64-bit numbers in hex after a colon each: at most 54 characters.
struct NativeIdentityDigits
{
    // Writes volume, high and low part in that order, in lower case and without leading zeros.
    // Volume 0x803, high 0 and low 255 give "v1:803:0:ff", a length of 11.
    explicit NativeIdentityDigits(const VaultSyncNativePathIdentity &identity)
    {
        // The first two characters are already in place from the member initializer, which runs
        // before the constructor body.
        char *end = digits + 2;
        for (const quint64 part :
            { identity.volume_id, identity.object_id_high, identity.object_id_low }) {
            *end++ = ':';
            // A 64-bit number needs at most 16 hex digits, so the three parts add at most 51
            // characters to the first two. The 64-byte buffer cannot run out, and the error code
            // of to_chars needs no check.
            end = std::to_chars(end, digits + sizeof digits, part, 16).ptr;
        }
        length = end - digits;
    }
    char digits[64] = { 'v', '1' };
    // Callers build their views from this length, so the text does not rely on a terminating zero.
    qsizetype length = 0;
};

// "v1" and three parts of one to sixteen hex digits after a colon each, in either case; what
// their text would be is left to the caller to check.
template <typename Char>
std::optional<VaultSyncNativePathIdentity> fs_identity_parts(const Char *text, qsizetype size)
{
    // The shortest valid text is "v1:0:0:0" with 8 characters. Testing the size first also keeps
    // an empty view from being read.
    if (size < 8 || text[0] != Char('v') || text[1] != Char('1'))
        return std::nullopt;
    quint64 parts[3] = {};
    qsizetype at = 2;
    for (quint64 &part : parts) {
        if (at >= size || text[at] != Char(':'))
            return std::nullopt;
        // Steps over the colon and remembers where the digits start, so that an empty part can be
        // told from a part that is zero.
        const qsizetype begin = ++at;
        // Stops after 16 digits, the most that 64 bits hold, so the shift below cannot lose
        // anything. A seventeenth digit stays unread and then fails the test for a colon or for
        // the end of the text.
        for (; at < size && at - begin < 16; ++at) {
            // Plain char may be signed. Made unsigned, a byte above 0x7F compares as a large value
            // and ends the digits.
            const auto u = static_cast<std::make_unsigned_t<Char>>(text[at]);
            unsigned digit = 0;
            if (u >= '0' && u <= '9')
                digit = u - '0';
            else if (u >= 'a' && u <= 'f')
                digit = u - 'a' + 10;
            else if (u >= 'A' && u <= 'F')
                digit = u - 'A' + 10;
            else
                break;
            // Each digit moves the earlier ones up by four bits: "1f" goes from 1 to 0x1f, which
            // is 31.
            part = (part << 4) | digit;
        }
        // Refuses a part without digits, such as the first one in "v1::00:0".
        if (at == begin)
            return std::nullopt;
    }
    // Whatever follows the third part makes the text invalid, be it a fourth part, a trailing
    // space or a digit too many.
    if (at != size)
        return std::nullopt;
    return VaultSyncNativePathIdentity { parts[0], parts[1], parts[2] };
}

} // namespace

// Writes the one canonical text of an identity, which is also the one text that the exact readers
// accept for it.
QString vault_sync_native_path_identity_string(const VaultSyncNativePathIdentity &identity)
{
    // One block at its exact size: rows and entries make the text each time it is read.
    const NativeIdentityDigits made(identity);
    return QString::fromLatin1(made.digits, made.length);
}

// Compares against digits made on the stack, so no QString is allocated. The comparison is exact:
// upper case or a leading zero makes it false even though the numbers agree.
bool vault_sync_native_path_identity_string_equals(
    const QString &text, const VaultSyncNativePathIdentity &identity)
{
    const NativeIdentityDigits made(identity);
    return text == QLatin1StringView(made.digits, made.length);
}

bool vault_sync_native_path_identity_string_equals(
    QByteArrayView utf8, const VaultSyncNativePathIdentity &identity)
{
    // Its characters are all ASCII: the bytes are equal exactly when the texts are.
    const NativeIdentityDigits made(identity);
    return utf8 == QByteArrayView(made.digits, made.length);
}

// Reads the canonical text and nothing else. The parsed numbers are written out again and compared
// with the input, so "v1:01:0:2" parses to 1, 0 and 2 but is refused because its canonical text is
// "v1:1:0:2". Two different accepted texts therefore mean two different identities.
std::optional<VaultSyncNativePathIdentity> vault_sync_native_path_identity_from_exact_string(
    const QString &text)
{
    const auto identity = fs_identity_parts(QStringView(text).utf16(), text.size());
    if (!identity || !vault_sync_native_path_identity_string_equals(text, *identity))
        return std::nullopt;
    return identity;
}

// Applies the same round trip to raw bytes, without first converting them to a QString.
std::optional<VaultSyncNativePathIdentity> vault_sync_native_path_identity_from_exact_string(
    QByteArrayView utf8)
{
    const auto identity = fs_identity_parts(utf8.data(), utf8.size());
    if (!identity || !vault_sync_native_path_identity_string_equals(utf8, *identity))
        return std::nullopt;
    return identity;
}

namespace {

// Reads one part for the tolerant reader. Unlike the exact one it puts no limit on the number of
// characters, so any count of leading zeros is accepted as long as the value fits 64 bits.
std::optional<quint64> fs_parse_hex64(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    quint64 value = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        unsigned digit = 0;
        if (u >= u'0' && u <= u'9')
            digit = u - u'0';
        else if (u >= u'a' && u <= u'f')
            digit = u - u'a' + 10;
        else if (u >= u'A' && u <= u'F')
            digit = u - u'A' + 10;
        else
            return std::nullopt;
        // Above this bound the top four bits are in use and the shift would drop them. Fifteen f
        // digits just equal the bound, so a sixteenth is taken and a seventeenth refused.
        if (value > (~quint64(0) >> 4))
            return std::nullopt;
        value = (value << 4) | digit;
    }
    return value;
}

} // namespace

// The tolerant reader: surrounding white space, upper case and leading zeros are allowed. "
// v1:01:0:FF " gives 1, 0 and 255, which the exact reader refuses. Use the exact one where the
// text itself serves as a key.
std::optional<VaultSyncNativePathIdentity> vault_sync_native_path_identity_from_string(
    const QString &text)
{
    // Empty parts are kept so that they count. With them dropped, "v1::0:1:2" would shrink to four
    // parts and pass.
    const QStringList parts = text.trimmed().split(QLatin1Char(':'), Qt::KeepEmptyParts);
    if (parts.size() != 4 || parts.at(0) != QLatin1String("v1"))
        return std::nullopt;
    const auto volume = fs_parse_hex64(parts.at(1));
    const auto high = fs_parse_hex64(parts.at(2));
    const auto low = fs_parse_hex64(parts.at(3));
    if (!volume || !high || !low)
        return std::nullopt;
    return VaultSyncNativePathIdentity { *volume, *high, *low };
}

// ---- Identity and probes --------------------------------------------------------------------

std::optional<VaultSyncNativePathIdentity> vault_sync_native_path_identity(const QString &path)
{
    // Checked on the text as given, before any cleaning or conversion takes place.
    if (fs_holds_nul(path))
        return std::nullopt;
    const QString clean = vault_sync_clean_absolute_path(path);
    if (clean.isEmpty())
        return std::nullopt;
    struct stat st
    {
    };
    // lstat looks at the last name itself, so a link there is seen as a link and gets no identity.
    // Links in the folders above are resolved by the system as usual.
    if (::lstat(clean.toUtf8().constData(), &st) != 0)
        return std::nullopt;
    return fs_identity_of(st);
}

// Without an expected identity the answer is false, and so it is for an absent or unreadable path.
// False therefore means "not proven to be the same", not "proven to be different".
bool vault_sync_native_path_identity_matches(
    const QString &path, const std::optional<VaultSyncNativePathIdentity> &expected)
{
    if (!expected)
        return false;
    const auto current = vault_sync_native_path_identity(path);
    return current && *current == *expected;
}

// Tells three cases apart: present, missing and could not tell. A link counts as present even when
// its target is gone. The path is used as given, without cleaning.
VaultSyncNativePathProbeResult vault_sync_native_path_probe(const QString &path)
{
    VaultSyncNativePathProbeResult result;
    if (fs_holds_nul(path) || path.isEmpty()) {
        // Unknown is never absent.
        result.state = VaultSyncNativePathState::Failed;
        result.error_number = EINVAL;
        result.message = fs_system_text(EINVAL);
        return result;
    }
    struct stat st
    {
    };
    if (::lstat(path.toUtf8().constData(), &st) == 0) {
        result.state = VaultSyncNativePathState::Present;
        return result;
    }
    // errno is saved at once, before another call can overwrite it.
    result.error_number = errno;
    result.message = fs_system_text(result.error_number);
    // ENOENT means that a name is absent, and ENOTDIR that something above it is no folder; either
    // way the path names nothing. Other errors, such as EACCES, leave the question open and must
    // not be read as absence.
    result.state = (result.error_number == ENOENT || result.error_number == ENOTDIR)
        ? VaultSyncNativePathState::Missing
        : VaultSyncNativePathState::Failed;
    return result;
}

// Identifies the open folder or file itself, whatever its path names by now. A negative descriptor
// gives an empty result, so the outcome of a failed open can be passed in directly.
std::optional<VaultSyncNativePathIdentity> vault_sync_native_identity_from_fd(int fd)
{
    if (fd < 0)
        return std::nullopt;
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    return fs_identity_of(st);
}

// For a caller that already holds a stat result: the identity then describes the very item that
// was inspected, without a second lookup.
std::optional<VaultSyncNativePathIdentity> vault_sync_native_identity_of(const struct stat &status)
{
    return fs_identity_of(status);
}

// Looks the name up inside a held folder, so swapping a folder higher up in the path cannot
// redirect it. A link at the name has no identity.
std::optional<VaultSyncNativePathIdentity> vault_sync_native_identity_at(
    int directory_fd, const QByteArray &native_name)
{
    if (directory_fd < 0 || !fs_usable_name(native_name))
        return std::nullopt;
    struct stat st
    {
    };
    if (::fstatat(directory_fd, native_name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return fs_identity_of(st);
}

// True just when the system says the name does not exist. A bad descriptor, an unusable name or
// any other error gives false, so a false answer does not prove that the entry is there.
bool vault_sync_bound_entry_absent_at(int directory_fd, const QByteArray &native_name)
{
    if (directory_fd < 0 || !fs_usable_name(native_name))
        return false;
    struct stat st
    {
    };
    // The operands must keep this order: errno has a meaning only after fstatat has failed.
    return ::fstatat(directory_fd, native_name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0
        && errno == ENOENT;
}

// Gives the device as "major:minor", for example "8:1", or nothing when the path cannot be read.
// The path has to exist, which is why callers ask about the parent of a destination that is still
// to be made.
QByteArray vault_sync_storage_device_id(const QString &path)
{
    if (fs_holds_nul(path))
        return QByteArray();
    const QString clean = vault_sync_clean_absolute_path(path);
    if (clean.isEmpty())
        return QByteArray();
    struct stat st
    {
    };
    if (::lstat(clean.toUtf8().constData(), &st) != 0)
        return QByteArray();
    return QByteArray::number(static_cast<quint64>(major(st.st_dev))) + ':'
        + QByteArray::number(static_cast<quint64>(minor(st.st_dev)));
}

bool vault_sync_paths_share_expected_storage_device(
    const QString &a, const QString &b, const QByteArray &expected_device_id)
{
    const QByteArray device_a = vault_sync_storage_device_id(a);
    const QByteArray device_b = vault_sync_storage_device_id(b);
    // Two unreadable paths both give an empty id. Testing for empty first keeps them from passing
    // as equal.
    if (device_a.isEmpty() || device_b.isEmpty() || device_a != device_b)
        return false;
    // An empty expected id means the caller has none, and then it is enough that both paths agree.
    return expected_device_id.isEmpty() || device_a == expected_device_id;
}

// ---- Bound folders and changes --------------------------------------------------------------

std::optional<VaultSyncBoundRelativePath> vault_sync_bound_relative_path(
    const QString &root, const QString &path)
{
    // Splits a path into the folders below the root and the last name. With root "/data/sync", the
    // path "/data/sync/a/b.txt" gives the parent segments "a" and the leaf "b.txt".
    if (fs_holds_nul(root) || fs_holds_nul(path))
        return std::nullopt;
    const QString clean_root = vault_sync_clean_absolute_path(root);
    const QString clean_path = vault_sync_clean_absolute_path(path);
    // The root itself is refused because it has no parent inside the root to rename it from.
    if (clean_root.isEmpty() || clean_root == clean_path
        || !vault_sync_path_inside_or_equal(clean_path, clean_root))
        return std::nullopt;
    const QString relative = normalize_relative_path(QDir(clean_root).relativeFilePath(clean_path));
    const QStringList segments = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (segments.isEmpty())
        return std::nullopt;
    for (const QString &segment : segments) {
        // A dot segment would make the descriptor walk leave the folder that the text check
        // approved.
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return std::nullopt;
    }
    // An item directly below the root ends up with no parent segments; its parent is then the root
    // folder itself.
    VaultSyncBoundRelativePath bound;
    bound.leaf_name = segments.last();
    bound.parent_segments = segments.mid(0, segments.size() - 1);
    return bound;
}

// Returns a raw descriptor that the caller owns and must close, or -1. Both uses below the root
// wrap it in a Descriptor at once.
int vault_sync_open_bound_directory(int directory_fd, const QList<QString> &segments)
{
    // All names are checked before the first folder is opened, so a bad one deep in the list costs
    // no system call.
    for (const QString &segment : segments) {
        if (!fs_usable_name(segment.toUtf8()))
            return -1;
    }
    return relay::detail::open_unix_directory_at(directory_fd, segments, false, false).release();
}

// Creates the missing folders between root and target one level at a time, each inside the
// descriptor of the level above. The root must already exist and is not created. A target equal to
// the root has no segments and succeeds without creating anything.
bool vault_sync_ensure_real_directory_tree(
    const QString &root, const QString &target, QString *error)
{
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    if (fs_holds_nul(root) || fs_holds_nul(target))
        return fail(QObject::tr("The sync trash destination is not valid."));
    const QString clean_root = vault_sync_clean_absolute_path(root);
    const QString clean_target = vault_sync_clean_absolute_path(target);
    if (clean_root.isEmpty() || !vault_sync_path_inside_or_equal(clean_target, clean_root))
        return fail(QObject::tr("The sync trash destination is outside the local sync folder."));
    const QFileInfo root_info(clean_root);
    // exists and isDir follow links, so a link to a folder passes both; the separate link test is
    // what refuses it.
    if (!root_info.exists() || !root_info.isDir() || root_info.isSymLink())
        return fail(QObject::tr("The local sync folder is not a safe directory."));
    const QString relative
        = normalize_relative_path(QDir(clean_root).relativeFilePath(clean_target));
    const QStringList segments = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &segment : segments) {
        if (segment == QLatin1String(".") || segment == QLatin1String(".."))
            return fail(QObject::tr("The sync trash destination is not valid."));
    }
    Descriptor current = fs_open_root(clean_root);
    if (!current.valid())
        return fail(
            QObject::tr("Could not bind the local sync folder while preparing a directory."));
    // Used for log fingerprints only; the walk itself goes by descriptor.
    QString current_path = clean_root;
    for (const QString &segment : segments) {
        const QByteArray name = segment.toUtf8();
        // Mode 0700 keeps new folders private to the user.
        const int made
            = fs_retry_eintr([&] { return ::mkdirat(current.get(), name.constData(), 0700); });
        // An existing entry is fine here, whether it is old or was made a moment ago by someone
        // else. The opening below decides whether it is a real folder.
        if (made != 0 && errno != EEXIST)
            return fail(QObject::tr("Could not create the local sync trash folder."));
        // The new entry lives in the parent, so the parent is what has to be synced. An entry that
        // was already there needs no sync.
        if (made == 0)
            fs_sync_directory(current.get(), current_path);
        // Opens the entry even right after creating it, since another process could have replaced
        // it in between.
        Descriptor next = relay::detail::open_unix_directory_at(
            current.get(), QStringList { segment }, false, false);
        if (!next.valid())
            return fail(
                QObject::tr("A linked or non-folder item blocks the sync trash destination."));
        // The folder just opened becomes the parent for the next segment, so the walk does not
        // return to a path from the root.
        current = std::move(next);
        current_path = QDir(current_path).filePath(segment);
    }
    // Clears any text left from an earlier call, so an empty error goes with success.
    if (error)
        error->clear();
    return true;
}

// Prepares the place for a download: checks the text, checks the item there, creates the parent
// folders, then checks the item again. On success the parents exist, and the target is either
// absent or a regular file.
bool vault_sync_prepare_safe_download_path(
    const QString &root, const QString &target, QString *error)
{
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    if (fs_holds_nul(root) || fs_holds_nul(target))
        return fail(QObject::tr("Vault Sync refused an unsafe local download path."));
    const QString clean_root = vault_sync_clean_absolute_path(root);
    const QString clean_target = vault_sync_clean_absolute_path(target);
    // Downloads may not land on the root itself or inside the control folder where sync keeps its
    // own items.
    if (clean_root.isEmpty() || clean_target == clean_root
        || !vault_sync_path_inside_or_equal(clean_target, clean_root)
        || vault_sync_path_uses_control_root(clean_root, clean_target))
        return fail(QObject::tr("Vault Sync refused an unsafe local download path."));
    auto unsafe_item = [&clean_target] {
        // The link test comes first because exists follows links: a dangling link would look like
        // a free name.
        const QFileInfo info(clean_target);
        return info.isSymLink() || (info.exists() && !info.isFile());
    };
    if (unsafe_item())
        return fail(QObject::tr("A linked or non-file item blocks the local Vault download."));
    // This step has a lasting effect, the created folders, and it fills in the error text itself
    // when it fails.
    if (!vault_sync_ensure_real_directory_tree(clean_root, fs_parent_path(clean_target), error))
        return false;
    // Creating folders takes time in which an item can appear at the target, so the first look is
    // not relied on.
    if (unsafe_item())
        return fail(QObject::tr("The local Vault download path changed to an unsafe item."));
    if (error)
        error->clear();
    return true;
}

// The kernel tests the destination and moves the item in one step, so no other process can slip an
// item in between. Every no-replace move made here passes through this function, including the
// probe and the reversal.
VaultSyncAtomicNoReplaceRenameResult vault_sync_bound_native_no_replace_rename(
    int source_directory_fd, const QByteArray &source_name, int destination_directory_fd,
    const QByteArray &destination_name)
{
    // Reported as a plain failure and not mapped, so that a wrong argument is not mistaken for a
    // volume without the rename.
    if (source_directory_fd < 0 || destination_directory_fd < 0 || !fs_usable_name(source_name)
        || !fs_usable_name(destination_name))
        return fs_rename_failure(EINVAL, false);

    VaultSyncNativeRenameCall call;
    VaultSyncNativeRenameScript script;
    {
        // The script is copied under the lock and its hooks run after the lock is released. A hook
        // may therefore install another script without a deadlock.
        FsRenameScriptState &state = fs_rename_script_state();
        const std::lock_guard<std::mutex> lock(state.mutex);
        script = state.script;
        if (script.before_rename || script.after_rename)
            call.index = state.calls++;
    }
    call.source_name = source_name;
    call.destination_name = destination_name;
    if (script.before_rename) {
        // A nonzero answer is treated as an errno and replaces the real rename. It goes through
        // the same mapping, so a test can bring about each status.
        const int scripted = script.before_rename(call);
        if (scripted != 0)
            return fs_rename_failure(scripted, true);
    }

    // There is deliberately no second way: a volume without the exclusive rename reports
    // Unsupported and the caller decides.
    if (::renameat2(source_directory_fd, source_name.constData(), destination_directory_fd,
            destination_name.constData(), RENAME_NOREPLACE)
        != 0)
        return fs_rename_failure(errno, true);
    // Runs only after the item has really moved, which lets a test disturb the folders before the
    // caller proves the result.
    if (script.after_rename)
        script.after_rename(call);
    VaultSyncAtomicNoReplaceRenameResult done;
    done.status = VaultSyncNoReplaceRenameStatus::Succeeded;
    return done;
}

// Finds out by trying: it creates a small file in the control folder and renames it there. The
// control folder is created if it is absent. An obstacle before the rename gives Unknown, since it
// says nothing about the volume.
VaultSyncExclusiveRenameSupport vault_sync_probe_exclusive_rename(const QString &root)
{
    const QString clean_root = vault_sync_clean_absolute_path(root);
    const QString control = QDir(clean_root).filePath(QStringLiteral(".vorlenfile-sync"));
    QString error;
    if (clean_root.isEmpty() || !vault_sync_ensure_real_directory_tree(clean_root, control, &error))
        return VaultSyncExclusiveRenameSupport::Unknown;
    const Descriptor root_fd = fs_open_root(clean_root);
    if (!root_fd.valid())
        return VaultSyncExclusiveRenameSupport::Unknown;
    const Descriptor folder = relay::detail::open_unix_directory_at(
        root_fd.get(), QStringList { QStringLiteral(".vorlenfile-sync") }, false, false);
    if (!folder.valid())
        return VaultSyncExclusiveRenameSupport::Unknown;
    // The random part keeps two probes running at the same time from meeting each other's names.
    const QByteArray stem = QByteArrayLiteral(".rename-probe-")
        + QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1();
    const QByteArray from = stem + QByteArrayLiteral(".tmp");
    const QByteArray to = stem + QByteArrayLiteral("-placed.tmp");
    const int made = fs_retry_eintr([&] {
        // O_EXCL makes the call fail on an existing entry, so the later removal concerns a file
        // that was made here.
        return ::openat(folder.get(), from.constData(),
            O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (made < 0)
        return VaultSyncExclusiveRenameSupport::Unknown;
    ::close(made);
    // Uses the ordinary rename function, so a test script applies to the probe too and counts it
    // as one call.
    const VaultSyncAtomicNoReplaceRenameResult renamed
        = vault_sync_bound_native_no_replace_rename(folder.get(), from, folder.get(), to);
    ::unlinkat(folder.get(), from.constData(), 0);
    ::unlinkat(folder.get(), to.constData(), 0);
    // Both names were unlinked above, because the file sits under the first or the second
    // depending on how the rename ended.
    if (renamed.status == VaultSyncNoReplaceRenameStatus::Succeeded)
        return VaultSyncExclusiveRenameSupport::Supported;
    if (renamed.status == VaultSyncNoReplaceRenameStatus::Unsupported)
        return VaultSyncExclusiveRenameSupport::Unsupported;
    // A collision, a permission error or the like does not settle whether the volume has the
    // rename.
    return VaultSyncExclusiveRenameSupport::Unknown;
}

// Moves source to destination inside the root, provided both the root and the source are still the
// items the caller saw. Checks come first by path, then by descriptor; after the move the result
// is proven and, failing that, reversed. The parent folder of the destination must exist already.
VaultSyncBoundAtomicNoReplaceRenameResult vault_sync_bound_atomic_no_replace_rename(
    const QString &root, const QString &source, const QString &destination,
    const std::optional<VaultSyncNativePathIdentity> &root_identity,
    const std::optional<VaultSyncNativePathIdentity> &source_identity,
    const QByteArray &expected_device_id, const VaultSyncRenameBoundaryCallback &boundary_callback)
{
    VaultSyncBoundAtomicNoReplaceRenameResult result;
    const QString clean_root = vault_sync_clean_absolute_path(root);
    const QString clean_source = vault_sync_clean_absolute_path(source);
    const QString clean_destination = vault_sync_clean_absolute_path(destination);
    // The paths go in as given and not cleaned, so the NUL check inside sees the original text.
    const auto bound_source = vault_sync_bound_relative_path(root, source);
    const auto bound_destination = vault_sync_bound_relative_path(root, destination);
    // Both identities are required here. A caller that has none must read them first, as the trash
    // rename does.
    if (!root_identity || !source_identity || !bound_source || !bound_destination) {
        result.message = QObject::tr("The bound filesystem rename state is incomplete or unsafe.");
        return result;
    }

    const QByteArray root_device = vault_sync_storage_device_id(clean_root);
    const QByteArray source_device = vault_sync_storage_device_id(clean_source);
    // The destination itself should not exist yet, so its parent stands in for the device
    // comparison.
    const QByteArray destination_device
        = vault_sync_storage_device_id(fs_parent_path(clean_destination));
    // Source and destination parent must agree. The expected device is compared with the root's,
    // which notices that another volume is now mounted at the root.
    if (root_device.isEmpty() || source_device.isEmpty() || source_device != destination_device
        || (!expected_device_id.isEmpty() && root_device != expected_device_id)) {
        result.status = VaultSyncNoReplaceRenameStatus::CrossDevice;
        result.message
            = QObject::tr("The bound filesystem rename crossed or changed storage devices.");
        return result;
    }

    // From here on the folders are held open, so later changes to the paths cannot redirect the
    // rename.
    const Descriptor root_fd = fs_open_root(clean_root);
    if (!root_fd.valid() || vault_sync_native_identity_from_fd(root_fd.get()) != *root_identity) {
        result.message = QObject::tr("The local sync root changed before the bound rename.");
        return result;
    }
    const Descriptor source_parent(
        vault_sync_open_bound_directory(root_fd.get(), bound_source->parent_segments));
    const Descriptor destination_parent(
        vault_sync_open_bound_directory(root_fd.get(), bound_destination->parent_segments));
    if (!source_parent.valid() || !destination_parent.valid()) {
        result.message
            = QObject::tr("A linked or replaced parent directory blocked the bound rename.");
        return result;
    }

    FsBoundState state;
    state.clean_root = clean_root;
    state.root_identity = *root_identity;
    state.source = *bound_source;
    state.destination = *bound_destination;
    state.source_name = bound_source->leaf_name.toUtf8();
    state.destination_name = bound_destination->leaf_name.toUtf8();
    const auto source_parent_identity = vault_sync_native_identity_from_fd(source_parent.get());
    const auto destination_parent_identity
        = vault_sync_native_identity_from_fd(destination_parent.get());
    // Equal volume ids rule out a parent that lies on a volume mounted below the root. The source
    // name must still lead to the item that the caller scanned, and not to a newer one under the
    // same name.
    if (!source_parent_identity || !destination_parent_identity
        || source_parent_identity->volume_id != root_identity->volume_id
        || destination_parent_identity->volume_id != root_identity->volume_id
        || vault_sync_native_identity_at(source_parent.get(), state.source_name)
            != *source_identity) {
        result.message
            = QObject::tr("The bound rename source, destination, or storage identity changed.");
        return result;
    }
    state.source_parent_identity = *source_parent_identity;
    state.destination_parent_identity = *destination_parent_identity;

    // Gives the caller a last moment before the move. The source is checked again after it, so a
    // change made during the callback still stops the rename.
    if (boundary_callback)
        boundary_callback(clean_source, clean_destination);
    if (vault_sync_native_identity_at(source_parent.get(), state.source_name) != *source_identity) {
        result.message
            = QObject::tr("The bound rename source changed at the final operation boundary.");
        return result;
    }

    // The call moves whatever holds the name at that instant, not a particular identity. This is
    // why the result has to be proven afterwards.
    const VaultSyncAtomicNoReplaceRenameResult moved = vault_sync_bound_native_no_replace_rename(
        source_parent.get(), state.source_name, destination_parent.get(), state.destination_name);
    result.status = moved.status;
    result.error_number = moved.error_number;
    result.native_error = moved.message;
    if (moved.status != VaultSyncNoReplaceRenameStatus::Succeeded) {
        // Message and native_error are equal in this case. The trash rename uses that equality to
        // recognise a bare system text.
        result.message = moved.message;
        return result;
    }
    // The caller records the move only after this returns, so both folders reach the disk first.
    fs_sync_directory(source_parent.get(), fs_parent_path(clean_source));
    // A move changes two folders. With just one of them synced, a power loss could keep one half
    // of the change and lose the other.
    fs_sync_directory(destination_parent.get(), fs_parent_path(clean_destination));

    const auto destination_identity
        = vault_sync_native_identity_at(destination_parent.get(), state.destination_name);
    // First proof, through the held folders: the scanned item is at the destination and its old
    // name is free.
    bool proven = destination_identity == *source_identity
        && vault_sync_bound_entry_absent_at(source_parent.get(), state.source_name);
    if (proven) {
        // Second proof, by walking from the root again. Held descriptors keep working even when
        // their folder has been moved elsewhere, so only a fresh walk shows that the item can be
        // reached under the expected path.
        const FsFreshParents fresh = fs_reopen_parents(state);
        proven = fresh.source_parent.valid() && fresh.destination_parent.valid()
            && vault_sync_bound_entry_absent_at(fresh.source_parent.get(), state.source_name)
            && vault_sync_native_identity_at(fresh.destination_parent.get(), state.destination_name)
                == *source_identity;
    }
    if (proven) {
        result.status = VaultSyncNoReplaceRenameStatus::Succeeded;
        result.destination_identity = destination_identity;
        result.message.clear();
        return result;
    }

    // Something moved under us: put the item back where it was, again without replacing.
    result.status = VaultSyncNoReplaceRenameStatus::Failed;
    // The forward rename itself succeeded, so its numbers say nothing. From here these fields
    // describe the attempt to move back, if there is one.
    result.error_number = 0;
    result.native_error.clear();
    result.destination_identity.reset();
    bool restored = false;
    // Moves back only the item that was taken. If something else holds the destination name, it is
    // left alone and the reversal counts as failed.
    if (vault_sync_native_identity_at(destination_parent.get(), state.destination_name)
        == *source_identity) {
        // Uses the held folders again, so the item returns to the very folder it came from. If a
        // new item has taken the old name, the rename refuses and both stay.
        const VaultSyncAtomicNoReplaceRenameResult back
            = vault_sync_bound_native_no_replace_rename(destination_parent.get(),
                state.destination_name, source_parent.get(), state.source_name);
        result.error_number = back.error_number;
        result.native_error = back.message;
        if (back.status == VaultSyncNoReplaceRenameStatus::Succeeded) {
            fs_sync_directory(destination_parent.get(), fs_parent_path(clean_destination));
            fs_sync_directory(source_parent.get(), fs_parent_path(clean_source));
            // The same two proofs as for the forward move, with source and destination exchanged.
            restored = vault_sync_native_identity_at(source_parent.get(), state.source_name)
                    == *source_identity
                && vault_sync_bound_entry_absent_at(
                    destination_parent.get(), state.destination_name);
            if (restored) {
                const FsFreshParents fresh = fs_reopen_parents(state);
                restored = fresh.source_parent.valid() && fresh.destination_parent.valid()
                    && vault_sync_native_identity_at(fresh.source_parent.get(), state.source_name)
                        == *source_identity
                    && vault_sync_bound_entry_absent_at(
                        fresh.destination_parent.get(), state.destination_name);
            }
        }
    }
    VF_LOG_WARNING("vault_sync bound_rename_reversed root_fp={} source_fp={} destination_fp={} "
                   "restored={} errno={}",
        fs_fingerprint(clean_root), fs_fingerprint(clean_source), fs_fingerprint(clean_destination),
        restored, result.error_number);
    // The status is Failed in both cases. Only the message and the log line tell whether the item
    // is back in its place.
    result.message = restored
        ? QObject::tr("A bound filesystem path changed during the rename. The source was restored.")
        : QObject::tr(
            "A bound filesystem path changed during the rename and safe reversal failed.");
    return result;
}

// ---- Moves into the sync trash --------------------------------------------------------------

bool vault_sync_validate_trash_source(const QString &root, const QString &source,
    VaultSyncTrashSourceKind kind, bool *missing, QString *error)
{
    // Reset before any check, so an early failure does not leave an old value behind. A true
    // return can mean that the source is gone, so callers have to look at this flag as well.
    if (missing)
        *missing = false;
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    if (fs_holds_nul(root))
        return fail(QObject::tr("The local sync folder is not a real, readable, ready directory."));
    const QString clean_root = vault_sync_clean_absolute_path(root);
    const QFileInfo root_info(clean_root);
    const QString canonical_root = vault_sync_clean_absolute_path(root_info.canonicalFilePath());
    // The root is tested strictly because absence counts as success further down. If the root were
    // unreadable or not there, each item in it could look as if it had already been removed.
    if (clean_root.isEmpty() || !root_info.exists() || !root_info.isDir() || !root_info.isReadable()
        || root_info.isSymLink() || !QDir(clean_root).exists() || !QDir(clean_root).isReadable()
        || canonical_root.isEmpty() || vault_sync_storage_device_id(clean_root).isEmpty())
        return fail(QObject::tr("The local sync folder is not a real, readable, ready directory."));
    if (fs_holds_nul(source))
        return fail(QObject::tr("Vault Sync refused an unsafe local sync trash source."));
    const QString clean_source = vault_sync_clean_absolute_path(source);
    // Neither the root itself nor anything in the control folder, where the sync keeps its own
    // items, may be moved to the trash.
    if (clean_source.isEmpty() || clean_source == clean_root
        || !vault_sync_path_inside_or_equal(clean_source, clean_root)
        || vault_sync_path_uses_control_root(clean_root, clean_source))
        return fail(QObject::tr("Vault Sync refused an unsafe local sync trash source."));

    const QString relative
        = normalize_relative_path(QDir(clean_root).relativeFilePath(clean_source));
    const QStringList segments = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Walks from the root downwards and inspects each level, so a link in the middle of the path
    // is caught before anything below it is looked at.
    QString current = clean_root;
    for (qsizetype i = 0; i < segments.size(); ++i) {
        current = QDir(current).filePath(segments.at(i));
        // The probe comes before QFileInfo because exists gives the same false for an absent item
        // and for one that cannot be read.
        const VaultSyncNativePathProbeResult probe = vault_sync_native_path_probe(current);
        if (probe.state == VaultSyncNativePathState::Failed)
            return fail(QObject::tr(
                "Vault Sync could not safely inspect a local trash source component: %1")
                            .arg(probe.message));
        // Absence at any level settles it: for "a/b/c" it is enough that "a/b" is gone. The
        // function then reports success with the flag set.
        if (probe.state == VaultSyncNativePathState::Missing) {
            if (missing)
                *missing = true;
            if (error)
                error->clear();
            return true;
        }
        const QFileInfo info(current);
        if (info.isSymLink())
            return fail(QObject::tr("Vault Sync refused to follow a linked local trash source."));
        // The probe has just seen the item, so this means that it changed between the two looks.
        if (!info.exists())
            return fail(QObject::tr(
                "A local trash source component could not be verified after native inspection."));
        const bool last = i == segments.size() - 1;
        // Reads as: if this is not the last segment, or a tree is wanted, expect a folder,
        // otherwise a file. For "a/b.txt" with kind File, "a" must be a folder and "b.txt" a file.
        const bool right_kind
            = !last || kind == VaultSyncTrashSourceKind::Tree ? info.isDir() : info.isFile();
        if (!right_kind)
            return fail(fs_file_kind_message(kind));
    }

    // Both sides are compared with links resolved, so a root that is reached through a link higher
    // up still matches its own items.
    const QString canonical_source
        = vault_sync_clean_absolute_path(QFileInfo(clean_source).canonicalFilePath());
    if (canonical_source.isEmpty() || canonical_source == canonical_root
        || !vault_sync_path_inside_or_equal(canonical_source, canonical_root))
        return fail(
            QObject::tr("Vault Sync refused a trash source outside the real local sync folder."));
    if (error)
        error->clear();
    return true;
}

// Gives the same item path inside a new batch folder. With trash root "/data/t", the target
// "/data/t/b1/x/y.txt" becomes "/data/t/b1-", a random id, then "/x/y.txt".
QString vault_sync_fresh_batch_trash_path(const QString &target, const QString &trash_root)
{
    // Only a target inside the trash gets a sibling batch; anything else has none to offer.
    if (trash_root.trimmed().isEmpty() || !vault_sync_path_inside_or_equal(target, trash_root))
        return QString();
    const QString relative
        = normalize_relative_path(QDir(vault_sync_clean_absolute_path(trash_root))
                                      .relativeFilePath(vault_sync_clean_absolute_path(target)));
    const QStringList segments = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // A batch folder and at least one name inside it are needed. With a single segment there is
    // nothing to place in the new batch.
    if (segments.size() < 2)
        return QString();
    // The random part is new on each call. The trash rename passes the original target each time,
    // so the suffixes do not pile up.
    const QString batch
        = segments.first() + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::WithoutBraces);
    return QDir(QDir(trash_root).filePath(batch)).filePath(segments.mid(1).join(QLatin1Char('/')));
}

// Tries the requested target first and fresh batch folders after a collision. Every attempt
// repeats all the checks, because the source or the root may have changed during the one before.
VaultSyncCollisionSafeTrashRenameResult vault_sync_atomic_no_replace_trash_rename(
    const QString &root, const QString &source, const QString &target, const QString &trash_root,
    VaultSyncTrashSourceKind kind, const VaultSyncCancelPredicate &cancel,
    const QByteArray &expected_device_id,
    const std::optional<VaultSyncNativePathIdentity> &root_identity,
    const std::optional<VaultSyncNativePathIdentity> &source_identity,
    const VaultSyncRenameBoundaryCallback &boundary_callback)
{
    VaultSyncCollisionSafeTrashRenameResult result;
    const QString cancelled_text
        = QObject::tr("The sync trash operation was cancelled before the local item moved.");
    for (int attempt = 0; attempt < kTrashDestinationAttempts; ++attempt) {
        // Cancelling is asked about before folders are created and once more before the move.
        // After that the attempt runs to its end, so cancelled means that the item was not moved.
        if (cancel && cancel()) {
            result.cancelled = true;
            result.message = cancelled_text;
            return result;
        }
        QString destination = target;
        if (attempt > 0) {
            destination = vault_sync_fresh_batch_trash_path(target, trash_root);
            if (destination.isEmpty()) {
                result.message
                    = QObject::tr("Could not choose a collision-safe sync trash destination.");
                return result;
            }
        }
        const QString destination_parent
            = fs_parent_path(vault_sync_clean_absolute_path(destination));
        QString error;
        // The parents must exist before the device check and the rename, both of which look at
        // them.
        if (!vault_sync_ensure_real_directory_tree(root, destination_parent, &error)) {
            result.message = error;
            return result;
        }
        bool missing = false;
        if (!vault_sync_validate_trash_source(root, source, kind, &missing, &error)) {
            result.message = error;
            return result;
        }
        // The wanted state, the item no longer in place, is already reached. It is reported as
        // moved, with no trash path because nothing was put there.
        if (missing) {
            result.moved = true;
            result.already_absent = true;
            return result;
        }
        if (cancel && cancel()) {
            result.cancelled = true;
            result.message = cancelled_text;
            return result;
        }
        const auto current = vault_sync_native_path_identity(source);
        // Without an identity from a scan, the one just read is used. The comparison then holds by
        // itself, but the rename below is still tied to that item.
        const auto expected = source_identity ? source_identity : current;
        if (!current || !expected || *current != *expected) {
            result.native_error_code = static_cast<int>(VaultSyncNoReplaceRenameStatus::Failed);
            result.message = QObject::tr("The local item changed after Vault Sync scanned it.");
            return result;
        }
        // An identity given by the caller reaches back to the scan; one read here covers just this
        // attempt.
        const auto bound_root_identity
            = root_identity ? root_identity : vault_sync_native_path_identity(root);
        if (!bound_root_identity) {
            result.native_error_code = static_cast<int>(VaultSyncNoReplaceRenameStatus::Failed);
            result.message = QObject::tr(
                "Vault Sync could not bind the local sync root before moving the item.");
            return result;
        }
        if (!vault_sync_paths_share_expected_storage_device(
                source, destination_parent, expected_device_id)) {
            // native_error_code holds the rename status as a number, while the errno goes to
            // error_number. The two must not be mixed up.
            result.native_error_code
                = static_cast<int>(VaultSyncNoReplaceRenameStatus::CrossDevice);
            result.message = expected_device_id.isEmpty()
                ? QObject::tr("The local item and sync trash are not on the same volume.")
                : QObject::tr(
                    "The local item or sync trash changed storage devices before the move.");
            return result;
        }
        // The device check above went by path, so the root is compared once more in case it was
        // replaced meanwhile.
        if (!vault_sync_native_path_identity_matches(root, bound_root_identity)) {
            result.native_error_code = static_cast<int>(VaultSyncNoReplaceRenameStatus::Failed);
            result.message = QObject::tr(
                "The local sync folder changed before the item could move to sync trash.");
            return result;
        }
        const VaultSyncBoundAtomicNoReplaceRenameResult renamed
            = vault_sync_bound_atomic_no_replace_rename(root, source, destination,
                bound_root_identity, expected, expected_device_id, boundary_callback);
        // Overwritten on each attempt. When all attempts collide, the result therefore keeps the
        // DestinationExists of the last one.
        result.native_error_code = static_cast<int>(renamed.status);
        result.error_number = renamed.error_number;
        result.native_error = renamed.native_error;
        if (renamed.ok()) {
            // Reports the destination really used, which differs from the requested target after a
            // collision.
            result.trash_path = vault_sync_clean_absolute_path(destination);
            result.trashed_identity = renamed.destination_identity;
            result.moved = true;
            result.message.clear();
            return result;
        }
        // A taken name is the one failure that another batch folder can solve. All other failures
        // end the loop.
        if (renamed.status == VaultSyncNoReplaceRenameStatus::DestinationExists)
            continue;
        // A bare system text says less than our own sentence; it stays in native_error.
        const bool explained
            = !renamed.message.trimmed().isEmpty() && renamed.message != renamed.native_error;
        // A message equal to native_error is the plain system text and gets replaced; one written
        // by the bound rename is kept.
        if (explained)
            result.message = renamed.message;
        else if (renamed.status == VaultSyncNoReplaceRenameStatus::Unsupported)
            result.message = QObject::tr("A parent-bound atomic no-replace rename is unavailable "
                                         "for this sync trash operation.");
        else if (renamed.status == VaultSyncNoReplaceRenameStatus::CrossDevice)
            result.message
                = QObject::tr("The local item and sync trash are not on the same volume.");
        else
            result.message
                = QObject::tr("Vault Sync could not atomically move the local item to sync trash.");
        return result;
    }
    result.message
        = QObject::tr("Could not choose an unoccupied sync trash destination after 32 retries.");
    return result;
}

namespace {

// Shared by files and trees; the outcome type decides whether counts are kept. It settles
// everything that does not depend on the chosen destination, then leaves the attempts to the trash
// rename.
template <typename Outcome>
Outcome fs_trash_local_item(const QString &root, const QString &source, const QString &target,
    VaultSyncTrashSourceKind kind, const VaultSyncCancelPredicate &cancel,
    const QByteArray &expected_device_id,
    const std::optional<VaultSyncNativePathIdentity> &root_identity,
    const std::optional<VaultSyncNativePathIdentity> &source_identity,
    const VaultSyncRenameBoundaryCallback &boundary_callback)
{
    Outcome outcome;
    const QString clean_root = vault_sync_clean_absolute_path(root);
    const QString clean_source = vault_sync_clean_absolute_path(source);
    const QString clean_target = vault_sync_clean_absolute_path(target);
    // The trash root is derived from the sync root and not taken from the caller, so the target
    // can be measured against it.
    const QString trash_root
        = vault_sync_clean_absolute_path(vault_sync_trash_root_path(clean_root));

    bool missing = false;
    QString error;
    // An early check, so that a bad source creates no folders. The trash rename repeats it right
    // before each move.
    if (!vault_sync_validate_trash_source(root, source, kind, &missing, &error)) {
        outcome.message = error;
        return outcome;
    }
    // The target must lie below the trash root; the trash root itself is refused.
    if (fs_holds_nul(target) || trash_root.isEmpty() || clean_target == trash_root
        || !vault_sync_path_inside_or_equal(clean_target, trash_root)) {
        outcome.message = QObject::tr("Vault Sync refused an unsafe sync trash destination.");
        return outcome;
    }
    // Comes after the target check, so a wrong target is reported even when the source is already
    // gone.
    if (missing) {
        outcome.moved = true;
        outcome.already_absent = true;
        return outcome;
    }
    // if constexpr keeps the count fields out of the instantiation for files. A tree moves by one
    // rename of its top folder, so one directory is counted, whatever it contains.
    if constexpr (std::is_same_v<Outcome, VaultSyncTreeTrashOutcome>)
        outcome.directories = 1;
    const VaultSyncCollisionSafeTrashRenameResult moved = vault_sync_atomic_no_replace_trash_rename(
        clean_root, clean_source, clean_target, trash_root, kind, cancel, expected_device_id,
        root_identity, source_identity, boundary_callback);
    if (moved.moved) {
        outcome.moved = true;
        // The source can vanish between the check above and the move, so absence may be reported
        // here as well.
        outcome.already_absent = moved.already_absent;
        outcome.trash_path = moved.trash_path;
        outcome.trashed_identity = moved.trashed_identity;
    } else {
        outcome.cancelled = moved.cancelled;
        outcome.native_error_code = moved.native_error_code;
        outcome.native_error = moved.native_error;
        outcome.trash_path = moved.trash_path;
        outcome.trashed_identity = moved.trashed_identity;
        outcome.message = moved.message;
        // The log line is where error_number ends up; it is not copied into the outcome.
        VF_LOG_INFO(
            "vault_sync trash_move_stopped root_fp={} source_fp={} status={} errno={} cancelled={}",
            fs_fingerprint(clean_root), fs_fingerprint(clean_source), moved.native_error_code,
            moved.error_number, moved.cancelled);
    }
    if constexpr (std::is_same_v<Outcome, VaultSyncTreeTrashOutcome>) {
        // Nothing was moved in this case, so the directory counted in advance is taken back.
        if (outcome.already_absent) {
            outcome.files = 0;
            outcome.directories = 0;
        }
    }
    return outcome;
}

} // namespace

// The source must be a regular file; a folder or a link is refused with a message. An absent file
// counts as moved and sets already_absent.
VaultSyncFileTrashOutcome vault_sync_atomic_trash_local_file(const QString &root,
    const QString &source, const QString &target, const VaultSyncCancelPredicate &cancel,
    const QByteArray &expected_device_id,
    const std::optional<VaultSyncNativePathIdentity> &root_identity,
    const std::optional<VaultSyncNativePathIdentity> &source_identity,
    const VaultSyncRenameBoundaryCallback &boundary_callback)
{
    return fs_trash_local_item<VaultSyncFileTrashOutcome>(root, source, target,
        VaultSyncTrashSourceKind::File, cancel, expected_device_id, root_identity, source_identity,
        boundary_callback);
}

// The whole folder moves in one rename, so it is never left half in the trash. Its contents are
// not walked, which means that only the identity of the top folder is compared with the scan.
VaultSyncTreeTrashOutcome vault_sync_atomic_trash_local_tree(const QString &root,
    const QString &source, const QString &target, const VaultSyncCancelPredicate &cancel,
    const QByteArray &expected_device_id,
    const std::optional<VaultSyncNativePathIdentity> &root_identity,
    const std::optional<VaultSyncNativePathIdentity> &source_identity,
    const VaultSyncRenameBoundaryCallback &boundary_callback)
{
    return fs_trash_local_item<VaultSyncTreeTrashOutcome>(root, source, target,
        VaultSyncTrashSourceKind::Tree, cancel, expected_device_id, root_identity, source_identity,
        boundary_callback);
}

} // namespace vorlen::desktop::vault_sync
