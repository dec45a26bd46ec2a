/*
 * Turns loosely typed JSON into C++ values by testing the JSON type first and falling back when it
 * does not match. A missing key yields an undefined QJsonValue, which fails each type test, so
 * absence needs no branch of its own. The 64-bit readers take the value instead of object and key,
 * and share parse_decimal for strings and clamp_to_i64 for numbers that may not fit.
 */
#include "desktop_client/transfers/agent_record_json_readers.h"

#include <cmath>
#include <limits>

namespace vorlen::desktop::agent_json {

// Converts nothing: a number 5 under the key gives an empty string, not "5".
QString text(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

QString text_or(const QJsonObject &object, const QString &key, const QString &fallback)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : fallback;
}

QString trimmed(const QJsonObject &object, const QString &key)
{
    return text(object, key).trimmed();
}

bool flag(const QJsonObject &object, const QString &key, bool fallback)
{
    const QJsonValue value = object.value(key);
    return value.isBool() ? value.toBool() : fallback;
}

std::int32_t int32(const QJsonObject &object, const QString &key, std::int32_t fallback)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return fallback;
    const double number = value.toDouble();
    // The range must be tested before the cast, since converting a double that does not fit is
    // undefined. 3.0 gives 3; 3.5 and 2147483648 give the fallback.
    if (!std::isfinite(number) || std::trunc(number) != number
        || number < std::numeric_limits<std::int32_t>::min()
        || number > std::numeric_limits<std::int32_t>::max())
        return fallback;
    return static_cast<std::int32_t>(number);
}

double real(const QJsonObject &object, const QString &key, double fallback)
{
    const QJsonValue value = object.value(key);
    return value.isDouble() ? value.toDouble() : fallback;
}

namespace {

// Writes *out only on success. The fixed base 10 reads "010" as 10 and refuses "0x10"; a number
// beyond 64 bits fails too.
bool parse_decimal(const QString &text, std::int64_t *out)
{
    bool ok = false;
    const qlonglong parsed = text.toLongLong(&ok, 10);
    if (ok)
        *out = parsed;
    return ok;
}

// Doubles at or beyond 2^63 do not convert; clamp them instead of invoking undefined
// behaviour.
std::int64_t clamp_to_i64(double number)
{
    if (std::isnan(number))
        return 0;
    // This literal rounds to 2^63 as a double, so >= catches the first value that no longer fits.
    if (number >= 9223372036854775807.0)
        return std::numeric_limits<std::int64_t>::max();
    if (number <= -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(number);
}

bool is_ascii_blank(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

} // namespace

std::int64_t i64_rounded(const QJsonValue &value, std::int64_t fallback)
{
    if (value.isString()) {
        std::int64_t parsed = 0;
        return parse_decimal(value.toString(), &parsed) ? parsed : fallback;
    }
    if (!value.isDouble())
        return fallback;
    // A whole value keeps all 64 bits; QJsonValue holds those exactly.
    const qint64 whole = value.toInteger(std::numeric_limits<qint64>::min());
    // The minimum doubles as toInteger's "not whole" default, so a value that really is -2^63
    // needs the second test to be told apart.
    if (whole != std::numeric_limits<qint64>::min() || value.toDouble() == -9223372036854775808.0)
        return whole;
    const double number = value.toDouble();
    // Infinities and huge values must not reach llround; what remains is a fraction, such as 2.5,
    // which becomes 3, or -2.5, which becomes -3.
    if (!std::isfinite(number) || std::fabs(number) >= 9223372036854775807.0)
        return clamp_to_i64(number);
    return static_cast<std::int64_t>(std::llround(number));
}

std::int64_t i64_relay_truncated(const QJsonValue &value, std::int64_t fallback)
{
    if (value.isString()) {
        std::int64_t parsed = 0;
        return parse_decimal(value.toString(), &parsed) ? parsed : fallback;
    }
    if (value.isDouble())
        return clamp_to_i64(std::trunc(value.toDouble()));
    return fallback;
}

std::int64_t i64_vault_strict(const QJsonValue &value, std::int64_t fallback)
{
    if (value.isString()) {
        const QString raw = value.toString();
        qsizetype begin = 0;
        qsizetype end = raw.size();
        while (begin < end && is_ascii_blank(raw.at(begin)))
            ++begin;
        while (end > begin && is_ascii_blank(raw.at(end - 1)))
            --end;
        const QString core = raw.mid(begin, end - begin);
        qsizetype digits_from = (!core.isEmpty() && (core[0] == u'+' || core[0] == u'-')) ? 1 : 0;
        // Nothing but blanks, or a lone sign, has no digits. For " -12 " the core is "-12" and the
        // digits start at 1; "1 2" fails in the loop below on its inner blank.
        if (digits_from >= core.size())
            return fallback;
        for (qsizetype i = digits_from; i < core.size(); ++i) {
            if (core[i] < u'0' || core[i] > u'9')
                return fallback;
        }
        std::int64_t parsed = 0;
        return parse_decimal(core, &parsed) ? parsed : fallback;
    }
    if (value.isDouble())
        return clamp_to_i64(std::trunc(value.toDouble()));
    return fallback;
}

bool valid_authorization_generation(const QString &text)
{
    if (text.isEmpty() || text.size() > 19 || text[0] < u'1' || text[0] > u'9')
        return false;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return false;
    }
    // Digit strings of equal length sort as their numbers do, so a text comparison settles the
    // 19-digit case: 9223372036854775808 is refused. Shorter ones always fit.
    return text.size() < 19 || text <= QLatin1String("9223372036854775807");
}

} // namespace vorlen::desktop::agent_json
