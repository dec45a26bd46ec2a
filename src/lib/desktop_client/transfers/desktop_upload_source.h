#pragma once

#include <QFile>
#include <QMetaObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <sys/stat.h>

class QObject;

namespace vorlen::desktop {

// The change-journal identity of a file; no platform of ours produces one, but a stored one
// is read, written and compared.
struct DesktopUploadSourceJournal
{
    std::uint64_t journal_id = 0;
    std::int64_t file_usn = 0;
};

// The comparable identity of an upload source file: which file (device and inode) and
// which version of it (size and time stamps in nanoseconds, the volume's generation).
struct DesktopUploadSourceIdentity
{
    QString device_id;
    QString file_id;
    std::int64_t size = 0;
    std::int64_t last_write_stamp = 0;
    std::int64_t change_stamp = 0;
    std::int64_t birth_stamp = 0;
    std::uint32_t data_generation = 0;
    std::optional<DesktopUploadSourceJournal> journal;
};

bool desktop_upload_source_identity_is_valid(const DesktopUploadSourceIdentity &identity);
// The identity a guard takes of an open file with this status. `device_id`, when not empty, is
// the text this gives for the status's device, kept by a caller that takes many on one device.
DesktopUploadSourceIdentity desktop_upload_source_identity_of_status(
    const struct stat &status, const QString &device_id = QString());
// The stamp such an identity keeps of one of the status's times: nanoseconds since 1970,
// saturated at the largest.
std::int64_t desktop_upload_source_stamp_of(const struct timespec &time);
// 3 with a journal, 2 with a generation, else 1.
int desktop_upload_source_identity_version(const DesktopUploadSourceIdentity &identity);

// Compact JSON, numbers as decimal strings; empty for an invalid identity.
QString desktop_upload_source_identity_to_json(const DesktopUploadSourceIdentity &identity);
// Nothing unless the text is exactly such an object of version 1 to 3.
std::optional<DesktopUploadSourceIdentity> desktop_upload_source_identity_from_json(
    const QString &text);
// Same file, same version of it; false unless both are valid.
bool desktop_upload_source_identity_matches(
    const DesktopUploadSourceIdentity &a, const DesktopUploadSourceIdentity &b);

// What opening a source must establish. There is no value 3.
enum class DesktopUploadSourceMode : std::int32_t {
    StatIdentity = 0,
    BestAvailable = 1,
    RequireGenerationCount = 2,
    RequireWindowsJournal = 4,
};

enum class DesktopUploadSourceFailure : std::int32_t {
    None = 0,
    Locked = 1,
    Missing = 2,
    Empty = 4,
    Changed = 5,
    Unreadable = 6,
};

struct DesktopUploadSourceSnapshot
{
    QString canonical_path;
    std::int64_t size = 0;
    std::int64_t last_modified_ms = 0;
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    bool has_device_inode = false;
    DesktopUploadSourceIdentity identity;
};

// The mode to reopen a source with, given the identity saved when its transfer began.
DesktopUploadSourceMode desktop_relay_upload_source_mode(const QString &identity_json);
DesktopUploadSourceMode desktop_vault_upload_source_mode(const QString &identity_json);

// "<device>:<inode>" of an open file; empty with "Could not inspect the open file." otherwise.
QString desktop_open_file_stable_identity(const QFile &file, QString *error);
std::optional<DesktopUploadSourceSnapshot> desktop_upload_source_snapshot_open_file(
    const QFile &file, const QString &path, QString *error, DesktopUploadSourceMode mode);
bool desktop_upload_source_verify_open_file(const QFile &file, const QString &path,
    const DesktopUploadSourceSnapshot &expected, QString *error);

QString desktop_upload_source_changed_error_message(const QString &path);
QString desktop_upload_source_lock_error_message(const QString &path);
// Recognise the two messages again in stored error texts, whatever their letter case.
bool desktop_upload_source_error_is_retryable_lock(const QString &text);
bool desktop_upload_source_error_is_changed(const QString &text);
// The text of a source that is gone from its path (or is no longer a regular file there).
bool desktop_upload_source_error_is_missing(const QString &text);

class DesktopUploadSourceGuard;

// A shareable platform read lease. This platform takes no kernel lease (it needs ownership
// or a capability and stalls other programs' writes), so none is ever created here.
class DesktopUploadSourceReadLease
{
public:
    bool open(DesktopUploadSourceGuard &guard, QString *error, const QString &path) const;
    bool verify_open_file(const QFile &file) const;
    QMetaObject::Connection notify_on_break(QObject *context, std::function<void()> callback) const;

