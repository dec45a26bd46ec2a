#include "native_relay/receive/relay_receive_commit_hash.h"

namespace vorlen::native {

namespace {

const char changed_before[] = "The Zazuv partial file changed before content verification.";

} // namespace

RelayReceiveCommitHash::RelayReceiveCommitHash(std::shared_ptr<TransferResources> governor,
    QString path, long long expected_size, std::function<bool()> stop_requested)
    : path_(std::move(path))
    , stop_(std::make_shared<TransferStageStop>())
    , bytes_read_(std::make_shared<std::atomic<long long>>(0))
{
    expected_identity_ = relay_commit_file_identity(path_);
    QString error;
    const bool ready = expected_size >= 0 && expected_identity_
        && expected_identity_->size == expected_size
        && guard_.open(path_, &error, true, desktop::DesktopUploadSourceMode::StatIdentity)
        && guard_.snapshot.size == expected_size
        && relay_commit_file_identity(path_) == expected_identity_
        && guard_.verify_path_unchanged(&error);
    if (!ready) {
        receipt_.error = QString::fromLatin1(changed_before);
        finished_ = true;
        return;
    }
    TransferSourceHashRequest request;
    request.path = path_;
    request.identity = guard_.snapshot.identity;
    request.read_size = 1048576;
    request.reserve_as_transfer_memory = true;
    request.resources = std::move(governor);
    request.stop = stop_;
    request.should_stop = std::move(stop_requested);
    request.progress = [counter = bytes_read_](long long hashed) { counter->store(hashed); };
    try {
        operation_ = std::make_unique<TransferSourceHashOperation>(std::move(request));
    } catch (const std::exception &) {
        receipt_.error = QString::fromLatin1(changed_before);
        finished_ = true;
    }
}

RelayReceiveCommitHash::~RelayReceiveCommitHash() = default;

bool RelayReceiveCommitHash::pump()
{
    if (finished_)
        return false;
    const bool progressed = operation_->pump();
    if (!operation_->finished())
        return progressed;
    TransferSourceHashResult result;
    try {
        result = operation_->result();
    } catch (...) {
        receipt_.error = QStringLiteral("Zazuv content verification stopped.");
        finished_ = true;
        return true;
    }
    QString ignored;
    // The file must be the one we opened and unchanged, before and after the reads.
    const bool verified = !stop_->cancelled.load() && !stop_->paused.load() && result.ok
        && result.sha256.size() == 32 && guard_.verify_path_unchanged(&ignored)
        && relay_commit_file_identity(path_) == expected_identity_;
    if (verified) {
        receipt_.identity = *expected_identity_;
        receipt_.digest = result.sha256;
        receipt_.verified = true;
    } else {
        receipt_.error = result.error.isEmpty()
            ? QStringLiteral("The Zazuv file failed its content check.")
            : result.error;
    }
    finished_ = true;
    return true;
}

void RelayReceiveCommitHash::cancel()
{
    stop_->cancelled.store(true);
    if (operation_)
        operation_->cancel();
}

} // namespace vorlen::native
