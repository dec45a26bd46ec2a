/*
 * Removes an empty folder by moving it into a private recovery folder under the anchor and
 * deleting it there, with a journal that lets a later call settle whatever a crash left. Both
 * public entry points run remove_or_recover, which locks the anchor, surveys its recovery folders
 * and puts back what other jobs had claimed. For its own job it then stores an intent, renames the
 * folder to "directory" beside it, checks that it is empty and removes it. The intent's phase goes
 * from "prepared" to "claimed", or to "restoring" when the folder has to go back. Each phase is
 * synced to disk before the step that relies on it.
 */
#include "native_relay/cleanup/owned_directory_cleanup_posix.h"

#include "native_relay/cloud/cloud_checkpoint.h"

#include "core/descriptor_io.h"
#include "crypto_hash/digest.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QList>
#include <QUuid>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace vorlen::native::detail {
namespace {

// O_NOFOLLOW refuses a link in place of a folder, and O_RDONLY, unlike O_PATH, gives a descriptor
// that can be listed and synced.
constexpr int kDirectoryFlags = O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW;
constexpr qint64 kMaxDocumentBytes = 65536;
// A listing that reaches this size counts as incomplete, since more jobs may lie beyond it.
constexpr int kMaxJobsPerPass = 128;
// These names are stored on disk: after a change, a run would no longer find the folders and
// documents an earlier one left.
const QByteArray kRecoveryPrefix = QByteArrayLiteral(".vorlenfile-cleanup-");
const QByteArray kPendingPrefix = QByteArrayLiteral(".pending-");
const QByteArray kOwnerName = QByteArrayLiteral(".owner.json");
const QByteArray kUnavailableName = QByteArrayLiteral(".unavailable");
const QByteArray kIntentName = QByteArrayLiteral("intent.json");
const QByteArray kClaimName = QByteArrayLiteral("directory");
const QByteArray kJobPrefix = QByteArrayLiteral("job-");

// Shared by the whole process and read without a lock, so it must not be replaced while a clean-up
// runs on another thread.
std::function<void(QByteArrayView)> &step_hook()
{
    static std::function<void(QByteArrayView)> hook;
    return hook;
}

void step(const char *name)
{
    if (step_hook())
        step_hook()(QByteArrayView(name));
}

// Sole owner of a descriptor, with -1 for none. Moving or releasing leaves -1 behind, so a
// descriptor is closed once.
class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] bool valid() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset()
    {
        if (m_fd >= 0) {
            // close can change errno; it is put back so that the error of an earlier call can
            // still be read after an Fd goes out of scope.
            const int saved = errno;
            ::close(m_fd);
            errno = saved;
        }
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

// The constant false lets callers write `return done || fail(...)`. A null `error` drops the
// message and keeps the result.
bool fail(QString *error, const char *message)
{
    if (error)
        *error = QString::fromLatin1(message);
    return false;
}

QString identity(const struct stat &st)
{
    return QString::number(static_cast<quint64>(st.st_dev)) + u':'
           + QString::number(static_cast<quint64>(st.st_ino));
}

// The root passes here, so code that must not act on it tests for "/" itself.
bool canonical(const QString &path)
{
    return !path.isEmpty() && !path.contains(QChar(u'\0')) && path.startsWith(u'/')
           && cloud_checkpoint_canonical_path(path) == path;
}

QString parent_path(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

// Names go to the system as the bytes the caller gave, never re-normalised.
QByteArray last_name(const QString &path)
{
    return path.mid(path.lastIndexOf(u'/') + 1).toUtf8();
}

// `mode` matters only together with O_CREAT.
int retry_open(int dir, const char *name, int flags, mode_t mode = 0)
{
    int fd;
    do {
        fd = ::openat(dir, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool retry_fsync(int fd)
{
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Walks from the root one component at a time, because O_NOFOLLOW guards only the last component
// of a path: opening "/a/b/c" in one call would follow a link at "a" or "b". A failure at any
// component gives an invalid Fd.
Fd open_directory(const QString &path)
{
    Fd current(retry_open(AT_FDCWD, "/", O_RDONLY | O_CLOEXEC | O_DIRECTORY));
    if (!current.valid())
        return {};
    const QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        const QByteArray name = part.toUtf8();
        Fd next(retry_open(current.get(), name.constData(), kDirectoryFlags));
        if (!next.valid())
            return {};
        // The move closes the folder just left, so at most two descriptors are open during the
        // walk.
        current = std::move(next);
    }
    return current;
}

// Asks only for the attribute's size. ENODATA and ENOTSUP are the two errors that show there is no
// ACL; after any other error one is assumed, so the folder is not taken for private.
bool has_acl(int fd, const char *attribute)
{
    if (::fgetxattr(fd, attribute, nullptr, 0) >= 0)
        return true;
    return errno != ENODATA && errno != ENOTSUP;
}

// Mask 07777 takes in the setuid, setgid and sticky bits, so 02700 fails as well as 0750. An
// access ACL could carry rights of its own, and a default ACL would hand them on to new entries,
// so neither may exist.
bool private_directory(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()
        || (st.st_mode & 07777) != 0700)
        return false;
    return !has_acl(fd, "system.posix_acl_access") && !has_acl(fd, "system.posix_acl_default");
}

// Lists the names that start with `prefix`, without "." and "..". A `limit` of 0 means no limit,
// and `first_only` stops at the first match, which is enough to tell an empty folder from a full
// one. Nothing is returned on an error, so callers must not treat that as an empty list.
std::optional<QList<QByteArray>> entries(int fd, QString *error, const QByteArray &prefix,
                                         int limit, bool first_only)
{
    // fdopendir takes over the descriptor it gets and reading moves its position, so a fresh one
    // is opened and `fd` stays as it was.
    Fd self(retry_open(fd, ".", kDirectoryFlags));
    if (!self.valid()) {
        fail(error, "Could not inspect transfer folder cleanup.");
        return std::nullopt;
    }
    DIR *stream = ::fdopendir(self.get());
    if (!stream) {
        fail(error, "Could not inspect transfer folder cleanup.");
        return std::nullopt;
    }
    static_cast<void>(self.release()); // the stream owns it now
    QList<QByteArray> names;
    bool ok = true;
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent *entry = ::readdir(stream);
        if (!entry) {
            ok = errno == 0;
            break;
        }
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        if (!name.startsWith(prefix))
            continue;
        names.append(name);
        if (first_only || (limit > 0 && names.size() >= limit))
            break;
    }
    ::closedir(stream);
    if (!ok) {
        fail(error, "Could not inspect transfer folder cleanup.");
        return std::nullopt;
    }
    // readdir promises no order. Sorting makes the choice of the first usable recovery folder the
    // same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

// A link count other than 1 means the file can also be reached under another name, so it is not
// accepted as part of the journal.
bool journal_file(int dir, const QByteArray &name)
{
    struct stat st {};
    return ::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
           && st.st_uid == ::geteuid() && st.st_nlink == 1 && (st.st_mode & 077) == 0;
}

// The checks run on the open descriptor, so they apply to the very file that is read afterwards.
// O_NONBLOCK keeps a FIFO under this name from blocking the open.
std::optional<QJsonObject> read_document(int dir, const QByteArray &name, QString *error)
{
    Fd file(retry_open(dir, name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)
        || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 || st.st_nlink != 1
        || st.st_size < 1 || st.st_size > kMaxDocumentBytes) {
        fail(error, "Could not verify transfer folder recovery metadata.");
        return std::nullopt;
    }
    QByteArray bytes;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        // The size is tested again while reading because the file can grow after the fstat.
        if (got < 0 || bytes.size() + got > kMaxDocumentBytes) {
            fail(error, "Could not read transfer folder recovery metadata.");
            return std::nullopt;
        }
        if (got == 0)
            break;
        bytes.append(chunk, got);
    }
    // Malformed JSON gives a null document, which fails the object test like an array does.
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (!document.isObject()) {
        fail(error, "Transfer folder recovery metadata is invalid.");
        return std::nullopt;
    }
    return document.object();
}

bool sync(int fd, QString *error)
{
    return retry_fsync(fd) || fail(error, "Could not durably save transfer folder cleanup.");
}

// Write aside and rename over, so a crash leaves the old document or the new one.
bool write_document(int dir, const QByteArray &name, const QJsonObject &object, QString *error)
{
    // The random name and O_EXCL keep this from touching an existing file. A crash before the
    // rename leaves a ".pending-" file, which the clean-up of a job folder recognises and deletes.
    const QByteArray pending = kPendingPrefix + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    Fd file(retry_open(dir, pending.constData(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid())
        return fail(error, "Could not save transfer folder recovery metadata.");
    const auto discard = [&](const char *message) {
        file.reset();
        ::unlinkat(dir, pending.constData(), 0);
        return fail(error, message);
    };
    const QByteArray document = owned_directory_cleanup_document(object);
    if (!desktop::write_all_to_descriptor(
            file.get(), document.constData(), static_cast<std::size_t>(document.size())))
        return discard("Could not save transfer folder recovery metadata.");
    // The contents must reach the disk before the rename; otherwise a crash could leave the final
    // name on an incomplete document.
    if (!retry_fsync(file.get()))
        return discard("Could not durably save transfer folder cleanup.");
    file.reset();
    if (::renameat(dir, pending.constData(), dir, name.constData()) != 0)
        return discard("Could not publish transfer folder recovery metadata.");
    // The rename is an entry in the folder, so it lasts only once the folder itself is synced.
    return sync(dir, error);
}

// An open recovery folder together with the name and identity it had when it was opened. The
// identity is compared again later to notice that another folder has taken its name.
struct RecoveryDirectory
{
    Fd fd;
    QByteArray name;
    QString path;
    QString identity;
};

// Empty when fstat fails.
QString fd_identity(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? identity(st) : QString();
}

// mkdir's mode is reduced by the umask, and a new folder can inherit a setgid bit or a default ACL
// from the anchor, so mode and ACLs are set explicitly here. private_directory then reads the
// outcome back, since a successful call alone doesn't show that the rights took hold.
bool secure_recovery_directory(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    if (::fchmod(fd, 0700) != 0)
        return false;
    for (const char *attribute : {"system.posix_acl_access", "system.posix_acl_default"}) {
        if (::fremovexattr(fd, attribute) != 0 && errno != ENODATA && errno != ENOTSUP)
            return false;
    }
    step("recovery-secured");
    return private_directory(fd) && ::fstat(fd, &st) == 0;
}

// Makes a recovery folder in an order that tolerates a crash: it is created, made private and only
// then given its owner document. Without that document the survey doesn't accept the folder, so a
// half-made one is not used for jobs.
std::optional<RecoveryDirectory> create_recovery_directory(int anchor_fd, const QString &anchor_path,
                                                           const QString &anchor_identity,
                                                           QString *error)
{
    RecoveryDirectory recovery;
    recovery.name = kRecoveryPrefix + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    if (::mkdirat(anchor_fd, recovery.name.constData(), 0700) != 0) {
        fail(error, "Could not prepare private transfer folder recovery.");
        return std::nullopt;
    }
    recovery.path = anchor_path + u'/' + QString::fromUtf8(recovery.name);
    recovery.fd = Fd(retry_open(anchor_fd, recovery.name.constData(), kDirectoryFlags));
    if (!recovery.fd.valid()) {
        fail(error, "Could not protect private transfer folder recovery.");
        return std::nullopt;
    }
    if (!secure_recovery_directory(recovery.fd.get())) {
        // The marker tells later calls that rights can't be restricted under this anchor; they
        // then fail early and don't leave another such folder each time.
        Fd marker(retry_open(recovery.fd.get(), kUnavailableName.constData(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        fail(error, "Could not protect private transfer folder recovery.");
        return std::nullopt;
    }
    recovery.identity = fd_identity(recovery.fd.get());
    const QJsonObject owner{{QStringLiteral("version"), 1},
                            {QStringLiteral("directory_identity"), recovery.identity},
                            {QStringLiteral("anchor_identity"), anchor_identity}};
    // The anchor is synced after the owner document, so that the entry of the new folder lasts
    // too.
    if (!write_document(recovery.fd.get(), kOwnerName, owner, error) || !sync(anchor_fd, error))
        return std::nullopt;
    return recovery;
}

// The job's name is a digest of the path and two identities. Working it out again from the
// document and comparing it with the folder's name ties the two together: an intent copied into
// another job, or one with an altered path, doesn't match.
bool valid_intent(const QJsonObject &intent, const QByteArray &job, const QString &anchor_path,
                  const QString &anchor_identity)
{
    const QJsonValue version = intent.value(QStringLiteral("version"));
    const QString path = intent.value(QStringLiteral("path")).toString();
    const QJsonValue expected = intent.value(QStringLiteral("expected_identity"));
    const QJsonValue parent = intent.value(QStringLiteral("parent_identity"));
    const QString phase = intent.value(QStringLiteral("phase")).toString();
    return version.isDouble() && version.toDouble() == 1.0 && canonical(path)
           && path.startsWith(anchor_path + u'/') && expected.isString()
           && !expected.toString().isEmpty() && parent.isString() && !parent.toString().isEmpty()
           && intent.value(QStringLiteral("anchor_identity")).toString() == anchor_identity
           && intent.value(QStringLiteral("anchor_identity")).isString()
           && (phase == u"prepared" || phase == u"claimed" || phase == u"restoring")
           && owned_directory_cleanup_job_name(path, expected.toString(), anchor_identity) == job;
}

// Clears a job folder whose intent was not published yet. Only ".pending-" files may be there, and
// anything else, a claimed folder included, makes the call fail.
bool clear_unpublished_intent(int job_fd, QString *error)
{
    const auto names = entries(job_fd, error, {}, 0, false);
    if (!names)
        return false;
    // All names are checked before the first one is deleted, so one unknown entry leaves the whole
    // folder untouched.
    for (const QByteArray &name : *names) {
        if (!name.startsWith(kPendingPrefix) || !journal_file(job_fd, name))
            return fail(error, "Unverified transfer folder recovery contents were preserved.");
    }
    for (const QByteArray &name : *names) {
        if (::unlinkat(job_fd, name.constData(), 0) != 0)
            return fail(error, "Could not recover an interrupted transfer folder intent.");
    }
    return sync(job_fd, error);
}

// Closes a job by deleting its documents, then its folder. A claim still inside matches neither
// permitted name, so a job can't be closed while it holds someone's folder.
bool finish_job(int recovery_fd, int job_fd, const QByteArray &job, QString *error)
{
    const auto names = entries(job_fd, error, {}, 0, false);
    if (!names)
        return false;
    for (const QByteArray &name : *names) {
        if ((name != kIntentName && !name.startsWith(kPendingPrefix)) || !journal_file(job_fd, name))
            return fail(error, "Unknown recovery contents were preserved.");
    }
    // In sorted order ".pending-" comes before "intent.json", so if an earlier deletion fails the
    // intent is still there for the next try.
    for (const QByteArray &name : *names) {
        if (::unlinkat(job_fd, name.constData(), 0) != 0)
            return fail(error, "Could not finish transfer folder recovery.");
    }
    // A crash after this leaves an empty job folder without an intent, which a later call closes
    // in the same way.
    if (!sync(job_fd, error))
        return false;
    if (::unlinkat(recovery_fd, job.constData(), AT_REMOVEDIR) != 0)
        return fail(error, "Could not finish transfer folder recovery.");
    return sync(recovery_fd, error);
}

// Walks the path again from the root. A held descriptor stays with a folder that has been renamed,
// so only a new walk shows what the path leads to now.
bool directory_matches(const QString &path, const QString &expected)
{
    const Fd fd = open_directory(path);
    return fd.valid() && fd_identity(fd.get()) == expected;
}

bool entry_matches(int dir, const QByteArray &name, const QString &expected)
{
    struct stat st {};
    return ::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)
           && identity(st) == expected;
}

// A plain rename would replace an empty folder at the target. RENAME_NOREPLACE fails instead, so
// whatever took the name in the meantime survives.
bool exclusive_rename(int from_dir, const QByteArray &from, int to_dir, const QByteArray &to,
                      QString *error)
{
    if (::renameat2(from_dir, from.constData(), to_dir, to.constData(), RENAME_NOREPLACE) != 0)
        return fail(error, "Could not safely move a transfer folder for cleanup.");
    return true;
}

// Moves the claimed folder back to its old name and closes the job. It can be repeated after a
// crash at any step, because the phase and the presence of the claim together show how far it got.
// `intent` is a copy, so the caller's document keeps its phase.
bool restore_claim(int recovery_fd, int job_fd, const QByteArray &job, QJsonObject intent,
                   int parent_fd, QString *error)
{
    if (fd_identity(parent_fd) != intent.value(QStringLiteral("parent_identity")).toString())
        return fail(error, "The transfer folder parent changed. Recovery contents were preserved.");
    struct stat st {};
    if (::fstatat(job_fd, kClaimName.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            return fail(error, "Could not inspect transfer folder recovery.");
        // Without a claim there is nothing to move: it was not taken yet, or has already left the
        // job. The parent is synced first so that such a move is durable before its journal
        // disappears.
        return sync(parent_fd, error) && finish_job(recovery_fd, job_fd, job, error);
    }
    // Once a restore has begun, only the folder noted at its start may be moved. At the start
    // itself each identity is accepted, since a folder that turned out to be the wrong one must go
    // back too.
    if (intent.value(QStringLiteral("phase")).toString() == u"restoring"
        && intent.value(QStringLiteral("claimed_identity")).toString() != identity(st))
        return fail(error, "Transfer folder recovery ownership changed.");
    intent[QStringLiteral("phase")] = QStringLiteral("restoring");
    intent[QStringLiteral("claimed_identity")] = identity(st);
    // Stored before the move, so a crash between the two leaves the claim with phase "restoring"
    // and the next call carries on from there.
    if (!write_document(job_fd, kIntentName, intent, error))
        return false;
    step("restoring");
    const QByteArray name = last_name(intent.value(QStringLiteral("path")).toString());
    // If a new entry has taken the old name, this fails and the job keeps the claim for a later
    // attempt.
    if (!exclusive_rename(job_fd, kClaimName, parent_fd, name, error))
        return false;
    return sync(job_fd, error) && sync(parent_fd, error)
           && finish_job(recovery_fd, job_fd, job, error);
}

// QUuid also reads forms with braces or capital letters; turning the value back into text and
// comparing accepts just the spelling this code writes.
bool canonical_uuid(const QByteArray &text)
{
    const QUuid uuid = QUuid::fromString(QLatin1StringView(text));
    return !uuid.isNull() && uuid.toByteArray(QUuid::WithoutBraces) == text;
}

// The owner document names this folder, as it is now, and this anchor.
bool owner_matches(const std::optional<QJsonObject> &owner, const QString &current,
                   const QString &anchor_identity)
{
    // toString gives an empty text for a missing key, which would equal an empty `current`; the
    // isString tests rule that out.
    return owner && owner->value(QStringLiteral("version")).isDouble()
           && owner->value(QStringLiteral("version")).toDouble() == 1.0
           && owner->value(QStringLiteral("directory_identity")).isString()
           && owner->value(QStringLiteral("directory_identity")).toString() == current
           && owner->value(QStringLiteral("anchor_identity")).isString()
           && owner->value(QStringLiteral("anchor_identity")).toString() == anchor_identity;
}

// A recovery folder with no job left holds nothing anyone needs, so it goes rather than stay
// beside the user's files for good. Runs with the anchor locked; only an empty folder is ever
// removed, so whatever else arrived in one keeps it. One emptied by a crash goes the next time.
void retire_idle_recovery_directories(int anchor_fd, const QString &anchor_identity)
{
    // Failures in here are skipped and their messages dropped, so they can't replace the error the
    // call itself reports.
    const auto names = entries(anchor_fd, nullptr, kRecoveryPrefix, 0, false);
    if (!names)
        return;
    bool removed = false;
    for (const QByteArray &name : *names) {
        if (!canonical_uuid(name.mid(kRecoveryPrefix.size())))
            continue;
        const Fd fd(retry_open(anchor_fd, name.constData(), kDirectoryFlags));
        if (!fd.valid() || !private_directory(fd.get()))
            continue;
        const auto inside = entries(fd.get(), nullptr, {}, 0, false);
        if (!inside)
            continue;
        if (!inside->isEmpty()) {
            // The owner document must be the sole entry and must match. A job, a marker or a
            // pending file keeps the folder, since each may still be needed.
            if (*inside != QList<QByteArray>{kOwnerName}
                || !owner_matches(read_document(fd.get(), kOwnerName, nullptr),
                                  fd_identity(fd.get()), anchor_identity)
                || ::unlinkat(fd.get(), kOwnerName.constData(), 0) != 0 || !retry_fsync(fd.get()))
                continue;
            step("recovery-retiring");
        }
        if (::unlinkat(anchor_fd, name.constData(), AT_REMOVEDIR) == 0)
            removed = true;
    }
    // One sync covers all removals of the pass. Its failure is ignored because a folder that
    // reappears is simply retired again.
    if (removed)
        static_cast<void>(retry_fsync(anchor_fd));
}

// Retires the idle recovery folders as the call returns, while its lock is still held.
struct IdleRecoveryRetirement
{
    IdleRecoveryRetirement(int fd, QString identity)
        : anchor_fd(fd), anchor_identity(std::move(identity))
    {}
    // Borrowed, not owned: the descriptor must outlive this object.
    int anchor_fd;
    QString anchor_identity;
    IdleRecoveryRetirement(const IdleRecoveryRetirement &) = delete;
    IdleRecoveryRetirement &operator=(const IdleRecoveryRetirement &) = delete;
    ~IdleRecoveryRetirement()
    {
        // Destructors are noexcept by default, so an exception leaving this one would end the
        // program.
        try {
            retire_idle_recovery_directories(anchor_fd, anchor_identity);
        } catch (...) {
            // A later call retires them; the call's own result stands.
        }
    }
};

// Result of looking through the recovery folders: the verified ones, and which of them already
// holds this job. `chosen` is an index and not a pointer because the vector may move its elements
// while it grows; -1 means none.
struct Survey
{
    std::vector<RecoveryDirectory> kept;
    int chosen = -1;
    bool unavailable = false;
};

// Serves both removal and recovery. A true result of a removal means that the folder is gone or
// was left in place because it has contents; a false one comes with a reason in `error`.
bool remove_or_recover(const QString &path, const QString &expected_identity,
                       const QString &anchor_argument, QString *error)
{
    if (error)
        error->clear();
    // posix_recover_owned_directory_cleanup passes an empty path, which selects the mode that
    // settles old jobs and removes nothing new.
    const bool recovery_mode = path.isEmpty();
    const QString anchor_path = anchor_argument.isEmpty() ? parent_path(path) : anchor_argument;
    if (!canonical(anchor_path))
        return fail(error, "Transfer folder cleanup ownership is invalid.");
    if (!recovery_mode
        && (!canonical(path) || path == u"/" || expected_identity.isEmpty()
            || !path.startsWith(anchor_path + u'/')))
        return fail(error, "Transfer folder cleanup ownership is invalid.");

    const QString parent = recovery_mode ? anchor_path : parent_path(path);
    const Fd anchor_fd = open_directory(anchor_path);
    const Fd parent_fd = open_directory(parent);
    struct stat anchor_st {}, parent_st {};
    // A rename can't cross file systems, so anchor and parent must be on the same device. LOCK_NB
    // makes a second call on a locked anchor fail at once. Closing the anchor's descriptor
    // releases the lock.
    if (!anchor_fd.valid() || !parent_fd.valid() || ::fstat(anchor_fd.get(), &anchor_st) != 0
        || ::fstat(parent_fd.get(), &parent_st) != 0 || anchor_st.st_dev != parent_st.st_dev
        || ::flock(anchor_fd.get(), LOCK_EX | LOCK_NB) != 0)
        return fail(error, "Could not claim transfer folder cleanup.");
    const QString anchor_identity = identity(anchor_st);
    const QString parent_identity = identity(parent_st);
    // Declared after `anchor_fd` and therefore destroyed before it, which keeps the descriptor
    // open and the lock held while idle folders are retired.
    const IdleRecoveryRetirement retirement(anchor_fd.get(), anchor_identity);
    QByteArray job;
    if (!recovery_mode) {
        // The same folder gives the same name each time, so a repeated call finds the job it left
        // before.
        job = owned_directory_cleanup_job_name(path, expected_identity, anchor_identity);
        if (job.isEmpty())
            return fail(error, "Could not identify transfer folder cleanup.");
    }

    // Survey the recovery folders of this anchor.
    const auto recovery_names = entries(anchor_fd.get(), error, kRecoveryPrefix, 0, false);
    if (!recovery_names)
        return false;
    Survey survey;
    for (const QByteArray &name : *recovery_names) {
        if (!canonical_uuid(name.mid(kRecoveryPrefix.size())))
            continue;
        const QString recovery_path = anchor_path + u'/' + QString::fromUtf8(name);
        // The folder to be removed may itself have a recovery name; it must not serve as the
        // journal for its own removal.
        if (recovery_path == path)
            continue;
        Fd fd(retry_open(anchor_fd.get(), name.constData(), kDirectoryFlags));
        if (!fd.valid())
            return fail(error, "Could not verify private transfer folder recovery.");
        struct stat ignored {};
        const bool holds_job = !recovery_mode
                               && ::fstatat(fd.get(), job.constData(), &ignored,
                                            AT_SYMLINK_NOFOLLOW)
                                      == 0;
        const bool is_private = private_directory(fd.get());
        const auto owner = read_document(fd.get(), kOwnerName, nullptr);
        const QString current = fd_identity(fd.get());
        const bool valid = is_private && owner_matches(owner, current, anchor_identity);
        if (!valid) {
            struct stat marker {};
            // Only a folder that lacks both an owner document and private rights can report the
            // anchor as unavailable, as create_recovery_directory leaves it.
            if (!owner && !is_private
                && ::fstatat(fd.get(), kUnavailableName.constData(), &marker, AT_SYMLINK_NOFOLLOW)
                       == 0
                && S_ISREG(marker.st_mode) && marker.st_uid == ::geteuid())
                survey.unavailable = true;
            // An unverified folder may be ignored unless it holds the wanted job: starting that
            // job again elsewhere could overlook a folder already claimed.
            if (holds_job)
                return fail(error, "Pending transfer folder recovery could not be verified.");
            // Recovery must not report success while jobs are out of its reach. One name is enough
            // to know, and a folder that can't be listed counts as holding some.
            if (recovery_mode) {
                const auto jobs = entries(fd.get(), nullptr, kJobPrefix, 1, true);
                if (!jobs || !jobs->isEmpty())
                    return fail(error, "Pending transfer folder recovery could not be verified.");
            }
            continue;
        }
        // Taking a folder out of the journal's own tree would break the records that recovery
        // depends on.
        if (!recovery_mode && path.startsWith(recovery_path + u'/'))
            return fail(error, "A private recovery folder cannot be a transfer cleanup source.");
        if (holds_job) {
            // With two jobs of the same name there is no telling which one holds the claim, so
            // both stay as they are.
            if (survey.chosen >= 0)
                return fail(error, "Ambiguous transfer folder recovery was preserved.");
            survey.chosen = int(survey.kept.size());
        }
        survey.kept.push_back(RecoveryDirectory{std::move(fd), name, recovery_path, current});
    }

    // Undo what earlier runs left for other folders before touching this one.
    if (!survey.kept.empty()) {
        QString pass_error;
        // An earlier run may have stopped between a change and its sync. What is read from here on
        // must be durable before decisions are based on it.
        bool complete = sync(anchor_fd.get(), &pass_error);
        if (!complete)
            return fail(error, "Could not durably save transfer folder cleanup.");
        for (const RecoveryDirectory &recovery : survey.kept) {
            if (!sync(recovery.fd.get(), error))
                return false;
        }
        for (const RecoveryDirectory &recovery : survey.kept) {
            const auto jobs = entries(recovery.fd.get(), &pass_error, kJobPrefix, kMaxJobsPerPass,
                                      false);
            // Exactly 128 jobs also count as incomplete, because the listing stopped without
            // showing whether there are more.
            if (!jobs || jobs->size() >= kMaxJobsPerPass)
                complete = false;
            if (!jobs)
                continue;
            for (const QByteArray &other : *jobs) {
                // This call's own job is continued further down according to its phase and not
                // simply undone.
                if (!recovery_mode && other == job)
                    continue;
                const Fd job_fd(retry_open(recovery.fd.get(), other.constData(), kDirectoryFlags));
                if (!job_fd.valid() || !private_directory(job_fd.get())) {
                    complete = false;
                    continue;
                }
                struct stat intent_st {};
                if (::fstatat(job_fd.get(), kIntentName.constData(), &intent_st,
                              AT_SYMLINK_NOFOLLOW)
                        != 0
                    && errno == ENOENT) {
                    // A claim is taken only after its intent is stored, so without an intent there
                    // should be leftovers alone. If a claim is there after all, finish_job refuses
                    // to delete.
                    if (!finish_job(recovery.fd.get(), job_fd.get(), other, &pass_error))
                        complete = false;
                    continue;
                }
                const auto intent = read_document(job_fd.get(), kIntentName, &pass_error);
                if (!intent || !valid_intent(*intent, other, anchor_path, anchor_identity)) {
                    complete = false;
                    continue;
                }
                const Fd other_parent = open_directory(
                    parent_path(intent->value(QStringLiteral("path")).toString()));
                // The folder goes back only into the parent it came from; one that was replaced or
                // moved away leaves the job pending.
                if (!other_parent.valid()
                    || fd_identity(other_parent.get())
                           != intent->value(QStringLiteral("parent_identity")).toString()
                    || !restore_claim(recovery.fd.get(), job_fd.get(), other, *intent,
                                      other_parent.get(), &pass_error))
                    complete = false;
            }
        }
        // Old jobs decide the result in this mode only. A removal goes on even when some of them
        // couldn't be settled.
        if (recovery_mode)
            return complete || fail(error, "Transfer folder recovery remains pending.");
    } else if (recovery_mode) {
        return true;
    }

    // Remove the folder itself.
    const QByteArray name = last_name(path);
    std::optional<RecoveryDirectory> created;
    // The vector no longer changes from here on, so a pointer into it stays valid.
    RecoveryDirectory *chosen = survey.chosen >= 0 ? &survey.kept[size_t(survey.chosen)] : nullptr;
    // Without an earlier job these checks come first, so that no journal is made for a folder that
    // is gone, replaced or not empty.
    if (!chosen) {
        const Fd folder(retry_open(parent_fd.get(), name.constData(), kDirectoryFlags));
        if (!folder.valid()) {
            // Already gone is a success once both folders are synced.
            if (errno == ENOENT)
                return sync(parent_fd.get(), error) && sync(anchor_fd.get(), error);
            return fail(error, "Could not verify transfer folder ownership.");
        }
        if (fd_identity(folder.get()) != expected_identity)
            return fail(error, "The transfer folder changed. Its contents were preserved.");
        const auto first = entries(folder.get(), error, {}, 0, true);
        if (!first)
            return false;
        // A folder with contents stays where it is, and that counts as success.
        if (!first->isEmpty())
            return true;
        // A verified recovery folder can hold several jobs, so a new one is made only when none
        // exists.
        if (!survey.kept.empty()) {
            chosen = &survey.kept.front();
        } else {
            if (survey.unavailable)
                return fail(error, "Private transfer folder recovery permissions are unavailable.");
            created = create_recovery_directory(anchor_fd.get(), anchor_path, anchor_identity,
                                                error);
            if (!created)
                return false;
            chosen = &*created;
        }
    }
    const int recovery_fd = chosen->fd.get();

    // EEXIST is expected when an earlier call already made the job; the checks below decide
    // whether it can be used.
    if (::mkdirat(recovery_fd, job.constData(), 0700) != 0 && errno != EEXIST)
        return fail(error, "Could not prepare transfer folder cleanup intent.");
    const Fd job_fd(retry_open(recovery_fd, job.constData(), kDirectoryFlags));
    if (!job_fd.valid() || !private_directory(job_fd.get()))
        return fail(error, "Could not verify transfer folder cleanup intent.");

    QJsonObject intent;
    struct stat intent_st {};
    if (::fstatat(job_fd.get(), kIntentName.constData(), &intent_st, AT_SYMLINK_NOFOLLOW) != 0
        && errno == ENOENT) {
        // A missing intent means the earlier call stopped before publishing it, so its pending
        // files go and a new intent is written.
        if (!clear_unpublished_intent(job_fd.get(), error))
            return false;
        intent = QJsonObject{{QStringLiteral("version"), 1},
                             {QStringLiteral("path"), path},
                             {QStringLiteral("expected_identity"), expected_identity},
                             {QStringLiteral("parent_identity"), parent_identity},
                             {QStringLiteral("anchor_identity"), anchor_identity},
                             {QStringLiteral("phase"), QStringLiteral("prepared")}};
        if (!write_document(job_fd.get(), kIntentName, intent, error))
            return false;
    } else {
        const auto stored = read_document(job_fd.get(), kIntentName, nullptr);
        // A stored intent is continued only when path, folder and parent are all the same as in
        // this call. A parent that was replaced since then ends the call here.
        if (!stored || !valid_intent(*stored, job, anchor_path, anchor_identity)
            || stored->value(QStringLiteral("path")).toString() != path
            || stored->value(QStringLiteral("expected_identity")).toString() != expected_identity
            || stored->value(QStringLiteral("parent_identity")).toString() != parent_identity)
            return fail(error, "Pending transfer folder cleanup ownership changed.");
        intent = *stored;
    }
    // write_document synced the job folder only; the entry that names the job in the recovery
    // folder needs this sync of its own.
    if (!sync(recovery_fd, error))
        return false;
    step("prepared");

    const auto still_private = [&] {
        return private_directory(recovery_fd) && private_directory(job_fd.get());
    };
    // Anchor and parent are looked up by their full paths, and the recovery folder by its name in
    // the anchor, so a move of any of the three is noticed.
    const auto tree_unchanged = [&] {
        return directory_matches(anchor_path, anchor_identity)
               && directory_matches(parent, parent_identity)
               && entry_matches(anchor_fd.get(), chosen->name, chosen->identity);
    };
    // `keep` is the answer the caller gets after the folder is back: true when it was returned for
    // having contents, false when something had changed. It is stored in the intent so that a call
    // finishing the restore after a crash gives the same answer.
    const auto restore = [&](bool keep) {
        intent[QStringLiteral("keep_result")] = keep;
        if (!restore_claim(recovery_fd, job_fd.get(), job, intent, parent_fd.get(), error))
            return false;
        return keep || fail(error, "The transfer folder changed. Its contents were preserved.");
    };

    const QString phase = intent.value(QStringLiteral("phase")).toString();
    struct stat claimed {};
    // Whether the claim exists, taken together with the phase, shows where an earlier call
    // stopped.
    if (::fstatat(job_fd.get(), kClaimName.constData(), &claimed, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            return fail(error, "Could not inspect the claimed transfer folder.");
        if (phase == u"prepared") {
            struct stat in_place {};
            if (::fstatat(parent_fd.get(), name.constData(), &in_place, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT)
                    return fail(error, "Could not inspect transfer folder cleanup ownership.");
                return sync(parent_fd.get(), error)
                       && finish_job(recovery_fd, job_fd.get(), job, error);
            }
            if (!S_ISDIR(in_place.st_mode) || identity(in_place) != expected_identity) {
                // The job is closed because nothing was claimed. Its own errors are dropped so
                // that the message below is the one reported.
                static_cast<void>(finish_job(recovery_fd, job_fd.get(), job, nullptr));
                return fail(error, "The transfer folder changed. Its contents were preserved.");
            }
            // The last checks before the move; until here the user's folder has not been touched.
            if (!still_private())
                return fail(error, "Private transfer folder recovery permissions changed.");
            if (!tree_unchanged())
                return fail(error, "The transfer folder parent changed. Its contents were preserved.");
            step("claiming");
            // Once inside the 0700 job folder, the claim is out of reach for anyone who uses the
            // public path, and the remaining checks work on it there.
            if (!exclusive_rename(parent_fd.get(), name, job_fd.get(), kClaimName, error))
                return false;
            step("claimed");
            if (::fstatat(job_fd.get(), kClaimName.constData(), &claimed, AT_SYMLINK_NOFOLLOW) != 0)
                return fail(error, "Could not inspect the claimed transfer folder.");
        } else {
            // The claim has left the job. In phase "claimed" that means it was removed and only
            // the closing was missed; in phase "restoring" it was put back, and `keep_result`
            // holds the answer.
            const bool success = phase == u"claimed"
                                 || intent.value(QStringLiteral("keep_result")).toBool(false);
            if (!sync(parent_fd.get(), error) || !finish_job(recovery_fd, job_fd.get(), job, error))
                return false;
            return success
                   || fail(error, "The transfer folder changed. Its contents were preserved.");
        }
    }

    if (intent.value(QStringLiteral("phase")).toString() == u"restoring")
        return restore(intent.value(QStringLiteral("keep_result")).toBool(false));
    // The rename took whatever had the name at that moment, so the identity is compared only now,
    // and a wrong folder goes back.
    if (!S_ISDIR(claimed.st_mode) || identity(claimed) != expected_identity)
        return restore(false);
    // The job folder comes first, so the claim's new entry is durable before the loss of the old
    // one is.
    if (!sync(job_fd.get(), error) || !sync(parent_fd.get(), error))
        return false;
    // Must be stored before the removal. If the phase stayed "prepared", a crash afterwards
    // followed by a new folder at the old path would be reported as a changed folder, not as a
    // finished removal.
    intent[QStringLiteral("phase")] = QStringLiteral("claimed");
    if (!write_document(job_fd.get(), kIntentName, intent, error))
        return false;
    step("marked-claimed");
    // Stays without a value when the claim can't be opened or listed, which is kept apart from an
    // empty list. The inner scope closes the folder again before it is removed.
    std::optional<QList<QByteArray>> inside;
    {
        const Fd folder(retry_open(job_fd.get(), kClaimName.constData(), kDirectoryFlags));
        if (folder.valid())
            inside = entries(folder.get(), nullptr, {}, 0, true);
    }
    if (!inside)
        return fail(error, "Could not inspect the claimed transfer folder.");
    // Something was put in between the first look and the claim. The folder goes back, and the
    // call succeeds as it does for other folders with contents.
    if (!inside->isEmpty())
        return restore(true);
    if (!still_private())
        return fail(error, "Private transfer folder recovery permissions changed.");
    if (!tree_unchanged())
        return restore(false);
    step("removing");
    // The claimed entry is looked at once more so that a folder swapped in since is put back.
    if (!entry_matches(job_fd.get(), kClaimName, expected_identity))
        return restore(false);
    if (::unlinkat(job_fd.get(), kClaimName.constData(), AT_REMOVEDIR) != 0) {
        // The system refuses to remove a folder that isn't empty, so a file added after the last
        // listing is kept and the folder is put back.
        if (errno == ENOTEMPTY || errno == EEXIST)
            return restore(true);
        return fail(error, "Could not remove the owned empty transfer folder.");
    }
    step("removed");
    // The job is closed last. A crash before that leaves phase "claimed" without a claim, which
    // the next call reads as success.
    return sync(job_fd.get(), error) && sync(parent_fd.get(), error)
           && finish_job(recovery_fd, job_fd.get(), job, error);
}

} // namespace

bool posix_remove_owned_empty_directory(const QString &path, const QString &expected_identity,
                                        const QString &anchor, QString *error)
{
    // A thrown exception, such as a failed allocation, becomes an ordinary failure. Unwinding
    // closes the descriptors and with them releases the lock, while the journal stays for the next
    // call.
    try {
        return remove_or_recover(path, expected_identity, anchor, error);
    } catch (const std::exception &) {
        return fail(error, "Could not safely complete transfer folder cleanup.");
    }
}

bool posix_recover_owned_directory_cleanup(const QString &anchor, QString *error)
{
    try {
        return remove_or_recover({}, {}, anchor, error);
    } catch (const std::exception &) {
        return fail(error, "Could not safely complete transfer folder cleanup.");
    }
}

// Empty when the path can't be walked without following links or doesn't end in a folder.
QString posix_directory_identity(const QString &path)
{
    const Fd fd = open_directory(path);
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {};
    return identity(st);
}

// Creates only the last component; the parent must exist. It also fails when the name is already
// taken, even by a folder.
bool posix_create_directory_no_follow(const QString &path)
{
    if (!canonical(path) || path == u"/")
        return false;
    const Fd parent = open_directory(parent_path(path));
    return parent.valid() && ::mkdirat(parent.get(), last_name(path).constData(), 0700) == 0;
}

// With anchor "2049:2", expected "2049:77" and path "/data/in/a" the digest is taken over
// {"anchor":"2049:2","expected":"2049:77","path":"/data/in/a"}. The name is "job-" and 64 hex
// digits, or empty when no digest could be made.
QByteArray owned_directory_cleanup_job_name(const QString &path, const QString &expected_identity,
                                            const QString &anchor_identity)
{
    const QJsonObject key{{QStringLiteral("anchor"), anchor_identity},
                          {QStringLiteral("expected"), expected_identity},
                          {QStringLiteral("path"), path}};
    const QByteArray digest = crypto::sha256(owned_directory_cleanup_document(key));
    return digest.isEmpty() ? QByteArray() : kJobPrefix + digest.toHex();
}

// Job names are digests of this output, so a change in spacing or key order would cut existing
// jobs off from their names.
QByteArray owned_directory_cleanup_document(const QJsonObject &document)
{
    // QJsonObject keeps its members in ascending key order, which the stored form requires.
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

// Passing an empty function turns the hook off.
void set_owned_directory_cleanup_step_hook(std::function<void(QByteArrayView step)> hook)
{
    step_hook() = std::move(hook);
}

} // namespace vorlen::native::detail
