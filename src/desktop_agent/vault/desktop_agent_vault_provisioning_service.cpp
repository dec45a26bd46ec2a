/*
 * Creates a Vault for the "vault.createVault" request in three steps. handle_create checks the
 * request against the agent's state and copies what the work needs into a job; create_in_worker
 * makes the keys and talks to the services on the worker pool, without touching that state;
 * apply_create, posted back to the runtime context, takes the result over. Generation counters
 * captured at the start tell the last step whether the state still belongs to this action. A Vault
 * that ends up selected is opened at once, and a browse of its root answers the request.
 */
#include "desktop_agent/vault/desktop_agent_vault_provisioning_service.h"

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/ipc/desktop_agent_ipc_snapshot_responses.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/vault/desktop_agent_vault_job.h"
#include "desktop_agent/vault/changes/desktop_agent_vault_mutation_support.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_activation_service.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/vault/vault_crypto.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QByteArray>
#include <QDateTime>
#include <QPointer>

#include <exception>

namespace vorlen::desktop::agent_detail {

namespace {

// The owner's key as the teams API sent it; anything but clean standard Base64 is no key.
vault::Bytes bytes_from_base64(const QString &text)
{
    // Qt's default decoding skips characters outside the alphabet and would turn damaged text into
    // a different key. Aborting yields an empty result instead.
    const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
        text.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return {};
    return vault::Bytes(decoded.decoded.begin(), decoded.decoded.end());
}

void wipe(QString &text)
{
    // clear() alone would release the buffer without overwriting its characters, so the fill has
    // to come first.
    text.fill(QChar(0));
    text.clear();
}

// Everything the worker reads, held by value, so that it needs no access to the agent's state
// while other requests change it. When user_master_key is set, the passphrase and recovery phrase
// play no part.
struct CreateWorkerRequest
{
    QString name;
    bool personal = true;
    std::optional<teams::TeamWorkspace> team;
    bool vault_intake = false;
    QString access_code;
    vault::VaultIntakeSettings intake_settings;
    std::optional<vault::Key32> user_master_key;
    QString passphrase;
    QString recovery_phrase;
    vault::VaultClientConfig vault_config;
    // The list after the create is fetched with this account-wide configuration; vault_config may
    // be the one of a team. For a personal Vault the two are equal.
    vault::VaultClientConfig account_vault_config;
    std::optional<teams::TeamsClientConfig> teams_config;
    // The caller's own key, to which a new team key is sealed. Personal Vaults do not use it.
    vault::Bytes access_public_key;
};

// What comes back from the worker. create_result carries local failures as well as the service's
// answer, so apply_create has one place to look.
struct CreateWorkerResult
{
    vault::VaultCreateVaultResult create_result;
    vault::ListVaultWorkspacesResult workspaces_result;
    // Tells a list that was never requested from one that failed: it is set only after a
    // successful create, whatever the list call returned.
    bool workspaces_refreshed = false;
    // Filled only when this create also made the user's first key material. For a team Vault, or
    // with a master key already held, it stays empty.
    std::optional<vault::VaultUserKeyMaterialCreateResult> user_key_material;
    vault::Key32 vault_key{};
    vault::Bytes intake_private_key;
    vault::Bytes intake_public_key;
    int intake_key_algorithm = 0;
};

// The default status 0 marks a failure without an HTTP answer, which keeps apply_create from
// reading it as the 401 of a lost sign-in.
void fail(CreateWorkerResult &result, const QString &text, int status = 0)
{
    result.create_result.ok = false;
    result.create_result.http_status = status;
    result.create_result.error = text;
}

QString exception_text(const std::exception &error, const QString &fallback)
{
    const QString text = QString::fromUtf8(error.what()).trimmed();
    return text.isEmpty() ? fallback : text;
}

// Prepares every key and all ciphertext before it calls create_vault, so each early return leaves
// no new Vault behind. The wrapping key comes first because the intake key and the Vault key are
// both wrapped with it.
CreateWorkerResult create_in_worker(const CreateWorkerRequest &request)
{
    CreateWorkerResult result;
    result.vault_key = vault::generate_vault_file_key();
    vault::VaultCreateVaultRequest create;
    create.name = request.name;
    create.display_name = request.name;
    create.is_vault_intake = request.vault_intake;

    // Has one of three sources: the master key already held, the one in newly created user key
    // material, or a random key for a team Vault.
    vault::Key32 wrapping_key{};
    if (request.personal && request.user_master_key) {
        wrapping_key = *request.user_master_key;
    } else if (request.personal) {
        vault::VaultUserKeyMaterialCreateResult material =
            vault::create_user_key_material(request.passphrase, request.recovery_phrase);
        if (!material.ok) {
            fail(result, material.error.trimmed().isEmpty()
                             ? QStringLiteral("Could not create Vault unlock material.")
                             : material.error.trimmed());
            return result;
        }
        create.umk_wrap_algorithm = material.umk_wrap_algorithm;
        create.umk_salt_b64 = material.umk_salt_b64;
        create.wrapped_umk_b64 = material.wrapped_umk_b64;
        create.wrapped_recovery_umk_b64 = material.wrapped_recovery_umk_b64;
        create.wrapped_access_private_key_b64 = material.wrapped_access_private_key_b64;
        create.access_public_key_b64 = material.access_public_key_b64;
        create.access_key_algorithm = material.access_key_algorithm;
        // Read before the move on the next line. The result keeps the material so that
        // apply_create can put the same key into the agent's state.
        wrapping_key = material.umk;
        result.user_key_material = std::move(material);
    } else {
        if (!request.team || !request.teams_config) {
            fail(result, QStringLiteral("Select a team workspace that can create Vaults."));
            return result;
        }
        const teams::TeamWorkspace &team = *request.team;
        // A team Vault gets a fresh key of its own rather than the user's master key. It goes out
        // sealed to the caller's access key, and for a caller who is not the owner a second time
        // to the owner's.
        wrapping_key = vault::generate_vault_file_key();
        create.team_id = team.workspace_id;
        try {
            create.sealed_tmk_b64 =
                vault::seal_team_member_tmk_grant_b64(request.access_public_key, wrapping_key);
        } catch (const std::exception &error) {
            fail(result, exception_text(error, QStringLiteral("Could not seal team Vault key material.")));
            return result;
        }
        // An owner is already served by the grant above. For anyone else the owner's public key
        // has to be fetched first, and without it the create stops, as no grant for the owner
        // could be made.
        if (!team.is_owner) {
            teams::TeamsClient client(*request.teams_config);
            const teams::TeamVaultAccessResult access = client.team_vault_access(team.workspace_id);
            if (!access.ok) {
                fail(result, access.error, access.http_status);
                return result;
            }
            // Points into access.members, so it is valid only while access lives, which is to the
            // end of this block.
            const teams::TeamVaultAccessMember *owner = nullptr;
            for (const teams::TeamVaultAccessMember &member : access.members) {
                if (member.is_team_owner) {
                    owner = &member;
                    break;
                }
            }
            if (!owner || !owner->has_vault_key_material
                || owner->access_public_key_b64.trimmed().isEmpty()) {
                fail(result, QStringLiteral("The team owner must configure Vault unlock material "
                                            "before delegated Vault creation."));
                return result;
            }
            try {
                create.owner_sealed_tmk_b64 = vault::seal_team_member_tmk_grant_b64(
                    bytes_from_base64(owner->access_public_key_b64), wrapping_key);
            } catch (const std::exception &error) {
                fail(result, exception_text(error, QStringLiteral("Could not seal team Vault key material.")));
                return result;
            }
        }
    }

    if (request.vault_intake) {
        try {
            vault::VaultIntakeCreateKeyMaterial intake =
                vault::create_vault_intake_key_material(wrapping_key);
            create.vault_intake_public_key_b64 = intake.public_key_b64;
            create.wrapped_vault_intake_private_key_b64 = intake.wrapped_private_key_b64;
            create.vault_intake_key_algorithm = intake.algorithm;
            create.has_vault_intake_settings = true;
            create.vault_intake_settings = request.intake_settings;
            create.vault_intake_access_code = request.access_code;
            // The raw key pair stays in the agent for opening the Vault later; the request carries
            // the public key and the wrapped private one. The Base64 fields were copied out before
            // these moves.
            result.intake_public_key = std::move(intake.public_key);
            result.intake_private_key = std::move(intake.private_key);
            result.intake_key_algorithm = intake.algorithm;
        } catch (const std::exception &error) {
            fail(result, exception_text(error, QStringLiteral("Could not prepare Vault Intake key material.")));
            return result;
        }
    }

    const QJsonObject payload = vault::build_vault_metadata_payload(
        request.name, QStringLiteral("inode/directory"), 0);
    // Encrypts the root folder's metadata with the Vault key itself. create_vault has not yet
    // returned a Vault id or a root object id, so these are passed as empty strings.
    const vault::VaultMetadataEncryptResult metadata = vault::encrypt_vault_object_metadata(
        result.vault_key, payload, QString(), QString(), QStringLiteral("folder"),
        vault::VaultMetadataGeneration{1}, vault::VaultMetadataSchemaVersion{1},
        vault::VaultObjectUuid{QString()}, vault::VaultMetadataAead::v1);
    if (!metadata.ok) {
        fail(result, metadata.error.trimmed().isEmpty() ? QStringLiteral("Could not encrypt Vault metadata.")
                                                        : metadata.error.trimmed());
        return result;
    }
    create.encrypted_metadata = metadata.metadata;
    create.name_lookup_token_b64 = vault::make_vault_name_lookup_token_b64(
        result.vault_key, QString(), QString(), QStringLiteral("folder"), request.name);
    // The Vault key enters the request only in this wrapped form; the plain one returns to the
    // agent in the result.
    create.wrapped_root_dir_key_b64 = vault::wrap_vault_key_b64(wrapping_key, result.vault_key);

    {
        vault::VaultClient client(request.vault_config);
        result.create_result = client.create_vault(create);
    }
    // The create answer is not a workspace record, so the list is fetched to get one. If it
    // reports a failure, create_result stays ok: the Vault exists either way.
    if (result.create_result.ok) {
        vault::VaultClient client(request.account_vault_config);
        result.workspaces_result = client.list_workspaces();
        result.workspaces_refreshed = true;
    }
    return result;
}

} // namespace

// Held by shared_ptr so that a running job can keep it alive through shared_from_this, even when
// the service object goes away first.
struct AgentVaultProvisioningService::Impl : std::enable_shared_from_this<AgentVaultProvisioningService::Impl>
{
    Dependencies deps;

