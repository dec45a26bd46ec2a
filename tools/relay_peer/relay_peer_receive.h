#pragma once

#include <QStringList>

namespace vorlen::tools {

// `receive`: one file from a download link into an output path; see the usage text.
int run_relay_peer_receive(const QStringList &arguments);

} // namespace vorlen::tools
