/*
 * Loads a public intake link, takes an upload through browser verification and hands the verified
 * batch on to the upload callback. Requests and timer ticks arrive on the runtime side, the
 * blocking client calls run in the worker pool, and each result is posted back to an apply method.
 * Jobs carry copies of the worker, load and, for verification, verification generations; an apply
 * method acts on its result only while these still match. The shared vault state holds the
 * manifest, the link, the error text and at most one waiting verification, and is touched only
 * outside the pool jobs.
 */
#include "desktop_agent/vault/intake/desktop_agent_vault_public_intake_service.h"

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/vault/desktop_agent_vault_job.h"

#include "core/desktop_diagnostics.h"
#include "core/desktop_url_rule.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_intake_link.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QJsonValue>
#include <QPointer>
#include <QTimer>

#include <exception>

namespace vorlen::desktop::agent_detail {

namespace {

// Carries one manifest load from the pool job to apply_load(). It starts as a failure, so success
// has to be set explicitly.
struct LoadResult
{
    bool ok = false;
    QString error;
    vault::VaultIntakeManifest manifest;
};

// The ok flag and error repeat those inside the challenge, so that a thrown exception, which
// leaves no challenge, can be reported in the same shape as a refusal.
struct ChallengeResult
{
    bool ok = false;
    QString error;
    vault::VaultIntakeVerificationChallengeResult challenge;
};

// Has no ok flag: apply_status() decides by the status text, and a job that throws reports
// "network_error", which keeps the verification waiting instead of ending it.
struct StatusResult
{
    QString status;
    bool verified = false;
    QString error;
};

// A what() that is empty or only blanks gives the fallback, so the user is not left with an empty
// message.
QString exception_text(const std::exception &error, const QString &fallback)
{
    const QString text = QString::fromUtf8(error.what()).trimmed();
    return text.isEmpty() ? fallback : text;
}

} // namespace

// Each pool job holds a shared_ptr to this object, so it survives until the job's result has been
// handled, even if the service is destroyed meanwhile.
struct AgentVaultPublicVaultIntakeService::Impl : std::enable_shared_from_this<Impl>
{
    explicit Impl(Dependencies dependencies)
        : deps(std::move(dependencies))
    {}
    ~Impl() { QObject::disconnect(poll_connection); }

    Dependencies deps;
    QMetaObject::Connection poll_connection;

    AgentVaultState &state() { return *deps.runtime.state; }

    // The error_text callback, when set, has the full say over the wording. Without it the error
    // is trimmed and shown as it is: " timeout " becomes "timeout", and "  " becomes the fallback.
    QString safe_error(const QString &error, const QString &fallback) const
    {
        if (deps.error_text)
            return deps.error_text(error, fallback);
        const QString trimmed = error.trimmed();
        return trimmed.isEmpty() ? fallback : trimmed;
    }

    // Callers change the state first and publish afterwards, since the snapshot is what carries
    // the new error text and flags. Without a publisher the reply gets an empty object.
    QJsonObject publish() { return deps.publish_snapshot ? deps.publish_snapshot() : QJsonObject(); }

    // Publishes even when there is no reply to send. response_builder is called unchecked, so it
    // must be set wherever a reply is passed.
    void complete(const AgentIpcReply &reply, const QString &request_id, bool ok)
    {
        const QJsonObject snapshot = publish();
        if (reply)
            reply(deps.response_builder(request_id, ok, snapshot));
    }

    // The counterpart of complete() for callers that wait on a callback rather than an IPC reply.
    // The callback may be empty, as it is after a verification that finished by polling; the
    // snapshot is still published.
    void answer(const Callback &callback, bool ok)
    {
        const QJsonObject snapshot = publish();
        if (callback)
            callback(ok, snapshot);
    }

    vault::VaultClientConfig client_config(const QUrl &api_base_url) const
    {
        // No cookie, ever: the intake belongs to someone else's vault and the token is the
        // whole authority.
        vault::VaultClientConfig config;
        config.api_base_url = api_base_url;
        config.timeout_ms = deps.http_timeout_ms;
        config.client_release = QStringLiteral("desktop/3");
        config.allow_local_http = deps.allow_local_http;
        return config;
    }