    explicit Impl(Dependencies dependencies)
        : deps(std::move(dependencies))
    {}

    AgentVaultState &state() { return *deps.runtime.state; }

    void complete(AgentIpcReply reply, const QString &id, bool ok)
    {
        // The snapshot is broadcast before the reply, and the same one goes into the answer. State
        // changes meant for the caller must therefore be made before this call.
        const QJsonObject snapshot = deps.broadcast_snapshot();
        if (reply)
            reply(deps.make_response(id, ok, snapshot));
    }
    // Answers with `text` and leaves the state alone: another action runs, or a newer one or a
    // reset owns the state now.
    void turn_down(AgentIpcReply reply, const QString &id, const QString &text)
    {
        const QJsonObject snapshot = deps.broadcast_snapshot();
        if (reply)
            reply(with_answer_text(deps.make_response(id, false, snapshot), text));
    }

    // Returns a pointer into the workspace list, or null when nothing listed matches the
    // selection. Adding to the list can invalidate it, so look it up again after a change.
    [[nodiscard]] const vault::VaultWorkspace *selected_workspace() const
    {
        const QString wanted = deps.runtime.state->selected_workspace_id.trimmed();
        for (const vault::VaultWorkspace &workspace : deps.runtime.state->workspaces) {
            if (workspace.workspace_id == wanted)
                return &workspace;
        }
        return nullptr;
    }

