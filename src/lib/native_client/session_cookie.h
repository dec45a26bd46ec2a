#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <utility>

namespace vorlen::native {

using RawHeaderPairs = QList<std::pair<QByteArray, QByteArray>>;

// The value of the first "vf_sid" cookie (exact name) set by the first "Set-Cookie" header
// (any letter case) that sets one; empty when none does. A cookie the server deletes reads
// as empty, which every caller treats as "no cookie".
[[nodiscard]] QString session_cookie_from_set_cookie_headers(const RawHeaderPairs &headers);

// Takes a rotated session cookie from a reply: updates *cookie (when given) and calls
// on_rotated only when the reply set a non-empty vf_sid different from the one held.
bool adopt_session_cookie_from_set_cookie_headers(const RawHeaderPairs &headers, QString *cookie,
    const std::function<void(const QString &)> &on_rotated);

} // namespace vorlen::native
