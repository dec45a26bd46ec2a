/*
 * Carries one transfer from its queued snapshot to its `finished` signal. A constructor stores the
 * request, sets `kind` to match and seeds the snapshot; `start` waits for the priority gate, runs
 * the body for that kind and turns whatever it throws into a final state. `cancel` and `pause`
 * only set flags and wake waiters, so the run itself notices the stop and reports it. Free
 * functions beside the class size the block parallelism and sort failure texts into passing and
 * lasting ones.
 */
#include "native_relay/vault/vault_transfer_worker.h"
#include "native_relay/files/transfer_source_hash_thread.h"

#include "desktop_client/transfers/desktop_upload_source.h"

#include <QMetaType>
#include <QThread>
#include <QUuid>

#include <chrono>
#include <exception>
#include <limits>
#include <stdexcept>
#include <thread>

namespace vorlen::desktop::vault {

namespace {

QString ensured_transfer_id(const QString &transfer_id)
{
    return transfer_id.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces)
                                 : transfer_id;
}

VaultTransferSnapshot fresh_snapshot(VaultTransferDirection direction)
{
    VaultTransferSnapshot snapshot;
    snapshot.direction = direction;
    snapshot.state = VaultTransferState::queued;
    // -1 stands for no current block, since 0 is a valid index.
    snapshot.current_block_index = -1;
    snapshot.resume_eligible = true;
    return snapshot;
}

// Gives the request a transfer id and starts its snapshot with the fields every request has.
template <typename Request>
VaultTransferSnapshot request_snapshot(Request &r, VaultTransferDirection direction,
                                       const QString &local_path)
{
    // The id is written back into the request, so a generated one is the same in the request and
    // in the snapshot.
    r.transfer_id = ensured_transfer_id(r.transfer_id);
    VaultTransferSnapshot snapshot = fresh_snapshot(direction);
    snapshot.transfer_id = r.transfer_id;
    snapshot.file_name = r.file_name;
    snapshot.local_path = local_path;
    snapshot.vault_id = r.vault_id;
    snapshot.object_id = r.object_id;
    snapshot.restored = r.restored;
    snapshot.batch_id = r.batch_id;
    snapshot.relative_path = r.relative_path;
    return snapshot;
}

// Expects text already trimmed and lowered. "get failed 503: busy" is cut at the colon to "503"
// and is retryable; "get failed 404" parses but isn't in the list.
bool row_one_status_is_retryable(const QString &lowered)
{
    static const QString prefix = QStringLiteral("get failed ");
    if (!lowered.startsWith(prefix))
        return false;
    QString status = lowered.mid(prefix.size());
    const auto colon = status.indexOf(QLatin1Char(':'));
    // The cut comes before dots are removed, so digits in the detail after the colon can't run
    // into the status.
    if (colon >= 0)
        status.truncate(colon);
    status.remove(QLatin1Char('.'));
    bool parsed = false;
    const int code = status.toInt(&parsed, 10);
    if (!parsed)
        return false;
    return code == 401 || code == 403 || code == 408 || code == 425 || code == 429
        || (code >= 500 && code <= 599);
}

} // namespace

std::int32_t vault_transfer_block_workers(const VaultTransferParallelConfig &config,
    std::int64_t file_size, std::int64_t block_count, std::int64_t block_size)
{
    // The bound on `block_size` keeps `2 * block_size + 16` below from overflowing, and the test
    // for 0 or less keeps the divisor positive.
    if (config.block_worker_limit < 2 || config.max_block_workers < 2 || block_count < 2
        || file_size < config.parallel_min_file_size_bytes || block_size <= 0
        || block_size > (std::numeric_limits<std::int64_t>::max() - 16) / 2)
        return 1;
    std::int64_t workers = std::min<std::int64_t>(
        {config.block_worker_limit, config.max_block_workers, block_count});
    // With a budget of 268435456 and blocks of 33554432, one block in flight takes 67108880 bytes,
    // so the cap is 3: the extra 16 bytes each keep a fourth from fitting. A budget smaller than
    // one block still gives 1.
    if (config.parallel_buffer_budget_bytes > 0) {
        // Each block in flight holds its plaintext and its ciphertext.
        const std::int64_t cap = std::max<std::int64_t>(
            1, config.parallel_buffer_budget_bytes / (2 * block_size + 16));
        workers = std::min(workers, cap);
    }
    // The cast can't lose anything, because `workers` is at most the 32-bit `block_worker_limit`.
    return static_cast<std::int32_t>(std::max<std::int64_t>(1, workers));
}

VaultTransferWorker::VaultTransferWorker(VaultUploadTransferRequest request, QObject *parent)
    : QObject(parent)
    , kind(0)
    , upload_request(std::move(request))
{
    // `prepare` creates `stop`, which `cancel` and `pause` dereference without a check. The body
    // reads `upload_request` because the parameter has been moved from by now.
    prepare();
    auto &r = upload_request;
    snapshot = request_snapshot(r, VaultTransferDirection::upload, r.local_path);
    snapshot.workspace_id = r.workspace_id;
    snapshot.parent_object_id = r.parent_object_id;
    snapshot.search_scope_object_id = r.search_scope_object_id;
    snapshot.chunk_size = r.chunk_size;
    snapshot.auto_resume = r.auto_resume;
    snapshot.source_identity_json = r.source_identity_json;
    snapshot.authorization_generation = r.client_config.authorization_generation;
}

