// The note a sender sealed to the vault's intake key with a file; opened only here.
#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/vault/desktop_agent_vault_job.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_service_p.h"

#include "desktop_client/vault/vault_client.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QPointer>

#include <exception>

namespace vorlen::desktop::agent_detail {

void AgentVaultWorkspaceService::Impl::handle_load_intake_sender_note(const QJsonObject &request,
                                                                      AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    const QString object_id =
        ipc::request_params(request).value(QStringLiteral("object_id")).toString().trimmed();
    const std::uint64_t note_generation = ++sender_note_generation;
    AgentVaultState &s = state();
    s.intake_sender_note_object_id.clear();
    s.intake_sender_note.clear();

    const vault::VaultWorkspace *selected = selected_workspace();
    const auto in_listing = [&s, &object_id] {
        for (const vault::VaultEntry &entry : s.browser.entries) {
            if (entry.object_id == object_id)
                return entry.type == QLatin1String("file");
        }
        return false;
    };
    if (!selected || !selected->is_vault_intake || selected->is_shared_scope
        || !selected->scope_object_id.trimmed().isEmpty() || !s.unlocked
        || s.vault_intake_key_context.private_key.empty() || object_id.isEmpty() || !in_listing())
        return complete(std::move(reply), id, false);
    const vault::VaultWorkspace workspace = *selected;
    const vault::VaultClientConfig config = deps.vault_config_for_vault_workspace(workspace);
    const vault::VaultIntakeKeyContext intake = s.vault_intake_key_context;
    const std::uint64_t worker = *deps.runtime.worker_generation;
    const std::uint64_t browser = *deps.runtime.browser_revision;

    auto self = shared_from_this();
    const QPointer<QObject> context(deps.runtime_context);
    const bool queued = deps.worker_pool->enqueue([self, context, workspace, object_id, config, intake,
                                                   worker, browser, note_generation, id,
                                                   reply]() mutable {
        // The client's and the cryptography's texts are never shown: only whether it opened.
        bool ok = false;
        QString note;
        try {
            vault::VaultClient client(config);
            const vault::VaultIntakeSenderNoteResult result =
                client.vault_intake_sender_note(workspace.vault_id, object_id);
            if (result.ok && result.encrypted_sender_note) {
                const vault::VaultIntakeSenderNoteDecryptResult opened =
                    vault::decrypt_vault_intake_sender_note(intake, *result.encrypted_sender_note,
                                                            workspace.vault_id,
                                                            vault::VaultObjectUuid{object_id});
                ok = opened.ok;
                note = opened.ok ? opened.note : QString();
            } else {
                ok = result.ok;
            }
        } catch (const std::exception &) {
            ok = false;
            note.clear();
        }
        post_to_runtime(context, [self, workspace, object_id, ok, note, worker, browser,
                                  note_generation, id, reply = std::move(reply)]() mutable {
            Impl &impl = *self;
            AgentVaultState &s = impl.state();
            if (*impl.deps.runtime.worker_generation != worker
                || *impl.deps.runtime.browser_revision != browser
                || impl.sender_note_generation != note_generation)
                return impl.complete(std::move(reply), id, false);
            const vault::VaultWorkspace *current = impl.selected_workspace();
            if (!ok || !current || current->workspace_id != workspace.workspace_id
                || current->is_shared_scope || !current->scope_object_id.trimmed().isEmpty())
                return impl.complete(std::move(reply), id, false);
            s.intake_sender_note_object_id = object_id;
            s.intake_sender_note = note;
            impl.complete(std::move(reply), id, true);
        });
    });
    if (!queued)
        complete(std::move(reply), id, false);
}

} // namespace vorlen::desktop::agent_detail
