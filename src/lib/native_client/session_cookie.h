#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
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

// The one way to build a request to the service that may carry the session cookie, whether or
// not a cookie is at hand. Nothing is built for an address `desktop_url_is_allowed` refuses.
// The cookie goes only as our own "Cookie: vf_sid=..." header, to exactly that address: Qt's
// cookie jar neither adds nor keeps cookies, and a redirect is never followed, so a 3xx reply
// comes back as it is and the caller counts it as a failure like any other non-2xx reply.
[[nodiscard]] std::optional<QNetworkRequest> build_session_request(
    const QUrl &url, const QString &session_cookie, bool allow_local_http);
// `relative` (a service path built from ids, perhaps with a query) resolved on `base`; an empty
// URL, which build_session_request refuses, when a segment of its path is "." or ".." (also
// percent-encoded): resolving folds such a step away, so an id that is one would name another
// endpoint of the service.
[[nodiscard]] QUrl service_url_for_path(const QUrl &base, const QUrl &relative);
// What a client reports when build_session_request refused the address.
[[nodiscard]] QString session_request_refused_message();

} // namespace vorlen::native
