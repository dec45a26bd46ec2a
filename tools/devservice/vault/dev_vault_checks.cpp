/*
 * Decides whether pieces of a request (UUIDs, base64 strings, whole numbers, bodies, query
 * strings) have one exact form, and turns byte counts and times into text. The small readers
 * return an optional or a bool, and the larger checks for envelopes, name tokens, search indexes
 * and intake settings are built from them. Values are refused rather than repaired, and refusal
 * shows as nothing or false. The intake check is the other way round: it returns an error code on
 * refusal and nothing on acceptance. No state outlives a call except constant tables built on
 * first use.
 */
#include "devservice/vault/dev_vault_checks.h"
#include "devservice/core/dev_service_reply.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QUuid>

#include <array>
#include <cmath>

namespace vorlen::devservice::vault {

bool lower_uuid(const QString &text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    return pattern.match(text).hasMatch();
}

bool client_uuid(const QString &text)
{
    // The pattern must match first, since at() needs those positions to exist. Index 14 is the
    // first digit of the third group (8 + 1 + 4 + 1), which holds the version; index 19 opens the
    // fourth group and holds the variant.
    return lower_uuid(text) && text.at(14) == QLatin1Char('4')
        && QStringLiteral("89ab").contains(text.at(19));
}

QString new_uuid()
{
    // Qt creates a random version 4 UUID, so the result also passes client_uuid.
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

std::optional<QByteArray> canonical_base64(const QJsonValue &value)
{
    // Exactly what Qt's own encoding of the decoded bytes would give back: the standard
    // alphabet, padded to whole quads, no bits set past the last byte. Checked in place, as
    // every envelope and key of every request passes here.
    if (!value.isString())
        return std::nullopt;
    const QString text = value.toString();
    const qsizetype size = text.size();
    if (size == 0 || size % 4 != 0)
        return std::nullopt;
    const char16_t *const chars = QStringView(text).utf16();
    // Reading two characters from the end is in bounds because the size is at least 4 here. At
    // most two '=' count as padding; a further one reaches the loop and is refused as outside the
    // alphabet.
    const qsizetype padding = chars[size - 1] != u'=' ? 0 : chars[size - 2] != u'=' ? 1 : 2;
    // Each character's six bits, or -1 outside the alphabet.
    static const std::array<std::int8_t, 128> sextets = [] {
        std::array<std::int8_t, 128> table {};
        table.fill(-1);
        const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
        return table;
    }();
    // The loop fills this uninitialized buffer exactly: 4n characters less p of padding carry 3n -
    // p whole bytes. For "QQ==" that is 4 / 4 * 3 - 2 = 1 byte.
    QByteArray decoded(size / 4 * 3 - padding, Qt::Uninitialized);
    char *out = decoded.data();
    // Only the low `held` bits are still waiting to be written. Older bits simply shift out of the
    // top of the unsigned value, so long input needs no reset.
    std::uint32_t bits = 0;
    int held = 0;
    for (qsizetype i = 0; i < size - padding; ++i) {
        const char16_t c = chars[i];
        // The range test comes before the lookup, as a UTF-16 unit of 128 or more would index past
        // the table.
        const int six = c < 128 ? sextets[c] : -1;
        if (six < 0)
            return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(six);
        held += 6;
        if (held >= 8) {
            held -= 8;
            *out++ = static_cast<char>((bits >> held) & 0xff);
        }
    }
    // The bits left after the last byte must be zero, so that each byte sequence has one accepted
    // spelling. "QQ==" leaves 1040 & 15 = 0 and gives the byte 65; "QR==" leaves 1041 & 15 = 1 and
    // is refused, though a lenient decoder would read the same byte.
    if ((bits & ((1u << held) - 1)) != 0)
        return std::nullopt;
    return decoded;
}

bool base64_of_size(const QJsonValue &value, qsizetype size)
{
    // The size counts decoded bytes, not characters: 32 bytes arrive as 44 characters, one of them
    // padding.
    const auto bytes = canonical_base64(value);
    return bytes && bytes->size() == size;
}

// Callers test whether the optional holds a value, not the number itself, so an accepted 0 still
// counts as success.
std::optional<std::int64_t> json_integer(const QJsonValue &value, std::int64_t min, std::int64_t max)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // The finite and range tests precede the cast to an integer, which is undefined for a double
    // that does not fit. The bounds are compared as doubles, so they are exact only up to 2^53 in
    // magnitude.
    if (!std::isfinite(number) || std::trunc(number) != number || number < static_cast<double>(min)
        || number > static_cast<double>(max))
        return std::nullopt;
    return static_cast<std::int64_t>(number);
}

std::optional<QJsonObject> json_object_body(const DevRequest &request)
{
    if (media_type(request) != QLatin1String("application/json"))
        return std::nullopt;
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// This tests for a subset only: missing keys, and even an empty object, pass. Callers that need
// the exact set also compare sizes or look for each key.
bool keys_within(const QJsonObject &object, const QStringList &allowed)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!allowed.contains(it.key()))
            return false;
    }
    return true;
}

