#pragma once

#include <QStringList>

namespace vorlen::tools {

// `vorlenfile-cloud-peer receive`: the exit status of the command.
int run_cloud_peer_receive(const QStringList &arguments);

} // namespace vorlen::tools
