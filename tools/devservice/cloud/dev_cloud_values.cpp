/*
 * Turns the raw texts, JSON values, headers and query strings of cloud requests into checked
 * values, or into an empty or false result that the routes answer as a refusal. The functions keep
 * no state between calls, apart from two compiled patterns. They mostly test one accepted spelling
 * instead of repairing input; any_case_uuid is the exception, folding the case before it applies
 * canonical_uuid.
 */
#include "devservice/cloud/dev_cloud_values.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <cmath>

namespace vorlen::devservice::cloud_values {

bool canonical_uuid(const QString &text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    return pattern.match(text).hasMatch();
}

QString any_case_uuid(const QString &text)
{
    const QString lower = text.toLower();
    return canonical_uuid(lower) ? lower : QString();
}

bool lower_hex(const QString &text, qsizetype characters)
{
    if (text.size() != characters)
        return false;
    for (const QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

std::optional<QByteArray> canonical_base64url(const QJsonValue &value, qsizetype min, qsizetype max)
{
    if (!value.isString())
        return std::nullopt;
    const QString text = value.toString();
    const QByteArray latin = text.toLatin1();
    // A character outside Latin-1 is lost in toLatin1, so the round trip refuses such text before
    // an altered form of it gets decoded.
    if (latin.isEmpty() || QString::fromLatin1(latin) != text)
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(latin,
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals
            | QByteArray::AbortOnBase64DecodingErrors);
    // Encoding the bytes again refuses a second spelling of the same value: "AB" carries stray low
    // bits after one zero byte, which encodes as "AA". The bounds count decoded bytes, not
    // characters.
    if (!decoded || decoded.decoded.size() < min || decoded.decoded.size() > max
        || decoded.decoded.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
            != latin)
        return std::nullopt;
    return decoded.decoded;
}

std::optional<std::int64_t> canonical_decimal(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^(0|[1-9][0-9]{0,18})$"));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    // Nineteen digits can still exceed 63 bits: 9223372036854775807 is returned, while
    // 9223372036854775808 matches the pattern but leaves ok false.
    const qlonglong value = text.toLongLong(&ok, 10);
    return ok ? std::optional<std::int64_t>(value) : std::nullopt;
}

std::optional<std::int64_t> json_integer(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // Above this magnitude neighbouring integers share one double, so the number sent could no
    // longer be told from the number read.
    if (!std::isfinite(number) || std::trunc(number) != number
        || std::fabs(number) > static_cast<double>(kMaxSafeInteger))
        return std::nullopt;
    return static_cast<std::int64_t>(number);
}

bool has_control_characters(const QString &text)
{
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator
            || c == QChar::ParagraphSeparator)
            return true;
    }
    return false;
}

bool has_exactly(
    const QJsonObject &object, const QStringList &required, const QStringList &optional)
{
    for (const QString &key : required) {
        if (!object.contains(key))
            return false;
    }
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!required.contains(it.key()) && !optional.contains(it.key()))
            return false;
    }
    return true;
}

QString sha256_hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

bool carries_session_cookie(const DevRequest &request)
{
    for (const QByteArray &header : request.header_values("Cookie")) {
        for (const QByteArray &pair : header.split(';')) {
            if (pair.trimmed().startsWith("vf_sid="))
                return true;
        }
    }
    return false;
}

QString bearer_token(const DevRequest &request)
{
    const QList<QByteArray> values = request.header_values("Authorization");
    // Two Authorization headers yield no token, since picking either would be a guess. The scheme
    // is matched with its capital and one space, seven characters in all.
    if (values.size() != 1 || !values.front().startsWith("Bearer "))
        return {};
    return QString::fromLatin1(values.front().mid(7));
}

std::optional<QList<std::pair<QString, QString>>> query_items(const QString &query)
{
    QList<std::pair<QString, QString>> items;
    if (query.isEmpty())
        return items;
    QSet<QString> names;
    for (const QString &item : query.split(QLatin1Char('&'))) {
        const qsizetype eq = item.indexOf(QLatin1Char('='));
        // An item needs a name and an equals sign: "a=" gives an empty value, but "a", "=1" and
        // the empty item after a trailing "&" refuse the whole query.
        if (eq <= 0)
            return std::nullopt;
        const QString name = QUrl::fromPercentEncoding(item.left(eq).toUtf8());
        const QString value = QUrl::fromPercentEncoding(item.mid(eq + 1).toUtf8());
        // Names are compared after decoding, so "a=1&%61=2" counts as a repeat.
        if (names.contains(name))
            return std::nullopt;
        names.insert(name);
        items.append({ name, value });
    }
    return items;
}

} // namespace vorlen::devservice::cloud_values
