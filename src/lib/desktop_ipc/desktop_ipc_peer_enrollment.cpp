#include "desktop_ipc/desktop_ipc_peer_enrollment.h"

#include "client_side_crypto/crypto_labels.h"
#include "crypto_hash/digest.h"
#include "desktop_ipc/desktop_ipc_endpoint.h"
#include "desktop_ipc/desktop_ipc_framing.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <unistd.h>

namespace vorlen::desktop::ipc::peer_enrollment {

namespace {

std::int64_t now_ms(const IpcClock &clock)
{
    return clock ? clock() : ipc_wall_clock_ms();
}

} // namespace

QByteArray key(const QByteArray &secret, const QString &endpoint)
{
    const std::string_view label = vorlen::crypto::labels::kIpcPeerEnrollmentKey;
    QByteArray message(label.data(), static_cast<qsizetype>(label.size()));
    message.append('\0');
    message.append(endpoint.toUtf8());
    return vorlen::crypto::hmac_sha256(secret, message);
}

QString directory()
{
    return QStringLiteral("/tmp/vf-peer-%1").arg(static_cast<qulonglong>(::geteuid()));
}

QString auxiliary(const QString &endpoint)
{
    return directory() + QLatin1Char('/')
           + QString::fromLatin1(vorlen::crypto::sha256(endpoint.toUtf8()).toHex().left(32));
}

QByteArray encode(const QJsonObject &object)
{
    return compact_json(object) + '\n';
}

std::optional<QJsonObject> decode(const QByteArray &bytes)
{
    if (bytes.isEmpty() || bytes.size() > kPeerEnrollmentMaxMessageBytes
        || bytes.count('\n') != 1 || !bytes.endsWith('\n'))
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes.left(bytes.size() - 1), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

QJsonObject make_request(const QString &endpoint, const QByteArray &enrollment_key,
                         const QString &request_id, std::int64_t deadline_utc_ms,
                         const IpcClock &clock)
{
    return sign_ipc_request(
        ipc::make_request(request_id, QString::fromLatin1(kPeerEnrollmentMethod),
                          QJsonObject{{QLatin1String("endpoint"), endpoint},
                                      {QLatin1String("deadline_utc_ms"),
                                       static_cast<qint64>(deadline_utc_ms)}}),
        enrollment_key, clock);
}

std::optional<std::int64_t> check_request(const QJsonObject &request, const QString &endpoint,
                                          const QByteArray &enrollment_key,
                                          IpcReplayCache &cache, const IpcClock &clock)
{
    if (request_method(request) != QLatin1String(kPeerEnrollmentMethod))
        return std::nullopt;
    const QJsonObject params = request_params(request);
    const std::int64_t now = now_ms(clock);
    // An integral number only; anything else counts as no deadline at all.
    const std::int64_t deadline = params.value(QLatin1String("deadline_utc_ms")).toInteger(0);
    const __int128 remaining = static_cast<__int128>(deadline) - now;
    if (remaining <= 0 || remaining > kPeerEnrollmentLifetimeMs)
        return std::nullopt;
    const QJsonValue requested_endpoint = params.value(QLatin1String("endpoint"));
    if (!requested_endpoint.isString() || requested_endpoint.toString() != endpoint)
        return std::nullopt;
    if (!verify_ipc_request_auth(request, enrollment_key, cache, kIpcAuthWindowMs, clock).ok)
        return std::nullopt;
    return static_cast<std::int64_t>(remaining);
}

QJsonObject make_response(const QString &request_id, const QString &endpoint,
                          const QString &ingress_endpoint, const QString &grant_id,
                          const QByteArray &enrollment_key, const IpcClock &clock)
{
    return sign_ipc_response(
        make_success_response(request_id,
                              QJsonObject{{QLatin1String("domain"),
                                           QLatin1String(kPeerEnrollmentMethod)},
                                          {QLatin1String("endpoint_context"), endpoint},
                                          {QLatin1String("endpoint"), ingress_endpoint},
                                          {QLatin1String("grant_id"), grant_id}}),
        enrollment_key, clock);
}

std::optional<QString> check_response(const QJsonObject &response, const QString &endpoint,
                                      const QByteArray &enrollment_key,
                                      const QString &request_id, IpcReplayCache &cache,
                                      const IpcClock &clock)
{
    if (!verify_ipc_response_auth(response, enrollment_key, cache, kIpcAuthWindowMs, clock).ok)
        return std::nullopt;
    const QJsonValue id = response.value(QLatin1String("id"));
    if (!id.isString() || id.toString() != request_id
        || response.value(QLatin1String("ok")) != QJsonValue(true))
        return std::nullopt;
    const QJsonObject result = response.value(QLatin1String("result")).toObject();
    const QString ingress = result.value(QLatin1String("endpoint")).toString();
    if (result.value(QLatin1String("domain")).toString() != QLatin1String(kPeerEnrollmentMethod)
        || result.value(QLatin1String("endpoint_context")).toString() != endpoint
        || !ingress.startsWith(QLatin1String(kPeerIngressEndpointPrefix))
        || ingress.size() != kPeerIngressEndpointLength
        || result.value(QLatin1String("grant_id")).toString().size()
               != kPeerEnrollmentGrantIdLength)
        return std::nullopt;
    return ingress;
}

} // namespace vorlen::desktop::ipc::peer_enrollment
