/*
 * Runs one vault upload that can be resumed after a crash, and reports it as JSON lines. The state
 * database holds a resume row and a queue row per transfer, and the platform's secure store holds
 * the file key. A known transfer id restores its request from these, while a new one creates them
 * before any transfer starts. The worker runs on its own thread and calls back to persist the
 * session, progress and finalize request. These calls are all passed to a single store thread,
 * which is joined after the worker's thread and before the function returns.
 */
#include "vault_peer_upload.h"
#include "vault_peer_output.h"

#include "desktop_client/secure_store/desktop_vault_transfer_sealing.h"
#include "desktop_client/secure_store/desktop_vault_upload_checkpoint.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault/vault_crypto.h"
#include "native_relay/governor/transfer_resources.h"
#include "native_relay/vault/vault_transfer_worker.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QMutex>
#include <QThread>
#include <QUrl>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace vorlen::tools {

using desktop::DesktopTransferQueueRecord;
using desktop::DesktopVaultResumeRecord;
using desktop::DesktopVaultUploadCheckpointField;
using desktop::DesktopVaultUploadCheckpointReceipt;
using desktop::DesktopVaultUploadCheckpointRequest;
using desktop::SqliteDesktopStateStore;
using desktop::vault::VaultTransferSnapshot;
using desktop::vault::VaultTransferState;
using desktop::vault::VaultTransferWorker;
using desktop::vault::VaultUploadTransferRequest;
using vault_peer::CrashPoint;
using vault_peer::print;

namespace {

// Used for the store opened here, for reading the prepare token and in the checkpoint request. All
// three must agree, or a secret saved through one would not be found through another.
constexpr const char *kSecretService = "vorlenfile-vault-peer";
constexpr int kSecretTimeoutMs = 10000;

// The checkpoint calls keep a database connection per calling thread until that thread ends.
// They all run on this one thread, joined before the process exits, so no connection outlives
// the SQL driver at exit.
class StoreThread
{
public:
    // Starts the thread at once; loop() then sleeps until there is work or the destructor stops
    // it.
    StoreThread()
        : thread_([this] { loop(); })
    {
    }
    // The flag is set under the mutex, so loop() cannot check it, miss the change and then sleep
    // through the notification. Work already queued is still finished before the join returns.
    ~StoreThread()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    StoreThread(const StoreThread &) = delete;
    StoreThread &operator=(const StoreThread &) = delete;

    // Runs work on the store thread and blocks the caller until its result, or the exception it
    // threw, comes back through the future. It must not be called from the store thread itself:
    // that thread would wait for a task only it can run.
    template <typename Result> Result run(std::function<Result()> work)
    {
        std::packaged_task<Result()> task(std::move(work));
        auto result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            // Captured by reference because a packaged_task cannot be copied, while std::function
            // accepts only callables that can.
            tasks_.emplace_back([&task] { task(); });
        }
        wake_.notify_one();
        return result.get();
    }

private:
    void loop()
    {
        for (;;) {
            std::function<void()> next;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
                // The wait ends with an empty queue only when stopping_ is set. While tasks remain
                // they are taken first, so stopping drops none of them.
                if (tasks_.empty())
                    return;
                next = std::move(tasks_.front());
                tasks_.pop_front();
            }
            // Called after the lock is released, so other threads can queue work during a slow
            // database write.
            next();
        }
    }

    // Guards tasks_ and stopping_.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    // Declared last so that it is initialised last: the new thread uses the mutex, the condition
    // variable, the queue and the flag straight away.
    std::thread thread_;
};

// The upload's durable custody, shared by the persisters on the lane and on the pool threads.
struct UploadCustody
{
    // The persisters change the request on the store thread, and the finished handler reads it on
    // the lane. Both take this lock first.
    QMutex guard;
    DesktopVaultUploadCheckpointRequest request;
    // The highest block count stored so far, which tells a commit that adds a block from one that
    // repeats the count.
    std::int32_t committed_blocks = 0;
};

// Encodes the key as Base64, since the secure store takes text. key_from_text() is the reverse.
QString key_text(const desktop::vault::Key32 &key)
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(key.data()),
        static_cast<qsizetype>(key.size()))
                                   .toBase64());
}

