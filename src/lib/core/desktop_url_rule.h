#pragma once

#include <QUrl>

namespace vorlen::desktop {

// Whether an address from the configuration, a service reply or a stored record may be used:
// https and wss anywhere; http and ws on loopback, or anywhere when allow_local_http is set.
// Everything else (invalid, empty, other schemes) is refused.
[[nodiscard]] bool desktop_url_is_allowed(const QUrl &url, bool allow_local_http);

} // namespace vorlen::desktop
