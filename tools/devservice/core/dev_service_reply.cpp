/*
 * Builds the service's replies and reads small pieces of requests: JSON bodies, injected faults,
 * media types, random tokens and form fields. A reply goes from json_reply() or error_reply()
 * through json_bytes(); patched_reply() parses a finished one again, merges a patch into its
 * object and writes it back. fault_from_json() and fault_to_json() translate between a DevFault
 * and its JSON spelling. The two append functions write compact JSON straight into the caller's
 * buffer and recurse for nested values. Nothing here keeps state between calls, so there is no
 * order of calls to respect.
 */
#include "devservice/core/dev_service_reply.h"

#include <QCborValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QRandomGenerator>

#include <algorithm>
#include <utility>
#include <vector>

namespace vorlen::devservice {

QByteArray json_bytes(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Walks the UTF-16 units once and picks the output form by the unit's range, plain ASCII first as
// the short path. Each branch ends in continue, so what falls through to the end is a lone
// surrogate.
void append_compact_json_string(QByteArray &out, QStringView text)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    const char16_t *p = text.utf16();
    const char16_t *const end = p + text.size();
    while (p < end) {
        const char16_t u = *p++;
        if (u >= 0x20 && u < 0x80 && u != '"' && u != '\\') {
            out += static_cast<char>(u);
            continue;
        }
        if (u < 0x80) {
            out += '\\';
            switch (u) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case 0x08: out += 'b'; break;
            case 0x0c: out += 'f'; break;
            case 0x0a: out += 'n'; break;
            case 0x0d: out += 'r'; break;
            case 0x09: out += 't'; break;
            default:
                out += "u00";
                out += hex[u >> 4];
                out += hex[u & 0xf];
            }
            continue;
        }
        // Two UTF-8 bytes: U+00E9 becomes 0xc3 0xa9.
        if (u < 0x800) {
            out += static_cast<char>(0xc0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3f));
            continue;
        }
        // Three UTF-8 bytes for a unit outside the surrogate range: U+20AC becomes 0xe2 0x82 0xac.
        if (u < 0xd800 || u > 0xdfff) {
            out += static_cast<char>(0xe0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (u & 0x3f));
            continue;
        }
        // The low half is looked at before it is consumed, and only while text is left, so a high
        // half at the end is not read past. 0xd83d 0xde00 gives 0x10000 + (0x3d << 10) + 0x200 =
        // 0x1f600, written as four bytes.
        if (u < 0xdc00 && p < end && *p >= 0xdc00 && *p <= 0xdfff) {
            const char32_t c = 0x10000 + ((char32_t(u) - 0xd800) << 10) + (char32_t(*p++) - 0xdc00);
            out += static_cast<char>(0xf0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
            continue;
        }
        // A lone surrogate has no UTF-8 form: Qt writes it as an escape.
        out += "\\u";
        out += hex[(u >> 12) & 0xf];
        out += hex[(u >> 8) & 0xf];
        out += hex[(u >> 4) & 0xf];
        out += hex[u & 0xf];
    }
    out += '"';
}

void append_compact_json(QByteArray &out, const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        out += value.toBool() ? "true" : "false";
        return;
    case QJsonValue::Double: {
        // A number held as an integer is written as one; only a true double takes the
        // shortest form, and a non-finite one becomes null, as Qt writes them.
        const QCborValue held = QCborValue::fromJsonValue(value);
        if (held.isInteger()) {
            out += QByteArray::number(held.toInteger());
        } else {
            const double d = value.toDouble();
            out += qIsFinite(d) ? QByteArray::number(d, 'g', QLocale::FloatingPointShortest)
                                : QByteArray("null");
        }
        return;
    }
    case QJsonValue::String:
        append_compact_json_string(out, value.toString());
        return;
    case QJsonValue::Array: {
        out += '[';
        bool first = true;
        for (const QJsonValue &element : value.toArray()) {
            if (!first)
                out += ',';
            first = false;
            append_compact_json(out, element);
        }
        out += ']';
        return;
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        out += '{';
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            if (it != object.constBegin())
                out += ',';
            append_compact_json_string(out, it.key());
            out += ':';
            append_compact_json(out, it.value());
        }
        out += '}';
        return;
    }
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out += "null";
        return;
    }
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

