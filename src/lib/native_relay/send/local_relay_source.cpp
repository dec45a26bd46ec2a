/*
 * Serves one local file to a relay upload, sequentially through a guarded open file or at chosen
 * offsets through separate read handles. Opening fills the guard with the file and its snapshot,
 * and everything later is checked against that snapshot. A read handle is given out only after the
 * expected identity matches; it duplicates the descriptor and copies the snapshot and lease
 * pointer, so it keeps working after the source is closed. With a read lease, sequential reads
 * verify the content before and after; without one, the saved identity is compared in
 * verify_identity.
 */
#include "native_relay/send/local_relay_source.h"

#include <QFile>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vorlen::native {

namespace {

using desktop::DesktopUploadSourceFailure;
using desktop::DesktopUploadSourceGuard;

const char *const resume_changed = "The selected file changed and cannot be resumed safely.";
const char *const read_failed = "Could not read the selected file.";

void src_set_error(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// Anything outside the three named kinds becomes Unreadable, so a failed open never reports None.
RelaySourceFailure mapped(DesktopUploadSourceFailure kind)
{
    switch (kind) {
    case DesktopUploadSourceFailure::Locked:
        return RelaySourceFailure::Locked;
    case DesktopUploadSourceFailure::Missing:
        return RelaySourceFailure::Missing;
    case DesktopUploadSourceFailure::Changed:
        return RelaySourceFailure::Changed;
    default:
        return RelaySourceFailure::Unreadable;
    }
}

// A closed handle, a range outside the file, a short read and a failed verification all end in
// this one result, so a caller of read_at cannot tell them apart.
RelaySourceReadResult changed_result()
{
    RelaySourceReadResult result;
    result.source_changed = true;
    result.error = QString::fromLatin1(resume_changed);
    return result;
}

// Owns its descriptor and shares ownership of the lease, so neither depends on the source that
// made it. The path, identity and snapshot are const, which lets overlapping reads use them
// without a lock.
class LocalSourceReadHandle final : public RelaySourceReadHandle
{
public:
    LocalSourceReadHandle(int descriptor, QString path, RelaySourceIdentity identity,
        desktop::DesktopUploadSourceSnapshot snapshot,
        std::shared_ptr<const desktop::DesktopUploadSourceReadLease> lease)
        : fd_(descriptor)
        , path_(std::move(path))
        , identity_(std::move(identity))
        , snapshot_(std::move(snapshot))
        , read_lease_(std::move(lease))
    {
    }

    ~LocalSourceReadHandle() override
    {
        // Exchanging for -1 means that whichever of close() and the destructor comes first closes
        // the descriptor, and the other finds nothing to close.
        const int descriptor = fd_.exchange(-1);
        if (descriptor >= 0)
            ::close(descriptor);
    }

    const RelaySourceIdentity &identity() const override { return identity_; }

    RelaySourceReadResult read_at(long long offset, long long length,
        const std::atomic<bool> &cancel, std::span<char> buffer) override
    {
        if (cancel.load()) {
            RelaySourceReadResult stopped;
            stopped.error = QStringLiteral("Transfer processing stopped.");
            return stopped;
        }
        const int descriptor = fd_.load();
        // The length is compared with what remains after the offset, because adding offset and
        // length could overflow. With a size of 100, offset 90 and length 10 pass, while length 11
        // is refused. Testing offset against size first keeps the subtraction from going negative.
        if (descriptor < 0 || offset < 0 || length < 0 || offset > identity_.size
            || length > identity_.size - offset)
            return changed_result();
        // A file object per call over the shared descriptor, used only for its status: the
        // bytes are read positionally, so overlapping calls never move each other's position.
        QFile file;
        // DontCloseHandle leaves the shared descriptor open when this temporary QFile is
        // destroyed.
        if (!file.open(descriptor, QIODevice::ReadOnly | QIODevice::Unbuffered,
                QFileDevice::DontCloseHandle)
            || !verified(file))
            return changed_result();
        QByteArray own;
        char *target = nullptr;
        // A zero length takes this branch even without a buffer, so an empty read allocates
        // nothing.
        if (!buffer.empty() || length == 0) {
            if (static_cast<long long>(buffer.size()) < length)
                return RelaySourceReadResult {};
            target = buffer.data();
        } else {
            // The bytes can stay uninitialized because the array is returned only once the loop
            // has filled all of it.
            own = QByteArray(static_cast<qsizetype>(length), Qt::Uninitialized);
            target = own.data();
        }
        long long done = 0;
        // pread may deliver less than asked: for a length of 10 it can return 4, and the next pass
        // then asks for 6 bytes at offset + 4. An interrupted call is repeated, while end of file
        // or another error leaves done short of length.
        while (done < length) {
            const ssize_t got = ::pread(descriptor, target + done,
                static_cast<size_t>(length - done), static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            done += got;
        }
        // The second verification catches a change made while the bytes were being read, which the
        // check before the loop could not see.
        if (done != length || !verified(file))
            return changed_result();
        RelaySourceReadResult result;
        // With a caller's buffer the result only points into it, without a copy, so the buffer
        // must outlive the returned bytes and stay unmodified while they are in use.
        result.bytes = own.isNull() && target
            ? QByteArray::fromRawData(target, static_cast<qsizetype>(length))
            : own;
        // A cancel that arrives during the read still returns the bytes, but with ok false.
        result.ok = !cancel.load();
        return result;
    }

    // Repeated calls return the outcome of the first one, since closed_ok_ changes only when a
    // descriptor is really closed.
    bool close(QString *error) override
    {
        const int descriptor = fd_.exchange(-1);
        if (descriptor >= 0)
            closed_ok_ = ::close(descriptor) == 0;
        if (!closed_ok_)
            src_set_error(error, QStringLiteral("Could not close the selected file reader."));
        return closed_ok_;
    }

private:
    // Without a lease the open file is checked against the path and snapshot taken when the handle
    // was made.
    bool verified(const QFile &file) const
    {
        return read_lease_
            ? read_lease_->verify_open_file(file)
            : desktop::desktop_upload_source_verify_open_file(file, path_, snapshot_, nullptr);
    }

    std::atomic<int> fd_;
    const QString path_;
    const RelaySourceIdentity identity_;
    const desktop::DesktopUploadSourceSnapshot snapshot_;
    const std::shared_ptr<const desktop::DesktopUploadSourceReadLease> read_lease_;
    bool closed_ok_ = true;
};

} // namespace

struct LocalRelaySource::State
{
    QString source_path;
    QString source_key;
    QString saved_identity_json;
    QString current_identity_json;
    bool request_read_lease = false;
    desktop::DesktopUploadSourceMode mode = desktop::DesktopUploadSourceMode::StatIdentity;
    DesktopUploadSourceGuard guard;
    std::shared_ptr<const desktop::DesktopUploadSourceReadLease> external_lease;
    QMetaObject::Connection lease_break_connection;
    // Stays set after later successful calls and after close(); only open() resets it to None.
    RelaySourceFailure failure = RelaySourceFailure::None;

    bool lease_held() const { return static_cast<bool>(guard.read_lease); }

    // Returns true without checking anything when no lease is held.
    bool verify_leased_content(QString *error)
    {
        if (!lease_held() || guard.verify_content_unchanged(nullptr))
            return true;
        failure = RelaySourceFailure::Changed;
        src_set_error(error, desktop::desktop_upload_source_changed_error_message(source_path));
        return false;
    }
};

LocalRelaySource::LocalRelaySource(
    QString source_path, QString source_key, QString saved_identity_json, bool request_read_lease)
    : d(std::make_unique<State>())
{
    d->source_path = std::move(source_path);
    // An empty key falls back to the path, read from the state because the parameter has already
    // been moved from.
    d->source_key = source_key.isEmpty() ? d->source_path : std::move(source_key);
    d->saved_identity_json = std::move(saved_identity_json);
    d->request_read_lease = request_read_lease;
    d->mode = desktop::desktop_relay_upload_source_mode(d->saved_identity_json);
}

// Passes false for the lease request, so notify_on_lease_break does nothing on such a source. If
// the lease is null, open() goes through the guard like any other source.
LocalRelaySource::LocalRelaySource(QString source_path, const RelaySourceIdentity &identity,
    std::shared_ptr<const desktop::DesktopUploadSourceReadLease> lease)
    : LocalRelaySource(
          std::move(source_path), identity.source_key, identity.source_identity_json, false)
{
    d->external_lease = std::move(lease);
}

LocalRelaySource::~LocalRelaySource()
{
    close();
}

bool LocalRelaySource::open(QString *error)
{
    // Everything from an earlier open is dropped first, so the same object can be opened again.
    QObject::disconnect(d->lease_break_connection);
    d->guard.close();
    d->current_identity_json.clear();
    d->failure = RelaySourceFailure::None;
    bool opened = false;
    if (d->external_lease) {
        if (d->source_path.isEmpty()) {
            d->failure = RelaySourceFailure::Missing;
            src_set_error(error, QStringLiteral("The selected file is no longer available."));
            return false;
        }
        opened = d->external_lease->open(d->guard, error, d->source_path);
    } else {
        opened = d->guard.open(d->source_path, error, true, d->mode, d->request_read_lease);
    }
    if (!opened) {
        d->failure = mapped(d->guard.failure_kind);
        return false;
    }
    // Without a lease the saved identity is not compared here; that is left to verify_identity.
    if (!d->lease_held())
        return true;
    if (d->saved_identity_json.isEmpty()) {
        d->current_identity_json
            = desktop::desktop_upload_source_identity_to_json(d->guard.snapshot.identity);
        return true;
    }
    const auto saved = desktop::desktop_upload_source_identity_from_json(d->saved_identity_json);
    if (saved && d->guard.verify_saved_identity(*saved, nullptr)) {
        // The saved text is kept exactly as given, because verify_identity compares it as a string
        // while a lease is held.
        d->current_identity_json = d->saved_identity_json;
        return true;
    }
    // close() leaves the failure alone, so the caller can still read Changed after this open has
    // been undone.
    d->failure = RelaySourceFailure::Changed;
    src_set_error(error, desktop::desktop_upload_source_changed_error_message(d->source_path));
    close();
    return false;
}

void LocalRelaySource::close()
{
    QObject::disconnect(d->lease_break_connection);
    d->guard.close();
    d->current_identity_json.clear();
}

bool LocalRelaySource::is_open() const
{
    return d->guard.file.isOpen();
}

RelaySourceFailure LocalRelaySource::failure() const
{
    return d->failure;
}

long long LocalRelaySource::size() const
{
    // The size recorded in the guard's snapshot, not a fresh query, so bytes appended later are
    // not counted.
    return d->guard.snapshot.size;
}

long long LocalRelaySource::position() const
{
    return d->guard.file.pos();
}

bool LocalRelaySource::seek(long long position, QString *error)
{
    // The end itself is a valid position: in a file of 10 bytes, 10 is accepted and 11 is refused.
    if (!is_open() || position < 0 || position > d->guard.snapshot.size
        || !d->guard.file.seek(position)) {
        d->failure = RelaySourceFailure::Unreadable;
        src_set_error(error, QStringLiteral("Could not seek the selected file."));
        return false;
    }
    src_set_error(error, QString());
    return true;
}

// May return fewer bytes than asked. An empty array means either end of file or failure; the error
// text tells them apart, as it is cleared on success.
QByteArray LocalRelaySource::read(long long max_bytes, QString *error)
{
    if (max_bytes <= 0 || !is_open()) {
        d->failure = RelaySourceFailure::Unreadable;
        src_set_error(error, QString::fromLatin1(read_failed));
        return {};
    }
    if (!d->verify_leased_content(error))
        return {};
    QByteArray bytes = d->guard.file.read(max_bytes);
    if (d->guard.file.error() != QFileDevice::NoError) {
        d->failure = RelaySourceFailure::Unreadable;
        src_set_error(error, QString::fromLatin1(read_failed));
        return {};
    }
    // Bytes read while the content changed are dropped here, though the file position may already
    // have moved past them.
    if (!d->verify_leased_content(error))
        return {};
    src_set_error(error, QString());
    return bytes;
}

bool LocalRelaySource::read_into(std::span<char> buffer, QString *error)
{
    const auto fail = [&] {
        d->failure = RelaySourceFailure::Unreadable;
        src_set_error(error, QString::fromLatin1(read_failed));
        return false;
    };
    if (!is_open())
        return fail();
    if (!d->verify_leased_content(error))
        return false;
    const auto wanted = static_cast<qint64>(buffer.size());
    // A short read counts as a failure, and the buffer may then be partly overwritten.
    if (d->guard.file.read(buffer.data(), wanted) != wanted)
        return fail();
    if (!d->verify_leased_content(error))
        return false;
    src_set_error(error, QString());
    return true;
}

RelaySourceIdentity LocalRelaySource::identity() const
{
    if (!is_open())
        return {};
    RelaySourceIdentity identity;
    identity.source_key = d->source_key;
    identity.size = d->guard.snapshot.size;
    identity.last_modified_ms = d->guard.snapshot.last_modified_ms;
    identity.source_identity_json = d->lease_held()
        ? d->current_identity_json
        : desktop::desktop_upload_source_identity_to_json(d->guard.snapshot.identity);
    return identity;
}

// Leaves failure() untouched, so a mismatch is told only by the return value and the error text.
bool LocalRelaySource::verify_identity(const RelaySourceIdentity &expected, QString *error) const
{
    const bool same_record = is_open() && expected.source_key == d->source_key
        && expected.size == d->guard.snapshot.size
        && expected.last_modified_ms == d->guard.snapshot.last_modified_ms;
    if (d->lease_held()) {
        if (same_record && expected.source_identity_json == d->current_identity_json
            && d->guard.verify_content_unchanged(nullptr))
            return true;
        src_set_error(error, desktop::desktop_upload_source_changed_error_message(d->source_path));
        return false;
    }
    const auto saved = desktop::desktop_upload_source_identity_from_json(expected.source_identity_json);
    if (same_record && saved && d->guard.verify_saved_identity(*saved, nullptr)) {
        src_set_error(error, QString());
        return true;
    }
    src_set_error(error, QString::fromLatin1(resume_changed));
    return false;
}

std::shared_ptr<RelaySourceReadHandle> LocalRelaySource::make_read_handle(
    const RelaySourceIdentity &expected, QString *error)
{
    // This refusal leaves the error text unwritten, so callers must test the returned pointer.
    if (QThread::currentThread() != d->guard.file.thread())
        return {};
    if (!verify_identity(expected, error))
        return {};
    // The duplicate has its own lifetime but shares the file position with the guard's file, which
    // is why handles read with pread. CLOEXEC keeps it out of programs started later.
    const int duplicate = ::fcntl(d->guard.file.handle(), F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        src_set_error(error, QStringLiteral("Could not retain the selected file reader."));
        return {};
    }
    return std::make_shared<LocalSourceReadHandle>(
        duplicate, d->guard.path, expected, d->guard.snapshot, d->guard.read_lease);
}

std::shared_ptr<const desktop::DesktopUploadSourceReadLease> LocalRelaySource::read_lease() const
{
    return d->guard.read_lease;
}

void LocalRelaySource::release_read_lease()
{
    // Disconnecting comes first, so a break signalled by the release itself does not reach the
    // callback.
    QObject::disconnect(d->lease_break_connection);
    d->guard.release_linux_read_lease();
}

// Call it after open(), which drops any earlier connection. It has no effect unless this source
// asked for the lease itself and holds one, and a second call replaces the first callback.
void LocalRelaySource::notify_on_lease_break(QObject *context, std::function<void()> callback)
{
    if (!d->request_read_lease || !d->lease_held())
        return;
    QObject::disconnect(d->lease_break_connection);
    d->lease_break_connection = d->guard.read_lease->notify_on_break(context, std::move(callback));
}

bool LocalRelaySource::uses_windows_journal() const
{
    return is_open() && d->guard.snapshot.identity.journal.has_value();
}

} // namespace vorlen::native