VaultTransferWorker::VaultTransferWorker(VaultDownloadTransferRequest request, QObject *parent)
    : QObject(parent)
    , kind(1)
    , download_request(std::move(request))
{
    prepare();
    auto &r = download_request;
    snapshot = request_snapshot(r, VaultTransferDirection::download, r.output_path);
    snapshot.workspace_id = r.workspace_id;
    snapshot.scope_object_id = r.scope_object_id;
    snapshot.authorization_generation = r.client_config.authorization_generation;
}

VaultTransferWorker::VaultTransferWorker(VaultIntakeUploadTransferRequest request, QObject *parent)
    : QObject(parent)
    , kind(2)
    , intake_request(std::move(request))
{
    prepare();
    auto &r = intake_request;
    snapshot = request_snapshot(r, VaultTransferDirection::upload, r.local_path);
    snapshot.parent_object_id = r.parent_object_id;
    snapshot.chunk_size = r.chunk_size;
    snapshot.auto_resume = r.auto_resume;
    snapshot.source_identity_json = r.source_identity_json;
    // An intake request has no workspace field, so its snapshots carry this fixed id instead.
    snapshot.workspace_id = QStringLiteral("public-vault-intake");
}

VaultTransferWorker::~VaultTransferWorker()
{
    upload_request.vault_key.fill(0);
    upload_request.file_key.fill(0);
    download_request.vault_key.fill(0);
    intake_request.file_key.fill(0);
}

void VaultTransferWorker::prepare()
{
    // Both signals cross from the lane thread to the coordination's.
    qRegisterMetaType<VaultTransferSnapshot>();
    stop = std::make_shared<native::TransferStageStop>();
    cancel_requested = false;
    pause_requested = false;
    download_artifacts_pending = false;
    download_failure_retryable = 0;
}

void VaultTransferWorker::cancel()
{
    // The flag is kept twice: this object's own for its decisions, and the shared `stop` for code
    // that holds only that. Both are set before the wake, so a woken waiter finds the stop already
    // there.
    cancel_requested.exchange(true);
    stop->cancelled.exchange(true);
    wake_resource_waiters();
}

void VaultTransferWorker::pause()
{
    pause_requested.exchange(true);
    stop->paused.exchange(true);
    wake_resource_waiters();
}

void VaultTransferWorker::wake_resource_waiters() const
{
    // A run between its stages sleeps in the governor's wait; a stop ends that at once.
    const auto &resources = kind == 0 ? upload_request.resources
        : kind == 1                  ? download_request.resources
                                     : intake_request.resources;
    if (resources)
        resources->wake_waiters();
}

// A negative count keeps the last value, and a blank message keeps the last error text.
// `current_block_index` is the exception: it is stored as given, so passing -1 clears it. A pause
// published with -1 throughout therefore keeps its progress but shows no current block.
void VaultTransferWorker::publish(VaultTransferState state, qint64 bytes_done, qint64 bytes_total,
    int chunks_done, int chunks_total, int current_block_index, const QString &message)
{
    snapshot.state = state;
    if (!vault_transfer_is_active_state(state))
        snapshot.waiting_for_transfer_memory = false;
    if (bytes_done >= 0)
        snapshot.bytes_done = bytes_done;
    if (bytes_total >= 0)
        snapshot.bytes_total = bytes_total;
    if (chunks_done >= 0)
        snapshot.chunks_done = chunks_done;
    if (chunks_total >= 0)
        snapshot.chunks_total = chunks_total;
    snapshot.current_block_index = current_block_index;
    const QString trimmed = message.trimmed();
    if (!trimmed.isEmpty())
        snapshot.safe_error_message = trimmed;
    emit snapshotChanged(snapshot);
}

