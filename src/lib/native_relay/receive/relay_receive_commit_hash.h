#pragma once

#include "desktop_client/transfers/desktop_upload_source.h"
#include "native_relay/files/relay_commit_file_digest.h"
#include "native_relay/files/transfer_source_hash.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace vorlen::native {

struct RelayReceiveHashReceipt
{
    RelayCommitFileIdentity identity;
    QByteArray digest;
    bool verified = false;
    QString error;
};

// Hashes a file a download already committed, and accepts the digest only when the file is
// provably the same file before and after: a download must not continue from content that
// changed behind its back.
class RelayReceiveCommitHash
{
public:
    RelayReceiveCommitHash(std::shared_ptr<TransferResources> governor, QString path,
        long long expected_size, std::function<bool()> stop_requested);
    ~RelayReceiveCommitHash();
    RelayReceiveCommitHash(const RelayReceiveCommitHash &) = delete;
    RelayReceiveCommitHash &operator=(const RelayReceiveCommitHash &) = delete;

    bool pump();
    void cancel();
    bool finished() const { return finished_; }
    long long bytes_read() const { return bytes_read_->load(); }
    const RelayReceiveHashReceipt &receipt() const { return receipt_; }

private:
    QString path_;
    desktop::DesktopUploadSourceGuard guard_;
    std::optional<RelayCommitFileIdentity> expected_identity_;
    std::shared_ptr<TransferStageStop> stop_;
    std::shared_ptr<std::atomic<long long>> bytes_read_;
    std::unique_ptr<TransferSourceHashOperation> operation_;
    RelayReceiveHashReceipt receipt_;
    bool finished_ = false;
};

} // namespace vorlen::native
