#pragma once

#include <QStringList>

namespace vorlen::tools {

// `vorlenfile-cloud-peer send`: the exit status of the command.
int run_cloud_peer_send(const QStringList &arguments);

} // namespace vorlen::tools
