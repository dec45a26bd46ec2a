/*
 * Opens a file for upload, read-locks it and checks that its content is still the version first
 * seen. The guard opens by path or by folder entry, insists on a regular file, locks it and then
 * takes a snapshot; later checks take a fresh one and compare path, size, times and inode.
 * Identities built from the file status are stored as JSON, and reading them back selects how
 * strictly a source is reopened. A failing open closes the guard before it records the failure
 * kind, so the kind remains readable afterwards.
 */
#include "desktop_client/transfers/desktop_upload_source.h"

#include "core/desktop_diagnostics.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <charconv>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlen::desktop {

namespace {

// Stored as text because many JSON readers hold numbers as doubles, which keep whole numbers exact
// only up to 2^53, while a nanosecond stamp is far larger.
QString decimal(std::int64_t value)
{
    return QString::number(value);
}

QString unsigned_decimal(std::uint64_t value)
{
    return QString::number(value);
}

// Accepts a string member alone: a missing key, a JSON number or text that is out of range or no
// decimal number gives nullopt.
std::optional<std::int64_t> signed_from(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString())
        return std::nullopt;
    bool ok = false;
    const qlonglong parsed = value.toString().toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return static_cast<std::int64_t>(parsed);
}

// Covers the upper half of the 64-bit range, which signed_from would refuse.
std::optional<std::uint64_t> unsigned_from(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString())
        return std::nullopt;
    bool ok = false;
    const qulonglong parsed = value.toString().toULongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return static_cast<std::uint64_t>(parsed);
}

} // namespace

// Size 0 is valid, so an empty file can have an identity. An identity without its ids matches
// nothing, not even itself.
bool desktop_upload_source_identity_is_valid(const DesktopUploadSourceIdentity &identity)
{
    return !identity.device_id.isEmpty() && !identity.file_id.isEmpty() && identity.size >= 0;
}

// The version tells parse_identity which members to expect: 1 for change_stamp alone, 2 for
// birth_stamp with data_generation, 3 for change_stamp with the journal pair.
int desktop_upload_source_identity_version(const DesktopUploadSourceIdentity &identity)
{
    if (identity.journal)
        return 3;
    return identity.data_generation != 0 ? 2 : 1;
}

namespace {

// Admits ids that need no JSON escaping to the direct writer. Comparing with '0' and '9' keeps out
// digits of other scripts, which QChar::isDigit would accept.
bool all_digits(const QString &text)
{
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return !text.isEmpty();
}

// The document the JSON writer makes of such an identity, byte for byte (members in key order,
// every text plain digits), without building it: a folder walk writes one per file.
QString identity_json_written_directly(const DesktopUploadSourceIdentity &identity)
{
    // Plain ASCII throughout, so it is put together as bytes and widened once.
    char text[320];
    // The writes below do not check the space left. The buffer suffices because a 64-bit number
    // takes at most 20 characters and the two ids are limited to 24 bytes before they are copied;
    // a new member or a longer id needs the sum done again.
    char *at = text;
    const auto raw = [&at](std::string_view part) {
        std::memcpy(at, part.data(), part.size());
        at += part.size();
    };
    const auto number = [&at](auto value) {
        at = std::to_chars(at, at + 24, value).ptr;
    };
    const auto key = [&raw](std::string_view name) {
        raw("\"");
        raw(name);
        raw("\":\"");
    };
    raw("{");
    // The stamp members come first because their names sort before device_id. A new member has to
    // go in at its sorted place, or the same identity would get two different texts depending on
    // the writer used.
    if (identity.data_generation != 0) {
        key("birth_stamp"), number(identity.birth_stamp), raw("\",");
        key("data_generation"), number(identity.data_generation), raw("\",");
    } else {
        key("change_stamp"), number(identity.change_stamp), raw("\",");
    }
    const QByteArray device = identity.device_id.toLatin1();
    const QByteArray file = identity.file_id.toLatin1();
    // The empty result sends the caller to the QJsonObject writer, which has no length limit.
    if (device.size() > 24 || file.size() > 24)
        return QString();
    key("device_id"), raw(std::string_view(device.constData(), device.size())), raw("\",");
    key("file_id"), raw(std::string_view(file.constData(), file.size())), raw("\",");
    if (identity.journal) {
        key("file_usn"), number(identity.journal->file_usn), raw("\",");
        key("journal_id"), number(identity.journal->journal_id), raw("\",");
    }
    key("last_write_stamp"), number(identity.last_write_stamp), raw("\",");
    key("size"), number(identity.size), raw("\",");
    // The version goes out as a bare number, because parse_identity accepts it in that form alone,
    // whereas the other members must be strings.
    raw("\"version\":"), number(desktop_upload_source_identity_version(identity)), raw("}");
    return QString::fromLatin1(text, at - text);
}

} // namespace

