#pragma once

// Time switch of the trash prune for tests; never set in the programs.

#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>

namespace vorlen::desktop::vault_sync {

// Answers the status-change time the prune reads for an entry of a batch, given the entry's
// path below the trash folder ("<batch>/docs/a.txt") and the time the system gave; nothing
// makes the entry unreadable.
using VaultSyncTrashChangeTimeScript
    = std::function<std::optional<qint64>(const QString &trash_relative_path, qint64 changed_at)>;

// An empty script restores the system's times.
void set_vault_sync_trash_change_time_script_for_tests(VaultSyncTrashChangeTimeScript script);

} // namespace vorlen::desktop::vault_sync