// Blocks the calling thread, asking the gate again every 10 ms. False means a stop, an
// interruption or a changed source ended the wait; an empty gate counts as open.
bool VaultTransferWorker::waitForBackgroundPriority() const
{
    const auto &gate = kind == 0 ? upload_request.background_priority_ready
        : kind == 1              ? download_request.background_priority_ready
                                 : intake_request.background_priority_ready;
    const auto interrupted = [] {
        const auto *thread = QThread::currentThread();
        return thread && thread->isInterruptionRequested();
    };
    while (gate && !gate()) {
        if (cancel_requested.load() || pause_requested.load() || interrupted()
            || stop->source_changed.load())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The loop ends as soon as the gate opens, without looking at the flags, so a stop that came
    // during that last call, or before a run with no gate, is caught here.
    if (cancel_requested.load() || pause_requested.load() || interrupted())
        return false;
    return !stop->source_changed.load();
}

void VaultTransferWorker::start()
{
    try {
        // No transfer work has begun at this point, so the snapshot keeps the counts it had. An
        // interrupted thread ends as paused; only a cancel ends as cancelled.
        if (!waitForBackgroundPriority()) {
            publish(cancel_requested.load() ? VaultTransferState::cancelled
                                            : VaultTransferState::paused,
                -1, -1, -1, -1, -1, QString());
        } else {
            try {
                if (run_replacement)
                    run_replacement();
                else if (kind == 0)
                    runUpload();
                else if (kind == 1)
                    runDownload();
                else
                    runVaultIntakeUpload();
            } catch (const std::exception &error) {
                upload_digest.reset();
                finish_after_failure(QString::fromUtf8(error.what()));
            }
            // A hash still running beside stopped blocks ends here, on the lane, before the
            // run reports its end.
            upload_digest.reset();
        }
    } catch (const std::exception &error) {
        // A failure while reporting the failure: still end the run, so the lane comes free.
        snapshot.state = VaultTransferState::failed;
        snapshot.waiting_for_transfer_memory = false;
        snapshot.current_block_index = -1;
        const QString text = QString::fromUtf8(error.what()).trimmed();
        // A blank exception text leaves an earlier message in place.
        if (!text.isEmpty())
            snapshot.safe_error_message = text;
    } catch (...) {
        // Not ours to understand; the lane must still be released.
        try {
            // The null string asks `finish_after_failure` to leave a plain failure unpublished, so
            // the text below is the one shown. A cancel or pause has been published by then and
            // its state isn't `failed`, so it isn't published twice.
            finish_after_failure(QString());
            if (snapshot.state == VaultTransferState::failed)
                publish(VaultTransferState::failed, -1, -1, -1, -1, -1,
                    QStringLiteral("The Vault transfer stopped unexpectedly."));
        } catch (...) {
            snapshot.state = VaultTransferState::failed;
            snapshot.waiting_for_transfer_memory = false;
            snapshot.safe_error_message = QStringLiteral("The Vault transfer stopped unexpectedly.");
        }
    }
    // Stands after the handlers so that normal ends and caught failures share this one emit.
    emit finished(snapshot);
}

void VaultTransferWorker::finish_after_failure(const QString &message)
{
    // Resume data is dropped on a cancel or a failure that can't be retried. A pause or a
    // retryable failure keeps it, so a later run can continue from it.
    if (kind == 1 && download_artifacts_pending
        && (cancel_requested.load()
            || (!pause_requested.load() && download_failure_retryable == 0)))
        clearDurableV1DownloadArtifacts();
    // A cancel outranks a changed source, and a changed source outranks both a pause and the error
    // that was thrown, which is often just its consequence.
    if (!cancel_requested.load() && stop->source_changed.load()) {
        const QString text = desktop_upload_source_changed_error_message(snapshot.local_path);
        pause_for_changed_upload_source(snapshot, text);
        publish(VaultTransferState::paused, -1, -1, -1, -1, -1, text);
        return;
    }
    // With both flags set, the cancel wins.
    const auto state = cancel_requested.load() ? VaultTransferState::cancelled
        : pause_requested.load()                ? VaultTransferState::paused
                                                : VaultTransferState::failed;
    // A foreign exception is published by the caller with its own text.
    if (message.isNull() && state == VaultTransferState::failed) {
        // Only a null message gets here. An exception with an empty text gives an empty but
        // non-null string and is published below.
        snapshot.state = state;
        return;
    }
    publish(state, -1, -1, -1, -1, -1, message);
}

// Text that matches nothing here counts as lasting. The tests differ in strictness: some match a
// beginning, "operation canceled" must be the whole text, and the list below matches anywhere.
bool vault_transfer_error_is_retryable_transient(const QString &error)
{
    const QString text = error.trimmed().toLower();
    if (row_one_status_is_retryable(text))
        return true;
    if (desktop_upload_source_error_is_retryable_lock(error))
        return true;
    if (text.startsWith(QLatin1String("network timeout after ")))
        return true;
    if (text == QLatin1String("operation canceled"))
        return true;
    if (text.startsWith(QLatin1String("connection closed")))
        return true;
    // Entries must be lower case, because they are compared with lowered text.
    static const char *const contained[] = {
        "host not found",
        "connection refused",
        "network is unreachable",
        "temporary network failure",
        "remote host closed",
        "ssl handshake failed",
        "tls initialization failed",
        "cloudflare could not parse",
        "origin web server sent a response",
    };
    for (const char *needle : contained) {
        if (text.contains(QLatin1String(needle)))
            return true;
    }
    return false;
}

void pause_for_changed_upload_source(VaultTransferSnapshot &snapshot, const QString &message)
{
    // All three flags go down together, so the snapshot offers neither a manual nor an automatic
    // resume. The state is left for the caller to set when it publishes.
    snapshot.resume_eligible = false;
    snapshot.can_resume = false;
    snapshot.auto_resume = false;
    snapshot.failure_reason = VaultTransferFailureReason::upload_source_changed;
    snapshot.safe_error_message = message.trimmed();
}

} // namespace vorlen::desktop::vault