    QString path;
    DesktopUploadSourceSnapshot snapshot;
};

// Holds a shared read lock on a chosen source file and proves later that the open file (and
// where asked its path) is still the same file with the same size and time stamps.
class DesktopUploadSourceGuard
{
public:
    DesktopUploadSourceGuard() = default;
    ~DesktopUploadSourceGuard();
    DesktopUploadSourceGuard(const DesktopUploadSourceGuard &) = delete;
    DesktopUploadSourceGuard &operator=(const DesktopUploadSourceGuard &) = delete;

    // The lease arguments are accepted and ignored: no platform lease is taken here.
    bool open(const QString &path, QString *error, bool allow_empty = false,
        DesktopUploadSourceMode mode = DesktopUploadSourceMode::StatIdentity,
        bool request_read_lease = false, std::function<void()> on_lease_break = {});
    // Opens `name`, one entry of an already proven folder, without following a link, with
    // every check `open` makes. `path` is that folder's canonical path joined with the name and
    // is taken as the file's canonical path, so no folder above is resolved again.
    bool open_at(int directory_descriptor, const QByteArray &name, const QString &path,
        QString *error, bool allow_empty = false,
        DesktopUploadSourceMode mode = DesktopUploadSourceMode::StatIdentity);
    // Everything `open_at` proves, without keeping the file: it is opened, checked, read-locked
    // and let go again, for a caller that needs its identity and not its bytes.
    std::optional<DesktopUploadSourceSnapshot> prove_at(int directory_descriptor,
        const QByteArray &name, const QString &path, QString *error, bool allow_empty = false,
        DesktopUploadSourceMode mode = DesktopUploadSourceMode::StatIdentity);
    // What a folder walk proves of an entry it has just looked at (`listed`: its status in the
    // folder, not following a link), in a few calls: the entry is opened without following a
    // link, read-locked, still the listed file at the listed size and modification time, and
    // `path` leads to that same file, unchanged, while the lock is held; then it is let go.
    // `path_is_canonical` says `path` is also the file's canonical path, which the path check of
    // `verify_path_unchanged` demands; when it is not, nothing is proven. `proven` gets the
    // status taken under the lock, which `desktop_upload_source_identity_of_status` turns into
    // the guard's identity. Empty files count; no error text is given.
    bool prove_listed_at(int directory_descriptor, const QByteArray &name, const QString &path,
        const struct stat &listed, bool path_is_canonical, struct stat *proven);
    bool open_verified_reader(
        const QString &path, const DesktopUploadSourceIdentity &saved, QString *error);
    void close();

    bool verify_content_unchanged(QString *error) const;
    bool verify_saved_identity(const DesktopUploadSourceIdentity &saved, QString *error) const;
    // Also catches a file replaced at its path while the old one is still read.
    bool verify_path_unchanged(QString *error) const;

    std::shared_ptr<const DesktopUploadSourceReadLease> retain_read_lease() const;
    void release_linux_read_lease();

    QString path;
    QFile file;
    DesktopUploadSourceSnapshot snapshot;
    std::optional<DesktopUploadSourceIdentity> saved_identity_slot;
    std::shared_ptr<const DesktopUploadSourceReadLease> read_lease;
    bool linux_lease_held = false;
    bool locked = false;
    DesktopUploadSourceFailure failure_kind = DesktopUploadSourceFailure::None;

private:
    bool fail(DesktopUploadSourceFailure kind, const QString &message, QString *error);
    // The no-follow, non-blocking descriptor of `name` in the folder, or -1 having failed.
    int open_entry(int directory_descriptor, const QByteArray &name, const QString &path,
        QString *error);
    // Takes the non-blocking descriptor of a file about to be guarded; `canonical_path` empty:
    // resolved from `path`.
    bool adopt_descriptor(int descriptor, const QString &canonical_path, QString *error,
        bool allow_empty, DesktopUploadSourceMode mode);
    bool lock_open_file(QString *error);
    std::optional<DesktopUploadSourceSnapshot> snapshot_path(QString *error) const;
};

} // namespace vorlen::desktop

namespace vorlen::native {

// The platform lease a read lease would own; without kernel leases it holds nothing and never
// reports a break.
class LinuxUploadReadLease
{
public:
    void release() {}
    QMetaObject::Connection notify_on_break(QObject *, std::function<void()>) const { return {}; }
};

} // namespace vorlen::native