// Strict reverse of key_text(). Malformed Base64 decodes to an empty array, so the size check
// turns both damaged text and a key of the wrong length into nullopt.
std::optional<desktop::vault::Key32> key_from_text(const QString &text)
{
    const QByteArray raw
        = QByteArray::fromBase64(text.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    desktop::vault::Key32 key {};
    if (raw.size() != static_cast<qsizetype>(key.size()))
        return std::nullopt;
    std::copy(raw.begin(), raw.end(), key.begin());
    return key;
}

// Goes to standard output between the snapshot lines; what names the step that failed, such as
// open, records or progress.
void report_store_error(const char *what, const QString &error)
{
    // Store texts are fixed sentences; no secret reaches them.
    print({ { QStringLiteral("event"), QStringLiteral("store_error") },
        { QStringLiteral("what"), QString::fromLatin1(what) }, { QStringLiteral("message"), error } });
}

} // namespace

// Works in a fixed order: check the input, restore or create the stored records, set up the
// persisters, run the lane, then join the store thread. Failures while opening or writing the
// stores return 1 before the transfer starts.
int run_vault_peer_upload(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("One vault upload through the transfer worker."));
    parser.addHelpOption();
    const QCommandLineOption service({ QStringLiteral("service") }, QStringLiteral("The vault API base URL."), QStringLiteral("url"));
    const QCommandLineOption vault({ QStringLiteral("vault") }, QStringLiteral("Vault id."), QStringLiteral("id"));
    const QCommandLineOption parent({ QStringLiteral("parent") }, QStringLiteral("Folder object id."), QStringLiteral("id"));
    const QCommandLineOption source({ QStringLiteral("file") }, QStringLiteral("The file to upload."), QStringLiteral("path"));
    const QCommandLineOption state({ QStringLiteral("state") },
        QStringLiteral("State database; a transfer id it already holds is resumed."), QStringLiteral("path"));
    const QCommandLineOption transfer({ QStringLiteral("transfer") }, QStringLiteral("Transfer id."), QStringLiteral("id"));
    const QCommandLineOption workers({ QStringLiteral("block-workers") }, QStringLiteral("Block workers granted."),
        QStringLiteral("n"), QStringLiteral("3"));
    const QCommandLineOption crash({ QStringLiteral("crash-at") },
        QStringLiteral("SIGKILL after session, progress (the n-th commit that adds a block) or finalize "
                       "committed (point[@n])."),
        QStringLiteral("point"));
    parser.addOptions({ service, vault, parent, source, state, transfer, workers, crash });
    const auto refuse = [](const QString &why) {
        print({ { QStringLiteral("event"), QStringLiteral("usage") }, { QStringLiteral("message"), why } });
        return 2;
    };
    if (!parser.parse(QStringList { QStringLiteral("vorlenfile-vault-peer") } + arguments))
        return refuse(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        std::cout << parser.helpText().toStdString();
        return 0;
    }
    for (const auto *required : { &service, &vault, &parent, &source, &state, &transfer }) {
        if (parser.value(*required).trimmed().isEmpty())
            return refuse(QStringLiteral("--%1 is required").arg(required->names().front()));
    }
    auto crash_point = std::make_shared<CrashPoint>();
    const QString crash_text = parser.value(crash);
    // An unknown point is refused here because parse() takes any name. Leaving the option out
    // gives an empty text, which passes and never fires.
    if (!crash_point->parse(crash_text)
        || !(crash_text.isEmpty() || crash_point->names("session") || crash_point->names("progress")
            || crash_point->names("finalize")))
        return refuse(QStringLiteral("--crash-at takes session, progress or finalize, with @n"));
    bool ok = false;
    const int block_workers = parser.value(workers).toInt(&ok);
    if (!ok || block_workers < 1)
        return refuse(QStringLiteral("--block-workers takes a positive number"));
    QJsonParseError parse_error {};
    const QJsonObject secrets
        = QJsonDocument::fromJson(vault_peer::read_stdin_line().toUtf8(), &parse_error).object();
    const QByteArray key = QByteArray::fromBase64(
        secrets.value(QStringLiteral("vault_key_b64")).toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // Bad Base64 arrives here as an empty key, so the length check covers it too. The cookie is
    // not checked.
    if (parse_error.error != QJsonParseError::NoError || key.size() != 32)
        return refuse(QStringLiteral("standard input takes {\"cookie\", \"vault_key_b64\"}"));

    VaultUploadTransferRequest r;
    r.transfer_id = parser.value(transfer).trimmed();
    // The governor's timers belong to this thread: it must also end here, after the lane.
    const auto resources = std::make_shared<native::TransferResources>();
    // Held here as well as in the request, so that the worker's deletion on the lane does not
    // release the governor there.
    r.resources = resources;
    // The agent sizes its network pool for its transfers' block workers; the governor's default
    // of one would run this transfer's block requests one after another.
    if (!resources->configure_network_workers(block_workers))
        return refuse(QStringLiteral("--block-workers takes at most 256"));
    r.client_config.api_base_url = QUrl(parser.value(service));
    r.client_config.session_cookie = secrets.value(QStringLiteral("cookie")).toString();
    r.client_config.authorization_generation = secrets.value(QStringLiteral("authorization_generation")).toString();
    // Saved in the rows and compared on a resume, so a changed value would make existing databases
    // refuse their own transfers.
    r.workspace_id = QStringLiteral("vault-peer");
    r.vault_id = parser.value(vault).trimmed();
    r.parent_object_id = parser.value(parent).trimmed();
    r.local_path = parser.value(source);
    std::copy(key.begin(), key.end(), r.vault_key.begin());
    r.vault_key_available = true;
    r.parallelism = { block_workers, block_workers, 0, 268435456 };

    // The resume row, the queue row and the file key, as the agent keeps them: a transfer id
    // the database already holds continues where its last run left it.
    const QString state_path = parser.value(state);
    // Derived from the transfer id, so a later run finds the same queue row: transfer t1 always
    // looks for vault-peer:t1.
    const QString queue_id = QStringLiteral("vault-peer:%1").arg(r.transfer_id);
    auto secret_store = desktop::make_platform_secure_store(QString::fromLatin1(kSecretService), kSecretTimeoutMs);
    DesktopVaultResumeRecord record;
    DesktopTransferQueueRecord queue;
    {
        // Used only inside this block and closed at its end, before the lane starts. The
        // persisters get the path and open their own connection on the store thread.
        SqliteDesktopStateStore db(state_path);
        QString error;
        if (!db.open(&error)) {
            report_store_error("open", error);
            return 1;
        }
        // The two rows belong together. Both present means resume, neither means a new upload, and
        // one alone is refused below.
        const auto existing = db.vault_resume_record(r.transfer_id, &error);
        const auto queued = db.transfer_queue_record(queue_id, &error);
        if (existing && queued) {
            record = *existing;
            queue = *queued;
            // Continuing under the same id with another file, folder or vault would mix two
            // uploads. Paths are compared as text, so a.bin and ./a.bin count as different even if
            // they are the same file.
            if (record.direction != desktop::vault::VaultTransferDirection::upload
                || record.vault_id != r.vault_id || record.parent_object_id != r.parent_object_id
                || record.local_path != r.local_path || record.workspace_id != r.workspace_id)
                return refuse(QStringLiteral("--transfer names another upload in this database"));
            // A missing key leaves has_file_key false: the worker refuses the resume itself.
            QString secret_error;
            if (const auto text = secret_store->read_text(record.upload_file_key_ref, &secret_error)) {
                if (const auto file_key = key_from_text(*text)) {
                    r.file_key = *file_key;
                    r.has_file_key = true;
                }
            }
            // An empty reference means no token was saved. If one is named but cannot be read, the
            // request carries an empty token.
            if (!record.upload_prepare_token_ref.isEmpty()) {
                const auto token = desktop::read_desktop_vault_upload_prepare_token(
                    *secret_store, QString::fromLatin1(kSecretService), record, &secret_error);
                r.upload_prepare_token = token.value_or(QString());
            }
            r.prepared = record.prepared;
            r.object_id = record.object_id;
            // The point to continue from, as the last stored checkpoint left it.
            r.chunks_done = record.chunks_done;
            r.source_identity_json = record.source_identity_json;
            r.finalize_upload_request_json = record.finalize_upload_request_json;
            r.metadata_generation = record.metadata_generation;
            // Taken from the row, so that the resumed run keeps the format version recorded for
            // this transfer.
            r.upload_format_version = record.upload_format_version;
            // Marks the request as a continuation; a new upload leaves it unset.
            r.restored = true;
        } else if (!existing && !queued) {
            record.transfer_id = r.transfer_id;
            record.direction = desktop::vault::VaultTransferDirection::upload;
            record.workspace_id = r.workspace_id;
            record.vault_id = r.vault_id;
            record.parent_object_id = r.parent_object_id;
            record.local_path = r.local_path;
            // The row holds only this name, never the key itself. For transfer t1 it is
            // vf_vault_upload_key:t1, and the queue row points to the same entry.
            record.upload_file_key_ref = QStringLiteral("vf_vault_upload_key:%1").arg(r.transfer_id);
            record.upload_format_version = 1;
            record.authorization_generation = r.client_config.authorization_generation;
            queue.queue_id = queue_id;
            queue.product = desktop::DesktopTransferQueueProduct::vault;
            queue.direction = desktop::DesktopTransferQueueDirection::upload;
            queue.state = desktop::DesktopTransferQueueState::running;
            queue.workspace_id = r.workspace_id;
            queue.transfer_id = r.transfer_id;
            queue.secret_ref = record.upload_file_key_ref;
            queue.created_at = QDateTime::currentSecsSinceEpoch();
            queue.updated_at = queue.created_at;
            // The key is in the store before any row names it.
            r.file_key = desktop::vault::generate_vault_file_key();
            r.has_file_key = true;
            if (!secret_store->write_text(record.upload_file_key_ref, key_text(r.file_key), &error)) {
                report_store_error("file_key", error);
                return 1;
            }
            // Both rows are passed in one call, because a transfer with only one of them is
            // refused on the next run.
            if (!db.save_vault_resume_and_transfer_queue_records({ record }, { queue }, &error)) {
                report_store_error("records", error);
                return 1;
            }
        } else {
            return refuse(QStringLiteral("--transfer names a half-stored upload in this database"));
        }
    }

    // Shared by the persisters and the finished handler, which all need the current resume record.
    auto custody = std::make_shared<UploadCustody>();
    custody->request.database_path = state_path;
    custody->request.secure_store_service = QString::fromLatin1(kSecretService);
    custody->request.secure_store_timeout_ms = kSecretTimeoutMs;
    // A starting copy. Each successful checkpoint updates it through its receipt, so the next call
    // works from what was last stored.
    custody->request.resume_record = record;
    custody->request.queue_record = queue;
    // The generation on the next line is read from this same object, so the request's two fields
    // match from the start.
    custody->request.lifetime = std::make_shared<desktop::DesktopVaultCheckpointLifetime>();
    custody->request.generation = custody->request.lifetime->generation();
    // Starts at the restored count, so blocks from earlier runs do not count towards the crash
    // point. After a resume at 5 blocks, progress@2 ignores a commit that still says 5, counts the
    // one for 6 and fires at 7.
    custody->committed_blocks = record.chunks_done;
    // Owned here and joined after the lane: nothing calls a persister any more by then.
    auto store_owner = std::make_unique<StoreThread>();
    // The persisters get a plain pointer and no ownership. Their copies go away with the worker on
    // the lane, and that must not be what ends the store thread.
    StoreThread *store_thread = store_owner.get();
    // Stores the upload's prepare token. False tells the worker that the session was not saved;
    // the reason has been printed by then.
    r.persist_upload_session = [custody, crash_point, store_thread](
                                   const VaultTransferSnapshot &s, const QString &token) {
        // Capturing by reference works because run() does not return before the result is ready,
        // so s and token are still there while the work uses them.
        return store_thread->run<bool>([&] {
            QMutexLocker lock(&custody->guard);
            DesktopVaultUploadCheckpointReceipt receipt;
            QString error;
            if (!desktop::persist_desktop_vault_upload_checkpoint(custody->request, s,
                    DesktopVaultUploadCheckpointField::UploadPrepareToken, token, &receipt,
                    &error)) {
                report_store_error("session", error);
                return false;
            }
            // Brings the in-memory record up to the stored state before the lock is released.
            // Skipping this would hand the next checkpoint an outdated record.
            desktop::adopt_desktop_vault_upload_checkpoint(custody->request.resume_record, receipt);
            // After the commit and before the worker gets its answer, so a kill here leaves a
            // stored session that the worker never acted on.
            crash_point->reached("session");
            return true;
        });
    };
    r.persist_progress =
        [custody, crash_point, store_thread](
            const VaultTransferSnapshot &s) -> std::optional<DesktopVaultUploadCheckpointReceipt> {
        // The result type is spelled out because it cannot be deduced from a lambda passed as
        // std::function.
        return store_thread->run<std::optional<DesktopVaultUploadCheckpointReceipt>>(
            [&]() -> std::optional<DesktopVaultUploadCheckpointReceipt> {
                QMutexLocker lock(&custody->guard);
                DesktopVaultUploadCheckpointReceipt receipt;
                QString error;
                if (!desktop::persist_desktop_vault_upload_progress(
                        custody->request, s, &receipt, &error)) {
                    // Reported here and answered with nullopt, so the worker learns that this
                    // progress was not saved.
                    report_store_error("progress", error);
                    return std::nullopt;
                }
                desktop::adopt_desktop_vault_upload_checkpoint(
                    custody->request.resume_record, receipt);
                // Only a commit that records one more block counts towards the crash point.
                if (receipt.chunks_done > custody->committed_blocks) {
                    // Raised before the crash point is told, so each further block count is
                    // reported once and repeated commits at the same count are ignored.
                    custody->committed_blocks = receipt.chunks_done;
                    crash_point->reached("progress");
                }
                return receipt;
            });
    };
    // Stores the finalize request as JSON. A restored run gets it back through its resume row, and
    // the finished handler takes the file format from it.
    r.persist_finalize_request = [custody, crash_point, store_thread](
                                     const VaultTransferSnapshot &s, const QString &json) {
        return store_thread->run<bool>([&] {
            QMutexLocker lock(&custody->guard);
            DesktopVaultUploadCheckpointReceipt receipt;
            QString error;
            if (!desktop::persist_desktop_vault_upload_checkpoint(custody->request, s,
                    DesktopVaultUploadCheckpointField::FinalizeUploadRequest, json, &receipt,
                    &error)) {
                report_store_error("finalize", error);
                return false;
            }
            desktop::adopt_desktop_vault_upload_checkpoint(custody->request.resume_record, receipt);
            // With finalize as the crash point, the process ends with the request stored but the
            // worker not yet told, so the next run starts from the stored JSON.
            crash_point->reached("finalize");
            return true;
        });
    };

    QThread lane;
    lane.setObjectName(QStringLiteral("VaultTransferLane-1"));
    // Takes over r, including the persisters. What is needed later was copied into custody before
    // this.
    auto *worker = new VaultTransferWorker(std::move(r));
    worker->moveToThread(&lane);
    // Set on the lane and read after its end; a run that never reaches the finished handler counts
    // as failed.
    int exit_code = 1;
    QObject::connect(worker, &VaultTransferWorker::snapshotChanged, worker,
        [](const VaultTransferSnapshot &s) { print(vault_peer::snapshot_line("snapshot", s)); },
        Qt::DirectConnection);
    QObject::connect(worker, &VaultTransferWorker::finished, worker,
        [&exit_code, worker, custody](const VaultTransferSnapshot &s) {
            QJsonObject line = vault_peer::snapshot_line("finished", s);
            line.insert(QStringLiteral("object_id"), s.object_id);
            line.insert(QStringLiteral("retry_count"), s.retry_count);
            QMutexLocker lock(&custody->guard);
            // The format is no secret: a later download is admitted with it.
            const QJsonObject saved = QJsonDocument::fromJson(
                custody->request.resume_record.finalize_upload_request_json.toUtf8())
                                          .object();
            // If no finalize request was stored, or it holds no such member, the value is
            // undefined and Qt leaves the key out of the line. A reader must therefore expect
            // format to be absent, for example after an early failure.
            line.insert(QStringLiteral("format"), saved.value(QStringLiteral("encrypted_file_format")));
            print(line);
            // Paused, cancelled or any other state besides completed and failed gives 3.
            exit_code = s.state == VaultTransferState::completed ? 0
                : s.state == VaultTransferState::failed          ? 1
                                                                 : 3;
            // The worker is the sender of the signal being handled, so its deletion waits until
            // control is back in the lane or the lane finishes.
            worker->deleteLater();
            QThread::currentThread()->quit();
        },
        Qt::DirectConnection);
    // The end of the lane ends the main event loop, and only then does the code after exec() run.
    QObject::connect(&lane, &QThread::finished, QCoreApplication::instance(), &QCoreApplication::quit);
    lane.start();
    // Must be queued: the transfer belongs on the lane, where its persister calls may block
    // without stopping this thread's timers.
    QMetaObject::invokeMethod(worker, "start", Qt::QueuedConnection);
    QCoreApplication::exec();
    // Must come before the store thread is joined, because a persister still running on the lane
    // would wait for a result from it.
    lane.wait();
    // Finishes any queued work, then ends the store thread and with it the database connection
    // kept for that thread.
    store_owner.reset();
    return exit_code;
}

} // namespace vorlen::tools
