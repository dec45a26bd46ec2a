#pragma once

#include <QStringList>

namespace vorlen::tools {

// `upload`: one local file into a vault folder; standard input carries one JSON line with the
// session cookie and the vault key. The last line names the object and its V1 format. Its
// progress is kept in memory only: an upload has no kill points here. Exit codes as for
// `download`.
int run_vault_peer_upload(const QStringList &arguments);

} // namespace vorlen::tools
