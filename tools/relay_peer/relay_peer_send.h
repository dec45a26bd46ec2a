#pragma once

#include <QStringList>

namespace vorlen::tools {

// `send`: one file through the live relay transport; see the usage text.
int run_relay_peer_send(const QStringList &arguments);

} // namespace vorlen::tools
