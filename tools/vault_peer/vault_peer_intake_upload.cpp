/*
 * Sends one local file through an intake link and reports the transfer as JSON lines. Options and
 * one JSON line from standard input are checked and copied into a request, which a
 * VaultTransferWorker carries out on a thread of its own. The persistence callbacks store nothing
 * and simply confirm what the worker reports, so an interrupted run leaves no record here to
 * resume from. The calling thread runs the event loop until the worker's thread ends, then returns
 * the exit code that the finished handler chose.
 */
#include "vault_peer_intake_upload.h"
#include "vault_peer_output.h"

#include "native_relay/governor/transfer_resources.h"
#include "native_relay/vault/vault_transfer_worker.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QThread>
#include <QUrl>

#include <memory>

namespace vorlen::tools {

using desktop::vault::VaultIntakeUploadTransferRequest;
using desktop::vault::VaultTransferSnapshot;
using desktop::vault::VaultTransferState;
using desktop::vault::VaultTransferWorker;
using vault_peer::print;

// The exit code comes from the finished handler on the lane; the early returns cover refused input
// (2) and the help text (0), both before any thread exists.
int run_vault_peer_intake_upload(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("One Vault Intake upload through the transfer worker."));
    parser.addHelpOption();
    const QCommandLineOption service({ QStringLiteral("service") }, QStringLiteral("The vault API base URL."), QStringLiteral("url"));
    const QCommandLineOption link({ QStringLiteral("intake-url") }, QStringLiteral("The public intake page."), QStringLiteral("url"));
    const QCommandLineOption vault({ QStringLiteral("vault") }, QStringLiteral("The vault the intake's manifest reports."),
        QStringLiteral("id"));
    const QCommandLineOption parent({ QStringLiteral("parent") }, QStringLiteral("Folder object id."), QStringLiteral("id"));
    const QCommandLineOption source({ QStringLiteral("file") }, QStringLiteral("The file to upload."), QStringLiteral("path"));
    const QCommandLineOption transfer({ QStringLiteral("transfer") }, QStringLiteral("Transfer id."), QStringLiteral("id"));
    const QCommandLineOption version({ QStringLiteral("format-version") }, QStringLiteral("Upload format version, 1 or 3."),
        QStringLiteral("n"), QStringLiteral("3"));
    const QCommandLineOption human({ QStringLiteral("human-verification") },
        QStringLiteral("The intake asks for a human verification."));
    parser.addOptions({ service, link, vault, parent, source, transfer, version, human });
    // Every refusal goes out as a JSON event on standard output, like the rest of the reports, and
    // yields exit code 2.
    const auto refuse = [](const QString &why) {
        print({ { QStringLiteral("event"), QStringLiteral("usage") }, { QStringLiteral("message"), why } });
        return 2;
    };
    // The first element stands for the program name, which parse() skips; without it the first
    // real option would be lost.
    if (!parser.parse(QStringList { QStringLiteral("vorlenfile-vault-peer") } + arguments))
        return refuse(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        std::cout << parser.helpText().toStdString();
        return 0;
    }
    // A value of blanks only counts as missing. The loop stops at the first gap, so one run names
    // one missing option.
    for (const auto *required : { &service, &link, &vault, &parent, &source, &transfer }) {
        if (parser.value(*required).trimmed().isEmpty())
            return refuse(QStringLiteral("--%1 is required").arg(required->names().front()));
    }
    bool ok = false;
    // Exactly 1 and 3 pass: a 2 is refused like any other number, and text that is not a number
    // leaves ok false.
    const int format_version = parser.value(version).toInt(&ok);
    if (!ok || (format_version != 1 && format_version != 3))
        return refuse(QStringLiteral("--format-version takes 1 or 3"));
    QJsonParseError parse_error {};
    const QJsonObject input = QJsonDocument::fromJson(vault_peer::read_stdin_line().toUtf8(), &parse_error).object();
    // Only the public key is required. A missing sender_note or access_code reads as an empty
    // string further down. Input that is valid JSON but no object gives an empty object and fails
    // on the key.
    if (parse_error.error != QJsonParseError::NoError
        || input.value(QStringLiteral("public_key_b64")).toString().isEmpty())
        return refuse(QStringLiteral("standard input takes {\"public_key_b64\", \"sender_note\", \"access_code\"}"));

