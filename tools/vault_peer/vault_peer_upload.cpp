#include "vault_peer_upload.h"
#include "vault_peer_output.h"

#include "native_relay/governor/transfer_resources.h"
#include "native_relay/vault/vault_transfer_worker.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QMutex>
#include <QThread>
#include <QUrl>

#include <memory>

namespace vorlen::tools {

using desktop::vault::VaultTransferSnapshot;
using desktop::vault::VaultTransferState;
using desktop::vault::VaultTransferWorker;
using desktop::vault::VaultUploadTransferRequest;
using vault_peer::print;

int run_vault_peer_upload(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("One vault upload through the transfer worker."));
    parser.addHelpOption();
    const QCommandLineOption service({ QStringLiteral("service") }, QStringLiteral("The vault API base URL."), QStringLiteral("url"));
    const QCommandLineOption vault({ QStringLiteral("vault") }, QStringLiteral("Vault id."), QStringLiteral("id"));
    const QCommandLineOption parent({ QStringLiteral("parent") }, QStringLiteral("Folder object id."), QStringLiteral("id"));
    const QCommandLineOption source({ QStringLiteral("file") }, QStringLiteral("The file to upload."), QStringLiteral("path"));
    const QCommandLineOption transfer({ QStringLiteral("transfer") }, QStringLiteral("Transfer id."), QStringLiteral("id"));
    const QCommandLineOption workers({ QStringLiteral("block-workers") }, QStringLiteral("Block workers granted."),
        QStringLiteral("n"), QStringLiteral("3"));
    parser.addOptions({ service, vault, parent, source, transfer, workers });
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
    for (const auto *required : { &service, &vault, &parent, &source, &transfer }) {
        if (parser.value(*required).trimmed().isEmpty())
            return refuse(QStringLiteral("--%1 is required").arg(required->names().front()));
    }
    bool ok = false;
    const int block_workers = parser.value(workers).toInt(&ok);
    if (!ok || block_workers < 1)
        return refuse(QStringLiteral("--block-workers takes a positive number"));
    QJsonParseError parse_error {};
    const QJsonObject secrets
        = QJsonDocument::fromJson(vault_peer::read_stdin_line().toUtf8(), &parse_error).object();
    const QByteArray key = QByteArray::fromBase64(
        secrets.value(QStringLiteral("vault_key_b64")).toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (parse_error.error != QJsonParseError::NoError || key.size() != 32)
        return refuse(QStringLiteral("standard input takes {\"cookie\", \"vault_key_b64\"}"));

    VaultUploadTransferRequest r;
    r.transfer_id = parser.value(transfer).trimmed();
    r.resources = std::make_shared<native::TransferResources>();
    r.client_config.api_base_url = QUrl(parser.value(service));
    r.client_config.session_cookie = secrets.value(QStringLiteral("cookie")).toString();
    r.client_config.authorization_generation = secrets.value(QStringLiteral("authorization_generation")).toString();
    r.workspace_id = QStringLiteral("vault-peer");
    r.vault_id = parser.value(vault).trimmed();
    r.parent_object_id = parser.value(parent).trimmed();
    r.local_path = parser.value(source);
    std::copy(key.begin(), key.end(), r.vault_key.begin());
    r.vault_key_available = true;
    r.parallelism = { block_workers, block_workers, 0, 268435456 };
    auto saved_finalize = std::make_shared<QString>();
    auto guard = std::make_shared<QMutex>();
    r.persist_upload_session = [](const VaultTransferSnapshot &, const QString &) { return true; };
    r.persist_progress = [](const VaultTransferSnapshot &s) -> std::optional<desktop::DesktopVaultUploadCheckpointReceipt> {
        desktop::DesktopVaultUploadCheckpointReceipt receipt;
        receipt.bytes_done = s.bytes_done;
        receipt.chunks_done = s.chunks_done;
        return receipt;
    };
    r.persist_finalize_request = [saved_finalize, guard](const VaultTransferSnapshot &, const QString &json) {
        QMutexLocker lock(guard.get());
        *saved_finalize = json;
        return true;
    };

    QThread lane;
    lane.setObjectName(QStringLiteral("VaultTransferLane-1"));
    auto *worker = new VaultTransferWorker(std::move(r));
    worker->moveToThread(&lane);
    int exit_code = 1;
    QObject::connect(worker, &VaultTransferWorker::snapshotChanged, worker,
        [](const VaultTransferSnapshot &s) { print(vault_peer::snapshot_line("snapshot", s)); },
        Qt::DirectConnection);
    QObject::connect(worker, &VaultTransferWorker::finished, worker,
        [&exit_code, worker, saved_finalize, guard](const VaultTransferSnapshot &s) {
            QJsonObject line = vault_peer::snapshot_line("finished", s);
            line.insert(QStringLiteral("object_id"), s.object_id);
            QMutexLocker lock(guard.get());
            // The format is no secret: a later download is admitted with it.
            const QJsonObject saved = QJsonDocument::fromJson(saved_finalize->toUtf8()).object();
            line.insert(QStringLiteral("format"), saved.value(QStringLiteral("encrypted_file_format")));
            print(line);
            exit_code = s.state == VaultTransferState::completed ? 0
                : s.state == VaultTransferState::failed          ? 1
                                                                 : 3;
            worker->deleteLater();
            QThread::currentThread()->quit();
        },
        Qt::DirectConnection);
    QObject::connect(&lane, &QThread::finished, QCoreApplication::instance(), &QCoreApplication::quit);
    lane.start();
    QMetaObject::invokeMethod(worker, "start", Qt::QueuedConnection);
    QCoreApplication::exec();
    lane.wait();
    return exit_code;
}

} // namespace vorlen::tools