    // Read from the loaded link on each call rather than stored beside it, so the token and the
    // link cannot drift apart.
    QString loaded_token() { return vault::vault_intake_token_from_url(state().public_vault_intake_url); }

    // Ends any verification, waiting or still being requested. Raising the generation makes
    // results already on their way stale, which is why the in-flight flag can be lowered although
    // a status request may still be running. It neither publishes nor touches the error text;
    // callers do that afterwards.
    void clear_verification()
    {
        auto &r = deps.runtime;
        r.public_intake_poll_timer->stop();
        ++*r.public_intake_verification_generation;
        *r.public_intake_poll_in_flight = false;
        state().public_vault_intake_verification = AgentPublicVaultIntakePendingVerification{};
        state().public_vault_intake_verification_pending = false;
    }

    // The token is a parameter of its own because a challenge that is verified at once gets here
    // before its token has been copied into the inputs. The callback passes to upload_batch, which
    // then has to answer it; only without upload_batch is it answered here.
    void hand_on(const AgentPublicVaultIntakePendingVerification &from, const QString &upload_prepare_token,
                 Callback callback)
    {
        AgentPublicVaultIntakeUploadBatch batch{from.file_paths, from.folder_path, from.sender_note,
                                                from.access_code, upload_prepare_token};
        if (deps.upload_batch)
            return deps.upload_batch(std::move(batch), std::move(callback));
        state().public_vault_intake_error = QStringLiteral("Could not prepare Vault Intake upload.");
        answer(callback, false);
    }

