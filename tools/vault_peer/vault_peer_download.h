#pragma once

#include <QStringList>

namespace vorlen::tools {

// `download`: one vault file into a local file; standard input carries one JSON line with the
// session cookie, the vault key and the authenticated format. Exit 0 completed, 1 failed,
// 3 paused or cancelled, 2 bad arguments.
int run_vault_peer_download(const QStringList &arguments);

} // namespace vorlen::tools
