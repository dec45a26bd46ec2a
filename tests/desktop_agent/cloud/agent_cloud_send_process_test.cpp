// The real agent under the test keyring sends a file cloud-backed to the devservice over real
// sockets, as the window asks for it: one row in its relay list with the link, the file
// uploaded in two segments, one seal, and no secret of the transfer in its state files or log.

#include "devservice/core/dev_service.h"
#include "devservice/core/dev_service_host.h"
#include "support/relay_agent_process.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace agent_cloud_send_process_test {

using vorlen::desktop::testing::RelayAgentProcess;
namespace ipc = vorlen::desktop::ipc;

constexpr qint64 kMiB = 1024 * 1024;
const QString kUser = QStringLiteral("sam");
const QString kPassword = QStringLiteral("correct horse battery");

// Every byte of the agent's state database files and its log.
QByteArray stored_bytes(RelayAgentProcess &agent)
{
    QByteArray all;
    const QFileInfo database(agent.state_database_path());
    for (const QFileInfo &file : QDir(database.absolutePath()).entryInfoList(QDir::Files)) {
        QFile in(file.absoluteFilePath());
        if (in.open(QIODevice::ReadOnly))
            all += in.readAll();
    }
    QFile log(agent.fixture().log_file());
    if (log.open(QIODevice::ReadOnly))
        all += log.readAll();
    return all;
}

