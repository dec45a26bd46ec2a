#pragma once

#include <QStringList>

namespace vorlen::tools {

// `intake-upload`: one local file through a public Vault Intake link, with no session; standard
// input carries one JSON line with the intake's public key and, when there are any, the sender
// note and the access code. Progress is kept in memory only. Exit codes as for `download`.
int run_vault_peer_intake_upload(const QStringList &arguments);

} // namespace vorlen::tools
