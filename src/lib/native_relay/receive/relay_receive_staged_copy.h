#pragma once

#include "native_relay/files/relay_commit_file_digest.h"
#include "native_relay/files/transfer_file_io.h"
#include "native_relay/governor/transfer_resources.h"

#include <QString>

#include <atomic>
#include <future>
#include <memory>
#include <optional>

class QObject;

namespace vorlen::native {

// What must outlive the copy object until its clean-up ran: the handles, the staged file's
// name and identity, and whether that file is still ours to remove.
struct RelayStagedCopyCustody
{
    std::shared_ptr<TransferResourceOwner> owner;
    std::shared_ptr<TransferRetirement> retirement;
    std::shared_ptr<TransferMemoryReservation> reservation;
    std::atomic_bool cancelled {false};
    bool owns_staged_file = false;
    QString staged_path;
    QString cleanup_error;
    std::optional<RelayCommitFileIdentity> staged_identity;
    std::unique_ptr<TransferFileIo> source_handle;
    std::unique_ptr<TransferFileIo> staged_handle;
    long long copied = 0;
};

struct RelayStagedCopyResult
{
    std::shared_ptr<RelayStagedCopyCustody> custody;
    QString staged_path;
    RelayCommitFileIdentity source_identity;
    std::optional<RelayCommitFileIdentity> staged_identity;
    QString error;
};

struct RelayStagedCopyStep
{
    RelayStagedCopyResult result;
    long long copied = 0;
    bool synced = false;
    bool finished = false;
};

// Copies a finished partial download into a new file beside its destination, in stages of at
// most 8 MiB on the governor's I/O workers, and keeps custody of that file so it is removed
// again unless the owner promoted it. The partial file is only read; the destination untouched.
// Used on the thread of the owner object only.
class RelayReceiveStagedCopy
{
public:
    // Throws std::invalid_argument without resources, owner object or registration.
    RelayReceiveStagedCopy(std::shared_ptr<TransferResources> resources, QObject *owner,
        QString source_path, QString destination_path, long long size,
        RelayCommitFileIdentity source_identity);
    ~RelayReceiveStagedCopy();
    RelayReceiveStagedCopy(const RelayReceiveStagedCopy &) = delete;
    RelayReceiveStagedCopy &operator=(const RelayReceiveStagedCopy &) = delete;

    bool pump();
    bool finished() const;
    // Throws std::logic_error unless finished() holds.
    const RelayStagedCopyResult &result() const;
    void cancel();
    void promoted();
    bool cleanup_settled() const;
    QString cleanup_error() const;
    QString cleanup_path() const;
    std::optional<RelayCommitFileIdentity> cleanup_identity() const;

private:
    void shrink_reservation() const;

    std::shared_ptr<TransferResources> resources_;
    std::shared_ptr<TransferResourceOwner> owner_;
    std::shared_ptr<RelayStagedCopyCustody> custody_;
    QString source_path_;
    QString destination_path_;
    long long size_ = 0;
    RelayCommitFileIdentity source_identity_;
    std::optional<std::future<RelayStagedCopyStep>> step_;
    std::optional<RelayStagedCopyResult> result_;
    long long progress_ = 0;
    bool cleanup_requested_ = false;
};

} // namespace vorlen::native
