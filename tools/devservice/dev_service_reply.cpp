/*
 * Builds the service's JSON replies and reads a request's media type; an error reply goes through
 * the same builder as a normal one, so both carry the JSON content type and a compact body.
 */
#include "devservice/dev_service_reply.h"

#include <QJsonDocument>

#include <utility>

namespace vorlen::devservice {

QByteArray json_bytes(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

DevReply json_reply(int status, const QJsonObject &object)
{
    DevReply reply;
    reply.status = status;
    reply.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "application/json"));
    reply.body = json_bytes(object);
    return reply;
}

DevReply error_reply(int status, const QString &error, const QString &message)
{
    QJsonObject body { { QStringLiteral("error"), error } };
    if (!message.isEmpty())
        body.insert(QStringLiteral("message"), message);
    return json_reply(status, body);
}

QString media_type(const DevRequest &request)
{
    const QList<QByteArray> values = request.header_values("Content-Type");
    if (values.isEmpty())
        return {};
    // The first Content-Type header counts: "Application/JSON; charset=utf-8" gives
    // "application/json".
    return QString::fromLatin1(values.front()).section(QLatin1Char(';'), 0, 0).trimmed().toLower();
}

} // namespace vorlen::devservice