std::optional<QHash<QString, QString>> query_items(const DevRequest &request, const QStringList &allowed)
{
    QHash<QString, QString> items;
    // No query is a valid, empty set of items, distinct from the nothing returned on refusal.
    if (request.query.isEmpty())
        return items;
    const QUrlQuery query(request.query);
    // Keys are compared after percent-decoding, so a key spelled once plainly and once encoded
    // still counts as a repeat.
    for (const auto &[key, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (!allowed.contains(key) || items.contains(key))
            return std::nullopt;
        items.insert(key, value);
    }
    return items;
}

bool valid_envelope(const QJsonValue &value)
{
    // The checks below address these keys by position, so the order of the list matters. Inserting
    // or moving a key means renumbering every at().
    static const QStringList keys = { QStringLiteral("ciphertext_b64"), QStringLiteral("nonce_b64"),
        QStringLiteral("metadata_wrapped_key_b64"), QStringLiteral("metadata_key_version"),
        QStringLiteral("metadata_generation"), QStringLiteral("metadata_schema_version"),
        QStringLiteral("metadata_aead_alg"), QStringLiteral("metadata_key_source"),
        QStringLiteral("metadata_wrap_algorithm"), QStringLiteral("metadata_recipient_key_version") };
    if (!value.isObject())
        return false;
    const QJsonObject envelope = value.toObject();
    // Keys in a JSON object are unique, so an equal count plus no foreign key proves that all of
    // them are present.
    if (envelope.size() != keys.size() || !keys_within(envelope, keys))
        return false;
    if (!canonical_base64(envelope.value(keys.at(0))) || !canonical_base64(envelope.value(keys.at(1))))
        return false;
    // Unlike the two fields above, this one may be an empty string, which canonical_base64 alone
    // would refuse.
    const QJsonValue wrapped = envelope.value(keys.at(2));
    if (!wrapped.isString() || (!wrapped.toString().isEmpty() && !canonical_base64(wrapped)))
        return false;
    constexpr std::int64_t max = 2147483647;
    const auto key_source = json_integer(envelope.value(keys.at(7)), 1, 2);
    const auto wrap_algorithm = json_integer(envelope.value(keys.at(8)), 0, 3);
    if (!json_integer(envelope.value(keys.at(3)), 1, max) || !json_integer(envelope.value(keys.at(4)), 1, max)
        || !json_integer(envelope.value(keys.at(5)), 1, max)
        || !json_integer(envelope.value(keys.at(6)), 1, 2) || !key_source || !wrap_algorithm
        || !json_integer(envelope.value(keys.at(9)), 0, max))
        return false;
    // A wrapped metadata key and its wrap algorithm come together: intake uploads seal theirs.
    if ((*wrap_algorithm == 0) != wrapped.toString().isEmpty())
        return false;
    // The range check lets 0 to 3 through, but 1 and 2 are refused here. What passes is 0 with an
    // empty wrapped key or 3 with a filled one.
    return *wrap_algorithm == 0 || *wrap_algorithm == 3;
}

bool valid_name_token(const QJsonValue &token, const QJsonValue &version)
{
    return base64_of_size(token, kTokenBytes) && json_integer(version, 1, 1);
}

bool valid_search_index(const QJsonValue &value)
{
    static const QStringList keys = { QStringLiteral("index_version"),
        QStringLiteral("normalization_version"), QStringLiteral("scope_object_id"),
        QStringLiteral("tokens_b64") };
    if (!value.isObject())
        return false;
    const QJsonObject index = value.toObject();
    if (index.size() != keys.size() || !keys_within(index, keys))
        return false;
    // A scope id that is not a string reads as an empty string, which the UUID pattern refuses, so
    // it needs no type test of its own.
    if (!json_integer(index.value(keys.at(0)), 1, 1) || !json_integer(index.value(keys.at(1)), 1, 1)
        || !lower_uuid(index.value(keys.at(2)).toString()) || !index.value(keys.at(3)).isArray())
        return false;
    const QJsonArray tokens = index.value(keys.at(3)).toArray();
    if (tokens.isEmpty() || tokens.size() > 256)
        return false;
    for (const QJsonValue &token : tokens) {
        if (!base64_of_size(token, kTokenBytes))
            return false;
    }
    return true;
}

std::optional<QString> refuse_intake_settings(const QJsonValue &value, bool code_configured)
{
    static const QStringList bools = { QStringLiteral("require_sender_note"),
        QStringLiteral("require_access_code"), QStringLiteral("require_human_verification"),
        QStringLiteral("auto_expire"), QStringLiteral("notify_on_upload"),
        QStringLiteral("allow_directory_uploads") };
    static const QStringList keys = bools
        + QStringList { QStringLiteral("instructions"), QStringLiteral("expire_after_days"),
            QStringLiteral("notify_targets"), QStringLiteral("max_upload_size_bytes"),
            QStringLiteral("access_code") };
    const QString invalid = QStringLiteral("invalid_request");
    if (!value.isObject())
        return invalid;
    const QJsonObject settings = value.toObject();
    if (!keys_within(settings, keys))
        return invalid;
    // Every setting must be sent, even when switched off. Only the access code may be absent,
    // because its absence has a meaning of its own below.
    for (const QString &key : keys) {
        if (key != QLatin1String("access_code") && !settings.contains(key))
            return invalid;
    }
    for (const QString &key : bools) {
        if (!settings.value(key).isBool())
            return invalid;
    }
    const QJsonValue instructions = settings.value(QStringLiteral("instructions"));
    if (!instructions.isString() || instructions.toString().size() > 4000)
        return invalid;
    const bool auto_expire = settings.value(QStringLiteral("auto_expire")).toBool();
    // The allowed range follows the switch: 1 to 365 days with auto_expire on, and exactly 0 with
    // it off. Thus 30 days with auto_expire false is refused.
    if (!json_integer(settings.value(QStringLiteral("expire_after_days")), auto_expire ? 1 : 0,
            auto_expire ? 365 : 0))
        return invalid;
    const QJsonValue targets = settings.value(QStringLiteral("notify_targets"));
    if (!targets.isArray() || targets.toArray().size() > 20)
        return invalid;
    for (const QJsonValue &target : targets.toArray()) {
        // Surrounding white space is refused, not trimmed away, so a caller can use the text as it
        // was sent.
        if (!target.isString() || target.toString().trimmed() != target.toString()
            || target.toString().isEmpty() || target.toString().size() > 254)
            return invalid;
    }
    if (settings.value(QStringLiteral("notify_on_upload")).toBool() && targets.toArray().isEmpty())
        return invalid;
    const QJsonValue limit = settings.value(QStringLiteral("max_upload_size_bytes"));
    // An explicit null is accepted in place of a limit. The upper bound is 2^53 - 1, below which a
    // double still holds every whole number exactly.
    if (!limit.isNull() && !json_integer(limit, 1, 9007199254740991))
        return invalid;
    const bool require_code = settings.value(QStringLiteral("require_access_code")).toBool();
    const QJsonValue code = settings.value(QStringLiteral("access_code"));
    // Presence is tested rather than the value, so an access_code of null is refused, as is any
    // code sent while require_access_code is false.
    if (settings.contains(QStringLiteral("access_code"))) {
        if (!require_code || !code.isString() || code.toString().trimmed() != code.toString()
            || code.toString().size() < 4 || code.toString().size() > 128)
            return invalid;
    } else if (require_code && !code_configured) {
        // The settings are well formed here but need a code that was neither sent nor already
        // held, so the caller gets a distinct error. With a code already held, leaving it out is
        // accepted.
        return QStringLiteral("vault_intake_access_code_required");
    }
    return std::nullopt;
}

QString size_label(std::int64_t bytes)
{
    // Steps of 1024 carry the binary unit names, as every size the window formats itself does.
    static const char *const units[] = { "B", "KiB", "MiB", "GiB", "TiB" };
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Stopping at 4 keeps the index on the last unit, so larger sizes stay in TiB. For example,
    // 1536 is divided once and reads "1.5 KiB", while 1023 stays a whole number of bytes.
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    if (unit == 0)
        return QStringLiteral("%1 B").arg(bytes);
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

QString time_label(std::int64_t epoch_seconds)
{
    // Zero and negative times give an empty text instead of a date at or before 1970. Other times
    // are written in UTC, so 86400 reads "1970-01-02T00:00:00Z".
    if (epoch_seconds <= 0)
        return {};
    return QDateTime::fromSecsSinceEpoch(epoch_seconds, Qt::UTC).toString(Qt::ISODate);
}

QString display_time_label(std::int64_t epoch_seconds)
{
    // The same rule as in time_label, so both labels of one moment are empty together. The text
    // below names no time zone, which makes it unfit for reading back as an exact time.
    if (epoch_seconds <= 0)
        return {};
    // The service runs on the user's own machine here, so its local time is the user's.
    return QDateTime::fromSecsSinceEpoch(epoch_seconds, Qt::LocalTime)
        .toString(QStringLiteral("d MMM yyyy, HH:mm"));
}

} // namespace vorlen::devservice::vault
