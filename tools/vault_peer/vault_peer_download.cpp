/*
 * Runs one vault download from the command line and reports it as JSON lines on standard output.
 * Options name the transfer, a JSON line on standard input brings the secrets, and both go into
 * one request that a VaultTransferWorker carries out on its own thread. The request's callbacks
 * store resume checkpoints in a state database that is opened on first use and closed on that same
 * thread. The calling thread runs the event loop meanwhile and returns the exit code once the
 * worker's thread has ended. An optional crash point kills the process right after a chosen step.
 */
#include "vault_peer_download.h"
#include "vault_peer_output.h"

#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault/vault_encrypted_file_format.h"
#include "native_relay/governor/transfer_resources.h"
#include "native_relay/vault/vault_transfer_worker.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QThread>
#include <QUrl>

#include <memory>

namespace vorlen::tools {

using desktop::DesktopVaultDownloadResumeCheckpoint;
using desktop::SqliteDesktopStateStore;
using desktop::vault::VaultDownloadTransferRequest;
using desktop::vault::VaultTransferSnapshot;
using desktop::vault::VaultTransferState;
using desktop::vault::VaultTransferWorker;
using vault_peer::CrashPoint;
using vault_peer::print;

namespace {

// The state database, opened on the lane thread that runs every checkpoint call.
struct LaneStore
{
    // Set before the lane starts; the first get() opens the database from it.
    QString path;
    std::unique_ptr<SqliteDesktopStateStore> store;
    QString error;