// Works on its own copy of `target` and recurses where both sides hold an object:
// {"a":{"x":1,"y":2}} with the patch {"a":{"x":null}} gives {"a":{"y":2}}. Where the target has no
// object under a key, the patch's object goes in as it stands, nulls inside it included.
QJsonObject merged_object(QJsonObject target, const QJsonObject &patch)
{
    for (auto it = patch.constBegin(); it != patch.constEnd(); ++it) {
        if (it.value().isNull())
            target.remove(it.key());
        else if (it.value().isObject() && target.value(it.key()).isObject())
            target.insert(it.key(),
                merged_object(target.value(it.key()).toObject(), it.value().toObject()));
        else
            target.insert(it.key(), it.value());
    }
    return target;
}

// Status and headers are carried over unchanged; only the body is rewritten, in compact form, so
// its length may change even for an empty patch.
DevReply patched_reply(const DevReply &reply, const QJsonObject &patch)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(reply.body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return reply;
    DevReply patched = reply;
    patched.body = json_bytes(merged_object(document.object(), patch));
    return patched;
}

// A member that is absent or of another type mostly falls back to the default of its conversion.
// Refusal is kept for three cases: filler beyond kMaxFillerBytes, a `patch` that is no object and
// a `sign_in` that is no string.
std::optional<DevFault> fault_from_json(const QJsonObject &body)
{
    DevFault fault;
    fault.status = body.value(QStringLiteral("status")).toInt();
    for (const QJsonValue &pair : body.value(QStringLiteral("headers")).toArray()) {
        const QJsonArray items = pair.toArray();
        fault.headers.append(std::pair<QByteArray, QByteArray>(
            items.at(0).toString().toUtf8(), items.at(1).toString().toUtf8()));
    }
    fault.body = body.value(QStringLiteral("body")).toString().toUtf8();
    const QJsonValue filler = body.value(QStringLiteral("filler_bytes"));
    // toInteger() gives 0 for a number beyond 2^63, which would hide the refusal.
    if (filler.toDouble() > static_cast<double>(kMaxFillerBytes))
        return std::nullopt;
    fault.filler_bytes = filler.toInteger();
    fault.delay_ms = body.value(QStringLiteral("delay_ms")).toInt();
    fault.stall = body.value(QStringLiteral("stall")).toBool();
    fault.drop = body.value(QStringLiteral("drop")).toBool();
    fault.drop_after_apply = body.value(QStringLiteral("drop_after_apply")).toBool();
    fault.rotate_cookie = body.value(QStringLiteral("rotate_cookie")).toBool();
    fault.corrupt_body = body.value(QStringLiteral("corrupt_body")).toBool();
    // Here -1 stands for "not asked for", since 0 is a usable byte count.
    fault.truncate_body = body.value(QStringLiteral("truncate_body")).toInteger(-1);
    fault.hold_after_bytes = body.value(QStringLiteral("hold_after_bytes")).toInteger(-1);
    const QJsonValue patch = body.value(QStringLiteral("patch"));
    if (!patch.isUndefined() && !patch.isObject())
        return std::nullopt;
    fault.patch = patch.toObject();
    const QJsonValue sign_in = body.value(QStringLiteral("sign_in"));
    if (!sign_in.isUndefined() && !sign_in.isString())
        return std::nullopt;
    fault.sign_in = sign_in.toString();
    return fault;
}

