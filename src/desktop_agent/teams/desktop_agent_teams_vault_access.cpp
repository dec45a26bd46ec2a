/*
 * Unlocks a team Vault and grants, changes or removes members' access to it. Each entry point
 * validates the request against the service's current state, copies what it needs, and hands the
 * slow work to a worker; the outcome then updates the shared state and answers the caller.
 * Unlocking comes first for a new grant, because it leaves the team key in the state together with
 * the team and Vault it belongs to, and saving seals that key to the member's public key. Changing
 * the permission of a member who already holds a key grant, or removing access, needs no unlock.
 */
#include "desktop_agent/teams/desktop_agent_teams_service_p.h"

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/vault/vault_crypto.h"

#include <QRegularExpression>

#include <exception>

namespace vorlen::desktop::agent_detail {

namespace {

// Size of an encoded ML-KEM-768 public key: three 384-byte polynomials plus a 32-byte seed, 3 *
// 384 + 32 = 1184.
constexpr std::size_t kMlKemPublicKeyBytes = 1184;

// Reads an optional string parameter. A missing key, a null and a number all come back as an empty
// string, so callers have one case to refuse.
QString text_param(const QJsonObject &params, const char *name)
{
    const QJsonValue value = params.value(QLatin1String(name));
    return value.isString() ? value.toString() : QString();
}

// Canonical padded standard base64 only; anything else decodes to nothing.
vault::Bytes bytes_from_base64(const QString &text)
{
    // Whitespace is trimmed at the ends only; a line break inside the text still makes the
    // decoding fail.
    const QByteArray encoded = text.trimmed().toUtf8();
    if (encoded.isEmpty())
        return {};
    const auto decoded =
        QByteArray::fromBase64Encoding(encoded, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    // Encoding the bytes again must give back the same text, which rejects spellings that a
    // decoder alone may accept. "QUI=" is the form for the two bytes "AB"; "QUI" lacks the padding
    // and "QUJ=" has stray low bits, so both yield nothing.
    if (!decoded || decoded.decoded.toBase64() != encoded)
        return {};
    return vault::Bytes(decoded.decoded.begin(), decoded.decoded.end());
}

// A key copy that is zeroed when its last holder lets go.
std::shared_ptr<vault::Key32> held_key(const vault::Key32 &key)
{
    // The custom deleter ties the wipe to the release of the last reference, whichever thread that
    // happens on. It also runs if building the shared_ptr itself throws, so the copy is not left
    // behind.
    return std::shared_ptr<vault::Key32>(new vault::Key32(key), [](vault::Key32 *copy) {
        teams_secure_zero(copy->data(), copy->size());
        delete copy;
    });
}

// Carries the outcome from the worker job to the callback that applies it. It is held through a
// shared_ptr, so copying the callback does not copy the keys, and the destructor wipes them on
// each way out, including refusals and a callback dropped without running.
struct UnlockWorkerResult
{
    vault::VaultUnlockMaterialResult material;
    vault::VaultUnlockedKeys keys;

    ~UnlockWorkerResult()
    {
        teams_secure_zero(keys.umk.data(), keys.umk.size());
        teams_secure_zero(keys.root_dir_key.data(), keys.root_dir_key.size());
        teams_secure_zero(keys.tmk.data(), keys.tmk.size());
    }
};

} // namespace

// Checks the request, marks an action as busy, and queues the download and key derivation. The
// posted callback stores the team key in the state only after it has confirmed that the same
// action, workspace and Vault are still current. Refusals before the counters are raised leave a
// running action's counters as they were.
void AgentTeamsRuntimeService::Impl::start_unlock(const QString &id, Reply reply,
                                                  const QJsonObject &params)
{
    const Workspace *workspace = require_vault_access_workspace();
    const teams::TeamVaultAccessVault *vault = workspace ? find_vault(text_param(params, "vault_id")) : nullptr;
    if (!workspace || !vault)
        return refuse_action(QStringLiteral("Select a team Vault to unlock."), reply, id);
    QString secret = text_param(params, "secret");
    if (secret.isEmpty())
        return refuse_action(QStringLiteral("Enter your Vault password or recovery phrase."), reply, id);
    const vault::VaultSecretKind kind = vault::vault_secret_kind_from_string(text_param(params, "method"));
    const QString wire = vault::vault_secret_kind_to_api_value(kind);
    // The workspace and Vault pointers lead into service state that can change while the job
    // waits, so the job gets copies of the values it needs and neither pointer.
    const Workspace team = *workspace;
    vault::VaultClientConfig config = deps().vault_config_for_workspace(team);
    const QString vault_id = vault->vault_id;
    const QString vault_name = vault->name;
    // These three numbers identify this attempt. The callback compares them with the current ones,
    // so a state reset, a newer unlock or another action started meanwhile makes this result
    // stale. With unlock 4 queued and unlock 5 started after it, the result of 4 is discarded.
    const std::uint64_t generation = state_generation;
    const std::uint64_t unlock = ++unlock_counter;
    const std::uint64_t action = ++action_counter;
    pending_unlock_action = action;
    state.action_busy = true;
    state.action_message.clear();
    state.action_error = false;
    auto target = command_target();
    auto owner = weak();
    const QString team_id = team.workspace_id;
    // The lambda is mutable because it moves the config into the client and overwrites its own
    // copy of the secret.
    const bool queued = deps().worker_pool->enqueue([config = std::move(config), secret = std::move(secret),
                                                     kind, wire, vault_id, vault_name, team_id, target,
                                                     owner, reply, id, generation, unlock,
                                                     action]() mutable {
        auto result = std::make_shared<UnlockWorkerResult>();
        // Exceptions must not leave the job, since the caller would then get no reply. They become
        // an ordinary failed result, which takes the same path as a refused download.
        try {
            vault::VaultClient client(std::move(config));
            result->material = client.unlock_vault(vault_id, wire);
            // Keys are derived only from material that loaded. Otherwise the keys keep their
            // defaults, and the callback reports the load error before it looks at them.
            if (result->material.ok)
                result->keys = vault::unlock_vault_keys(result->material.material, secret, kind);
        } catch (const std::exception &error) {
            result->material.ok = false;
            result->material.error = QString::fromUtf8(error.what());
        } catch (...) {
            result->material.ok = false;
            result->material.error = QStringLiteral("Unexpected team Vault unlock failure.");
        }
        // The secret lives in this job only.
        secret.fill(QChar(0));
        secret.clear();
        // The worker does not touch the service state itself; the callback receives the service as
        // self and makes the changes there.
        post_back(target, owner, [result, reply, id, generation, unlock, action, team_id, vault_id,
                                  vault_name](Impl &self) {
            // A stale result answers its own caller with a failure but leaves the busy flag and
            // message alone, as they may now describe a newer action.
            if (generation != self.state_generation || unlock != self.unlock_counter
                || action != self.action_counter)
                return self.reply(reply, id, false);
            self.state.action_busy = false;
            // The selection is looked up again, because the user can switch teams during the
            // download. A key for the earlier team must not be stored under the new selection.
            const Workspace *selected = self.deps().selected_team_workspace();
            if (!selected || selected->workspace_id != team_id) {
                self.finish_action(QStringLiteral("Workspace changed while unlocking team Vault access."), true);
                return self.reply(reply, id, false);
            }
            // The Vault list may have been reloaded in the meantime, so the id has to be found in
            // it again before its key is kept.
            if (!self.find_vault(vault_id)) {
                self.finish_action(QStringLiteral("Team Vault changed while unlocking access."), true);
                return self.reply(reply, id, false);
            }
            if (!result->material.ok) {
                // The HTTP status is passed on before the failure is shown, so that a rejected
                // sign-in can be confirmed separately. The hook is optional.
                if (self.deps().schedule_auth_rejection_confirmation)
                    self.deps().schedule_auth_rejection_confirmation(result->material.http_status);
                self.finish_action(self.failure_text(result->material.http_status, result->material.error,
                                                     QStringLiteral("Could not load team Vault key material.")),
                                   true);
                return self.reply(reply, id, false);
            }
            // A successful derivation is not enough: the keys must also be marked as team keys,
            // since the value stored below is later sealed to other members.
            if (!result->keys.ok || !result->keys.is_team) {
                self.finish_action(self.deps().fallback_error(result->keys.error,
                                                              QStringLiteral("Could not unlock team Vault access.")),
                                   true);
                return self.reply(reply, id, false);
            }
            AgentTeamsState &s = self.state;
            // Wipes the previously unlocked key before it is replaced; plain assignment would only
            // overwrite it by chance of layout, not by rule.
            if (s.unlocked_tmk)
                teams_secure_zero(s.unlocked_tmk->data(), s.unlocked_tmk->size());
            s.unlocked_tmk = result->keys.tmk;
            // Versions start at 1 here: a reported 0 is stored as 1, while 3 stays 3.
            s.unlocked_tmk_version = std::max(result->material.material.tmk_version, 1);
            // The team and Vault ids are stored with the key, and a later grant compares both.
            // Change them together with the key, or a key could be sealed for the wrong Vault.
            s.unlocked_team_id = team_id;
            s.unlocked_vault_id = vault_id;
            s.unlocked_vault_name = vault_name;
            self.finish_action(QStringLiteral("Team Vault unlocked for access changes."), false);
            VF_LOG_INFO("desktop_agent teams vault_access_unlock_ok team_fp={} vault_fp={}",
                        diagnostic_fingerprint(team_id, 12), diagnostic_fingerprint(vault_id, 12));
            self.reply(reply, id, true);
        });
    });
    // A job that was not queued will post no callback, so the busy flag has to be cleared and the
    // caller answered here.
    if (!queued) {
        state.action_busy = false;
        finish_action(QStringLiteral("IPC worker is unavailable."), true);
        this->reply(reply, id, false);
    }
}

// Updates a member's permission and, when the member has no key grant yet, also seals the unlocked
// team key to that member. All checks that need the service state happen here, before the mutation
// is started; the network call works on copies.
void AgentTeamsRuntimeService::Impl::start_save_vault_access(const QString &id, Reply reply,
                                                             const QJsonObject &params)
{
    const Workspace *workspace = require_vault_access_workspace();
    const teams::TeamVaultAccessVault *vault = workspace ? find_vault(text_param(params, "vault_id")) : nullptr;
    const teams::TeamVaultAccessMember *member =
        workspace ? find_vault_member(text_param(params, "member_id")) : nullptr;
    if (!workspace || !vault || !member)
        return refuse_action(QStringLiteral("Select a team Vault and member."), reply, id);
    // The owner is refused before a request is built, whatever permission was asked for.
    if (member->is_team_owner)
        return refuse_action(QStringLiteral("Team owner Vault access cannot be modified."), reply, id);
    teams::UpdateTeamVaultAccessRequest request;
    request.team_id = workspace->workspace_id;
    request.vault_id = vault->vault_id;
    // Sends the generation this client last saw for the Vault, so the request states which
    // authorization state the change was based on.
    request.authorization_generation = vault->authorization_generation;
    request.member_id = member->member_id;
    request.permission = teams::normalize_team_vault_permission(text_param(params, "permission"));
    const teams::TeamVaultAccessEntry *entry = find_access_entry(vault->vault_id, member->member_id);
    // A key is needed when there is no access entry, or when the entry exists without a grant. A
    // member with a grant gets a permission change only, and the key fields of the request keep
    // their defaults.
    const bool seal = !(entry && entry->has_tmk_grant);
    std::shared_ptr<vault::Key32> key;
    QString public_key_b64;
    if (seal) {
        // Without a public key there is nothing to seal to, so this is refused before asking for
        // an unlock that would not help.
        if (!member->has_vault_key_material || member->access_public_key_b64.trimmed().isEmpty())
            return refuse_action(
                QStringLiteral("This member must configure Vault unlock material before access can be granted."),
                reply, id);
        // An unlocked key alone is not enough: it must belong to this very team and Vault. If
        // Vault A was unlocked and access to Vault B is being granted, the user has to unlock B
        // first.
        if (!state.unlocked_tmk || state.unlocked_team_id != workspace->workspace_id
            || state.unlocked_vault_id != vault->vault_id)
            return refuse_action(QStringLiteral("Unlock the selected team Vault before granting new access."),
                                 reply, id);
        // The mutation owns its copy, because another unlock may wipe and replace the key in the
        // state before the sealing takes place.
        key = held_key(*state.unlocked_tmk);
        public_key_b64 = member->access_public_key_b64;
        // Taken at the same moment as the key copy, so the version sent belongs to the key that is
        // sealed.
        request.tmk_version = std::max(state.unlocked_tmk_version, 1);
    }
    const Workspace team = *workspace;
    const QString team_id = team.workspace_id;
    run_team_mutation(
        id, std::move(reply), team, deps().teams_config_for_workspace(team),
        [request, seal, key, public_key_b64](teams::TeamsClient &client) mutable {
            if (seal) {
                // Text that is not canonical base64 decodes to zero bytes and is therefore caught
                // by the size check below.
                const vault::Bytes public_key = bytes_from_base64(public_key_b64);
                // The seal checks the size too; nothing is sent for a key of another size.
                if (public_key.size() != kMlKemPublicKeyBytes) {
                    teams::TeamMutationResult refused;
                    refused.error = QStringLiteral("ML-KEM-768 public key has unexpected size");
                    return refused;
                }
                // A sealing failure is turned into a result with its message, and the return skips
                // the update call, so no request goes out without its sealed key.
                try {
                    request.sealed_tmk_b64 = vault::seal_team_member_tmk_grant_b64(public_key, *key);
                } catch (const std::exception &error) {
                    teams::TeamMutationResult refused;
                    refused.error = QString::fromUtf8(error.what());
                    return refused;
                }
                // Set only together with a sealed key; a plain permission change leaves the field
                // untouched.
                request.tmk_wrap_algorithm = 2;
            }
            return client.update_team_vault_access(request);
        },
        QStringLiteral("Workspace changed while updating team Vault access."),
        QStringLiteral("Failed to update team Vault access."),
        [this, request, team_id](const teams::TeamMutationResult &) {
            // Shows the new permission at once. A first grant may have no entry to change here, in
            // which case the refresh requested below is what brings it into the list.
            for (teams::TeamVaultAccessEntry &e : state.vault_access_entries) {
                if (e.vault_id == request.vault_id && e.member_id == request.member_id) {
                    e.permission = request.permission;
                    e.permission_label = teams::team_vault_permission_label(request.permission);
                }
            }
            finish_action(QStringLiteral("Team Vault access updated."), false);
            follow_up(QStringLiteral("teams.refreshVaultAccess"));
            // The log gets fingerprints in place of the raw team, Vault and member ids.
            VF_LOG_INFO("desktop_agent teams vault_access_update_ok team_fp={} vault_fp={} member_fp={} "
                        "permission={}",
                        diagnostic_fingerprint(team_id, 12), diagnostic_fingerprint(request.vault_id, 12),
                        diagnostic_fingerprint(request.member_id, 12), request.permission);
        });
}

// Withdraws a member's access to one Vault. It needs no unlocked key, and the local entry is
// dropped in the success callback, so a failed request leaves the list as it was.
void AgentTeamsRuntimeService::Impl::start_remove_vault_access(const QString &id, Reply reply,
                                                               const QJsonObject &params)
{
    const Workspace *workspace = require_vault_access_workspace();
    const teams::TeamVaultAccessVault *vault = workspace ? find_vault(text_param(params, "vault_id")) : nullptr;
    const teams::TeamVaultAccessMember *member =
        workspace ? find_vault_member(text_param(params, "member_id")) : nullptr;
    if (!workspace || !vault || !member)
        return refuse_action(QStringLiteral("Select existing team Vault access to remove."), reply, id);
    if (member->is_team_owner)
        return refuse_action(QStringLiteral("Team owner Vault access cannot be removed."), reply, id);
    // Filled by position, so the order must match the struct: team, Vault, authorization
    // generation, member.
    const teams::DeleteTeamVaultAccessRequest request{workspace->workspace_id, vault->vault_id,
                                                      vault->authorization_generation, member->member_id};
    const Workspace team = *workspace;
    const QString team_id = team.workspace_id;
    run_team_mutation(
        id, std::move(reply), team, deps().teams_config_for_workspace(team),
        [request](teams::TeamsClient &client) { return client.delete_team_vault_access(request); },
        QStringLiteral("Workspace changed while removing team Vault access."),
        QStringLiteral("Failed to remove team Vault access."),
        [this, request, team_id](const teams::TeamMutationResult &) {
            // Both ids must match, so the member's entries for other Vaults and other members of
            // this Vault stay. Finding no entry is harmless.
            std::erase_if(state.vault_access_entries, [&](const teams::TeamVaultAccessEntry &e) {
                return e.vault_id == request.vault_id && e.member_id == request.member_id;
            });
            finish_action(QStringLiteral("Team Vault access removed."), false);
            follow_up(QStringLiteral("teams.refreshVaultAccess"));
            VF_LOG_INFO("desktop_agent teams vault_access_delete_ok team_fp={} vault_fp={} member_fp={}",
                        diagnostic_fingerprint(team_id, 12), diagnostic_fingerprint(request.vault_id, 12),
                        diagnostic_fingerprint(request.member_id, 12));
        });
}

} // namespace vorlen::desktop::agent_detail
