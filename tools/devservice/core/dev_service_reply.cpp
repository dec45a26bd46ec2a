#include "devservice/core/dev_service_reply.h"

#include <QJsonDocument>
#include <QRandomGenerator>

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
    return QString::fromLatin1(values.front()).section(QLatin1Char(';'), 0, 0).trimmed().toLower();
}

QString random_token(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    for (char &c : raw)
        c = static_cast<char>(QRandomGenerator::system()->bounded(256));
    return QString::fromLatin1(
        raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Strict RFC 3986 form decoding: "+" stays a plus sign, as the clients never write it for a
// space.
QList<std::pair<QString, QString>> parse_form(const QByteArray &body)
{
    QList<std::pair<QString, QString>> pairs;
    if (body.isEmpty())
        return pairs;
    for (const QByteArray &item : body.split('&')) {
        const qsizetype eq = item.indexOf('=');
        const QByteArray name = eq < 0 ? item : item.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : item.mid(eq + 1);
        pairs.append({ QString::fromUtf8(QByteArray::fromPercentEncoding(name)),
            QString::fromUtf8(QByteArray::fromPercentEncoding(value)) });
    }
    return pairs;
}

std::optional<QString> form_value(
    const QList<std::pair<QString, QString>> &form, const QString &name)
{
    for (const auto &[key, value] : form) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

} // namespace vorlen::devservice