// Compares with a default-built DevFault, so a member left at its default is not written and an
// untouched fault gives an empty object.
QJsonObject fault_to_json(const DevFault &fault)
{
    const DevFault plain;
    QJsonObject out;
    if (fault.status != plain.status)
        out.insert(QStringLiteral("status"), fault.status);
    if (!fault.headers.isEmpty()) {
        QJsonArray headers;
        for (const auto &[name, value] : fault.headers)
            headers.append(QJsonArray { QString::fromUtf8(name), QString::fromUtf8(value) });
        out.insert(QStringLiteral("headers"), headers);
    }
    if (!fault.body.isEmpty())
        out.insert(QStringLiteral("body"), QString::fromUtf8(fault.body));
    if (fault.filler_bytes != plain.filler_bytes)
        out.insert(QStringLiteral("filler_bytes"), static_cast<qint64>(fault.filler_bytes));
    if (fault.delay_ms != plain.delay_ms)
        out.insert(QStringLiteral("delay_ms"), fault.delay_ms);
    const std::pair<const char *, bool> flags[] = { { "stall", fault.stall }, { "drop", fault.drop },
        { "drop_after_apply", fault.drop_after_apply }, { "rotate_cookie", fault.rotate_cookie }, { "corrupt_body", fault.corrupt_body },
        { "hold_reply", fault.hold_reply } };
    for (const auto &[name, set] : flags) {
        if (set)
            out.insert(QLatin1String(name), true);
    }
    if (fault.truncate_body != plain.truncate_body)
        out.insert(QStringLiteral("truncate_body"), static_cast<qint64>(fault.truncate_body));
    if (fault.hold_after_bytes != plain.hold_after_bytes)
        out.insert(QStringLiteral("hold_after_bytes"), static_cast<qint64>(fault.hold_after_bytes));
    if (!fault.patch.isEmpty())
        out.insert(QStringLiteral("patch"), fault.patch);
    if (!fault.sign_in.isEmpty())
        out.insert(QStringLiteral("sign_in"), fault.sign_in);
    return out;
}

QString media_type(const DevRequest &request)
{
    const QList<QByteArray> values = request.header_values("Content-Type");
    if (values.isEmpty())
        return {};
    // Takes the first Content-Type only: "Text/JSON; charset=utf-8" becomes "text/json".
    return QString::fromLatin1(values.front()).section(QLatin1Char(';'), 0, 0).trimmed().toLower();
}

// The size is rounded up to whole 32-bit words and the surplus is dropped on return: 5 bytes draw
// (5 + 3) / 4 = 2 words and copy 5 of their 8 bytes. A negative count is treated as 0 and draws no
// word.
QByteArray random_bytes(int count)
{
    // Drawn whole: one call to the system source, not one a byte (each is its own read of it,
    // and a token is minted on every prepared block).
    std::vector<quint32> words(static_cast<std::size_t>(std::max(count, 0) + 3) / 4);
    QRandomGenerator::system()->fillRange(words.data(), static_cast<qsizetype>(words.size()));
    return QByteArray(reinterpret_cast<const char *>(words.data()), std::max(count, 0));
}

// 32 bytes give 43 characters, as the one padding sign is left off.
QString random_token(int bytes)
{
    return QString::fromLatin1(
        random_bytes(bytes).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Strict RFC 3986 form decoding: "+" stays a plus sign, as the clients never write it for a
// space.
QList<std::pair<QString, QString>> parse_form(const QByteArray &body)
{
    QList<std::pair<QString, QString>> pairs;
    if (body.isEmpty())
        return pairs;
    for (const QByteArray &item : body.split('&')) {
        // Splits at the first equals sign, so "a=b=c" is the name "a" with the value "b=c". An
        // item without one is a name with an empty value.
        const qsizetype eq = item.indexOf('=');
        const QByteArray name = eq < 0 ? item : item.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : item.mid(eq + 1);
        // Decoding comes after the splitting; an encoded %26 or %3D would otherwise be taken for a
        // separator.
        pairs.append({ QString::fromUtf8(QByteArray::fromPercentEncoding(name)),
            QString::fromUtf8(QByteArray::fromPercentEncoding(value)) });
    }
    return pairs;
}

// The first pair of that name wins. An empty value is returned as an empty string, which a caller
// can tell from an absent field.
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
