// One coordinator operation against a running service, with the real secure store, for the
// kill tests: the test kills it while the service holds its request, then runs it again.
//
//   cloud_coordinator_kill_helper SERVICE OPERATION FILE
//
// OPERATION is "begin" (preview the link, begin the receive session and print its token),
// "admit" (admit the sender of FILE's admission) or "saved" (receive the transfer's empty
// files, restore, place, prepare and send the saved confirmation). FILE is JSON written by the
// test: "origin", "cookie", "link" and the admission's fields. Exit 0 on success, 2 for bad
// arguments, 3 when the operation failed (its message on stderr).

#include "desktop_client/secure_store/secure_store.h"
#include "native_relay/cloud/cloud_control.h"
#include "native_relay/cloud/cloud_transfer_coordinator.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>

#include <cstdio>

using namespace vorlen;
using namespace vorlen::native;

namespace {

int failed(const QString &error)
{
    std::fprintf(stderr, "%s\n", error.toUtf8().constData());
    return 3;
}

CloudSenderAdmission admission_from(const QJsonObject &json)
{
    CloudSenderAdmission a;
    a.owner_identity = json.value("owner_identity").toString();
    a.transfer_id = json.value("transfer_id").toString();
    a.locator = json.value("locator").toString();
    a.job_key = QByteArray::fromHex(json.value("job_key").toString().toLatin1());
    a.frames_per_segment = json.value("frames_per_segment").toInteger();
    a.api_origin = QUrl(json.value("origin").toString());
    a.create_body = json.value("create_body").toObject();
    qint64 ordinal = 0;
    for (const QJsonValue &value : json.value("files").toArray()) {
        const QJsonObject f = value.toObject();
        a.files.append({ f.value("file_id").toString(), f.value("name").toString(),
            QStringLiteral("/home/ada/") + f.value("name").toString(),
            QStringLiteral("2049:%1").arg(ordinal), f.value("size").toString().toLongLong(),
            ordinal, {} });
        ++ordinal;
    }
    return a;
}

int receive_and_confirm(CloudTransferCoordinator &coordinator, NativeSecureStore &store,
    const QUrl &link, const QUrl &expected)
{
    QString error;
    const auto preview = coordinator.preview_recipient(link, expected, {}, &error, nullptr);
    if (!preview)
        return failed(error);
    QList<CloudCheckpoint> checkpoints;
    QString token;
    CloudCheckpointStore secrets(store);
    const QJsonArray files = preview->descriptor.value("files").toArray();
    for (int i = 0; i < files.size(); ++i) {
        const auto context = coordinator.begin_recipient(*preview,
            files.at(i).toObject().value("file_id").toString(),
            QStringLiteral("/home/bob/.part-%1").arg(i), QStringLiteral("/home/bob/f-%1").arg(i),
            &error);
        if (!context)
            return failed(error);
        token = context->receive_session_token;
        CloudCheckpointSecret secret;
        secret.transfer_id = context->transfer_id;
        secret.file_id = context->file_id;
        secret.owner_identity = context->checkpoint->owner_identity;
        secret.link = preview->locator;
        secret.job_key = preview->job_key;
        secret.receiving_session_bearer = token;
        if (!secrets.save(
                *context->checkpoint, secret,
                [](const CloudCheckpoint &, QString *) { return true; }, &error))
            return failed(error);
        checkpoints.append(*context->checkpoint);
    }
    if (!coordinator.restore_recipient_session(*preview, token, checkpoints, &error))
        return failed(error);
    for (const CloudCheckpoint &checkpoint : checkpoints) {
        if (!coordinator.mark_sink_placed(*preview, checkpoint.file_id, checkpoint, &error))
            return failed(error);
    }
    const auto inventory
        = coordinator.prepare_saved_inventory(*preview, token, std::nullopt, &error);
    if (!inventory)
        return failed(error);
    if (!coordinator.send_saved_inventory(*preview, token, *inventory, &error))
        return failed(error);
    // What the secure store kept of each file is the caller's to remove, once confirmed.
    for (const CloudCheckpoint &checkpoint : checkpoints)
        store.remove(checkpoint.secret_ref, nullptr);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4)
        return 2;
    QFile file(QString::fromLocal8Bit(argv[3]));
    if (!file.open(QIODevice::ReadOnly))
        return 2;
    const QJsonObject json = QJsonDocument::fromJson(file.readAll()).object();
    const QUrl origin(json.value("origin").toString());
    const auto store = desktop::make_platform_secure_store(QString::fromLocal8Bit(argv[1]), 5000);
    if (!store)
        return 2;
    QNetworkAccessManager manager;
    const QtCloudControlAdapter adapter(manager, origin, {}, true);
    CloudTransferCoordinator coordinator(
        *store, [adapter](const CloudControlRequest &request) { return adapter(request); }, origin,
        true);
    const QByteArray operation(argv[2]);
    const QUrl link(json.value("link").toString());
    const QUrl expected = origin.resolved(QUrl(QStringLiteral("/dl")));
    QString error;
    if (operation == "begin") {
        const auto preview = coordinator.preview_recipient(link, expected, {}, &error, nullptr);
        if (!preview)
            return failed(error);
        const auto token = coordinator.begin_recipient_session(*preview, &error);
        if (!token)
            return failed(error);
        std::printf("%s\n", token->toLatin1().constData());
        return 0;
    }
    if (operation == "admit") {
        if (!coordinator.admit_sender(
                admission_from(json), json.value("cookie").toString(), &error))
            return failed(error);
        return 0;
    }
    if (operation == "saved")
        return receive_and_confirm(coordinator, *store, link, expected);
    return 2;
}