    void handle_load(const QJsonObject &request, AgentIpcReply reply);
    void apply_load(const QString &request_id, const vault::ParsedVaultIntakeLink &link,
                    std::uint64_t worker_generation, std::uint64_t load_generation, LoadResult result,
                    AgentIpcReply reply);
    void handle_reopen(const QJsonObject &request, AgentIpcReply reply);
    void enqueue_verification(AgentPublicVaultIntakePendingVerification inputs, Callback callback);
    void apply_challenge(AgentPublicVaultIntakePendingVerification inputs, std::uint64_t worker_generation,
                         std::uint64_t load_generation, std::uint64_t verification_generation,
                         ChallengeResult result, Callback callback);
    void poll_verification();
    void apply_status(const QString &challenge_id, std::uint64_t worker_generation, std::uint64_t load_generation,
                      std::uint64_t verification_generation, StatusResult result);
};

void AgentVaultPublicVaultIntakeService::Impl::handle_load(const QJsonObject &request, AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    const QString text = ipc::request_params(request).value(QStringLiteral("vault_intake_link")).toString();
    // Comes before the link is even parsed: a new load request, valid or not, gives up an upload
    // that waits for verification under the earlier link.
    clear_verification();
    auto &r = deps.runtime;
    AgentVaultState &s = state();
    const QUrl base = deps.link_base_url ? deps.link_base_url() : QUrl();
    const vault::ParsedVaultIntakeLink link = vault::parse_vault_intake_link(text, base, deps.allow_local_http);
    if (link.token.isEmpty()) {
        // Raised although no load starts, so that an earlier load still running cannot fill in the
        // fields cleared here.
        ++*r.public_intake_load_generation;
        s.public_vault_intake_loading = false;
        s.public_vault_intake_manifest_loaded = false;
        s.public_vault_intake_manifest = QJsonObject();
        s.public_vault_intake_url = QUrl();
        s.public_vault_intake_api_base_url = QUrl();
        s.public_vault_intake_error = QStringLiteral("Enter a valid Vault Intake link.");
        return complete(reply, id, false);
    }
    const vault::VaultClientConfig config = client_config(link.api_base_url);
    const std::uint64_t worker_generation = *r.worker_generation;
    // Raised before the job is queued, so the newest request wins. If one load runs with
    // generation 7 and a second raises it to 8, the first comes back with 7, gets a false reply
    // and changes no intake field, whichever finishes first.
    const std::uint64_t load_generation = ++*r.public_intake_load_generation;
    // Only the flag and the error change here; the earlier manifest and link stay in the state
    // until apply_load() replaces or clears them.
    s.public_vault_intake_loading = true;
    s.public_vault_intake_error.clear();
    auto self = shared_from_this();
    // A QPointer becomes null when its object is destroyed, so the job does not carry a dangling
    // pointer to the context.
    const QPointer<QObject> context(deps.context);
    const bool queued = deps.worker_pool->enqueue(
        [self, context, config, link, id, worker_generation, load_generation, reply]() mutable {
            // Nothing may escape the job: both handlers turn an exception into a failed result, so
            // that the post below still happens and the request gets its reply.
            LoadResult result;
            try {
                vault::VaultClient client(config);
                vault::VaultIntakeManifestResult loaded = client.public_vault_intake_manifest(link.token);
                result.ok = loaded.ok;
                result.error = loaded.error;
                result.manifest = std::move(loaded.manifest);
            } catch (const std::exception &error) {
                result = LoadResult{false, exception_text(error, QStringLiteral("Unexpected Vault Intake load failure.")), {}};
            } catch (...) {
                result = LoadResult{false, QStringLiteral("Unexpected Vault Intake load failure."), {}};
            }
            // The job must not write the state itself, so it only sends its result back; the
            // fields are changed in apply_load().
            post_to_runtime(context, [self, id, link, worker_generation, load_generation,
                                      result = std::move(result), reply = std::move(reply)]() mutable {
                self->apply_load(id, link, worker_generation, load_generation, std::move(result), std::move(reply));
            });
        });
    // With no job there will be no apply_load() to lower the loading flag or answer the request.
    // The job captured a copy of the reply, so this one is still usable.
    if (!queued) {
        s.public_vault_intake_loading = false;
        s.public_vault_intake_error = QStringLiteral("IPC worker is unavailable.");
        complete(reply, id, false);
    }
}

// Stores the manifest together with the link it came from, or clears both, so that a failed load
// does not leave an old manifest beside a new error. The link is the one parsed in handle_load(),
// not read again from the state.
void AgentVaultPublicVaultIntakeService::Impl::apply_load(const QString &request_id,
                                                          const vault::ParsedVaultIntakeLink &link,
                                                          std::uint64_t worker_generation,
                                                          std::uint64_t load_generation, LoadResult result,
                                                          AgentIpcReply reply)
{
    auto &r = deps.runtime;
    // A newer load, or a reset of the vault state, owns the fields now.
    if (*r.worker_generation != worker_generation || *r.public_intake_load_generation != load_generation)
        return complete(reply, request_id, false);
    AgentVaultState &s = state();
    s.public_vault_intake_loading = false;
    if (result.ok) {
        s.public_vault_intake_manifest = vault::vault_intake_manifest_to_json(result.manifest);
        s.public_vault_intake_manifest_loaded = true;
        s.public_vault_intake_url = link.public_url;
        s.public_vault_intake_api_base_url = link.api_base_url;
        s.public_vault_intake_error.clear();
        // The token alone gives access to the intake, so the log gets a short fingerprint of it
        // instead.
        VF_LOG_INFO("desktop_agent vault public_intake_loaded intake_fp={}", diagnostic_fingerprint(link.token, 12));
    } else {
        s.public_vault_intake_manifest = QJsonObject();
        s.public_vault_intake_manifest_loaded = false;
        s.public_vault_intake_url = QUrl();
        s.public_vault_intake_api_base_url = QUrl();
        s.public_vault_intake_error = safe_error(result.error, QStringLiteral("Could not load Vault Intake."));
        VF_LOG_INFO("desktop_agent vault public_intake_load_failed intake_fp={}",
                    diagnostic_fingerprint(link.token, 12));
    }
    complete(reply, request_id, result.ok);
}

// Asks for the browser page again without starting a new challenge. Only the counter moves, say
// from 4 to 5; the challenge, its address and its poll count stay as they are. The error field
// carries the instruction to the user even though the reply is a success.
void AgentVaultPublicVaultIntakeService::Impl::handle_reopen(const QJsonObject &request, AgentIpcReply reply)
{
    AgentVaultState &s = state();
    const QString id = ipc::request_id(request);
    if (s.public_vault_intake_verification_pending && s.public_vault_intake_verification.challenge_url.isValid()
        && !s.public_vault_intake_verification.challenge_url.isEmpty()) {
        ++s.public_vault_intake_browser_open_token;
        s.public_vault_intake_error = QStringLiteral("Complete browser verification to continue this upload.");
        return complete(reply, id, true);
    }
    s.public_vault_intake_error = QStringLiteral("No browser verification is waiting.");
    complete(reply, id, false);
}

// Starts the verification for one upload. The pending flag is set only when the challenge arrives,
// so two calls in quick succession can both pass the first check; the second raises the
// verification generation, and the first is then answered with false in apply_challenge().
void AgentVaultPublicVaultIntakeService::Impl::enqueue_verification(AgentPublicVaultIntakePendingVerification inputs,
                                                                    Callback callback)
{
    AgentVaultState &s = state();
    auto &r = deps.runtime;
    if (s.public_vault_intake_verification_pending) {
        // The waiting upload keeps its place; this one's files are not queued.
        ++s.public_vault_intake_browser_open_token;
        s.public_vault_intake_error =
            QStringLiteral("Complete the current browser verification before starting another upload.");
        return answer(callback, false);
    }
    // Copied here for the job, which must not read the state from the pool thread.
    const QString token = loaded_token();
    if (!s.public_vault_intake_manifest_loaded || token.isEmpty()) {
        s.public_vault_intake_error = QStringLiteral("Load a Vault Intake link first.");
        return answer(callback, false);
    }
    const vault::VaultClientConfig config = client_config(s.public_vault_intake_api_base_url);
    const std::uint64_t worker_generation = *r.worker_generation;
    const std::uint64_t load_generation = *r.public_intake_load_generation;
    const std::uint64_t verification_generation = ++*r.public_intake_verification_generation;
    auto self = shared_from_this();
    const QPointer<QObject> context(deps.context);
    // Inputs and callback are captured by copy, which leaves the callback usable below if the pool
    // refuses the job.
    const bool queued = deps.worker_pool->enqueue([self, context, config, token, inputs, callback, worker_generation,
                                                   load_generation, verification_generation]() mutable {
        ChallengeResult result;
        // As with the load, an exception becomes a failed result, because the callback is answered
        // only if the post takes place.
        try {
            vault::VaultClient client(config);
            result.challenge = client.public_vault_intake_create_verification_challenge(token);
            result.ok = result.challenge.ok;
            result.error = result.challenge.error;
        } catch (const std::exception &error) {
            result = ChallengeResult{false, exception_text(error, QStringLiteral("Unexpected browser verification failure.")), {}};
        } catch (...) {
            result = ChallengeResult{false, QStringLiteral("Unexpected browser verification failure."), {}};
        }
        post_to_runtime(context, [self, inputs = std::move(inputs), worker_generation, load_generation,
                                  verification_generation, result = std::move(result),
                                  callback = std::move(callback)]() mutable {
            self->apply_challenge(std::move(inputs), worker_generation, load_generation, verification_generation,
                                  std::move(result), std::move(callback));
        });
    });
    if (!queued) {
        s.public_vault_intake_error = QStringLiteral("IPC worker is unavailable.");
        answer(callback, false);
    }
}

// Has three outcomes: an error, a direct hand-over when the challenge is already verified, or a
// waiting verification with the poll timer running. A stale result answers false and leaves the
// error text alone, since that may already belong to something newer.
void AgentVaultPublicVaultIntakeService::Impl::apply_challenge(AgentPublicVaultIntakePendingVerification inputs,
                                                               std::uint64_t worker_generation,
                                                               std::uint64_t load_generation,
                                                               std::uint64_t verification_generation,
                                                               ChallengeResult result, Callback callback)
{
    auto &r = deps.runtime;
    AgentVaultState &s = state();
    if (*r.worker_generation != worker_generation || *r.public_intake_load_generation != load_generation
        || *r.public_intake_verification_generation != verification_generation)
        return answer(callback, false);
    const vault::VaultIntakeVerificationChallengeResult &challenge = result.challenge;
    // Both values are needed later: polling stops on a blank challenge id, and the upload is
    // handed on with the prepare token. An already verified challenge has to pass this check too.
    const bool usable = result.ok && !challenge.challenge_id.trimmed().isEmpty()
        && !challenge.upload_prepare_token.isEmpty();
    if (!usable) {
        s.public_vault_intake_error = safe_error(result.error, QStringLiteral("Could not start browser verification."));
        return answer(callback, false);
    }
    // Tested before the address, because a verified challenge needs no browser page and may come
    // without a usable one.
    if (challenge.verified || challenge.status == QLatin1String("verified"))
        return hand_on(inputs, challenge.upload_prepare_token, std::move(callback));
    // The window opens this page in the user's browser: it passes the URL rule first.
    const QUrl url = challenge.challenge_url;
    if (!url.isValid() || url.isEmpty() || !desktop_url_is_allowed(url, deps.allow_local_http)) {
        s.public_vault_intake_error = QStringLiteral("The browser verification link was not valid.");
        return answer(callback, false);
    }
    // Everything polling needs is put into the inputs before they move into the state. The id is
    // trimmed once here, so the stored id, the one sent with each poll and the one compared in
    // apply_status() are the same text.
    inputs.challenge_id = challenge.challenge_id.trimmed();
    inputs.upload_prepare_token = challenge.upload_prepare_token;
    inputs.challenge_url = url;
    inputs.poll_attempts = 0;
    s.public_vault_intake_verification = std::move(inputs);
    s.public_vault_intake_verification_pending = true;
    s.public_vault_intake_error = QStringLiteral("Complete browser verification to continue this upload.");
    // Raised only after the address is stored and before answer() publishes, so one snapshot shows
    // both the new count and the page that goes with it.
    ++s.public_vault_intake_browser_open_token;
    r.public_intake_poll_timer->start();
    // Reads the id back from the state, since the inputs were moved from above.
    VF_LOG_INFO("desktop_agent vault public_intake_verification_started challenge_fp={}",
                diagnostic_fingerprint(s.public_vault_intake_verification.challenge_id, 12));
    // True means that the verification is now waiting, not that anything was uploaded.
    answer(callback, true);
}

// Runs on each timer tick and sends at most one status request at a time. A closed work gate skips
// the tick without stopping the timer or using up an attempt.
void AgentVaultPublicVaultIntakeService::Impl::poll_verification()
{
    if (deps.work_gate && !deps.work_gate())
        return;
    auto &r = deps.runtime;
    AgentVaultState &s = state();
    AgentPublicVaultIntakePendingVerification &pending = s.public_vault_intake_verification;
    const QString token = loaded_token();
    // The timer stops itself when there is nothing left to ask about, for example after the state
    // was reset without going through clear_verification().
    if (!s.public_vault_intake_verification_pending || pending.challenge_id.trimmed().isEmpty()
        || !s.public_vault_intake_manifest_loaded || token.isEmpty()) {
        r.public_intake_poll_timer->stop();
        return;
    }
    // A tick that finds a request still running is dropped and not counted, so a slow server does
    // not eat into the attempt limit.
    if (*r.public_intake_poll_in_flight)
        return;
    const vault::VaultClientConfig config = client_config(s.public_vault_intake_api_base_url);
    // A copy, because pending refers into the state, which may be reset while the job runs.
    const QString challenge_id = pending.challenge_id;
    const std::uint64_t worker_generation = *r.worker_generation;
    const std::uint64_t load_generation = *r.public_intake_load_generation;
    const std::uint64_t verification_generation = *r.public_intake_verification_generation;
    // Counted before the job is queued, so a poll that the pool refuses uses up an attempt as
    // well.
    ++pending.poll_attempts;
    *r.public_intake_poll_in_flight = true;
    auto self = shared_from_this();
    const QPointer<QObject> context(deps.context);
    const bool queued = deps.worker_pool->enqueue(
        [self, context, config, token, challenge_id, worker_generation, load_generation, verification_generation] {
            StatusResult result;
            try {
                vault::VaultClient client(config);
                const vault::VaultIntakeVerificationChallengeStatusResult status =
                    client.public_vault_intake_verification_challenge_status(token, challenge_id);
                result = StatusResult{status.status, status.verified, status.error};
            } catch (const std::exception &error) {
                result = StatusResult{QStringLiteral("network_error"), false,
                                      exception_text(error, QStringLiteral("Unexpected browser verification status failure."))};
            } catch (...) {
                result = StatusResult{QStringLiteral("network_error"), false,
                                      QStringLiteral("Unexpected browser verification status failure.")};
            }
            post_to_runtime(context, [self, challenge_id, worker_generation, load_generation, verification_generation,
                                      result = std::move(result)]() mutable {
                self->apply_status(challenge_id, worker_generation, load_generation, verification_generation,
                                   std::move(result));
            });
        });
    // No result will come to lower the flag, and left up it would block the following ticks. The
    // verification stays pending, so a later tick tries again.
    if (!queued) {
        *r.public_intake_poll_in_flight = false;
        s.public_vault_intake_error = QStringLiteral("IPC worker is unavailable.");
        publish();
    }
}

// Applies one poll result: verified hands the upload on, pending and network errors go on waiting
// up to the limit, and anything else ends the verification. A stale result is dropped without a
// word, because no caller waits for a poll.
void AgentVaultPublicVaultIntakeService::Impl::apply_status(const QString &challenge_id,
                                                            std::uint64_t worker_generation,
                                                            std::uint64_t load_generation,
                                                            std::uint64_t verification_generation,
                                                            StatusResult result)
{
    auto &r = deps.runtime;
    AgentVaultState &s = state();
    if (*r.worker_generation != worker_generation || *r.public_intake_load_generation != load_generation
        || *r.public_intake_verification_generation != verification_generation
        || !s.public_vault_intake_verification_pending
        || s.public_vault_intake_verification.challenge_id != challenge_id)
        return;
    *r.public_intake_poll_in_flight = false;
    const int attempts = s.public_vault_intake_verification.poll_attempts;
    // The message is set after clear_verification() and before publish(), so the snapshot shows
    // the ended verification and its reason together.
    const auto end_with = [&](const QString &message) {
        clear_verification();
        s.public_vault_intake_error = message;
        publish();
    };
    const QString timed_out = QStringLiteral("Browser verification timed out. Start the upload again.");
    if (result.verified || result.status == QLatin1String("verified")) {
        // A copy is needed: clear_verification() resets the stored record, which holds the files,
        // the note and the prepare token that hand_on() uses.
        const AgentPublicVaultIntakePendingVerification verified = s.public_vault_intake_verification;
        clear_verification();
        s.public_vault_intake_error.clear();
        // Shows the finished verification before the upload callback takes over, as hand_on()
        // itself publishes only when there is no such callback.
        publish();
        VF_LOG_INFO("desktop_agent vault public_intake_verified challenge_fp={}",
                    diagnostic_fingerprint(challenge_id, 12));
        // The request that started the verification was answered when the challenge began.
        return hand_on(verified, verified.upload_prepare_token, {});
    }
    if (result.status == QLatin1String("pending")) {
        // The limit is the number of unfinished polls tolerated. With a limit of 3, a pending
        // answer to polls 1, 2 and 3 keeps waiting, and one to poll 4 ends the verification.
        if (attempts > deps.max_verification_polls)
            end_with(timed_out);
        return;
    }
    // Failed requests share the attempt count with pending answers, so a lasting outage ends in
    // the same timeout. Until then the error is shown, and one without text leaves the current
    // message in place.
    if (result.status == QLatin1String("network_error")) {
        if (attempts > deps.max_verification_polls)
            return end_with(timed_out);
        if (!result.error.trimmed().isEmpty()) {
            s.public_vault_intake_error = safe_error(result.error, QStringLiteral("Waiting for browser verification."));
            publish();
        }
        return;
    }
    if (result.status == QLatin1String("expired"))
        return end_with(QStringLiteral("Browser verification expired. Start the upload again."));
    if (result.status == QLatin1String("failed"))
        return end_with(QStringLiteral("Browser verification failed. Start the upload again."));
    // Reached by any status not handled above, an empty one included: an unknown answer ends the
    // verification rather than being polled again.
    end_with(safe_error(result.error, QStringLiteral("Could not check browser verification.")));
}

// Polling is wired up only when both the timer and the context exist; with the context as
// receiver, the handler is tied to that object's thread and lifetime.
AgentVaultPublicVaultIntakeService::AgentVaultPublicVaultIntakeService(Dependencies dependencies)
    : d(std::make_shared<Impl>(std::move(dependencies)))
{
    if (!d->deps.is_loopback_host)
        d->deps.is_loopback_host = &vault::vault_intake_host_is_loopback;
    QTimer *timer = d->deps.runtime.public_intake_poll_timer;
    if (timer && d->deps.context) {
        // Weak on purpose: a shared_ptr inside the connection would keep Impl alive, and the
        // destructor that removes the connection would not run.
        const std::weak_ptr<Impl> weak = d;
        d->poll_connection = QObject::connect(timer, &QTimer::timeout, d->deps.context, [weak] {
            if (const std::shared_ptr<Impl> impl = weak.lock())
                impl->poll_verification();
        });
    }
}

// Gives up only the service's own share; Impl and its timer connection last until the jobs still
// holding it are done.
AgentVaultPublicVaultIntakeService::~AgentVaultPublicVaultIntakeService() = default;

// Built once on first use, so the reference stays valid afterwards. A method added here also needs
// a branch in handle_ipc(), or it is refused as unsupported.
const QList<QString> &AgentVaultPublicVaultIntakeService::ipc_methods()
{
    static const QList<QString> methods{QStringLiteral("vault.loadPublicVaultIntake"),
                                        QStringLiteral("vault.queuePublicVaultIntakeUpload"),
                                        QStringLiteral("vault.reopenPublicVaultIntakeVerification")};
    return methods;
}

void AgentVaultPublicVaultIntakeService::handle_ipc(const QJsonObject &request, AgentIpcReply reply)
{
    const QString method = ipc::request_method(request);
    if (method == QLatin1String("vault.loadPublicVaultIntake"))
        return d->handle_load(request, std::move(reply));
    if (method == QLatin1String("vault.reopenPublicVaultIntakeVerification"))
        return d->handle_reopen(request, std::move(reply));
    // Without an upload_request callback the upload method falls through to the same refusal as an
    // unknown method, so the request still gets a reply.
    if (method == QLatin1String("vault.queuePublicVaultIntakeUpload") && d->deps.upload_request)
        return d->deps.upload_request(request, std::move(reply));
    d->state().public_vault_intake_error = QStringLiteral("Unsupported Vault Intake request.");
    d->complete(reply, ipc::request_id(request), false);
}

void AgentVaultPublicVaultIntakeService::enqueue_verification(const QStringList &file_paths,
                                                              const QString &folder_path,
                                                              const QString &sender_note,
                                                              const QString &access_code, Callback callback)
{
    // Only the user's inputs are filled in; the challenge id, address, prepare token and poll
    // count are set in apply_challenge().
    AgentPublicVaultIntakePendingVerification inputs;
    inputs.file_paths = file_paths;
    inputs.folder_path = folder_path;
    inputs.sender_note = sender_note;
    inputs.access_code = access_code;
    d->enqueue_verification(std::move(inputs), std::move(callback));
}

bool AgentVaultPublicVaultIntakeService::loopback_host(const QString &host) const
{
    // Needs no null check, because the constructor puts in a default when the caller gave no
    // function.
    return d->deps.is_loopback_host(host);
}

} // namespace vorlen::desktop::agent_detail
