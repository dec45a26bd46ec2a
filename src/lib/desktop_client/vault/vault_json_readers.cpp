/*
 * Reads single fields and arrays out of parsed server JSON and turns them into C++ values with a
 * fixed default for anything unusable. The number readers rest on two local helpers: one takes
 * whole numbers that fit 64 bits exactly, the other tries that first and then cuts fractions. The
 * range check for 32-bit values builds on the strict helper, and the 32-bit readers and the
 * integer array build on the range check. The functions share no state and can be called in any
 * order.
 */
#include "desktop_client/vault/vault_json_readers.h"

#include <cmath>
#include <limits>

namespace vorlen::desktop::vault {

namespace {

// A whole number that a 64-bit integer holds exactly; big integers parsed from text keep
// their exact value this way instead of passing through a double.
bool whole_json_number(const QJsonValue &value, qint64 *out)
{
    if (!value.isDouble())
        return false;
    // The double serves only to refuse fractions and infinities. The value itself is taken below,
    // because a double would round 9007199254740993 to 9007199254740992.
    const double number = value.toDouble();
    if (!std::isfinite(number) || number != std::trunc(number))
        return false;
    // toInteger returns its argument when the number does not fit, so two calls with different
    // defaults expose that case. For 1e300 they give 0 and 1, which differ, while a real 0 gives 0
    // both times.
    const qint64 first = value.toInteger(0);
    if (first != value.toInteger(1))
        return false;
    *out = first;
    return true;
}

// Fractions are cut towards zero; numbers beyond 64 bits give nothing.
bool truncated_json_number(const QJsonValue &value, qint64 *out)
{
    // Whole numbers go first, so that large ones keep every digit; only fractions and out-of-range
    // values reach the double below, where 2.9 becomes 2 and -2.9 becomes -2.
    if (whole_json_number(value, out))
        return true;
    if (!value.isDouble())
        return false;
    const double number = std::trunc(value.toDouble());
    // 2^63 is the first double beyond the range; every double below it converts exactly.
    if (!std::isfinite(number) || number >= 9223372036854775808.0
        || number < -9223372036854775808.0)
        return false;
    *out = static_cast<qint64>(number);
    return true;
}

} // namespace

QString json_string_or(const QJsonObject &object, const QString &key, const QString &fallback)
{
    const QString text = object.value(key).toString().trimmed();
    return text.isEmpty() ? fallback : text;
}

bool json_bool_or(const QJsonObject &object, const QString &key, bool fallback)
{
    const QJsonValue value = object.value(key);
    return value.isBool() ? value.toBool() : fallback;
}

int json_int_or(const QJsonObject &object, const QString &key, int fallback)
{
    const QJsonValue value = object.value(key);
    if (value.isDouble()) {
        qint64 number = 0;
        if (json_integral_number_in_range(value, std::numeric_limits<int>::min(),
                                          std::numeric_limits<int>::max(), &number))
            return static_cast<int>(number);
        // A JSON number that is fractional or too large ends here and is not tried as text.
        return fallback;
    }
    bool ok = false;
    const int parsed = value.toString().trimmed().toInt(&ok, 10);
    return ok ? parsed : fallback;
}

qint64 json_int64_or(const QJsonObject &object, const QString &key, qint64 fallback)
{
    const QJsonValue value = object.value(key);
    if (value.isDouble()) {
        qint64 number = 0;
        return truncated_json_number(value, &number) ? number : fallback;
    }
    // Text is parsed as a whole integer and never truncated: the number 2.9 gives 2, but the
    // string "2.9" gives the fallback. Other JSON types read as an empty string, which does not
    // parse either.
    bool ok = false;
    const qint64 parsed = value.toString().trimmed().toLongLong(&ok, 10);
    return ok ? parsed : fallback;
}

bool json_required_trimmed_string(const QJsonObject &object, const QString &key,
                                  bool allow_empty)
{
    // A missing key and a wrong type both count as invalid, even with `allow_empty`, which excuses
    // only a string that is present and empty.
    const auto it = object.constFind(key);
    if (it == object.constEnd() || !it->isString())
        return false;
    const QString text = it->toString();
    return text == text.trimmed() && (allow_empty || !text.isEmpty());
}

bool json_integral_number_in_range(const QJsonValue &value, qint64 minimum, qint64 maximum,
                                   qint64 *out)
{
    qint64 number = 0;
    if (!whole_json_number(value, &number) || number < minimum || number > maximum)
        return false;
    if (out)
        *out = number;
    return true;
}

std::vector<QString> string_vector_from_json(const QJsonArray &array)
{
    std::vector<QString> result;
    result.reserve(static_cast<std::size_t>(array.size()));
    for (const QJsonValue &element : array) {
        QString text = element.toString().trimmed();
        if (!text.isEmpty())
            result.push_back(std::move(text));
    }
    return result;
}

std::vector<int> int_vector_from_json(const QJsonArray &array)
{
    std::vector<int> result;
    result.reserve(static_cast<std::size_t>(array.size()));
    for (const QJsonValue &element : array) {
        qint64 number = 0;
        const bool whole = json_integral_number_in_range(
            element, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), &number);
        // The 0 keeps later elements at their own index, so the result stays as long as the array.
        result.push_back(whole ? static_cast<int>(number) : 0);
    }
    return result;
}

QString json_plain_string(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString();
}

int json_strict_int_or(const QJsonObject &object, const QString &key, int fallback)
{
    qint64 number = 0;
    if (json_integral_number_in_range(object.value(key), std::numeric_limits<int>::min(),
                                      std::numeric_limits<int>::max(), &number))
        return static_cast<int>(number);
    return fallback;
}

qint64 json_generic_int64(const QJsonValue &value)
{
    if (value.isBool())
        return value.toBool() ? 1 : 0;
    if (value.isDouble()) {
        qint64 number = 0;
        return truncated_json_number(value, &number) ? number : 0;
    }
    if (value.isString()) {
        bool ok = false;
        const qint64 parsed = value.toString().trimmed().toLongLong(&ok, 10);
        return ok ? parsed : 0;
    }
    return 0;
}

} // namespace vorlen::desktop::vault
