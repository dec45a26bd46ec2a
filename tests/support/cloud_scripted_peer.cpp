#include "support/cloud_scripted_peer.h"

#include "native_client/serialized_http_client.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QUuid>

namespace vorlen::test {

namespace cloud = native::cloud_transfer;

namespace {

const QString kCollection = QStringLiteral("/api/v1/cloud-transfers");

QByteArray random_bytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    for (char &c : bytes)
        c = static_cast<char>(QRandomGenerator::system()->bounded(256));
    return bytes;
}

QString b64(const QByteArray &bytes)
{
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString sha256_hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString with_query(const QString &path, const QString &query)
{
    return query.isEmpty() ? path : path + QLatin1Char('?') + query;
}

} // namespace

QByteArray CloudPeerReply::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

CloudScriptedPeer::CloudScriptedPeer()
    : http_(std::make_unique<native::SerializedHttpClient>())
{
}

CloudScriptedPeer::~CloudScriptedPeer() = default;

std::optional<CloudPeerTransfer> CloudScriptedPeer::make_transfer(const QList<CloudPeerFile> &files,
    const QUrl &link_origin, const QJsonArray &directories, int frames_per_segment)
{
    CloudPeerTransfer t;
    t.transfer_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    t.job_key = random_bytes(cloud::kJobKeyBytes);
    t.locator = b64(random_bytes(cloud::kLocatorBytes));
    t.version = directories.isEmpty() ? 1 : 2;
    t.frames_per_segment = frames_per_segment;
    QJsonArray entries;
    for (const CloudPeerFile &file : files) {
        QJsonObject entry { { QStringLiteral("file_id"),
                                file.file_id.isEmpty()
                                    ? QUuid::createUuid().toString(QUuid::WithoutBraces)
                                    : file.file_id },
            { QStringLiteral("name"), file.name },
            { QStringLiteral("size"), QString::number(file.size) } };
        if (t.version == 2)
            entry.insert(QStringLiteral("parent_id"), file.parent_id);
        entries.append(entry);
    }
    QJsonObject descriptor { { QStringLiteral("version"), t.version },
        { QStringLiteral("transport"), QStringLiteral("cloud_backed") },
        { QStringLiteral("transfer_id"), t.transfer_id }, { QStringLiteral("generation"), 1 },
        { QStringLiteral("frames_per_segment"), frames_per_segment },
        { QStringLiteral("files"), entries } };
    if (t.version == 2)
        descriptor.insert(QStringLiteral("directories"), directories);
    const auto canonical = cloud::validate_descriptor(descriptor);
    if (!canonical)
        return std::nullopt;
    t.descriptor = *canonical;
    const QByteArray sealed = cloud::encrypt_descriptor(
        t.descriptor, t.job_key, t.locator, random_bytes(cloud::kSealNonceBytes));
    if (sealed.isEmpty())
        return std::nullopt;
    t.encrypted_descriptor = b64(sealed);
    t.locator_hash = sha256_hex(t.locator.toUtf8());
    t.recipient_capability = cloud::recipient_capability(t.job_key, t.transfer_id);
    t.recipient_capability_text = b64(t.recipient_capability);
    t.recipient_capability_hash = sha256_hex(t.recipient_capability);
    QUrl link = link_origin;
    link.setPath(QStringLiteral("/dl"));
    link.setFragment(
        QStringLiteral("cloud=v%1&j=%2&k=%3").arg(t.version).arg(t.locator, b64(t.job_key)));
    t.link = link;
    if (!cloud::parse_cloud_link(link, link_origin.resolved(QUrl(QStringLiteral("/dl"))), 2, true)
             .valid)
        return std::nullopt;
    return t;
}

QString CloudScriptedPeer::make_session_token()
{
    return b64(random_bytes(32));
}

QJsonObject CloudScriptedPeer::create_body(
    const CloudPeerTransfer &transfer, const QJsonObject &choices)
{
    QJsonObject body = choices;
    QJsonArray files;
    for (const QJsonValue &value : transfer.descriptor.value(QStringLiteral("files")).toArray()) {
        const QJsonObject file = value.toObject();
        files.append(
            QJsonObject { { QStringLiteral("file_id"), file.value(QStringLiteral("file_id")) },
                { QStringLiteral("logical_bytes"), file.value(QStringLiteral("size")) } });
    }
    body.insert(QStringLiteral("encrypted_descriptor"), transfer.encrypted_descriptor);
    body.insert(QStringLiteral("version"), 1);
    body.insert(QStringLiteral("transport"), QStringLiteral("cloud_backed"));
    body.insert(QStringLiteral("cloud_policy_accepted"), true);
    body.insert(QStringLiteral("transfer_id"), transfer.transfer_id);
    body.insert(QStringLiteral("locator_hash"), transfer.locator_hash);
    body.insert(QStringLiteral("recipient_capability_hash"), transfer.recipient_capability_hash);
    body.insert(QStringLiteral("frames_per_segment"), transfer.frames_per_segment);
    body.insert(QStringLiteral("files"), files);
    return body;
}

std::optional<QJsonObject> CloudScriptedPeer::seal_body(
    const CloudPeerTransfer &transfer, const QHash<QString, QString> &commitments)
{
    QJsonArray files;
    for (const QJsonValue &value : transfer.descriptor.value(QStringLiteral("files")).toArray()) {
        const QJsonObject file = value.toObject();
        const QString file_id = file.value(QStringLiteral("file_id")).toString();
        const auto geometry
            = cloud::segment_geometry(file.value(QStringLiteral("size")).toString().toULongLong(),
                quint64(transfer.frames_per_segment));
        if (!geometry)
            return std::nullopt;
        files.append(QJsonObject { { QStringLiteral("file_id"), file_id },
            { QStringLiteral("segment_count"), QString::number(geometry->segment_count) },
            { QStringLiteral("commitment"), commitments.value(file_id, QString(64, u'0')) } });
    }
    QJsonObject manifest { { QStringLiteral("version"), transfer.version },
        { QStringLiteral("transport"), QStringLiteral("cloud_backed") },
        { QStringLiteral("transfer_id"), transfer.transfer_id },
        { QStringLiteral("generation"), 1 }, { QStringLiteral("files"), files } };
    if (transfer.version == 2)
        manifest.insert(QStringLiteral("directories"),
            transfer.descriptor.value(QStringLiteral("directories")));
    const QByteArray sealed = cloud::encrypt_final_manifest(manifest, transfer.descriptor,
        transfer.job_key, transfer.locator, random_bytes(cloud::kSealNonceBytes));
    if (sealed.isEmpty())
        return std::nullopt;
    return QJsonObject { { QStringLiteral("generation"), 1 },
        { QStringLiteral("encrypted_final_manifest"), b64(sealed) },
        { QStringLiteral("final_commitment_hash"), sha256_hex(sealed) } };
}

QJsonObject CloudScriptedPeer::recipient_body(
    const CloudPeerTransfer &transfer, const QString &password, const QString &session_token)
{
    QJsonObject body { { QStringLiteral("locator_hash"), transfer.locator_hash },
        { QStringLiteral("recipient_capability"), transfer.recipient_capability_text },
        { QStringLiteral("password"), password } };
    if (!session_token.isEmpty())
        body.insert(QStringLiteral("session_token"), session_token);
    return body;
}

CloudPeerReply CloudScriptedPeer::call_raw(const QUrl &origin, const QByteArray &method,
    const QString &path, const CloudPeerCredentials &credentials, const QByteArray &body,
    const QByteArray &content_type)
{
    QNetworkRequest request(origin.resolved(QUrl(path)));
    request.setAttribute(
        QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("Accept", "application/json");
    if (!credentials.cookie.isEmpty())
        request.setRawHeader("Cookie", "vf_sid=" + credentials.cookie.toUtf8());
    if (!credentials.bearer.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + credentials.bearer.toUtf8());
    if (method == "POST" && !content_type.isEmpty())
        request.setRawHeader("Content-Type", content_type);
    native::SerializedHttpResponse response;
    if (method == "GET")
        response = http_->get(request, 10000, -1);
    else if (method == "DELETE")
        response = http_->remove(request, 10000, -1);
    else
        response = http_->post(request, body, 10000, -1);
    CloudPeerReply reply;
    reply.status = response.http_status;
    reply.raw = response.body;
    reply.body = QJsonDocument::fromJson(response.body).object();
    reply.headers = response.headers;
    return reply;
}

CloudPeerReply CloudScriptedPeer::call(const QUrl &origin, const QByteArray &method,
    const QString &path, const CloudPeerCredentials &credentials,
    const std::optional<QJsonObject> &body, const QByteArray &content_type)
{
    return call_raw(origin, method, path, credentials,
        body ? QJsonDocument(*body).toJson(QJsonDocument::Compact) : QByteArray(), content_type);
}

CloudPeerReply CloudScriptedPeer::options(
    const QUrl &origin, const QString &cookie, const QString &query)
{
    return call(
        origin, "GET", with_query(kCollection + QStringLiteral("/options"), query), { cookie, {} });
}

CloudPeerReply CloudScriptedPeer::create(
    const QUrl &origin, const QString &cookie, const QJsonObject &body)
{
    return call(origin, "POST", kCollection, { cookie, {} }, body);
}

CloudPeerReply CloudScriptedPeer::seal(
    const QUrl &origin, const QString &cookie, const QString &transfer_id, const QJsonObject &body)
{
    return call(origin, "POST",
        kCollection + QLatin1Char('/') + transfer_id + QStringLiteral("/seal"), { cookie, {} },
        body);
}

CloudPeerReply CloudScriptedPeer::revoke(
    const QUrl &origin, const QString &cookie, const QString &transfer_id, const QString &query)
{
    return call(origin, "DELETE", with_query(kCollection + QLatin1Char('/') + transfer_id, query),
        { cookie, {} });
}

CloudPeerReply CloudScriptedPeer::bootstrap(const QUrl &origin, const QString &locator_hash)
{
    return call(origin, "GET",
        kCollection + QLatin1Char('/') + locator_hash + QStringLiteral("/bootstrap"));
}

CloudPeerReply CloudScriptedPeer::descriptor(
    const QUrl &origin, const CloudPeerTransfer &transfer, const QString &password)
{
    return call(origin, "POST",
        kCollection + QLatin1Char('/') + transfer.transfer_id + QStringLiteral("/descriptor"), {},
        recipient_body(transfer, password));
}

CloudPeerReply CloudScriptedPeer::receive(const QUrl &origin, const CloudPeerTransfer &transfer,
    const QString &session_token, const QString &password)
{
    return call(origin, "POST",
        kCollection + QLatin1Char('/') + transfer.transfer_id + QStringLiteral("/receive"), {},
        recipient_body(transfer, password, session_token));
}

CloudPeerReply CloudScriptedPeer::release(const QUrl &origin, const CloudPeerTransfer &transfer,
    const QString &session_token, const QString &password)
{
    return call(origin, "POST",
        kCollection + QLatin1Char('/') + transfer.transfer_id + QStringLiteral("/receive/release"),
        { {}, session_token }, recipient_body(transfer, password));
}

CloudPeerReply CloudScriptedPeer::final_inventory(
    const QUrl &origin, const QString &transfer_id, const QString &session_token)
{
    return call(origin, "GET",
        kCollection + QLatin1Char('/') + transfer_id + QStringLiteral("/inventory"),
        { {}, session_token });
}

CloudPeerReply CloudScriptedPeer::saved(const QUrl &origin, const QString &transfer_id,
    const QString &session_token, const QString &final_commitment_hash)
{
    return call(origin, "POST",
        kCollection + QLatin1Char('/') + transfer_id + QStringLiteral("/saved"),
        { {}, session_token },
        QJsonObject { { QStringLiteral("final_commitment_hash"), final_commitment_hash },
            { QStringLiteral("verified"), true }, { QStringLiteral("saved"), true } });
}

CloudPeerReply CloudScriptedPeer::list(
    const QUrl &origin, const QString &cookie, const QString &query)
{
    return call(origin, "GET", with_query(kCollection, query), { cookie, {} });
}

CloudPeerReply CloudScriptedPeer::get(
    const QUrl &origin, const QString &cookie, const QString &transfer_id, const QString &query)
{
    return call(origin, "GET", with_query(kCollection + QLatin1Char('/') + transfer_id, query),
        { cookie, {} });
}

CloudPeerReply CloudScriptedPeer::rename(const QUrl &origin, const QString &cookie,
    const QString &transfer_id, const QString &friendly_name)
{
    return call(origin, "POST",
        kCollection + QLatin1Char('/') + transfer_id + QStringLiteral("/name"), { cookie, {} },
        QJsonObject { { QStringLiteral("friendly_name"), friendly_name } });
}

CloudPeerReply CloudScriptedPeer::extend(
    const QUrl &origin, const QString &cookie, const QString &transfer_id, qint64 expires_at)
{
    return call(origin, "POST",
        kCollection + QLatin1Char('/') + transfer_id + QStringLiteral("/expiry"), { cookie, {} },
        QJsonObject { { QStringLiteral("expires_at"), expires_at } });
}

} // namespace vorlen::test