TEST(AgentCloudSendProcess, TheAgentSendsAFileCloudBackedAndListsOneRowWithItsLink)
{
    vorlen::devservice::DevServiceHost host;
    ASSERT_TRUE(host.started());
    vorlen::devservice::DevAccount account;
    account.username = kUser;
    account.email = kUser + QStringLiteral("@example.test");
    account.password = kPassword;
    host.service().add_account(account);
    host.service().set_cloud_options(
        kUser, QJsonObject{{QStringLiteral("upload_processing_modes"), QJsonArray{QStringLiteral("confirmed_v1")}}});
    RelayAgentProcess sender(QStringLiteral("cloud-sender"), RelayAgentProcess::service_config(host.service()));
    QString error;
    ASSERT_TRUE(sender.start(&error)) << error.toStdString();
    ASSERT_TRUE(sender.sign_in(host.service(), kUser, kPassword, &error)) << error.toStdString();
    const ipc::RpcResponse limits = sender.request(
        QStringLiteral("relay.refreshProductContext"),
        {{QStringLiteral("expected_workspace_id"), QStringLiteral("private")}, {QStringLiteral("force"), true}});
    ASSERT_TRUE(limits.valid && limits.ok && limits.result.value(u"ok").toBool());

    QTemporaryDir files;
    const QString path = files.filePath(QStringLiteral("holiday photos.bin"));
    {
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        QRandomGenerator random(40);
        QByteArray block(kMiB, Qt::Uninitialized);
        for (int i = 0; i < 40; ++i) {
            random.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            out.write(block);
        }
    }
    const QFileInfo info(path);
    const QJsonObject file{{QStringLiteral("local_path"), path},
                           {QStringLiteral("display_name"), info.fileName()},
                           {QStringLiteral("size"), info.size()},
                           {QStringLiteral("last_modified_ms"), info.lastModified().toMSecsSinceEpoch()}};
    const ipc::RpcResponse sent = sender.request(
        QStringLiteral("relay.beginSend"),
        {{QStringLiteral("files"), QJsonArray{file}},
         {QStringLiteral("workspace_id"), QStringLiteral("private")},
         {QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")},
         {QStringLiteral("funding"), QStringLiteral("free_account")},
         {QStringLiteral("cloud_policy_accepted"), true},
         {QStringLiteral("friendly_name"), QStringLiteral("Holiday")}});
    ASSERT_TRUE(sent.valid && sent.ok) << sent.local_error.toStdString();
    ASSERT_TRUE(sent.result.value(u"ok").toBool()) << sent.result.value(u"relay")[u"error"].toString().toStdString();

    // One row in the relay list for the whole send, never one for its file.
    QString parent_queue_id;
    for (const auto &row : sender.stored_relay_rows())
        if (row.queue_id.startsWith(QStringLiteral("relay:cloud-parent:")))
            parent_queue_id = row.queue_id;
    ASSERT_FALSE(parent_queue_id.isEmpty());
    const QString transfer_id = parent_queue_id.mid(QStringLiteral("relay:cloud-parent:").size());
    bool a_file_row_listed = false;
    QString link;
    QString state;
    ASSERT_TRUE(sender.wait_for([&] {
        for (const QJsonValue &transfer : sender.transfers()) {
            if (transfer[u"queue_id"].toString() != parent_queue_id) {
                a_file_row_listed = true;
                continue;
            }
            link = transfer[u"share_url"].toString();
            state = transfer[u"state"].toString();
        }
        return state == QLatin1String("completed");
    }, 120000)) << state.toStdString();
    EXPECT_FALSE(a_file_row_listed);
    ASSERT_FALSE(link.isEmpty());

    int seals = 0;
    int segments = 0;
    for (const QJsonValue &entry : host.service().cloud_log(transfer_id)) {
        const QString route = entry[u"route"].toString();
        seals += route == QLatin1String("seal");
        segments += route == QLatin1String("confirm");
    }
    EXPECT_EQ(seals, 1);
    EXPECT_EQ(segments, 2);

    // The link's locator and key live only in the encrypted local state and the keyring.
    const QUrlQuery fragment(QUrl(link).fragment());
    const QByteArray locator = fragment.queryItemValue(QStringLiteral("j")).toUtf8();
    const QByteArray key = fragment.queryItemValue(QStringLiteral("k")).toUtf8();
    ASSERT_EQ(locator.size(), 22);
    ASSERT_EQ(key.size(), 43);
    const QByteArray stored = stored_bytes(sender);
    EXPECT_FALSE(stored.contains(locator));
    EXPECT_FALSE(stored.contains(key));
    ASSERT_TRUE(sender.stop(&error)) << error.toStdString();
}

// A Dero Zaru pays for the send: one authorization of that pass carried in the create, and the
// pass used up at the service once the upload completed; the agent keeps no release for it.
TEST(AgentCloudSendProcess, ADeroZaruPaysForACloudSend)
{
    vorlen::devservice::DevServiceHost host;
    ASSERT_TRUE(host.started());
    vorlen::devservice::DevAccount account;
    account.username = kUser;
    account.email = kUser + QStringLiteral("@example.test");
    account.password = kPassword;
    host.service().add_account(account);
    host.service().set_cloud_options(
        kUser, QJsonObject{{QStringLiteral("upload_processing_modes"), QJsonArray{QStringLiteral("confirmed_v1")}}});
    host.service().set_file_passes(
        QString(), QStringLiteral(R"([{"dero_zaru_id":"7","tier":"T2","max_file_size_raw_decimal":"%1"}])")
                       .arg(64 * kMiB)
                       .toUtf8());
    RelayAgentProcess sender(QStringLiteral("cloud-sender"), RelayAgentProcess::service_config(host.service()));
    QString error;
    ASSERT_TRUE(sender.start(&error)) << error.toStdString();
    ASSERT_TRUE(sender.sign_in(host.service(), kUser, kPassword, &error)) << error.toStdString();
    const ipc::RpcResponse limits = sender.request(
        QStringLiteral("relay.refreshProductContext"),
        {{QStringLiteral("expected_workspace_id"), QStringLiteral("private")}, {QStringLiteral("force"), true}});
    ASSERT_TRUE(limits.valid && limits.ok && limits.result.value(u"ok").toBool());
    QTemporaryDir files;
    const QString path = files.filePath(QStringLiteral("paid.bin"));
    {
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QByteArray(3 * kMiB, 'z'));
    }
    const QFileInfo info(path);
    QJsonObject params{{QStringLiteral("files"),
                        QJsonArray{QJsonObject{{QStringLiteral("local_path"), path},
                                               {QStringLiteral("display_name"), info.fileName()},
                                               {QStringLiteral("size"), info.size()},
                                               {QStringLiteral("last_modified_ms"),
                                                info.lastModified().toMSecsSinceEpoch()}}}},
                       {QStringLiteral("workspace_id"), QStringLiteral("private")},
                       {QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")},
                       {QStringLiteral("funding"), QStringLiteral("dero_zaru")},
                       {QStringLiteral("dero_zaru_id"), QStringLiteral("8")},
                       {QStringLiteral("cloud_policy_accepted"), true}};
    // A pass the account does not hold is refused before anything is stored.
    ipc::RpcResponse sent = sender.request(QStringLiteral("relay.beginSend"), params);
    ASSERT_TRUE(sent.valid && sent.ok);
    EXPECT_FALSE(sent.result.value(u"ok").toBool());
    EXPECT_EQ(sent.result.value(u"relay")[u"error"].toString(),
              QStringLiteral("Refresh Zazuv limits and select an eligible Dero Zaru before beginning."));
    EXPECT_TRUE(sender.stored_relay_rows().empty());

    params.insert(QStringLiteral("dero_zaru_id"), QStringLiteral("7"));
    sent = sender.request(QStringLiteral("relay.beginSend"), params);
    ASSERT_TRUE(sent.valid && sent.ok);
    ASSERT_TRUE(sent.result.value(u"ok").toBool()) << sent.result.value(u"relay")[u"error"].toString().toStdString();
    QString transfer_id;
    for (const auto &row : sender.stored_relay_rows())
        if (row.queue_id.startsWith(QStringLiteral("relay:cloud-parent:")))
            transfer_id = row.transfer_id;
    ASSERT_FALSE(transfer_id.isEmpty());
    ASSERT_TRUE(sender.wait_for([&] {
        const QJsonObject dump = host.service().cloud_transfer(transfer_id);
        return dump.value(QStringLiteral("dero_zaru")).toObject().value(QStringLiteral("state")).toString()
            == QLatin1String("used");
    }, 60000)) << QJsonDocument(host.service().cloud_transfer(transfer_id)).toJson().toStdString();
    EXPECT_EQ(host.service().cloud_transfer(transfer_id).value(QStringLiteral("dero_zaru")).toObject().value(
                  QStringLiteral("dero_zaru_id")).toString(),
              QStringLiteral("7"));
    EXPECT_TRUE(sender.secret_keys(QStringLiteral("vf_relay_dero_zaru")).isEmpty());
    ASSERT_TRUE(sender.stop(&error)) << error.toStdString();
}

// A second agent receives the link as the window asks for it: the metadata first, then the
// receive into a folder; its file downloads through the cloud transport, is placed there, and the
// download completes with its staging folder gone.
TEST(AgentCloudSendProcess, ASecondAgentReceivesTheLinkIntoAFolderEndToEnd)
{
    vorlen::devservice::DevServiceHost host;
    ASSERT_TRUE(host.started());
    vorlen::devservice::DevAccount account;
    account.username = kUser;
    account.email = kUser + QStringLiteral("@example.test");
    account.password = kPassword;
    host.service().add_account(account);
    host.service().set_cloud_options(
        kUser, QJsonObject{{QStringLiteral("upload_processing_modes"), QJsonArray{QStringLiteral("confirmed_v1")}}});
    RelayAgentProcess sender(QStringLiteral("cloud-sender"), RelayAgentProcess::service_config(host.service()));
    RelayAgentProcess receiver(QStringLiteral("cloud-receiver"), RelayAgentProcess::service_config(host.service()));
    QString error;
    ASSERT_TRUE(sender.start(&error)) << error.toStdString();
    ASSERT_TRUE(receiver.start(&error)) << error.toStdString();
    ASSERT_TRUE(sender.sign_in(host.service(), kUser, kPassword, &error)) << error.toStdString();

    QTemporaryDir files;
    const QString path = files.filePath(QStringLiteral("Grüße und Fotos.bin"));
    {
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        QRandomGenerator random(41);
        QByteArray block(kMiB, Qt::Uninitialized);
        for (int i = 0; i < 40; ++i) {
            random.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            out.write(block);
        }
    }
    const QFileInfo info(path);
    // The seal is held, so the sender is seen finalizing its upload first.
    host.service().hold_cloud(QStringLiteral("seal"));
    const ipc::RpcResponse sent = sender.request(
        QStringLiteral("relay.beginSend"),
        {{QStringLiteral("files"), QJsonArray{QJsonObject{{QStringLiteral("local_path"), path},
                                                          {QStringLiteral("display_name"), info.fileName()},
                                                          {QStringLiteral("size"), info.size()},
                                                          {QStringLiteral("last_modified_ms"),
                                                           info.lastModified().toMSecsSinceEpoch()}}}},
         {QStringLiteral("workspace_id"), QStringLiteral("private")},
         {QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")},
         {QStringLiteral("funding"), QStringLiteral("free_account")},
         {QStringLiteral("cloud_policy_accepted"), true},
         {QStringLiteral("friendly_name"), QStringLiteral("Holiday")}});
    ASSERT_TRUE(sent.valid && sent.ok && sent.result.value(u"ok").toBool()) << sent.local_error.toStdString();
    EXPECT_TRUE(sender.wait_for([&] {
        for (const QJsonValue &transfer : sender.transfers())
            if (transfer[u"finalizing"].toBool())
                return transfer[u"activity"][u"phase"].toString() == QLatin1String("finalizing_upload");
        return false;
    }, 60000));
    host.service().release_cloud();
    // The stored parent says when the send is sealed; the link is on its row from the start.
    QString link;
    QString transfer_id;
    ASSERT_TRUE(sender.wait_for([&] {
        for (const QJsonValue &transfer : sender.transfers())
            link = transfer[u"share_url"].toString();
        for (const auto &row : sender.stored_relay_rows())
            if (row.queue_id.startsWith(QStringLiteral("relay:cloud-parent:"))
                && row.state == vorlen::desktop::DesktopTransferQueueState::completed)
                transfer_id = row.transfer_id;
        return !link.isEmpty() && !transfer_id.isEmpty();
    }, 60000)) << QJsonDocument(sender.transfers()).toJson().toStdString()
               << QJsonDocument(host.service().cloud_log()).toJson().toStdString();

    const ipc::RpcResponse looked_up = receiver.request(
        QStringLiteral("relay.fetchDownloadMetadata"), {{QStringLiteral("download_link"), link}});
    ASSERT_TRUE(looked_up.valid && looked_up.ok);
    const QJsonObject metadata = looked_up.result.value(u"download_metadata").toObject();
    EXPECT_TRUE(metadata.value(u"ok").toBool()) << metadata.value(u"error").toString().toStdString();
    EXPECT_TRUE(metadata.value(u"requires_directory").toBool());
    EXPECT_FALSE(metadata.value(u"password_required").toBool(true));
    EXPECT_EQ(metadata.value(u"transfer_id").toString(), transfer_id);

    // The saved confirmation is held, so the receiver is seen confirming its download.
    host.service().hold_cloud(QStringLiteral("saved"), transfer_id);
    QTemporaryDir into;
    const ipc::RpcResponse received = receiver.request(
        QStringLiteral("relay.beginReceive"),
        {{QStringLiteral("download_link"), link}, {QStringLiteral("output_path"), into.path()}});
    ASSERT_TRUE(received.valid && received.ok) << received.local_error.toStdString();
    ASSERT_TRUE(received.result.value(u"ok").toBool())
        << received.result.value(u"relay")[u"receive_error"].toString().toStdString();
    const QString parent_queue_id = QStringLiteral("relay:cloud-receive-parent:") + transfer_id;
    // The receive bearer, from the keyring, to look for everywhere else afterwards.
    QByteArray bearer;
    for (const QString &key : receiver.secret_keys(QStringLiteral("cloud-receive-token:") + transfer_id)) {
        const QString text = receiver.secret_text(key).value_or(QString());
        bearer = QJsonDocument::fromJson(text.toUtf8()).object().value(u"token").toString().toUtf8();
    }
    ASSERT_EQ(bearer.size(), 43);
    // The service knows it by its digest only: it is the session the download runs on.
    const QJsonArray sessions = host.service().cloud_transfer(transfer_id)[u"receive_sessions"][u"tokens"].toArray();
    ASSERT_EQ(sessions.size(), 1);
    EXPECT_TRUE(QCryptographicHash::hash(bearer, QCryptographicHash::Sha256).toHex().startsWith(
        sessions.first()[u"token_sha256_prefix"].toString().toLatin1()));
    const QString placed = QDir(into.path()).filePath(info.fileName());
    // Every file downloaded and placed; the list shows the parent, never a row per file.
    bool a_file_row_listed = false;
    ASSERT_TRUE(receiver.wait_for([&] {
        for (const QJsonValue &transfer : receiver.transfers())
            a_file_row_listed = a_file_row_listed || transfer[u"queue_id"].toString() != parent_queue_id;
        int children = 0;
        int completed = 0;
        for (const auto &row : receiver.stored_relay_rows()) {
            if (row.queue_id == parent_queue_id)
                continue;
            ++children;
            completed += row.state == vorlen::desktop::DesktopTransferQueueState::completed;
        }
        return children == 1 && completed == 1;
    }, 90000));
    EXPECT_FALSE(a_file_row_listed);
    const auto digest = [](const QString &file) {
        QFile in(file);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        return in.open(QIODevice::ReadOnly) && hash.addData(&in) ? hash.result() : QByteArray();
    };
    EXPECT_EQ(digest(placed), digest(path));
    EXPECT_FALSE(digest(path).isEmpty());
    EXPECT_TRUE(receiver.wait_for([&] {
        for (const QJsonValue &transfer : receiver.transfers())
            if (transfer[u"queue_id"].toString() == parent_queue_id && transfer[u"finalizing"].toBool())
                return transfer[u"activity"][u"phase"].toString() == QLatin1String("confirming_download");
        return false;
    }, 30000));
    host.service().release_cloud();
    // Once placed, the download proves its receipt, confirms it saved and lets its staging go;
    // the row says so once the folder is gone.
    ASSERT_TRUE(receiver.wait_for([&] {
        for (const auto &row : receiver.stored_relay_rows())
            if (row.queue_id == parent_queue_id)
                return row.state == vorlen::desktop::DesktopTransferQueueState::completed
                    && QJsonDocument::fromJson(row.payload_json.toUtf8())
                           .object()
                           .value(u"cloud_staging_cleanup_done")
                           .toBool();
        return false;
    }, 60000));
    // Only the file is left, beside the clean-up journal's own private folder.
    QStringList left = QDir(into.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    left.removeIf([](const QString &name) { return name.startsWith(QStringLiteral(".vorlenfile-cleanup-")); });
    EXPECT_EQ(left, QStringList{info.fileName()}) << left.join(u',').toStdString();
    int seals = 0;
    int saved = 0;
    for (const QJsonValue &entry : host.service().cloud_log(transfer_id)) {
        seals += entry[u"route"].toString() == QLatin1String("seal");
        saved += entry[u"route"].toString() == QLatin1String("saved");
    }
    EXPECT_EQ(seals, 1);
    EXPECT_EQ(saved, 1);

    // The same link again, once downloaded, is refused and creates nothing.
    QTemporaryDir again;
    const ipc::RpcResponse repeated = receiver.request(
        QStringLiteral("relay.beginReceive"),
        {{QStringLiteral("download_link"), link}, {QStringLiteral("output_path"), again.path()}});
    ASSERT_TRUE(repeated.valid && repeated.ok);
    EXPECT_FALSE(repeated.result.value(u"ok").toBool());
    EXPECT_EQ(repeated.result.value(u"relay")[u"receive_error"].toString(),
              QStringLiteral("This Cloud download is already in Transfers."));
    EXPECT_TRUE(QDir(again.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));

    // The recipient's requests carry no cookie; those past its preview carry its bearer.
    const QSet<QString> recipient{QStringLiteral("bootstrap"), QStringLiteral("descriptor"), QStringLiteral("receive"),
                                  QStringLiteral("download_grant"), QStringLiteral("object_get"),
                                  QStringLiteral("inventory"), QStringLiteral("saved"), QStringLiteral("release")};
    const QSet<QString> with_bearer{QStringLiteral("download_grant"), QStringLiteral("inventory"),
                                    QStringLiteral("saved"), QStringLiteral("release")};
    QSet<QString> recipient_routes;
    for (const QJsonValue &entry : host.service().cloud_log(transfer_id)) {
        const QString route = entry[u"route"].toString();
        if (route == QLatin1String("create") || route == QLatin1String("seal")) {
            EXPECT_TRUE(entry[u"cookie"].toBool()) << route.toStdString();
        }
        if (!recipient.contains(route))
            continue;
        recipient_routes.insert(route);
        EXPECT_FALSE(entry[u"cookie"].toBool()) << route.toStdString();
        if (with_bearer.contains(route)) {
            EXPECT_TRUE(entry[u"authorization"].toBool()) << route.toStdString();
        }
    }
    EXPECT_TRUE(recipient_routes.contains(QStringLiteral("receive")));
    EXPECT_TRUE(recipient_routes.contains(QStringLiteral("download_grant")));
    EXPECT_TRUE(recipient_routes.contains(QStringLiteral("saved")));

    // The receiver keeps the link's locator and key only sealed and in the keyring.
    const QUrlQuery fragment(QUrl(link).fragment());
    const QByteArray locator = fragment.queryItemValue(QStringLiteral("j")).toUtf8();
    const QByteArray key = fragment.queryItemValue(QStringLiteral("k")).toUtf8();
    ASSERT_EQ(locator.size(), 22);
    const QByteArray stored = stored_bytes(receiver);
    const QByteArray answer = QJsonDocument(received.result).toJson(QJsonDocument::Compact)
        + QJsonDocument(receiver.transfers()).toJson(QJsonDocument::Compact)
        + QJsonDocument(receiver.queue_rows()).toJson(QJsonDocument::Compact);
    for (const QByteArray &secret : {locator, key, bearer}) {
        EXPECT_FALSE(stored.contains(secret));
        EXPECT_FALSE(answer.contains(secret));
    }

    ASSERT_TRUE(receiver.stop(&error)) << error.toStdString();
    ASSERT_TRUE(sender.stop(&error)) << error.toStdString();
}

} // namespace agent_cloud_send_process_test
