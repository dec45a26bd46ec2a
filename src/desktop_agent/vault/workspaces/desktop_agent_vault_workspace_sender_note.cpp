// The note a sender sealed to the vault's intake key with a file; opened only here.
#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/vault/desktop_agent_vault_job.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_service_p.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QPointer>

#include <exception>

namespace vorlen::desktop::agent_detail {

// Runs in three steps: checks on the runtime thread, fetching and decrypting on the worker pool,
// then a second check back on the runtime thread before the note is stored. Each way out answers
// through complete, so the caller gets a snapshot even when nothing was opened.
void AgentVaultWorkspaceService::Impl::handle_load_intake_sender_note(const QJsonObject &request,
                                                                      AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    const QString object_id =
        ipc::request_params(request).value(QStringLiteral("object_id")).toString().trimmed();
    // Taken before the checks below, so even a request that is then refused overtakes one in
    // flight. If the first request got 5 and a second gets 6, the first finds 6 on its return and
    // stores nothing.
    const std::uint64_t note_generation = ++sender_note_generation;
    AgentVaultState &s = state();
    // Emptied up front, so a refusal or failure can't leave the previous file's note showing.
    s.intake_sender_note_object_id.clear();
    s.intake_sender_note.clear();

    const vault::VaultWorkspace *selected = selected_workspace();
    // Holds the id by value because copies of it travel into both closures, and takes the state as
    // an argument so each call reads the listing as it then stands. The first entry with the id
    // decides: a folder gives false.
    const auto in_listing = [object_id](const AgentVaultState &shown) {
        for (const vault::VaultEntry &entry : shown.browser.entries) {
            if (entry.object_id == object_id)
                return entry.type == QLatin1String("file");
        }
        return false;
    };
    if (!selected || !selected->is_vault_intake || selected->is_shared_scope
        || !selected->scope_object_id.trimmed().isEmpty() || !s.unlocked
        || s.vault_intake_key_context.private_key.empty() || object_id.isEmpty() || !in_listing(s)) {
        VF_LOG_INFO("desktop_agent vault sender_note_refused reason=not_ready intake={} "
                    "unlocked={} intake_key={} listed={}",
                    selected && selected->is_vault_intake, s.unlocked,
                    !s.vault_intake_key_context.private_key.empty(), in_listing(s));
        return complete(std::move(reply), id, false);
    }
    // Copied because selected points into the state's workspace list, which may change while the
    // job runs; the worker uses only these copies.
    const vault::VaultWorkspace workspace = *selected;
    const vault::VaultClientConfig config = deps.vault_config_for_vault_workspace(workspace);
    const vault::VaultIntakeKeyContext intake = s.vault_intake_key_context;
    const std::uint64_t worker = *deps.runtime.worker_generation;

    auto self = shared_from_this();
    const QPointer<QObject> context(deps.runtime_context);
    // The job captures a copy of reply, so the one here can still answer if queueing fails.
    const bool queued = deps.worker_pool->enqueue([self, context, workspace, object_id, config, intake,
                                                   worker, note_generation, in_listing, id,
                                                   reply]() mutable {
        // The client's and the cryptography's texts are never shown: only whether it opened.
        bool ok = false;
        QString note;
        try {
            vault::VaultClient client(config);
            const vault::VaultIntakeSenderNoteResult result =
                client.vault_intake_sender_note(workspace.vault_id, object_id);
            // A successful fetch without a sealed note takes the else branch and counts as success
            // with an empty note.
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
            // The exception ends here as a plain failure, so control still reaches the post below
            // and the request is answered.
            ok = false;
            note.clear();
        }
        post_to_runtime(context, [self, workspace, object_id, ok, note, worker, note_generation,
                                  in_listing, id, reply = std::move(reply)]() mutable {
            Impl &impl = *self;
            AgentVaultState &s = impl.state();
            if (*impl.deps.runtime.worker_generation != worker
                || impl.sender_note_generation != note_generation) {
                VF_LOG_INFO("desktop_agent vault sender_note_refused reason=stale worker={} "
                            "later_request={}",
                            *impl.deps.runtime.worker_generation != worker,
                            impl.sender_note_generation != note_generation);
                return impl.complete(std::move(reply), id, false);
            }
            // The listing may have been read again meanwhile (a refresh, an unlock's own read):
            // the note still belongs to it while the file is listed.
            const vault::VaultWorkspace *current = impl.selected_workspace();
            // The workspace is looked up afresh, since the earlier pointer may be stale and the
            // selection may have moved on.
            if (!ok || !current || current->workspace_id != workspace.workspace_id
                || current->is_shared_scope || !current->scope_object_id.trimmed().isEmpty()
                || !in_listing(s)) {
                VF_LOG_INFO("desktop_agent vault sender_note_refused reason={}",
                            ok ? "no_longer_listed" : "not_opened");
                return impl.complete(std::move(reply), id, false);
            }
            // Set together with the text, so the id tells which file the note belongs to, even
            // when the text is empty.
            s.intake_sender_note_object_id = object_id;
            s.intake_sender_note = note;
            impl.complete(std::move(reply), id, true);
        });
    });
    if (!queued)
        complete(std::move(reply), id, false);
}

} // namespace vorlen::desktop::agent_detail
