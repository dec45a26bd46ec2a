/*
 * Declares a queue of operations over a single TransferFileIo, with the request, status and result
 * types that pass through it. A caller on the object's thread opens or attaches a file once,
 * queues operations that answer through callbacks, and ends with request_close. The returned
 * status only tells whether an operation was queued; whether it worked is in the
 * TransferFileResult. After request_close, settled tells when close_result can be read.
 */
#pragma once

#include "native_relay/files/transfer_file_io.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QFile;

namespace vorlen::native {

// One shape for all operations: a step fills in what it has, and the rest keeps these defaults. ok
// is false until a step sets it.
struct TransferFileResult
{
    bool ok = false;
    QString error;
    QString identity;
    QString path;
    // -1 means not known, which keeps it apart from the 0 of an empty file.
    std::int64_t size = -1;
    // Stays 0 unless the operation was queued with measure.
    std::int64_t elapsed_ms = 0;
    std::optional<TransferFileBuffer> buffer;
    TransferFileIo::GatherStats gather;
    std::chrono::steady_clock::time_point completed_at {};
    std::optional<RelayCommitFileIdentity> content_identity;
};

struct TransferFileOpen
{
    QString path;
    TransferFileIo::OpenMode mode = TransferFileIo::OpenMode::OpenExistingReadOnly;
    TransferFileCreationReceipt creation_receipt;
};

// accepted promises a queued step, not its success. busy may be tried again; unavailable covers a
// closed or stopped session as well as a wrong thread or arguments the call does not take.
enum class TransferFileSubmitStatus : std::int32_t {
    accepted = 0,
    busy = 1,
    unavailable = 2,
};

// All file work of one transfer file, run in order on the governor's IO pool. The first
// failure becomes the failure of the file: every later result carries its text. The close is
// a retirement, so it runs after everything queued, even when the owner was stopped.
class TransferFileSession : public QObject
{
public:
    using Callback = std::function<void(TransferFileResult)>;
    using FinalOperation = std::function<bool(TransferFileIo &, QString *error)>;
    using Prepare = std::function<std::optional<TransferFileOpen>(QString *error)>;

    // Shared with queued work, which may outlive the session. Steps and the close use io, failed
    // and failure without the mutex and rely on running one after the other. The mutex is for
    // final_operation and finishing, which request_close touches from outside that order.
    struct State
    {
        std::unique_ptr<TransferFileIo> io;
        bool failed = false;
        QString failure;
        FinalOperation final_operation;
        std::mutex mutex;
        bool finishing = false;
        TransferFileResult close_result;
    };

    // Throws std::invalid_argument without resources.
    explicit TransferFileSession(std::shared_ptr<TransferResources> resources,
        QObject *parent = nullptr);
    ~TransferFileSession() override;

    TransferFileSubmitStatus open(Prepare prepare, Callback callback);
    TransferFileSubmitStatus attach_certified_file(const QFile &file, const QString &path,
        Callback callback, bool with_identity = false);
    TransferFileSubmitStatus inspect(Callback callback, bool with_identity = false);
    // Queues TransferFileIo::set_extent_hint; it never fails the session.
    TransferFileSubmitStatus hint_size(std::int64_t size);
    TransferFileSubmitStatus read(std::int64_t offset, std::int64_t length,
        std::shared_ptr<TransferMemoryReservation> reservation, Callback callback,
        bool with_identity = false, std::uint64_t region_offset = 0);
    TransferFileSubmitStatus write(std::int64_t offset, TransferFileBuffer buffer,
        Callback callback, bool measure = false, bool sync_parent = false,
        bool with_identity = false);
    TransferFileSubmitStatus write_gather(std::int64_t offset, QList<TransferFileBuffer> buffers,
        std::shared_ptr<const void> batch_keepalive, Callback callback, bool measure = false,
        bool sync_parent = false, bool with_identity = false);
    TransferFileSubmitStatus resize(std::int64_t size, Callback callback,
        bool with_identity = false,
        std::optional<RelayCommitFileIdentity> expected_identity = std::nullopt);

    bool request_close(FinalOperation final_operation = {});
    bool available() const;
    bool idle() const;
    bool settled() const;
    std::optional<TransferFileResult> close_result() const;
    // The session's registration, for callers that cancel its work with the governor.
    const std::shared_ptr<TransferResourceOwner> &owner() const { return owner_; }

private:
    using Step = std::function<void(State &, TransferFileResult &)>;

    TransferFileSubmitStatus refusal() const;
    TransferFileSubmitStatus ensure_retirement();
    TransferFileSubmitStatus submit(Step step, bool measure, Callback callback,
        std::shared_ptr<const void> keepalive = {});
    bool on_own_thread() const;

    std::shared_ptr<TransferResources> resources_;
    std::shared_ptr<TransferResourceOwner> owner_;
    std::shared_ptr<State> state_;
    std::shared_ptr<TransferRetirement> retirement_;
    // Set when an open or attach is queued, not when it succeeds.
    bool opened_ = false;
    bool close_requested_ = false;
};

} // namespace vorlen::native