    VaultIntakeUploadTransferRequest r;
    r.transfer_id = parser.value(transfer).trimmed();
    // The governor's timers belong to this thread: it must also end here, after the lane.
    const auto resources = std::make_shared<native::TransferResources>();
    // The reference kept in this function outlasts the worker's, so the governor is released on
    // this thread and not on the lane.
    r.resources = resources;
    // Only the address is filled in: this upload runs without a session, so the cookie and the
    // authorization generation keep their defaults.
    r.client_config.api_base_url = QUrl(parser.value(service));
    r.intake_url = parser.value(link).trimmed();
    r.vault_id = parser.value(vault).trimmed();
    r.parent_object_id = parser.value(parent).trimmed();
    // Not trimmed, because blanks at the ends can belong to a file name.
    r.local_path = parser.value(source);
    r.sender_note = input.value(QStringLiteral("sender_note")).toString();
    r.access_code = input.value(QStringLiteral("access_code")).toString();
    r.vault_intake_public_key_b64 = input.value(QStringLiteral("public_key_b64")).toString();
    r.upload_format_version = format_version;
    r.require_human_verification = parser.isSet(human);
    // Answers each progress report with a receipt that repeats its own counts: a snapshot with 4
    // chunks done gets a receipt for 4 chunks. Nothing is written, so this callback never reports
    // a failure.
    r.persist_progress = [](const VaultTransferSnapshot &s) -> std::optional<desktop::DesktopVaultUploadCheckpointReceipt> {
        desktop::DesktopVaultUploadCheckpointReceipt receipt;
        receipt.bytes_done = s.bytes_done;
        receipt.chunks_done = s.chunks_done;
        return receipt;
    };
    // Confirms the finalize request without keeping it.
    r.persist_finalize_request = [](const VaultTransferSnapshot &, const QString &) { return true; };

    QThread lane;
    lane.setObjectName(QStringLiteral("VaultTransferLane-1"));
    // The request is moved, so r must not be read after this. The worker has no parent, which
    // moveToThread() requires, and is deleted from the finished handler.
    auto *worker = new VaultTransferWorker(std::move(r));
    worker->moveToThread(&lane);
    // The lane writes this and this thread reads it after the wait. Failure is the value if no
    // finished signal sets another.
    int exit_code = 1;
    // Direct, so a line is printed at the moment of the change and in the order of the signals,
    // without passing through an event queue.
    QObject::connect(worker, &VaultTransferWorker::snapshotChanged, worker,
        [](const VaultTransferSnapshot &s) { print(vault_peer::snapshot_line("snapshot", s)); },
        Qt::DirectConnection);
    QObject::connect(worker, &VaultTransferWorker::finished, worker,
        [&exit_code, worker](const VaultTransferSnapshot &s) {
            QJsonObject line = vault_peer::snapshot_line("finished", s);
            // Added to the final line so that the caller learns which object the upload belongs
            // to.
            line.insert(QStringLiteral("object_id"), s.object_id);
            print(line);
            exit_code = s.state == VaultTransferState::completed ? 0
                : s.state == VaultTransferState::failed          ? 1
                                                                 : 3;
            // Deferred, since the worker is still inside its own signal. Quitting the lane
            // afterwards leads to the application's quit through the connection below.
            worker->deleteLater();
            QThread::currentThread()->quit();
        },
        Qt::DirectConnection);
    QObject::connect(&lane, &QThread::finished, QCoreApplication::instance(), &QCoreApplication::quit);
    lane.start();
    // Posted to the worker's thread, where it waits until the lane's event loop picks it up.
    QMetaObject::invokeMethod(worker, "start", Qt::QueuedConnection);
    QCoreApplication::exec();
    // Joins the lane before the QThread, exit_code and the governor go out of scope.
    lane.wait();
    return exit_code;
}

} // namespace vorlen::tools
