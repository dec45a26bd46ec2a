/*
 * Copies a file in stages into a new, randomly named file beside the destination, and leaves
 * moving it into place to the caller. Repeated pump() calls on the owner's thread drive it: they
 * reserve the clean-up first, then alternate between submitting one stage to the I/O workers and
 * collecting its outcome. Handles, staged identity and copied count sit in a custody object shared
 * by stages, results and clean-up, so they do not depend on the copy object's lifetime. cancel(),
 * promoted() and the destructor request the clean-up, which closes the handles and removes the
 * staged file unless promoted() gave it up.
 */
#include "native_relay/receive/relay_receive_staged_copy.h"

#include "desktop_client/relay/relay_file_placement.h"
#include "native_relay/files/relay_file_sync.h"
#include "native_relay/files/transfer_stage.h"

#include <QFileInfo>
#include <QObject>
#include <QRandomGenerator>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace vorlen::native {

namespace {

// A 20971520-byte source takes three stages, ending at 8388608, 16777216 and 20971520, each closed
// by a sync.
constexpr long long stage_bytes = 8388608;
constexpr long long chunk_bytes = 1048576;
constexpr std::uint64_t settled_reservation_bytes = 262144;

const char changed_or_stopped[] = "The Zazuv partial file changed or copying stopped.";
const char source_changed[] = "The Zazuv copy source changed.";
const char copy_stopped_text[] = "Zazuv copying stopped.";

using CopyCustody = RelayStagedCopyCustody;

struct StageInput
{
    std::shared_ptr<CopyCustody> custody;
    QString source_path;
    QString destination_path;
    long long size = 0;
    // Must equal custody->copied when the stage starts; a mismatch fails the stage rather than
    // leaving a gap or an overlap.
    long long offset = 0;
    RelayCommitFileIdentity source_identity;
};

QString either(const QString &text, const char *fallback)
{
    return text.isEmpty() ? QString::fromLatin1(fallback) : text;
}

bool source_unchanged(const StageInput &input)
{
    const auto now = relay_commit_file_identity(input.source_path);
    return now && *now == input.source_identity;
}

// A new name from the staged-copy pattern, created exclusively in `folder`; another entry at a
// drawn name only means drawing again.
std::unique_ptr<TransferFileIo> create_staged_file(const QString &folder)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 16; ++attempt) {
        QString name = QStringLiteral(".vorlenfile-copy-");
        for (int i = 0; i < 6; ++i)
            name += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(62)]);
        const QString path = folder + QLatin1Char('/') + name;
        QString ignored;
        auto handle = TransferFileIo::open(
            path, TransferFileIo::OpenMode::CreateExclusive, &ignored);
        if (handle)
            return handle;
        // Nothing at that path means the failure was not a name collision, so another draw would
        // not help.
        if (!desktop::relay::relay_filesystem_entry_exists(path))
            return nullptr;
    }
    return nullptr;
}

// The handle's "<device>:<inode>" text, for removing a file whose full identity failed.
void remove_created(const TransferFileIo &handle)
{
    // Text such as "42:1007" yields device 42 and inode 1007; anything but two whole numbers
    // leaves the file alone, since the removal needs both to identify its target.
    const auto parts = handle.identity().split(QLatin1Char(':'));
    bool device_ok = false;
    bool inode_ok = false;
    const qint64 device = parts.value(0).toLongLong(&device_ok);
    const qint64 inode = parts.value(1).toLongLong(&inode_ok);
    if (parts.size() == 2 && device_ok && inode_ok)
        (void)desktop::relay::relay_remove_regular_file_no_follow(handle.path(), device, inode);
}

