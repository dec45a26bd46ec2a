#pragma once

#include "desktop_client/vault_sync/vault_sync_path_rules.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace vorlen::desktop::agent_detail {

// One collected vault item of a directory download, keyed by its object id.
struct AgentVaultDirectoryDownloadPlannerNode
{
    QString object_id;
    QString parent_object_id;
    QString name; // decrypted
    QString type; // "folder" or "file"
    QStringList child_ids; // listing order; empty for a file
};

struct AgentVaultDirectoryDownloadPlannerResult
{
    bool ok = false;
    QString error;
    // Relative to the resolved root, "/"-separated; each folder before what it holds.
    QStringList directories;
    QHash<QString, QString> files; // object id -> relative path
};

// Gives every selected item and everything below it a relative path under `destination` that
// neither exists there nor repeats within the plan. Reads the file system, writes nothing.
// Without a policy the destination volume's own rules apply.
[[nodiscard]] AgentVaultDirectoryDownloadPlannerResult agent_vault_directory_download_plan(
    const QString &destination, const QStringList &selected_object_ids,
    const QHash<QString, AgentVaultDirectoryDownloadPlannerNode> &nodes,
    const std::optional<vault_sync::LocalPathPolicy> &policy = std::nullopt);

} // namespace vorlen::desktop::agent_detail
