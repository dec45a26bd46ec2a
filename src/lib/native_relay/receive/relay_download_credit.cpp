/*
 * Negotiates a byte window for received relay traffic and tests whether more bytes fit in it,
 * alongside a tally of delay samples. A reset stores the window to offer, then a peer's grant
 * passes through configure, which moves state from 1 (offered) to 2 (active). The window applies
 * only in state 2; otherwise admission is unrestricted.
 */
#include "native_relay/receive/relay_download_credit.h"

#include <QUuid>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace vorlen::relay {

std::optional<long long> credit_cursor(const QJsonValue &value)
{
    // A JSON number is refused because a double cannot hold every integer above 2^53 exactly.
    if (!value.isString())
        return std::nullopt;
    const QString text = value.toString();
    bool ok = false;
    // Negatives need their own test, since "-5" prints back unchanged.
    const qlonglong parsed = text.toLongLong(&ok, 10);
    // Printing back rules out signs, leading zeros, blanks and overflow in one comparison.
    if (!ok || parsed < 0 || QString::number(parsed) != text)
        return std::nullopt;
    return parsed;
}

} // namespace vorlen::relay

namespace vorlen::native {

namespace {

const QString kMember = QStringLiteral("receive_flow_control");
const QString kProtocol = QStringLiteral("wire-v1");

} // namespace

void RelayReceiveCredit::reset(long long offered_window)
{
    if (offered_window != 0 && (offered_window < k_min_window || offered_window > k_max_window))
        throw std::invalid_argument("Zazuv receive offer is outside its fixed limits.");
    offered_window_bytes = offered_window;
    // Skipping an empty epoch lets the last granted one survive repeated resets, so configure can
    // still refuse it.
    if (!epoch.isEmpty())
        previous_epoch = epoch;
    window_bytes = 0;
    received_wire_bytes = 0;
    consumed_wire_bytes = 0;
    acknowledged_wire_bytes = 0;
    epoch.clear();
    state = offered_window != 0 ? 1 : 0;
    acknowledgment_sent = false;
}

QJsonObject RelayReceiveCredit::offer() const
{
    return { { QStringLiteral("protocol"), kProtocol },
        { QStringLiteral("window_bytes"), QString::number(offered_window_bytes) } };
}

bool RelayReceiveCredit::configure(const QJsonObject &message)
{
    if (!message.contains(kMember)) {
        if (state == 2)
            return false;
        // State 0 also makes a later grant fail until the next reset.
        state = 0;
        return true;
    }
    const QJsonValue member = message.value(kMember);
    const QJsonObject grant = member.toObject();
    const std::optional<long long> window = relay::credit_cursor(grant.value(QStringLiteral("window_bytes")));
    const QJsonValue epoch_value = grant.value(QStringLiteral("epoch"));
    const QString epoch_text = epoch_value.isString() ? epoch_value.toString() : QString();
    const QUuid uuid = QUuid::fromString(epoch_text);
    // The size test rejects extra members, and the UUID must already be in lower case without
    // braces.
    const bool valid = offered_window_bytes != 0 && member.isObject() && grant.size() == 3
        && grant.value(QStringLiteral("protocol")) == QJsonValue(kProtocol) && window
        && *window >= k_min_window && *window <= offered_window_bytes && !uuid.isNull()
        && uuid.toString(QUuid::WithoutBraces).toLower() == epoch_text && state != 0;
    if (!valid)
        return false;
    // A repeated grant succeeds only if identical, and leaves the counters alone.
    if (state == 2)
        return epoch_text == epoch && *window == window_bytes;
    if (received_wire_bytes != 0 || epoch_text == previous_epoch)
        return false;
    epoch = epoch_text;
    window_bytes = *window;
    state = 2;
    return true;
}

bool RelayReceiveCredit::accepts_descriptor(const QJsonObject &message) const
{
    // Running configure on a copy applies the same rules without changing this object.
    RelayReceiveCredit trial = *this;
    return trial.configure(message);
}

QJsonObject RelayReceiveCredit::acknowledgment() const
{
    if (state != 2)
        return {};
    return { { kMember,
        QJsonObject { { QStringLiteral("epoch"), epoch },
            { QStringLiteral("consumed_wire_bytes"), QString::number(consumed_wire_bytes) } } } };
}

bool RelayReceiveCredit::admits(long long size) const
{
    if (state != 2)
        return true;
    if (!acknowledgment_sent || size < 0
        || received_wire_bytes > std::numeric_limits<long long>::max() - size)
        return false;
    // With a window of 100, 80 received and 50 acknowledged, 70 more bytes fit.
    return window_bytes - received_wire_bytes + acknowledged_wire_bytes >= size;
}

void RelayReceiveDelayStats::add(long long start_ns, long long end_ns)
{
    // Equal times count as a zero delay.
    if (start_ns <= 0 || end_ns < start_ns)
        return;
    const auto d = static_cast<std::uint64_t>(end_ns - start_ns);
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    if (saturated) {
        if (samples != top)
            ++samples;
    } else if (samples == top) {
        saturated = true;
    } else {
        // Subtracting from top avoids wrapping: at top - 5, a delay of 10 sets the flag and pins
        // the sum at top, while samples keep counting.
        saturated = sum_ns > top - d;
        ++samples;
    }
    sum_ns = sum_ns > top - d ? top : sum_ns + d;
    max_ns = std::max(max_ns, d);
}

} // namespace vorlen::native