RelayStagedCopyStep run_stage(const std::atomic_bool &stopped, const StageInput &input)
{
    CopyCustody &custody = *input.custody;
    RelayStagedCopyStep step;
    step.result.custody = input.custody;
    step.result.source_identity = input.source_identity;
    const auto fail = [&](const QString &text) {
        step.result.error = text;
        step.copied = 0;
        step.synced = false;
        step.finished = true;
        return step;
    };
    const auto halted = [&] { return stopped.load() || custody.cancelled.load(); };

    if (halted() || input.offset < 0 || input.offset > input.size
        || custody.copied != input.offset || input.source_identity.size != input.size
        || !source_unchanged(input))
        return fail(QString::fromLatin1(changed_or_stopped));

    if (!custody.source_handle) {
        QString error;
        auto source = TransferFileIo::open(
            input.source_path, TransferFileIo::OpenMode::OpenExistingReadOnly, &error);
        if (!source || !source->matches_path(&error))
            return fail(either(error, source_changed));
        custody.source_handle = std::move(source);
        // Repeated after opening, because the path could have been given another file between the
        // first check and the open.
        if (!source_unchanged(input))
            return fail(QString::fromLatin1(source_changed));
        const QString folder = QFileInfo(input.destination_path).absolutePath();
        if (!desktop::relay::relay_ensure_directory_no_follow(folder))
            return fail(QStringLiteral("Could not create the download destination folder."));
        auto staged = create_staged_file(folder);
        if (!staged)
            return fail(QStringLiteral("Could not create a staged destination file."));
        const auto identity = staged->content_identity();
        // clean_up needs a full identity to act, so a file without one has to be removed here.
        if (!identity) {
            remove_created(*staged);
            return fail(QStringLiteral("Could not identify the staged destination file."));
        }
        // clean_up relies on path, identity and ownership together, so they are recorded only once
        // the identity is known.
        custody.staged_path = staged->path();
        custody.staged_identity = identity;
        custody.owns_staged_file = true;
        custody.staged_handle = std::move(staged);
    }

    // The minimum keeps the end within the file: offset 16777216 of 20971520 leaves 4194304 and
    // ends at 20971520. An empty source gives end 0, skips the loop and still goes through sync
    // and close.
    const long long end = input.offset + std::min(input.size - input.offset, stage_bytes);
    while (custody.copied < end) {
        if (halted() || !source_unchanged(input))
            return fail(QString::fromLatin1(changed_or_stopped));
        QString error;
        const long long length = std::min(end - custody.copied, chunk_bytes);
        const auto chunk = custody.source_handle->read(
            custody.copied, length, custody.reservation, &error);
        // The source is checked again after the read, so a chunk is not written if a change has
        // shown up by then.
        if (!chunk || !source_unchanged(input)
            || !custody.staged_handle->write_uncommitted(custody.copied, *chunk, &error))
            return fail(either(error, "Could not copy the Zazuv partial file."));
        custody.copied += length;
    }
    QString error;
    if (halted() || !source_unchanged(input) || !custody.staged_handle->sync(&error))
        return fail(either(error, "Could not sync the staged Zazuv copy."));
    step.copied = custody.copied;
    step.synced = true;

    if (custody.copied == input.size) {
        QString source_error;
        QString staged_error;
        // Both closes run before either outcome is examined, so a failure of one does not skip the
        // other.
        const bool source_closed = custody.source_handle->close(&source_error);
        const bool staged_closed = custody.staged_handle->close(&staged_error);
        if (!source_closed || !staged_closed
            || !desktop::relay::detail::relay_sync_parent_directory(custody.staged_path)) {
            if (!source_closed && !source_error.isEmpty())
                return fail(source_error);
            if (!staged_closed && !staged_error.isEmpty())
                return fail(staged_error);
            return fail(QStringLiteral("Could not close the Zazuv copy."));
        }
        // The identity in custody dates from when the file was empty, so the result gets a fresh
        // one, which must show the full size.
        const auto placed = relay_commit_file_identity(custody.staged_path);
        if (!placed || placed->size != input.size)
            return fail(QStringLiteral("The staged Zazuv file changed before promotion."));
        step.result.staged_path = custody.staged_path;
        step.result.staged_identity = placed;
        step.finished = true;
    }
    return step;
}

// The retirement's work: runs after every stage of the owner ended, so no stage races it.
// Failures stay in cleanup_error; nothing is thrown into the governor.
void clean_up(CopyCustody &custody)
{
    if (custody.source_handle) {
        QString error;
        if (!custody.source_handle->close(&error)) {
            custody.cleanup_error = either(error, "Could not close the staged Zazuv copy handles.");
        }
        custody.source_handle.reset();
    }
    if (custody.staged_handle) {
        QString error;
        if (!custody.staged_handle->close(&error)) {
            if (custody.cleanup_error.isEmpty())
                custody.cleanup_error =
                    either(error, "Could not close the staged Zazuv copy handles.");
        }
        custody.staged_handle.reset();
    }
    if (custody.owns_staged_file && custody.staged_identity) {
        // The comparison leaves out the size, because copying has changed it since staged_identity
        // was taken.
        const auto now = relay_commit_file_identity(custody.staged_path);
        // Only the file we created: another file now at that name is left alone.
        if (now && now->device == custody.staged_identity->device
            && now->inode == custody.staged_identity->inode) {
            if (desktop::relay::relay_remove_regular_file_no_follow(custody.staged_path,
                    custody.staged_identity->device,
                    static_cast<qint64>(custody.staged_identity->inode)))
                custody.owns_staged_file = false;
            else
                custody.cleanup_error = QStringLiteral("Could not remove the staged Zazuv copy.");
        }
    }
}

} // namespace

RelayReceiveStagedCopy::RelayReceiveStagedCopy(std::shared_ptr<TransferResources> resources,
    QObject *owner, QString source_path, QString destination_path, long long size,
    RelayCommitFileIdentity source_identity)
    : resources_(std::move(resources))
    , source_path_(std::move(source_path))
    , destination_path_(std::move(destination_path))
    , size_(size)
    , source_identity_(source_identity)
{
    if (!resources_ || !owner)
        throw std::invalid_argument(
            "Zazuv staged copy requires shared resources and its delivery lane.");
    owner_ = resources_->register_owner(owner, 1);
    if (!owner_)
        throw std::invalid_argument("Zazuv staged copy requires its delivery lane.");
    custody_ = std::make_shared<CopyCustody>();
    custody_->owner = owner_;
}