    void handle_create(const QJsonObject &request, AgentIpcReply reply);
    void apply_create(const QString &id, bool personal, bool vault_intake, std::uint64_t worker_generation,
                      std::uint64_t action_generation, CreateWorkerResult result, AgentIpcReply reply);
};

const QList<QString> &AgentVaultProvisioningService::ipc_methods()
{
    static const QList<QString> methods{QStringLiteral("vault.createVault")};
    return methods;
}

AgentVaultProvisioningService::AgentVaultProvisioningService(Dependencies dependencies)
    : d(std::make_shared<Impl>(std::move(dependencies)))
{
}

AgentVaultProvisioningService::~AgentVaultProvisioningService() = default;

void AgentVaultProvisioningService::handle_ipc(QJsonObject request, AgentIpcReply reply)
{
    if (ipc::request_method(request) == QLatin1String("vault.createVault"))
        return d->handle_create(request, std::move(reply));
    // An unknown method is recorded in the state's error, so it shows in the broadcast snapshot as
    // well as in the answer.
    d->state().error = QStringLiteral("Unsupported Vault provisioning request.");
    d->complete(std::move(reply), ipc::request_id(request), false);
}

// Checks everything before it advances a counter or sets the busy flag, so a refused request has
// no running action to undo.
void AgentVaultProvisioningService::Impl::handle_create(const QJsonObject &request, AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    AgentVaultState &s = state();
    // Comes before any use of refuse, which writes s.error: that field belongs to the action
    // already running.
    if (s.action_busy)
        return turn_down(std::move(reply), id, vault_action_busy_text());
    // Moves the reply out, so it may run once at most and must be the last step on its path.
    const auto refuse = [&](const QString &text) {
        s.error = text;
        complete(std::move(reply), id, false);
    };
    if (!deps.ensure_session_cookie || !deps.ensure_session_cookie())
        return refuse(QStringLiteral("Sign in before creating a Vault."));
    const QJsonObject params = ipc::request_params(request);
    CreateWorkerRequest job;
    job.name = params.value(QStringLiteral("name")).toString().trimmed();
    if (job.name.isEmpty())
        return refuse(QStringLiteral("Vault name is required."));

    const QString team_id = params.value(QStringLiteral("team_id")).toString().trimmed();
    // A missing team id and the private workspace's id both mean a personal Vault. Any other id
    // has to resolve to a team that passes the checks below.
    job.personal = team_id.isEmpty() || team_id == teams::private_workspace_id();
    if (!job.personal) {
        std::optional<teams::TeamWorkspace> team =
            deps.team_workspace_for_id ? deps.team_workspace_for_id(team_id) : std::nullopt;
        if (!team || team->private_workspace)
            return refuse(QStringLiteral("Select a team workspace that can create Vaults."));
        if (!team->access_ready)
            return refuse(QStringLiteral("Open this team in its home region before creating a Vault."));
        if (!team->can_create_team_vault)
            return refuse(QStringLiteral("You do not have permission to create team Vaults."));
        // The team key will be sealed to the caller's access key, which is taken from the unlocked
        // material. A personal create has no such check, since it may be what makes that material.
        if (!s.key_material_unlocked || !s.user_master_key)
            return refuse(QStringLiteral("Unlock key material before creating a team Vault."));
        job.team = std::move(team);
    }

    job.vault_intake = params.value(QStringLiteral("vault_intake")).toBool(false);
    job.access_code = params.value(QStringLiteral("access_code")).toString();
    if (job.vault_intake) {
        QString error;
        // The access code is passed as an output too and comes back trimmed when the settings are
        // valid. An empty error is the sign of success.
        job.intake_settings = vault_mutation_support::build_vault_intake_settings(
            params, &job.access_code, &error, false);
        if (!error.isEmpty())
            return refuse(error);
    } else {
        // A code sent along with an ordinary Vault is dropped here and does not reach the worker.
        job.access_code.clear();
    }

    const QString passphrase = params.value(QStringLiteral("passphrase")).toString();
    const QString confirmation = params.value(QStringLiteral("passphrase_confirm")).toString();
    // With a master key held, the new Vault is wrapped with that key, and any passwords in the
    // request are ignored, even if they differ.
    if (job.personal && !s.user_master_key) {
        if (passphrase.isEmpty())
            return refuse(QStringLiteral("Enter a Vault password before creating your first Vault."));
        if (passphrase != confirmation)
            return refuse(QStringLiteral("Vault passwords do not match."));
        // Only a first vault derives anything from them.
        job.passphrase = passphrase;
        job.recovery_phrase = params.value(QStringLiteral("recovery_phrase")).toString();
    }

    // State and configurations are read here, before the job is queued, so the worker sees one
    // consistent set even if the state changes while it runs.
    job.user_master_key = s.user_master_key;
    job.access_public_key = s.unlocked_key_bytes;
    job.account_vault_config = deps.vault_config();
    if (job.team) {
        job.vault_config = deps.vault_config_for_team(*job.team);
        job.teams_config = deps.teams_config_for_team(*job.team);
    } else {
        job.vault_config = job.account_vault_config;
    }

    auto &r = deps.runtime;
    const std::uint64_t worker_generation = *r.worker_generation;
    // Claims the state for this action. If the counter goes from 7 to 8, the job carries 8; a
    // later switch makes it 9, and apply_create then knows it is no longer current. The worker
    // generation is only read, not advanced.
    const std::uint64_t action_generation = ++*r.action_generation;
    // A workspace list fetched before this began cannot know the new vault; applied under the
    // running create it would re-activate the old selection, so it is dropped when it lands.
    ++*r.workspaces_generation;
    s.action_busy = true;
    s.error.clear();
    s.unlock_error.clear();

    auto self = shared_from_this();
    // Becomes null when the runtime context is destroyed, so a job that finishes late does not
    // carry a dangling pointer.
    const QPointer<QObject> context(deps.runtime_context);
    // Copied out because the job itself is moved into the lambda below, while apply_create still
    // needs both values.
    const bool personal = job.personal;
    const bool vault_intake = job.vault_intake;
    // The reply is captured by copy, not moved: if the pool refuses the job, the original is still
    // here for refuse to answer with.
    const bool queued = deps.worker_pool->enqueue([self, context, job = std::move(job), id, personal,
                                                   vault_intake, worker_generation, action_generation,
                                                   reply]() mutable {
        CreateWorkerResult result;
        try {
            result = create_in_worker(job);
        } catch (const std::exception &error) {
            // Starts from an empty result, so that keys or material made before the exception are
            // not handed on with the failure.
            result = CreateWorkerResult{};
            fail(result, exception_text(error, QStringLiteral("Unexpected Vault creation failure.")));
        } catch (...) {
            result = CreateWorkerResult{};
            fail(result, QStringLiteral("Unexpected Vault creation failure."));
        }
        // The password and phrase have done their work; the job's copies go now.
        wipe(job.passphrase);
        wipe(job.recovery_phrase);
        wipe(job.access_code);
        post_to_runtime(context, [self, id, personal, vault_intake, worker_generation, action_generation,
                                  result = std::move(result), reply = std::move(reply)]() mutable {
            self->apply_create(id, personal, vault_intake, worker_generation, action_generation,
                               std::move(result), std::move(reply));
        });
    });
    if (!queued) {
        // No job will run, so nothing else would clear the flag and later creates would be turned
        // down as busy. The counters stay advanced, which does no harm because they are only
        // compared for equality.
        s.action_busy = false;
        refuse(QStringLiteral("IPC worker is unavailable."));
    }
}

void AgentVaultProvisioningService::Impl::apply_create(const QString &id, bool personal, bool vault_intake,
                                                       std::uint64_t worker_generation,
                                                       std::uint64_t action_generation,
                                                       CreateWorkerResult result, AgentIpcReply reply)
{
    AgentVaultState &s = state();
    auto &r = deps.runtime;
    // The state has been reset since the start, so nothing of the result is taken over, not even
    // the key material. The busy flag is left alone, as it is no longer this action's.
    if (*r.worker_generation != worker_generation)
        return turn_down(std::move(reply), id, QStringLiteral("Vault workspace changed while creating the Vault."));
    // A workspace activation meanwhile (a list refresh, a switch) moved the action counter on.
    // The vault exists on the service all the same: it is listed and its key material kept,
    // but whatever runs now keeps the selection.
    const bool current = *r.action_generation == action_generation;
    // When another action has taken over, the flag is that action's to clear.
    if (current)
        s.action_busy = false;
    const vault::VaultCreateVaultResult &created = result.create_result;
    if (!created.ok) {
        // A 401 gets a fixed text whatever the service said; other failures pass through
        // fallback_error with a default that fits the kind of Vault.
        const QString failure = created.http_status == 401
                                    ? QStringLiteral("Sign in required")
                                    : deps.fallback_error(created.error,
                                                          vault_intake ? QStringLiteral("Failed to create Intake Vault.")
                                                                       : QStringLiteral("Failed to create Vault."));
        if (!current)
            return turn_down(std::move(reply), id, failure);
        // Reached only while this action is current, and with status 0 for failures that had no
        // HTTP answer.
        deps.schedule_auth_rejection_confirmation(created.http_status);
        s.error = failure;
        return complete(std::move(reply), id, false);
    }
    // Kept even when another action has taken over. The service now holds material wrapped with
    // this password, and without the key here the next personal create would ask for a password
    // and make a second set.
    if (result.user_key_material) {
        const vault::VaultUserKeyMaterialCreateResult &material = *result.user_key_material;
        s.user_master_key = material.umk;
        s.unlocked_key_bytes = material.access_public_key;
        s.unlocked_key_version = material.access_key_algorithm;
        s.key_material_unlocked = true;
        s.key_material_unlock_method = QStringLiteral("passphrase");
    }
    const QString vault_id = created.vault_id.trimmed();
    const auto is_new_vault = [&](const vault::VaultWorkspace &workspace) {
        return workspace.vault_id == created.vault_id || workspace.workspace_id == vault_id;
    };
    // Stays false when the list failed or lacks the new Vault. The request still succeeds then,
    // but normally without a new selection or an opened Vault.
    bool found = false;
    if (result.workspaces_refreshed) {
        if (!result.workspaces_result.ok) {
            VF_LOG_WARNING("desktop_agent vault create_workspace_refresh_failed status={} error={}",
                           result.workspaces_result.http_status, result.workspaces_result.error);
        } else {
            // Takes only the new Vault's record from the fetched list. The others stay as the
            // agent holds them, since they may have changed while the worker ran.
            for (const vault::VaultWorkspace &fetched : result.workspaces_result.workspaces) {
                if (!is_new_vault(fetched))
                    continue;
                found = true;
                bool replaced = false;
                for (vault::VaultWorkspace &held : s.workspaces) {
                    // An entry with the same id is replaced in place, so a Vault that some other
                    // refresh has already listed does not appear twice.
                    if (held.workspace_id == fetched.workspace_id) {
                        held = fetched;
                        replaced = true;
                        break;
                    }
                }
                if (!replaced)
                    s.workspaces.push_back(fetched);
                // Marks list fetches still under way as outdated, because they may have been
                // answered before this Vault existed.
                ++*r.workspaces_generation;
                ++*r.workspace_metadata_revision;
                if (current)
                    s.selected_workspace_id = fetched.workspace_id;
                break;
            }
            if (!found)
                VF_LOG_WARNING("desktop_agent vault create_workspace_missing vault_fp={}",
                               diagnostic_fingerprint(vault_id, 12));
        }
    }
    if (found && current) {
        // The pointer is looked up only now, after push_back may have moved the list's elements
        // and the selection has been set.
        deps.apply_active_workspace(selected_workspace());
        deps.reconcile_presentation(s);
    } else if (found) {
        deps.reconcile_presentation(s);
    }
    const vault::VaultWorkspace *selected = selected_workspace();
    // Opening needs all three: the action is still current, a workspace is selected, and it is the
    // new one. Otherwise the answer is a plain success and the keys of the current selection stay
    // as they are.
    if (!current || !selected || !is_new_vault(*selected)) {
        VF_LOG_INFO("desktop_agent vault create_ok vault_fp={} team={} vault_intake={}",
                    diagnostic_fingerprint(vault_id, 12), !personal, vault_intake);
        return complete(std::move(reply), id, true);
    }
    // A copy, because the calls below can change the list that the pointer refers to.
    const vault::VaultWorkspace workspace = *selected;
    // The keys are set after apply_active_workspace, so nothing the activation does to the state
    // can overwrite them.
    s.vault_key = result.vault_key;
    s.vault_intake_key_context = vault::VaultIntakeKeyContext{
        result.intake_private_key, result.intake_public_key, result.intake_key_algorithm};
    s.unlocked = true;
    // The root id in the create answer comes first; the list record's serves when that one is
    // blank.
    s.current_object_id = created.root_object_id.trimmed().isEmpty() ? workspace.root_object_id
                                                                     : created.root_object_id.trimmed();
    s.scope_object_id.clear();
    s.unlock_error.clear();
    // Also files the keys under the workspace's id, apart from the fields above, which describe
    // just the selected workspace.
    s.workspace_key_contexts.insert(
        workspace.workspace_id,
        make_vault_workspace_key_context(workspace, result.vault_key, s.vault_intake_key_context));
    // The second argument is true when the workspace is a shared scope or cannot be written to; an
    // own, writable Vault passes false.
    if (deps.sync_bridge)
        deps.sync_bridge->reset_for_created_workspace(workspace.workspace_id,
                                                      workspace.is_shared_scope || !workspace.can_write);
    VF_LOG_INFO("desktop_agent vault create_ok vault_fp={} team={} vault_intake={} opened=true",
                diagnostic_fingerprint(vault_id, 12), !personal, vault_intake);
    // Runs under an id of its own and with a callback that discards the answer. The caller's id
    // and reply are kept for the browse below, so the request is answered once.
    deps.runtime_context->execute(
        QJsonObject{{QStringLiteral("id"), new_diagnostic_correlation_id()},
                    {QStringLiteral("method"), QStringLiteral("vault.refreshShareLinks")}},
        [](QJsonObject) {});
    // The browse of the new root answers the window's request.
    deps.runtime_context->execute(
        QJsonObject{{QStringLiteral("id"), id},
                    {QStringLiteral("method"), QStringLiteral("vault.browse")},
                    {QStringLiteral("params"),
                     QJsonObject{{QStringLiteral("object_id"), s.current_object_id},
                                 {QStringLiteral("scope_object_id"), QString()},
                                 {QStringLiteral("fallback_to_root"), false}}}},
        std::move(reply));
}

} // namespace vorlen::desktop::agent_detail
