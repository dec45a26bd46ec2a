#pragma once

#include "desktop_client/relay/relay_client_config.h"

#include <QString>
#include <QUrl>

namespace vorlen::desktop::relay {

// Whether a WebSocket address handed over by the service or a peer may be opened: ws or wss
// under the URL rule, no user info or fragment, never a downgrade from a wss `current`, and a
// host equal to `current`'s, to a relay domain, or below one. IP literals and single-label
// hosts match only exactly.
[[nodiscard]] bool relay_endpoint_allowed(
    const QUrl &url, const RelayClientConfig &config, const QUrl &current = {});

// Lower case, ACE form, one trailing dot dropped; empty when the host cannot be encoded.
[[nodiscard]] QString relay_normalized_host(const QString &host);

} // namespace vorlen::desktop::relay