// An invalid identity gives an empty string, which source_mode reads as BestAvailable. Ids made of
// digits take the direct writer; others go through QJsonObject, which escapes them as needed.
QString desktop_upload_source_identity_to_json(const DesktopUploadSourceIdentity &identity)
{
    if (!desktop_upload_source_identity_is_valid(identity))
        return QString();
    if (all_digits(identity.device_id) && all_digits(identity.file_id)) {
        const QString written = identity_json_written_directly(identity);
        if (!written.isEmpty())
            return written;
    }
    QJsonObject object;
    object.insert(QStringLiteral("version"), desktop_upload_source_identity_version(identity));
    object.insert(QStringLiteral("device_id"), identity.device_id);
    object.insert(QStringLiteral("file_id"), identity.file_id);
    object.insert(QStringLiteral("size"), decimal(identity.size));
    object.insert(QStringLiteral("last_write_stamp"), decimal(identity.last_write_stamp));
    if (identity.data_generation != 0) {
        object.insert(QStringLiteral("birth_stamp"), decimal(identity.birth_stamp));
        object.insert(
            QStringLiteral("data_generation"), unsigned_decimal(identity.data_generation));
    } else {
        object.insert(QStringLiteral("change_stamp"), decimal(identity.change_stamp));
    }
    if (identity.journal) {
        object.insert(QStringLiteral("journal_id"), unsigned_decimal(identity.journal->journal_id));
        object.insert(QStringLiteral("file_usn"), decimal(identity.journal->file_usn));
    }
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

namespace {

// Rejects the whole text when a member needed for its version is missing or malformed, so a
// damaged identity is not used in part.
std::optional<DesktopUploadSourceIdentity> parse_identity(const QString &text)
{
    QJsonParseError parse_error;
    const QJsonDocument document
        = QJsonDocument::fromJson(text.trimmed().toUtf8(), &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue version_value = object.value(QStringLiteral("version"));
    // A version that is missing or no number becomes 0 and fails the range test below.
    const int version = version_value.isDouble() ? version_value.toInt() : 0;
    if (version < 1 || version > 3)
        return std::nullopt;

    DesktopUploadSourceIdentity identity;
    identity.device_id = object.value(QStringLiteral("device_id")).toString();
    identity.file_id = object.value(QStringLiteral("file_id")).toString();
    const auto size = signed_from(object, "size");
    const auto last_write = signed_from(object, "last_write_stamp");
    if (identity.device_id.isEmpty() || identity.file_id.isEmpty() || !size || *size < 0
        || !last_write)
        return std::nullopt;
    identity.size = *size;
    identity.last_write_stamp = *last_write;

    if (version == 2) {
        const auto birth = signed_from(object, "birth_stamp");
        const auto generation = unsigned_from(object, "data_generation");
        // The field holds 32 bits, so larger values are refused before the cast: 4294967296 would
        // turn into 0, which stands for no generation.
        if (!birth || !generation || *generation == 0 || *generation > 0xffffffffULL)
            return std::nullopt;
        identity.birth_stamp = *birth;
        identity.data_generation = static_cast<std::uint32_t>(*generation);
        return identity;
    }
    const auto change = signed_from(object, "change_stamp");
    if (!change)
        return std::nullopt;
    identity.change_stamp = *change;
    if (version == 3) {
        const auto journal_id = unsigned_from(object, "journal_id");
        const auto file_usn = signed_from(object, "file_usn");
        if (!journal_id || *journal_id == 0 || !file_usn || *file_usn <= 0)
            return std::nullopt;
        identity.journal = DesktopUploadSourceJournal { *journal_id, *file_usn };
    }
    return identity;
}

} // namespace

std::optional<DesktopUploadSourceIdentity> desktop_upload_source_identity_from_json(
    const QString &text)
{
    // Every checkpoint of an upload reads the same identity texts again: the last two read on
    // this thread are answered from memory.
    struct Read
    {
        QString text;
        std::optional<DesktopUploadSourceIdentity> identity;
    };
    // Each thread has its own two slots, so no lock is needed. New texts fill slots 0 and 1 in
    // turn, and a hit does not change that order.
    thread_local std::optional<Read> recent[2];
    thread_local int next = 0;
    for (const std::optional<Read> &read : recent) {
        if (read && read->text == text)
            return read->identity;
    }
    std::optional<DesktopUploadSourceIdentity> identity = parse_identity(text);
    // A failed parse is remembered as well, so a damaged text is not parsed again while it holds a
    // slot.
    recent[next] = Read{text, identity};
    next = 1 - next;
    return identity;
}

// Tells whether two identities describe the same version of the same file. An invalid one on
// either side gives false.
bool desktop_upload_source_identity_matches(
    const DesktopUploadSourceIdentity &a, const DesktopUploadSourceIdentity &b)
{
    if (!desktop_upload_source_identity_is_valid(a) || !desktop_upload_source_identity_is_valid(b))
        return false;
    if (a.device_id != b.device_id || a.file_id != b.file_id || a.size != b.size
        || a.last_write_stamp != b.last_write_stamp || a.data_generation != b.data_generation)
        return false;
    // An identity with a journal does not match one without, even if the remaining fields agree.
    if (a.journal.has_value() != b.journal.has_value())
        return false;
    if (a.journal
        && (a.journal->journal_id != b.journal->journal_id
            || a.journal->file_usn != b.journal->file_usn))
        return false;
    // With a generation the change stamp is not compared. Without one it must agree, and since it
    // comes from the status change time, a permission change or rename also counts as a change.
    return a.data_generation != 0 ? a.birth_stamp == b.birth_stamp
                                   : a.change_stamp == b.change_stamp;
}

namespace {

const char *const missing_message = "The selected file is no longer available.";
const char *const open_message = "Could not open the selected file.";
const char *const inspect_message = "Could not inspect the selected file.";

void source_set_error(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// Turns 2 seconds and 5 nanoseconds into 2000000005. The test comes before the multiplication, as
// a signed overflow would be undefined; from about 9223372036 seconds on the result stays at the
// maximum, so such far times compare equal.
std::int64_t saturated_stamp(std::int64_t seconds, std::int64_t nanoseconds)
{
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    if ((max - nanoseconds) / 1000000000 < seconds)
        return max;
    return seconds * 1000000000 + nanoseconds;
}

QString device_text(dev_t device)
{
    // Sign-extended to 64 bits and printed unsigned, as stored identities carry it.
    return QString::number(static_cast<std::uint64_t>(static_cast<std::int64_t>(device)));
}

// Where the open file is now, as the kernel names it: the canonical path the file's own path
// resolves to while that path still leads to it, from one call instead of a look-up of every
// folder on the way. Empty when it cannot tell.
QString open_descriptor_path(int descriptor)
{
    if (descriptor < 0)
        return QString();
    char link[48];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link, target, sizeof target);
    // readlink cuts a long target without an error and adds no terminator, so a full buffer counts
    // as unknown. Targets such as "pipe:[123]" do not start with a slash and are refused. For a
    // removed file the kernel appends " (deleted)", so the result then differs from the stored
    // path.
    if (length <= 0 || length >= static_cast<ssize_t>(sizeof target) || target[0] != '/')
        return QString();
    return QFile::decodeName(QByteArray(target, static_cast<qsizetype>(length)));
}


// Where `path` leads now with every link resolved, as realpath names it. A clean absolute path
// the kernel walks without meeting a link is its own answer: one walk, where realpath reads every
// folder on the way as a link. A link on the way (ELOOP), or a kernel without openat2, asks realpath.
QString canonical_path_now(const QString &path)
{
    // A path with dot segments or doubled slashes cannot be its own canonical form, so it goes
    // straight to the full resolution.
    const bool clean = path.startsWith(QLatin1Char('/')) && QDir::cleanPath(path) == path
        && !path.contains(QLatin1String("/../")) && !path.endsWith(QLatin1String("/.."));
    if (clean) {
        const QByteArray encoded = QFile::encodeName(path);
        struct open_how how {};
        // O_PATH gives a descriptor that merely marks the location, so this needs no read
        // permission on the file and does not open its content.
        how.flags = O_PATH | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS;
        const long descriptor = ::syscall(SYS_openat2, AT_FDCWD, encoded.constData(), &how, sizeof how);
        if (descriptor >= 0) {
            ::close(static_cast<int>(descriptor));
            return path;
        }
    }
    // Gives an empty string when the path no longer exists, which then differs from a stored
    // canonical path.
    return QFileInfo(path).canonicalFilePath();
}

// The millisecond time is the nanosecond stamp cut down: 1234567890 becomes 1234. With
// has_device_inode set, snapshot_content_matches also compares device and inode.
DesktopUploadSourceSnapshot snapshot_from_status(
    const struct stat &status, const QString &canonical_path)
{
    DesktopUploadSourceSnapshot snapshot;
    snapshot.canonical_path = canonical_path;
    snapshot.size = static_cast<std::int64_t>(status.st_size);
    snapshot.device = static_cast<std::int64_t>(status.st_dev);
    snapshot.inode = static_cast<std::uint64_t>(status.st_ino);
    snapshot.has_device_inode = true;
    snapshot.identity = desktop_upload_source_identity_of_status(status);
    snapshot.last_modified_ms = snapshot.identity.last_write_stamp / 1000000;
    return snapshot;
}

// Path, size and millisecond time must agree in every case. Identity and inode are compared when
// both sides have them, so a snapshot that lacks them is judged on the first three.
bool snapshot_content_matches(
    const DesktopUploadSourceSnapshot &expected, const DesktopUploadSourceSnapshot &fresh)
{
    if (expected.canonical_path != fresh.canonical_path || expected.size != fresh.size
        || expected.last_modified_ms != fresh.last_modified_ms)
        return false;
    if (desktop_upload_source_identity_is_valid(expected.identity)
        && desktop_upload_source_identity_is_valid(fresh.identity)
        && !desktop_upload_source_identity_matches(expected.identity, fresh.identity))
        return false;
    if (expected.has_device_inode && fresh.has_device_inode
        && (expected.device != fresh.device || expected.inode != fresh.inode))
        return false;
    return true;
}

// stat follows links, so a link that leads to a regular file passes. An empty path is refused
// before the call.
bool stat_regular_path(const QString &path, struct stat *status)
{
    const QByteArray encoded = QFile::encodeName(path);
    return !encoded.isEmpty() && ::stat(encoded.constData(), status) == 0
        && S_ISREG(status->st_mode);
}

QString message_file_name(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    return name.isEmpty() ? QStringLiteral("the selected file") : name;
}

// Derives from a stored identity how strictly the source must be proved. Empty text asks for no
// particular proof, while text that cannot be parsed still selects StatIdentity. The journal is
// tested before the generation.
DesktopUploadSourceMode source_mode(const QString &identity_json)
{
    if (identity_json.isEmpty())
        return DesktopUploadSourceMode::BestAvailable;
    const auto identity = desktop_upload_source_identity_from_json(identity_json);
    if (!identity)
        return DesktopUploadSourceMode::StatIdentity;
    if (identity->journal)
        return DesktopUploadSourceMode::RequireWindowsJournal;
    if (identity->data_generation != 0)
        return DesktopUploadSourceMode::RequireGenerationCount;
    return DesktopUploadSourceMode::StatIdentity;
}

// Asks for no journal, unlike source_mode: the comparison that follows already refuses an identity
// with a journal against one without.
DesktopUploadSourceMode reopen_mode(const DesktopUploadSourceIdentity &identity)
{
    return identity.data_generation != 0 ? DesktopUploadSourceMode::RequireGenerationCount
                                         : DesktopUploadSourceMode::StatIdentity;
}

// Takes or drops a lock owned by the open file description, so closing an unrelated descriptor of
// the same file in this process does not release it. Start and length 0 cover the whole file even
// as it grows, and l_pid must be 0 for this command. The call does not wait for a conflicting
// lock. The lock is advisory: a writer that takes none is noticed through the snapshot comparisons
// instead.
bool set_read_lock(int descriptor, short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    lock.l_pid = 0;
    return ::fcntl(descriptor, F_OFD_SETLK, &lock) == 0;
}

// One entry of a folder itself: a longer name would walk folders nobody proved.
bool is_single_entry_name(const QByteArray &name)
{
    // The null test matters because constData is read as a C string: a name of "a", a null and "b"
    // would open the entry "a".
    return !name.isEmpty() && !name.contains('/') && !name.contains('\0') && name != "."
        && name != "..";
}

// Opens a folder's entry for reading without following a link in its place.
int open_entry_no_follow(int directory_descriptor, const QByteArray &name)
{
    int descriptor = -1;
    // Repeats a call that a signal interrupted. O_NONBLOCK keeps a FIFO from holding the caller,
    // and a link in the entry's place fails with ELOOP, which callers read from errno right
    // afterwards.
    do {
        descriptor = ::openat(directory_descriptor, name.constData(),
            O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

} // namespace

// Builds a version 1 identity: generation, birth stamp and journal keep their defaults. A
// device_id given by the caller replaces the number from the status.
DesktopUploadSourceIdentity desktop_upload_source_identity_of_status(
    const struct stat &status, const QString &device_id)
{
    DesktopUploadSourceIdentity identity;
    identity.device_id = device_id.isEmpty() ? device_text(status.st_dev) : device_id;
    identity.file_id = QString::number(static_cast<std::uint64_t>(status.st_ino));
    identity.size = static_cast<std::int64_t>(status.st_size);
    identity.last_write_stamp = desktop_upload_source_stamp_of(status.st_mtim);
    identity.change_stamp = desktop_upload_source_stamp_of(status.st_ctim);
    return identity;
}

std::int64_t desktop_upload_source_stamp_of(const struct timespec &time)
{
    return saturated_stamp(time.tv_sec, time.tv_nsec);
}

DesktopUploadSourceMode desktop_relay_upload_source_mode(const QString &identity_json)
{
    return source_mode(identity_json);
}

DesktopUploadSourceMode desktop_vault_upload_source_mode(const QString &identity_json)
{
    return source_mode(identity_json);
}

// Joins device and inode, as in "2049:131". It comes from the descriptor, so a rename does not
// alter it; inode numbers can be reused once a file is gone, so equal texts mean the same file
// while it stays open.
QString desktop_open_file_stable_identity(const QFile &file, QString *error)
{
    struct stat status {};
    if (!file.isOpen() || file.handle() < 0 || ::fstat(file.handle(), &status) != 0) {
        source_set_error(error, QStringLiteral("Could not inspect the open file."));
        return QString();
    }
    return device_text(status.st_dev) + QLatin1Char(':')
        + QString::number(static_cast<std::uint64_t>(status.st_ino));
}

namespace {

// `canonical_path` empty: resolved from `path` now.
std::optional<DesktopUploadSourceSnapshot> snapshot_open_descriptor(int descriptor,
    const QString &path, const QString &canonical_path, QString *error,
    DesktopUploadSourceMode mode)
{
    // The status comes from the descriptor and so describes the file being read, even if the path
    // leads elsewhere by now.
    struct stat status {};
    if (descriptor < 0 || ::fstat(descriptor, &status) != 0) {
        source_set_error(error, QString::fromLatin1(inspect_message));
        return std::nullopt;
    }
    DesktopUploadSourceSnapshot snapshot = snapshot_from_status(status,
        canonical_path.isEmpty() ? canonical_path_now(path) : canonical_path);
    // No file system here offers a per-file content generation, so every identity is the
    // stat identity; a mode that demands more fails as a change.
    if (mode == DesktopUploadSourceMode::RequireGenerationCount) {
        source_set_error(error, desktop_upload_source_changed_error_message(path));
        return std::nullopt;
    }
    return snapshot;
}

} // namespace

std::optional<DesktopUploadSourceSnapshot> desktop_upload_source_snapshot_open_file(
    const QFile &file, const QString &path, QString *error, DesktopUploadSourceMode mode)
{
    return snapshot_open_descriptor(file.isOpen() ? file.handle() : -1, path, QString(), error, mode);
}

namespace {

// What a read-locked source must still show: its snapshot, taken under the lock, in the mode
// asked for and not empty unless allowed. `None` with the snapshot, or why not.
DesktopUploadSourceFailure locked_source_checks(int descriptor, const QString &path,
    const QString &canonical_path, bool allow_empty, DesktopUploadSourceMode mode,
    std::optional<DesktopUploadSourceSnapshot> *taken, QString *message)
{
    *taken = snapshot_open_descriptor(descriptor, path, canonical_path, message, mode);
    if (!*taken) {
        // A missing snapshot does not say why it is missing, so the mode decides: a demanded
        // generation counts as a change, otherwise the file counts as unreadable.
        return mode == DesktopUploadSourceMode::RequireGenerationCount
            ? DesktopUploadSourceFailure::Changed
            : DesktopUploadSourceFailure::Unreadable;
    }
    // Identities made from a file status carry no journal, so a source saved with one ends as
    // changed here.
    if (mode == DesktopUploadSourceMode::RequireWindowsJournal && !(*taken)->identity.journal) {
        *message = desktop_upload_source_changed_error_message(path);
        return DesktopUploadSourceFailure::Changed;
    }
    if (!allow_empty && (*taken)->size <= 0) {
        *message = QStringLiteral("Empty files are not supported.");
        return DesktopUploadSourceFailure::Empty;
    }
    return DesktopUploadSourceFailure::None;
}

void log_lock_refused(const QString &path)
{
    // Passes a fingerprint in place of the path, so the file name itself is not put in the
    // message.
    VF_LOG_WARNING("desktop_upload_source lock_failed file_fp={}", diagnostic_fingerprint(path));
}

} // namespace

// Compares the open file with an earlier snapshot. The path serves to find the canonical name;
// whether it still leads to the same inode is checked in verify_path_unchanged.
bool desktop_upload_source_verify_open_file(const QFile &file, const QString &path,
    const DesktopUploadSourceSnapshot &expected, QString *error)
{
    const auto fresh
        = desktop_upload_source_snapshot_open_file(file, path, error, reopen_mode(expected.identity));
    return fresh && snapshot_content_matches(expected, *fresh);
}

// desktop_upload_source_error_is_changed finds this message again by two of its phrases, so new
// wording here has to be carried over there.
QString desktop_upload_source_changed_error_message(const QString &path)
{
    return QStringLiteral("%1 changed while VorlenFile was reading it. The current upload was "
                          "stopped so the file is not stored with mixed content. Try again after "
                          "the file is stable.")
        .arg(message_file_name(path));
}

// The retryable test below relies on this wording; changing one without the other would stop a
// locked source from being recognized.
QString desktop_upload_source_lock_error_message(const QString &path)
{
    return QStringLiteral("%1 is in use or being modified. Close the app that is writing to it, "
                          "then start the upload again.")
        .arg(message_file_name(path));
}

bool desktop_upload_source_error_is_retryable_lock(const QString &text)
{
    // The text is lower-cased first, so the phrases searched for must be in lower case too. They
    // leave out the file name, which varies.
    const QString lower = text.trimmed().toLower();
    return lower.contains(QStringLiteral(" is in use or being modified."))
        && lower.contains(QStringLiteral("close the app that is writing to it"));
}

bool desktop_upload_source_error_is_changed(const QString &text)
{
    const QString lower = text.trimmed().toLower();
    return lower.contains(QStringLiteral(" changed while vorlenfile was reading it."))
        && lower.contains(QStringLiteral("not stored with mixed content"));
}

bool desktop_upload_source_error_is_missing(const QString &text)
{
    // The whole text is compared, which works because this message contains no file name.
    return text.trimmed().compare(QLatin1String(missing_message), Qt::CaseInsensitive) == 0;
}

// Reports that the file could not be opened and leaves the guard untouched, so the guard's earlier
// state remains.
bool DesktopUploadSourceReadLease::open(
    DesktopUploadSourceGuard &, QString *error, const QString &) const
{
    source_set_error(error, QString::fromLatin1(open_message));
    return false;
}

bool DesktopUploadSourceReadLease::verify_open_file(const QFile &file) const
{
    return desktop_upload_source_verify_open_file(file, path, snapshot, nullptr);
}

// Returns an empty connection, which tests as false, and does not keep the callback.
QMetaObject::Connection DesktopUploadSourceReadLease::notify_on_break(
    QObject *, std::function<void()>) const
{
    return {};
}

DesktopUploadSourceGuard::~DesktopUploadSourceGuard()
{
    close();
}

// Returns false so that callers can return its result directly. An empty message leaves the
// caller's error text alone. The kind is set after close, and the next open resets it.
bool DesktopUploadSourceGuard::fail(
    DesktopUploadSourceFailure kind, const QString &message, QString *error)
{
    if (!message.isEmpty())
        source_set_error(error, message);
    close();
    failure_kind = kind;
    return false;
}

// Opens by path and follows links, unlike the functions that take a folder descriptor. The two
// unnamed parameters have no effect here.
bool DesktopUploadSourceGuard::open(const QString &source_path, QString *error, bool allow_empty,
    DesktopUploadSourceMode mode, bool, std::function<void()>)
{
    close();
    failure_kind = DesktopUploadSourceFailure::None;

    struct stat status {};
    // Looking before opening tells a missing file from an unreadable one and avoids opening a
    // device or FIFO already at the path.
    if (!stat_regular_path(source_path, &status))
        return fail(DesktopUploadSourceFailure::Missing, QString::fromLatin1(missing_message), error);

    // Made absolute so that later checks by path do not depend on the working directory.
    path = QFileInfo(source_path).absoluteFilePath();
    // Non-blocking until the descriptor proves a regular file, so a FIFO or device put in
    // place after the check above cannot hold the caller.
    const int descriptor
        = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return fail(DesktopUploadSourceFailure::Unreadable, QString::fromLatin1(open_message), error);
    return adopt_descriptor(descriptor, QString(), error, allow_empty, mode);
}

// Takes source_path as the canonical path without resolving it, so the caller must pass the
// folder's canonical path joined with the entry name. Another spelling would fail in
// verify_path_unchanged, which compares it with the path the kernel reports.
bool DesktopUploadSourceGuard::open_at(int directory_descriptor, const QByteArray &name,
    const QString &source_path, QString *error, bool allow_empty, DesktopUploadSourceMode mode)
{
    const int descriptor = open_entry(directory_descriptor, name, source_path, error);
    return descriptor >= 0 && adopt_descriptor(descriptor, source_path, error, allow_empty, mode);
}

// Takes a snapshot under the lock and then lets the file go. The guard holds nothing afterwards,
// so the result proves a single moment and a later reader has to compare against it.
std::optional<DesktopUploadSourceSnapshot> DesktopUploadSourceGuard::prove_at(
    int directory_descriptor, const QByteArray &name, const QString &source_path, QString *error,
    bool allow_empty, DesktopUploadSourceMode mode)
{
    const int descriptor = open_entry(directory_descriptor, name, source_path, error);
    if (descriptor < 0)
        return std::nullopt;
    struct stat opened {};
    // The guard's file does not own the descriptor here, so each way out below has to close it.
    if (::fstat(descriptor, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(descriptor);
        fail(DesktopUploadSourceFailure::Unreadable, QString::fromLatin1(open_message), error);
        return std::nullopt;
    }
    if (!set_read_lock(descriptor, F_RDLCK)) {
        ::close(descriptor);
        log_lock_refused(source_path);
        fail(DesktopUploadSourceFailure::Locked, desktop_upload_source_lock_error_message(source_path), error);
        return std::nullopt;
    }
    std::optional<DesktopUploadSourceSnapshot> taken;
    QString message;
    const DesktopUploadSourceFailure kind = locked_source_checks(
        descriptor, source_path, source_path, allow_empty, mode, &taken, &message);
    set_read_lock(descriptor, F_UNLCK);
    ::close(descriptor);
    if (kind != DesktopUploadSourceFailure::None) {
        fail(kind, message, error);
        return std::nullopt;
    }
    // open_entry has set the path; clearing it leaves the guard as empty as after close.
    path.clear();
    return taken;
}

// Checks an entry against a status the caller has already read, which saves a look at the entry.
// Failures set the kind but give no text. On success proven, which may be null, receives the
// status of the opened file.
bool DesktopUploadSourceGuard::prove_listed_at(int directory_descriptor, const QByteArray &name,
    const QString &source_path, const struct stat &listed, bool path_is_canonical,
    struct stat *proven)
{
    close();
    failure_kind = DesktopUploadSourceFailure::None;
    // The caller's status of the entry stands for the look `open_entry` takes before opening.
    if (directory_descriptor < 0 || !is_single_entry_name(name) || source_path.isEmpty()
        || !S_ISREG(listed.st_mode)) {
        fail(DesktopUploadSourceFailure::Missing, QString(), nullptr);
        return false;
    }
    const int descriptor = open_entry_no_follow(directory_descriptor, name);
    if (descriptor < 0) {
        // errno is read while the arguments are built, before fail calls close, which could
        // overwrite it.
        fail(errno == ENOENT || errno == ELOOP ? DesktopUploadSourceFailure::Missing
                                               : DesktopUploadSourceFailure::Unreadable,
            QString(), nullptr);
        return false;
    }
    if (!set_read_lock(descriptor, F_RDLCK)) {
        ::close(descriptor);
        log_lock_refused(source_path);
        fail(DesktopUploadSourceFailure::Locked, QString(), nullptr);
        return false;
    }
    // Under the lock: the open file is the listed one at the listed size and millisecond; the
    // path, looked at without following a link, leads to it in the very same version.
    struct stat opened {};
    struct stat at_path {};
    // The listed time is compared by the millisecond, so 1.0001 and 1.0009 seconds agree, while
    // the open file and the path must agree to the nanosecond and in their change time.
    const auto modified_ms = [](const struct stat &status) {
        return saturated_stamp(status.st_mtim.tv_sec, status.st_mtim.tv_nsec) / 1000000;
    };
    const QByteArray encoded = QFile::encodeName(source_path);
    // The tests stop at the first that fails, so with path_is_canonical false the path is not
    // looked at and the entry ends as changed.
    const bool held = ::fstat(descriptor, &opened) == 0 && S_ISREG(opened.st_mode)
        && opened.st_dev == listed.st_dev && opened.st_ino == listed.st_ino
        && opened.st_size == listed.st_size && modified_ms(opened) == modified_ms(listed)
        && path_is_canonical && ::lstat(encoded.constData(), &at_path) == 0
        && S_ISREG(at_path.st_mode) && at_path.st_dev == opened.st_dev
        && at_path.st_ino == opened.st_ino && at_path.st_size == opened.st_size
        && at_path.st_mtim.tv_sec == opened.st_mtim.tv_sec
        && at_path.st_mtim.tv_nsec == opened.st_mtim.tv_nsec
        && at_path.st_ctim.tv_sec == opened.st_ctim.tv_sec
        && at_path.st_ctim.tv_nsec == opened.st_ctim.tv_nsec;
    // Unlocked and closed before the verdict is acted on, so neither outcome leaves the descriptor
    // open.
    set_read_lock(descriptor, F_UNLCK);
    ::close(descriptor);
    if (!held) {
        fail(DesktopUploadSourceFailure::Changed, QString(), nullptr);
        return false;
    }
    if (proven)
        *proven = opened;
    return true;
}

// Returns a descriptor that the caller must close or hand to adopt_descriptor, or -1 with the
// failure recorded. On success path is already set, because the lock and change messages of
// adopt_descriptor are built from it.
int DesktopUploadSourceGuard::open_entry(
    int directory_descriptor, const QByteArray &name, const QString &source_path, QString *error)
{
    close();
    failure_kind = DesktopUploadSourceFailure::None;

    struct stat status {};
    if (directory_descriptor < 0 || !is_single_entry_name(name) || source_path.isEmpty()
        || ::fstatat(directory_descriptor, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0
        || !S_ISREG(status.st_mode)) {
        fail(DesktopUploadSourceFailure::Missing, QString::fromLatin1(missing_message), error);
        return -1;
    }

    path = source_path;
    const int descriptor = open_entry_no_follow(directory_descriptor, name);
    if (descriptor < 0) {
        // Gone, or a link put in its place since the check above: no longer the chosen file.
        const bool replaced = errno == ENOENT || errno == ELOOP;
        fail(replaced ? DesktopUploadSourceFailure::Missing : DesktopUploadSourceFailure::Unreadable,
            QString::fromLatin1(replaced ? missing_message : open_message), error);
        return -1;
    }
    return descriptor;
}

// Takes over the descriptor whatever the outcome. Until file has adopted it, a failure closes it
// directly; after that, closing file does so through AutoCloseHandle.
bool DesktopUploadSourceGuard::adopt_descriptor(int descriptor, const QString &canonical_path,
    QString *error, bool allow_empty, DesktopUploadSourceMode mode)
{
    struct stat opened {};
    const int flags = ::fcntl(descriptor, F_GETFL);
    // The adoption by file stands last, so the direct close below runs only while nothing else
    // owns the descriptor. O_NONBLOCK is removed once the file has proved to be regular.
    if (::fstat(descriptor, &opened) != 0 || !S_ISREG(opened.st_mode) || flags < 0
        || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0
        || !file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        return fail(DesktopUploadSourceFailure::Unreadable, QString::fromLatin1(open_message), error);
    }
    QString message;
    // The lock comes before the snapshot; otherwise a writer that respects locks could change the
    // file between the two.
    if (!lock_open_file(&message))
        return fail(DesktopUploadSourceFailure::Locked, message, error);
    std::optional<DesktopUploadSourceSnapshot> taken;
    const DesktopUploadSourceFailure kind = locked_source_checks(
        file.handle(), path, canonical_path, allow_empty, mode, &taken, &message);
    if (kind != DesktopUploadSourceFailure::None)
        return fail(kind, message, error);
    snapshot = std::move(*taken);
    failure_kind = DesktopUploadSourceFailure::None;
    return true;
}

// Opens the source and accepts it only as the saved version. Empty files are allowed at the
// opening, since the identity comparison covers the size: a saved size of 0 matches an empty file,
// a saved size of 10 does not.
bool DesktopUploadSourceGuard::open_verified_reader(
    const QString &source_path, const DesktopUploadSourceIdentity &saved, QString *error)
{
    if (!open(source_path, error, true, reopen_mode(saved)))
        return false;
    if (!desktop_upload_source_identity_matches(saved, snapshot.identity)) {
        return fail(DesktopUploadSourceFailure::Changed,
            desktop_upload_source_changed_error_message(source_path), error);
    }
    return true;
}

// Can be called repeatedly, also on a guard that was not opened. The unlock must come before
// file.close, as it needs the handle. failure_kind is left alone, so the reason for a failed open
// can still be read.
void DesktopUploadSourceGuard::close()
{
    release_linux_read_lease();
    read_lease.reset();
    saved_identity_slot.reset();
    if (locked && file.isOpen() && file.handle() >= 0) {
        // Explicitly, because duplicated read handles share the lock and may outlive us.
        set_read_lock(file.handle(), F_UNLCK);
    }
    locked = false;
    file.close();
    path.clear();
    snapshot = DesktopUploadSourceSnapshot();
}

// Sets locked after the lock is granted, so close does not try to release one that was refused.
bool DesktopUploadSourceGuard::lock_open_file(QString *error)
{
    if (!file.isOpen() || file.handle() < 0) {
        source_set_error(error, QString::fromLatin1(open_message));
        return false;
    }
    if (!set_read_lock(file.handle(), F_RDLCK)) {
        source_set_error(error, desktop_upload_source_lock_error_message(path));
        log_lock_refused(path);
        return false;
    }
    locked = true;
    return true;
}

// Uses the path and snapshot of the read lease when there is one, otherwise the guard's own. A
// blank path means that no file is open and is reported as missing.
bool DesktopUploadSourceGuard::verify_content_unchanged(QString *error) const
{
    if (path.trimmed().isEmpty()) {
        source_set_error(error, QString::fromLatin1(missing_message));
        return false;
    }
    const bool unchanged = read_lease
        ? desktop_upload_source_verify_open_file(file, read_lease->path, read_lease->snapshot, nullptr)
        : desktop_upload_source_verify_open_file(file, path, snapshot, nullptr);
    if (!unchanged)
        source_set_error(error, desktop_upload_source_changed_error_message(path));
    return unchanged;
}

// Joins two proofs: the file has not changed since it was opened, and the version seen at that
// time is the saved one. The second alone would miss a later write.
bool DesktopUploadSourceGuard::verify_saved_identity(
    const DesktopUploadSourceIdentity &saved, QString *error) const
{
    if (!verify_content_unchanged(error))
        return false;
    if (!desktop_upload_source_identity_matches(saved, snapshot.identity)) {
        source_set_error(error, desktop_upload_source_changed_error_message(path));
        return false;
    }
    return true;
}


// Checks the open file and the file the path leads to now. A file replaced by a rename is thus
// noticed, though the old one can still be read through the descriptor.
bool DesktopUploadSourceGuard::verify_path_unchanged(QString *error) const
{
    // With a lease, a generation or a journal the check of the open file is used instead, and the
    // path is not compared by inode.
    if (read_lease || snapshot.identity.data_generation != 0 || snapshot.identity.journal)
        return verify_content_unchanged(error);
    if (path.trimmed().isEmpty()) {
        source_set_error(error, QString::fromLatin1(missing_message));
        return false;
    }
    // The path is looked at, then the open file's canonical path taken once for both comparisons:
    // a walk of a large folder checks each of its files.
    struct stat status {};
    const bool at_path = stat_regular_path(path, &status);
    QString canonical;
    if (at_path) {
        canonical = open_descriptor_path(file.isOpen() ? file.handle() : -1);
        // Resolving the path folder by folder is the fallback when the kernel's name for the
        // descriptor is not available.
        if (canonical.isEmpty())
            canonical = QFileInfo(path).canonicalFilePath();
    }
    const auto open_now = at_path && !canonical.isEmpty()
        ? snapshot_open_descriptor(file.isOpen() ? file.handle() : -1, path, canonical, nullptr,
              reopen_mode(snapshot.identity))
        : std::nullopt;
    // Both are held against the snapshot from the opening. The first notices a write to the open
    // file, the second another file at the path, whose inode differs.
    if (!open_now || !snapshot_content_matches(snapshot, *open_now)
        || !snapshot_content_matches(snapshot, snapshot_from_status(status, canonical))) {
        source_set_error(error, desktop_upload_source_changed_error_message(path));
        return false;
    }
    return true;
}

// The caller shares ownership, so the lease stays alive after close drops the guard's reference.
// The result is null when there is no lease.
std::shared_ptr<const DesktopUploadSourceReadLease> DesktopUploadSourceGuard::retain_read_lease() const
{
    return read_lease;
}

void DesktopUploadSourceGuard::release_linux_read_lease()
{
    linux_lease_held = false;
}

// Describes whatever file is at the path now, without a lock and without the open descriptor, so
// the caller has to compare it with the earlier snapshot. A file that is gone is reported as
// changed, not as missing.
std::optional<DesktopUploadSourceSnapshot> DesktopUploadSourceGuard::snapshot_path(
    QString *error) const
{
    struct stat status {};
    if (!stat_regular_path(path, &status)) {
        source_set_error(error, desktop_upload_source_changed_error_message(path));
        return std::nullopt;
    }
    return snapshot_from_status(status, canonical_path_now(path));
}

} // namespace vorlen::desktop
