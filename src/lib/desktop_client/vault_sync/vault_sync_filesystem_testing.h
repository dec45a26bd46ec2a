#pragma once

// Fault switch of the exclusive rename for tests; never set in the programs.

#include <QByteArray>

#include <functional>

namespace vorlen::desktop::vault_sync {

struct VaultSyncNativeRenameCall
{
    // Counts the native renames since the switch was set, from 0.
    int index = 0;
    QByteArray source_name;
    QByteArray destination_name;
};

struct VaultSyncNativeRenameScript
{
    // Answers before the system does: a non-zero errno fails the rename with it and the
    // system is not asked; 0 lets the real rename run (the step may change the tree first).
    std::function<int(const VaultSyncNativeRenameCall &call)> before_rename;
    // Runs right after a real rename that succeeded.
    std::function<void(const VaultSyncNativeRenameCall &call)> after_rename;
};

// An empty script restores the plain system call.
void set_vault_sync_native_rename_script_for_tests(VaultSyncNativeRenameScript script);

} // namespace vorlen::desktop::vault_sync