    // Opens on the first call and returns the same store afterwards. A failed open drops the store
    // again, so the caller gets null with the reason in error, and the next call tries once more.
    SqliteDesktopStateStore *get()
    {
        if (!store) {
            store = std::make_unique<SqliteDesktopStateStore>(path);
            if (!store->open(&error))
                store.reset();
        }
        return store.get();
    }
};

// Reports bad input as a JSON event, so that a program reading standard output has one format to
// parse, and gives the exit code for it.
int usage(QCommandLineParser &parser, const QString &why)
{
    print({ { QStringLiteral("event"), QStringLiteral("usage") }, { QStringLiteral("message"), why } });
    Q_UNUSED(parser);
    return 2;
}

} // namespace

// Checks all input first, then builds the request, then starts the lane. A refused call therefore
// returns before the state database is opened or a thread is started.
int run_vault_peer_download(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("One vault download through the transfer worker."));
    parser.addHelpOption();
    const QCommandLineOption service({ QStringLiteral("service") }, QStringLiteral("The vault API base URL."), QStringLiteral("url"));
    const QCommandLineOption vault({ QStringLiteral("vault") }, QStringLiteral("Vault id."), QStringLiteral("id"));
    const QCommandLineOption object({ QStringLiteral("object") }, QStringLiteral("File object id."), QStringLiteral("id"));
    const QCommandLineOption version({ QStringLiteral("object-version") }, QStringLiteral("The authenticated object version."),
        QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption output({ QStringLiteral("output") }, QStringLiteral("Output file or folder."), QStringLiteral("path"));
    const QCommandLineOption state({ QStringLiteral("state") }, QStringLiteral("State database."), QStringLiteral("path"));
    const QCommandLineOption transfer({ QStringLiteral("transfer") }, QStringLiteral("Transfer id."), QStringLiteral("id"));
    const QCommandLineOption workers({ QStringLiteral("block-workers") }, QStringLiteral("Block workers granted."),
        QStringLiteral("n"), QStringLiteral("3"));
    const QCommandLineOption crash({ QStringLiteral("crash-at") },
        QStringLiteral("SIGKILL after download-block, ready-to-commit or promoted (point[@n])."), QStringLiteral("point"));
    parser.addOptions({ service, vault, object, version, output, state, transfer, workers, crash });
    // parse() skips the first element as the program name, which main has already removed, so a
    // name is put back in front. Unlike process(), it returns on an error instead of ending the
    // process, which leaves the report to usage().
    if (!parser.parse(QStringList { QStringLiteral("vorlenfile-vault-peer") } + arguments))
        return usage(parser, parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        std::cout << parser.helpText().toStdString();
        return 0;
    }
    for (const auto *required : { &service, &vault, &object, &output, &state, &transfer }) {
        if (parser.value(*required).trimmed().isEmpty())
            return usage(parser, QStringLiteral("--%1 is required").arg(required->names().front()));
    }
    // Shared because the checkpoint callbacks and the snapshot handler must count on one object.
    // With download-block@3 the count starts at 3, the first two commits lower it to 2 and 1, and
    // the third brings it to 0 and raises the signal.
    auto crash_point = std::make_shared<CrashPoint>();
    const QString crash_text = parser.value(crash);
    // parse() accepts any name, so the known points are checked here as well; a misspelt one would
    // otherwise never fire and the run would look like a normal download.
    if (!crash_point->parse(crash_text)
        || !(crash_text.isEmpty() || crash_point->names("download-block") || crash_point->names("ready-to-commit")
            || crash_point->names("promoted")))
        return usage(parser, QStringLiteral("--crash-at takes download-block, ready-to-commit or promoted, with @n"));
    // toInt() overwrites ok on each call, so numbers gathers both results before the single check
    // below.
    bool numbers = true;
    bool ok = false;
    const int object_version = parser.value(version).toInt(&ok);
    numbers = numbers && ok && object_version > 0;
    const int block_workers = parser.value(workers).toInt(&ok);
    numbers = numbers && ok && block_workers > 0;
    if (!numbers)
        return usage(parser, QStringLiteral("--object-version and --block-workers take positive numbers"));

    // Secrets come on standard input, never on the command line.
    QJsonParseError parse_error {};
    const QJsonObject secrets
        = QJsonDocument::fromJson(vault_peer::read_stdin_line().toUtf8(), &parse_error).object();
    // With this flag malformed Base64 decodes to an empty array, so the size check below refuses
    // both bad text and a key of the wrong length.
    const QByteArray key = QByteArray::fromBase64(
        secrets.value(QStringLiteral("vault_key_b64")).toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (parse_error.error != QJsonParseError::NoError || key.size() != 32
        || !secrets.value(QStringLiteral("format")).isObject())
        return usage(parser, QStringLiteral("standard input takes {\"cookie\", \"vault_key_b64\", \"format\"}"));

    VaultDownloadTransferRequest r;
    r.transfer_id = parser.value(transfer).trimmed();
    // The governor's timers belong to this thread: it must also end here, after the lane.
    const auto resources = std::make_shared<native::TransferResources>();
    // This function keeps its own reference. When the worker and its request are destroyed on the
    // lane, theirs is not the last one and the governor is still released here.
    r.resources = resources;
    // The agent sizes its network pool for its transfers' block workers; the governor's default
    // of one would run this transfer's block requests one after another.
    if (!resources->configure_network_workers(block_workers))
        return usage(parser, QStringLiteral("--block-workers takes at most 256"));
    r.client_config.api_base_url = QUrl(parser.value(service));
    r.client_config.session_cookie = secrets.value(QStringLiteral("cookie")).toString();
    r.client_config.authorization_generation = secrets.value(QStringLiteral("authorization_generation")).toString();
    r.vault_id = parser.value(vault).trimmed();
    r.object_id = parser.value(object).trimmed();
    r.expected_object_version = object_version;
    // Taken as typed, unlike the ids: a space at either end can be part of a file name.
    r.output_path = parser.value(output);
    r.expected_file_format
        = desktop::vault::encrypted_file_format_from_json(secrets.value(QStringLiteral("format")).toObject());
    r.has_authenticated_format_expectation = true;
    // The key was checked to be 32 bytes, which bounds this copy.
    std::copy(key.begin(), key.end(), r.vault_key.begin());
    r.parallelism = { block_workers, block_workers, 0, 268435456 };

    auto store = std::make_shared<LaneStore>();
    store->path = parser.value(state);
    // A copy for the callbacks, because r is moved into the worker below.
    const QString id = r.transfer_id;
    // Fills in the error for callbacks that got no database. The caller may pass null, and a fixed
    // sentence stands in when the open left no text.
    const auto unavailable = [store](QString *error) {
        if (error)
            *error = store->error.isEmpty() ? QStringLiteral("The state database is unavailable.") : store->error;
    };
    r.begin_checkpoint = [store, unavailable](const DesktopVaultDownloadResumeCheckpoint &c, bool *reused, QString *error)
        -> std::optional<DesktopVaultDownloadResumeCheckpoint> {
        auto *db = store->get();
        if (!db) {
            unavailable(error);
            return std::nullopt;
        }
        return db->begin_vault_download_resume_checkpoint(c, reused, error);
    };
    // The crash point counts successful writes only. With download-block@2 the process dies after
    // the second stored block and before the worker hears that it was stored, which is the state a
    // resume has to cope with.
    r.checkpoint_block = [store, unavailable, crash_point, id](std::int32_t index, const QString &identity,
                             std::int64_t size, std::int32_t count, const QByteArray &tag, QString *error) {
        auto *db = store->get();
        if (!db) {
            unavailable(error);
            return false;
        }
        const bool done = db->checkpoint_vault_download_block(id, index, identity, size, count, tag, error);
        if (done)
            crash_point->reached("download-block");
        return done;
    };
    // Same order as for a block: the mark is in the database first, then the crash point may fire,
    // and only then does the worker get its answer.
    r.ready_to_commit = [store, unavailable, crash_point, id](const QString &identity, std::int64_t size, QString *error) {
        auto *db = store->get();
        if (!db) {
            unavailable(error);
            return false;
        }
        const bool done = db->mark_vault_download_resume_ready_to_commit(id, identity, size, error);
        if (done)
            crash_point->reached("ready-to-commit");
        return done;
    };
    r.read_checkpoint = [store, unavailable, id](QString *error) -> std::optional<DesktopVaultDownloadResumeCheckpoint> {
        auto *db = store->get();
        if (!db) {
            unavailable(error);
            return std::nullopt;
        }
        return db->vault_download_resume_checkpoint(id, error);
    };
    r.clear_checkpoint = [store, unavailable, id](QString *error) {
        auto *db = store->get();
        if (!db) {
            unavailable(error);
            return false;
        }
        return db->clear_vault_download_resume_checkpoint(id, error);
    };

    QThread lane;
    lane.setObjectName(QStringLiteral("VaultTransferLane-1"));
    // Created without a parent, since Qt does not move an object with a parent to another thread.
    // The finished handler disposes of it.
    auto *worker = new VaultTransferWorker(std::move(r));
    worker->moveToThread(&lane);
    // Written by the finished handler on the lane and read here only after lane.wait(), so the two
    // accesses cannot overlap. It stays 1 if that handler never runs.
    int exit_code = 1;
    // Direct: a crash point after the promotion fires before anything else runs.
    QObject::connect(worker, &VaultTransferWorker::snapshotChanged, worker,
        [crash_point](const VaultTransferSnapshot &s) {
            // Checked before printing, so a run killed at this point leaves no completed line in
            // its output.
            if (s.state == VaultTransferState::completed)
                crash_point->reached("promoted");
            print(vault_peer::snapshot_line("snapshot", s));
        },
        Qt::DirectConnection);
    QObject::connect(worker, &VaultTransferWorker::finished, worker,
        [&exit_code, store, worker](const VaultTransferSnapshot &s) {
            print(vault_peer::snapshot_line("finished", s));
            // Any state other than completed or failed ends as 3.
            exit_code = s.state == VaultTransferState::completed ? 0
                : s.state == VaultTransferState::failed          ? 1
                                                                 : 3;
            // The database closes on the thread that opened it.
            store->store.reset();
            // The worker is still emitting the signal that led here, so it must not be deleted at
            // once. Qt carries out the deferred deletion at the latest when the lane finishes.
            worker->deleteLater();
            QThread::currentThread()->quit();
        },
        Qt::DirectConnection);
    // Connected before the start so that the end of even a very short run is seen. The application
    // object lives on the calling thread, so the quit is queued to its loop.
    QObject::connect(&lane, &QThread::finished, QCoreApplication::instance(), &QCoreApplication::quit);
    lane.start();
    // Queued, so start() runs on the lane once its event loop is up; a direct call would run the
    // transfer on this thread.
    QMetaObject::invokeMethod(worker, "start", Qt::QueuedConnection);
    // The loop also serves the governor's timers, which belong to this thread.
    QCoreApplication::exec();
    // The finished signal comes slightly before the thread has really ended, and destroying a
    // QThread that still runs aborts the process.
    lane.wait();
    return exit_code;
}

} // namespace vorlen::tools
