/*
 * Turns the relay policy in a server reply into a RelayTransferPolicy, or into nothing when a
 * field has the wrong type or the fields don't fit together. parse_relay_transfer_policy copies
 * the fields out first, with the byte counts read by decimal_byte_count_from_json, and then lets
 * row_is_known compare the whole set with the combinations allowed for each state. `present` is
 * set last, so a caller gets a complete policy or none.
 */
#include "native_client/workspace_relay_policy.h"

#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace vorlen::native {

namespace {

// Up to 2^53 - 1 each whole number has a double of its own, so a `resets_at` within this limit
// converts to an integer without loss.
constexpr double kMaxSafeInteger = 9007199254740991.0;

const QRegularExpression &canonical_nonnegative_decimal()
{
    static const QRegularExpression expression(QStringLiteral("^(0|[1-9][0-9]*)$"));
    return expression;
}

// Present-and-null is "absent"; a missing key or any non-canonical value fails.
std::optional<std::int64_t> decimal_byte_count_from_json(const QJsonValue &value, bool *ok)
{
    *ok = false;
    if (value.isNull()) {
        *ok = true;
        return std::nullopt;
    }
    if (!value.isString())
        return std::nullopt;
    const QString text = value.toString().trimmed();
    // Rejects texts such as "007" that toLongLong would accept, so a count has one spelling.
    if (!canonical_nonnegative_decimal().match(text).hasMatch())
        return std::nullopt;
    bool parsed = false;
    const qlonglong number = text.toLongLong(&parsed, 10);
    // The pattern sets no length: "9223372036854775808", one above the largest 64-bit value,
    // passes it and is stopped here.
    if (!parsed || number < 0)
        return std::nullopt;
    *ok = true;
    return number;
}

// Two absent counts are not equal, so a row compared through this needs a real number on both
// sides.
bool equal(const std::optional<std::int64_t> &a, const std::optional<std::int64_t> &b)
{
    return a && b && *a == *b;
}

bool row_is_known(const RelayTransferPolicy &p)
{
    const auto &s = p.subscription_max_transfer_size_bytes;
    const auto &f = p.free_tier_max_transfer_size_bytes;
    const auto &e = p.effective_max_transfer_size_bytes;
    const bool plain = !p.meter_valid && !p.no_fixed_size_cap;
    if (p.state == QLatin1String("free"))
        return plain && (!s || *s == 0) && f && equal(e, f);
    if (p.state == QLatin1String("trial"))
        return plain && s && !f && equal(e, s);
    // A metered row either has a cap, which must then be the subscription's, or has no cap and no
    // count at all.
    if (p.state == QLatin1String("metered")) {
        if (p.meter_valid && !p.no_fixed_size_cap)
            return s && !f && equal(e, s);
        return p.meter_valid && p.no_fixed_size_cap && !s && !f && !e;
    }
    // The larger allowance wins: with 5 and 10 the effective limit must be 10, and a row saying 5
    // is rejected.
    if (p.state == QLatin1String("included"))
        return plain && s && f && e && *e == std::max(*s, *f);
    if (p.state == QLatin1String("free_fallback"))
        return plain && s && *s == 0 && f && equal(e, f);
    if (p.state == QLatin1String("trial_blocked"))
        return plain && s && *s == 0 && !f && e && *e == 0;
    return false;
}

} // namespace

namespace detail {

std::optional<RelayTransferPolicy> parse_relay_transfer_policy(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    RelayTransferPolicy policy;
    policy.state = object.value(QStringLiteral("state")).toString().trimmed();
    const QJsonValue meter = object.value(QStringLiteral("meter_valid"));
    const QJsonValue no_cap = object.value(QStringLiteral("no_fixed_size_cap"));
    if (policy.state.isEmpty() || !meter.isBool() || !no_cap.isBool())
        return std::nullopt;
    policy.meter_valid = meter.toBool();
    policy.no_fixed_size_cap = no_cap.toBool();

    const std::pair<const char *, std::optional<std::int64_t> *> counts[] = {
        { "subscription_max_transfer_size_bytes", &policy.subscription_max_transfer_size_bytes },
        { "free_tier_max_transfer_size_bytes", &policy.free_tier_max_transfer_size_bytes },
        { "effective_max_transfer_size_bytes", &policy.effective_max_transfer_size_bytes },
    };
    for (const auto &[key, target] : counts) {
        const QString name = QString::fromLatin1(key);
        if (!object.contains(name))
            return std::nullopt;
        bool ok = false;
        *target = decimal_byte_count_from_json(object.value(name), &ok);
        if (!ok)
            return std::nullopt;
    }

    if (!object.contains(QStringLiteral("resets_at")))
        return std::nullopt;
    const QJsonValue resets = object.value(QStringLiteral("resets_at"));
    // `resets_at` may be a JSON number, a decimal string or null; null leaves it empty, while 1.5
    // and -1 are refused.
    if (resets.isDouble()) {
        const double number = resets.toDouble();
        if (number < 0 || number > kMaxSafeInteger || std::trunc(number) != number)
            return std::nullopt;
        policy.resets_at = static_cast<std::int64_t>(number);
    } else {
        bool ok = false;
        policy.resets_at = decimal_byte_count_from_json(resets, &ok);
        if (!ok)
            return std::nullopt;
    }

    if (!row_is_known(policy))
        return std::nullopt;
    policy.present = true;
    return policy;
}

} // namespace detail

} // namespace vorlen::native
