#pragma once

// A real agent synchronising a folder with a vault, driven over IPC as the window drives it:
// unlock, enable, the Vault Sync requests, waits on its snapshots and log lines (never
// sleeps), what its profile database holds for its roots, and a ledger of every file version
// a test wrote so that the end of a scenario can count what was lost.

#include "desktop_client/state/desktop_vault_sync_condition.h"
#include "desktop_client/state/desktop_vault_sync_item.h"
#include "desktop_client/state/desktop_vault_sync_mutation_intent.h"
#include "desktop_client/state/desktop_vault_sync_root.h"
#include "desktop_client/transfers/desktop_transfer_queue_record.h"
#include "support/relay_agent_process.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vorlen::devservice {
class DevService;
} // namespace vorlen::devservice

namespace vorlen::desktop::testing {

// Every version of every file a test wrote, by SHA-256 (lower-case hex, as tree_digests.h
// gives it). The writers change files the way editors and shells do; each records the file's
// whole content as it stands afterwards.
class VaultSyncLedger
{
public:
    struct Version
    {
        QString where; // the device or folder the test wrote it on ("A", "B", "vault")
        QString relative_path;
        QByteArray sha256;
    };

    // Creates or truncates and rewrites the file in place (parents made).
    [[nodiscard]] bool write(const QString &root, const QString &relative_path,
                             const QByteArray &content, const QString &where = QString());
    // Appends in place, as `>>` does: same inode, no rename.
    [[nodiscard]] bool append(const QString &root, const QString &relative_path,
                              const QByteArray &more, const QString &where = QString());
    // The editor's save: a temporary beside the file, flushed, renamed over it.
    [[nodiscard]] bool save_atomically(const QString &root, const QString &relative_path,
                                       const QByteArray &content, const QString &where = QString());
    // A version written some other way (the other device, a vault peer).
    void record(const QString &where, const QString &relative_path, const QByteArray &content);

    [[nodiscard]] const std::vector<Version> &versions() const { return versions_; }
    // The versions whose digest is in none of `found` (digests of folders, trash, conflict
    // copies and vault revisions gathered by the test): each one a silent overwrite.
    [[nodiscard]] std::vector<Version> lost(const std::multiset<QByteArray> &found) const;
    [[nodiscard]] static std::string describe(const std::vector<Version> &versions);

private:
    std::vector<Version> versions_;
};

class VaultSyncAgent
{
public:
    VaultSyncAgent(const QString &profile, const QJsonObject &config);

    [[nodiscard]] RelayAgentProcess &process() { return agent_; }
    [[nodiscard]] const RelayAgentProcess &process() const { return agent_; }
    [[nodiscard]] bool start(QString *error, const QString &crash_point = QString());
    [[nodiscard]] bool stop(QString *error);
    // For the next start: a variable of the agent's environment (empty removes it).
    void set_environment_value(const QString &name, const QString &value);

    // Signed in, workspaces listed, unlocked with the password remembered, the browser open.
    [[nodiscard]] bool sign_in_and_unlock(vorlen::devservice::DevService &service,
                                          const QString &identifier,
                                          const QString &sign_in_password,
                                          const QString &vault_password, QString *error);
    // The same, opened with the recovery phrase: no Argon2id over 256 MiB (most of a second of
    // CPU), and nothing remembered, so a restart comes back locked.
    [[nodiscard]] bool sign_in_and_unlock_with_recovery(vorlen::devservice::DevService &service,
                                                        const QString &identifier,
                                                        const QString &sign_in_password,
                                                        const QString &recovery_phrase, QString *error);
    // vault.unlock (after a restart, or after a lock), the workspace list when the agent had none,
    // then the browser open.
    [[nodiscard]] bool unlock(const QString &vault_password, QString *error);
    // Unlocked and the browser open: a restarted agent with a remembered password gets there
    // by itself. `context` leads the error text.
    [[nodiscard]] bool wait_until_open(QString *error, const QString &context = QString());
    // A bootstrap the agent deferred while requests were in flight has run (seen only in an
    // agent with debug logging, which states the deferral): until then a workspace refresh may
    // still re-open the vault and reload Vault Sync under the test's feet.
    [[nodiscard]] bool wait_for_deferred_bootstrap(QString *error);