// Does not wait: the retirement's callback holds its own reference to the custody and can run
// after this object is gone. A copy that was never pumped has no retirement and created no file.
RelayReceiveStagedCopy::~RelayReceiveStagedCopy()
{
    cleanup_requested_ = true;
    if (custody_->retirement)
        custody_->retirement->request();
}

// Returns true when it collected or submitted a stage, and false when it is waiting, was refused
// resources or has nothing left to do. Collecting and submitting take separate calls, so the
// caller pumps again after true.
bool RelayReceiveStagedCopy::pump()
{
    if (!custody_->retirement) {
        // A cancel before the first pump needs no clean-up; a retirement nobody requests
        // would keep the copy from ever settling.
        if (cleanup_requested_)
            return false;
        // Reserved before any stage can run, so a staged file cannot exist without a clean-up to
        // remove it. On refusal a later pump() tries again.
        custody_->retirement = resources_->reserve_retirement(
            owner_, [custody = custody_] { clean_up(*custody); }, {});
        if (!custody_->retirement)
            return false;
    }
    if (step_) {
        if (step_->wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return false;
        std::optional<RelayStagedCopyStep> taken;
        try {
            taken = step_->get();
        } catch (...) {
            // Discarded unrun, or ended by an exception: the copy ends as stopped.
        }
        step_.reset();
        if (!taken) {
            RelayStagedCopyResult stopped;
            stopped.custody = custody_;
            stopped.source_identity = source_identity_;
            stopped.error = QString::fromLatin1(copy_stopped_text);
            result_ = std::move(stopped);
            progress_ = 0;
            return true;
        }
        progress_ = taken->copied;
        // A synced but unfinished stage only advances progress_; the last stage or a failed one
        // also sets result_, which prevents further submissions.
        if (!(taken->synced && !taken->finished))
            result_ = std::move(taken->result);
        return true;
    }
    if (result_ || cleanup_requested_)
        return false;
    if (!custody_->reservation) {
        custody_->reservation =
            resources_->reserve_transfer_memory(owner_, 2359296, 1048576, 0);
        if (!custody_->reservation)
            return false;
    }
    StageInput input {custody_, source_path_, destination_path_, size_, progress_,
        source_identity_};
    auto future = submit_transfer_stage(resources_, owner_, TransferWorkStage::io,
        [input = std::move(input)](const std::atomic_bool &stopped) {
            return run_stage(stopped, input);
        },
        TransferIoPolicy::serialized, {});
    // Nothing was started, so the next pump() submits the same offset again.
    if (!future)
        return false;
    step_ = std::move(*future);
    return true;
}

void RelayReceiveStagedCopy::shrink_reservation() const
{
    if (custody_->reservation)
        (void)custody_->reservation->reduce_to(settled_reservation_bytes);
}

bool RelayReceiveStagedCopy::finished() const
{
    // A result alone is not enough: the owner must also be idle, and only then is the memory
    // reservation reduced.
    if (!result_ || !owner_->idle())
        return false;
    shrink_reservation();
    return true;
}

const RelayStagedCopyResult &RelayReceiveStagedCopy::result() const
{
    if (!finished())
        throw std::logic_error("Zazuv staged copy has not physically settled.");
    return *result_;
}

// The flag stops a running stage at its next check. With a stage outstanding no result is set
// here, so pump() must still be called to collect it; without one the copy ends as stopped at
// once. An existing result is kept.
void RelayReceiveStagedCopy::cancel()
{
    custody_->cancelled.store(true);
    resources_->cancel(owner_);
    if (!step_ && !result_) {
        RelayStagedCopyResult stopped;
        stopped.custody = custody_;
        stopped.error = QString::fromLatin1(copy_stopped_text);
        result_ = std::move(stopped);
    }
    cleanup_requested_ = true;
    if (custody_->retirement)
        custody_->retirement->request();
}

void RelayReceiveStagedCopy::promoted()
{
    // Cleared before the request, because the clean-up would otherwise still treat the file as its
    // own to remove.
    custody_->owns_staged_file = false;
    cleanup_requested_ = true;
    if (custody_->retirement)
        custody_->retirement->request();
}

bool RelayReceiveStagedCopy::cleanup_settled() const
{
    // False until the clean-up is requested. Without a retirement, as after a cancel before the
    // first pump(), no file was created and an idle owner is enough.
    if (!cleanup_requested_ || (custody_->retirement && !custody_->retirement->settled())
        || !owner_->idle())
        return false;
    shrink_reservation();
    return true;
}

QString RelayReceiveStagedCopy::cleanup_error() const
{
    return cleanup_settled() ? custody_->cleanup_error : QString();
}

QString RelayReceiveStagedCopy::cleanup_path() const
{
    return cleanup_settled() ? custody_->staged_path : QString();
}

std::optional<RelayCommitFileIdentity> RelayReceiveStagedCopy::cleanup_identity() const
{
    return cleanup_settled() ? custody_->staged_identity : std::nullopt;
}

} // namespace vorlen::native