    // A Vault Sync request; its reply (invalid when none came in time).
    ipc::RpcResponse request(const QString &method, const QJsonObject &params = {},
                             int timeout_ms = 60000);
    ipc::RpcResponse enable(const QString &local_path);
    // Enabled and the first pass finished current; false with what the agent said otherwise.
    [[nodiscard]] bool enable_and_wait(const QString &local_path, QString *error,
                                       int timeout_ms = 120000);

    // The reply's envelope succeeded and its result said ok.
    [[nodiscard]] static bool result_ok(const ipc::RpcResponse &reply);
    // The "vault"."sync" section of a snapshot, or of a reply's snapshot.
    [[nodiscard]] static QJsonObject sync_of(const QJsonObject &snapshot);
    [[nodiscard]] static QJsonObject sync_of(const ipc::RpcResponse &reply);
    [[nodiscard]] QJsonObject sync() const;
    [[nodiscard]] QString sync_root_id() const;
    [[nodiscard]] QString local_root() const;

    // No secret removal waits or runs in the agent's maintenance queue, where a finished
    // transfer's secrets go to leave in the queue's own time.
    [[nodiscard]] bool wait_until_no_secret_removal(int timeout_ms = 60000);
    // Waits on snapshots for `wanted` of the sync section.
    bool wait_for_sync(const std::function<bool(const QJsonObject &sync)> &wanted,
                       int timeout_ms = 120000);
    // "Vault Sync is current", no pass or "Delete now" job running, and no unfinished sync
    // transfer row of the root in the database. A root whose transfers are done but whose pass
    // summary ("2 upload(s) queued - …") waits for the next poll is asked for that pass at once
    // ("vault.sync.now"). False
    // with the last state seen.
    [[nodiscard]] bool wait_until_current(QString *error, int timeout_ms = 120000);
    // The number of passes the agent has started so far (its log); a mark for the next.
    [[nodiscard]] int passes_started();
    // A pass started after `mark`, and then current as above.
    [[nodiscard]] bool wait_for_pass_after(int mark, QString *error, int timeout_ms = 120000);
    // Sync now, and the pass it started finished current.
    [[nodiscard]] bool sync_now_and_wait(QString *error, int timeout_ms = 120000);

    // The current agent's log, and waits on it (a restarted agent appends to the same file).
    [[nodiscard]] QString log_text();
    [[nodiscard]] int log_count(const QString &text);
    [[nodiscard]] bool wait_for_log_count(const QString &text, int count, int timeout_ms = 60000);

    // The profile database, read on a connection of our own.
    [[nodiscard]] std::vector<DesktopVaultSyncRoot> stored_roots() const;
    [[nodiscard]] std::optional<DesktopVaultSyncRoot> stored_root(const QString &sync_root_id) const;
    [[nodiscard]] std::vector<DesktopVaultSyncItem> tracking_rows(const QString &sync_root_id) const;
    [[nodiscard]] std::vector<DesktopVaultSyncCondition> conditions(const QString &sync_root_id) const;
    [[nodiscard]] std::vector<DesktopVaultSyncMutationIntent> intents(const QString &sync_root_id) const;
    // The vault transfer rows of the root's sync batch, every state; `read` says whether the
    // database could be read at all (an agent busy writing can hold it past the busy timeout).
    [[nodiscard]] std::vector<DesktopTransferQueueRecord> sync_rows(const QString &sync_root_id,
                                                                    bool *read = nullptr) const;
    // The rows not yet ended. A database that could not be read gives one placeholder row
    // ("state database unreadable"): a wait for none left must not end on a failed read.
    [[nodiscard]] std::vector<DesktopTransferQueueRecord> unfinished_sync_rows(
        const QString &sync_root_id) const;
    [[nodiscard]] std::optional<QString> setting(const QString &key) const;

private:
    bool sign_in_and_list(vorlen::devservice::DevService &service, const QString &identifier,
                          const QString &sign_in_password, QString *error);
    bool unlock_with(const QJsonObject &params, QString *error);

    RelayAgentProcess agent_;
};

} // namespace vorlen::desktop::testing
