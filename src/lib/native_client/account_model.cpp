/*
 * Keeps the account state in memory and runs one request at a time. request records a fresh id,
 * starts the timer and emits command; the answer returns through apply, or handleTimeout ends the
 * wait, and both finish in emitCompleted. A read asked for meanwhile waits in a queue of one, and
 * a settings save is followed by a new settings read; drainRead starts both from the event loop.
 * reset raises m_generation, which voids work scheduled earlier. The free functions at the end
 * turn recovery codes into text and write them to a file.
 */
#include "native_client/account_model.h"

#include <QDateTime>
#include <QFileDevice>
#include <QPointer>
#include <QSaveFile>
#include <QStringList>
#include <QUuid>

#include <cmath>

namespace vorlen::native {

namespace {

const QString kSettings = QStringLiteral("settings");
const QString kSettingsSave = QStringLiteral("settings.save");
const QString kPolicy = QStringLiteral("policy");
const QString kDetailedTracking = QStringLiteral("detailed_transfer_tracking_enabled");
const QString kStoreFileNames = QStringLiteral("store_file_names_enabled");
const QString kResumable = QStringLiteral("resumable_transfers_enabled");

// apply demands a boolean for each of these keys and copies no others, so a new setting stays
// unknown to the model until it is listed here.
const QStringList &settingKeys()
{
    static const QStringList keys { QStringLiteral("client_side_encryption_enabled"), kResumable,
        kDetailedTracking, kStoreFileNames };
    return keys;
}

// Leaves out "settings.save", which takes no credentials and goes through saveGlobalSetting
// instead of submitAction.
const QStringList &actionOperations()
{
    static const QStringList actions { QStringLiteral("username"), QStringLiteral("email"),
        QStringLiteral("password"), QStringLiteral("verification.resend"),
        QStringLiteral("mfa.enroll"), QStringLiteral("mfa.confirm"),
        QStringLiteral("mfa.recovery"), QStringLiteral("mfa.disable"),
        QStringLiteral("sessions.revoke"), QStringLiteral("deletion.request") };
    return actions;
}

// "ready" says whether the action may be submitted at all. "password" and "secondFactor" ask for
// separate fields, while "typed" asks for a single credential object whose type must be one of
// "methods".
QJsonObject requirements(
    bool ready, bool password, bool secondFactor, bool typed, const QStringList &methods)
{
    return { { QStringLiteral("ready"), ready }, { QStringLiteral("password"), password },
        { QStringLiteral("secondFactor"), secondFactor }, { QStringLiteral("typed"), typed },
        { QStringLiteral("methods"), QJsonArray::fromStringList(methods) } };
}

bool wholeCount(const QJsonValue &value)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    return std::isfinite(number) && number >= 0 && number <= 9007199254740991.0
        && std::floor(number) == number;
}

} // namespace

AccountModel::AccountModel(QObject *parent, int request_timeout_ms)
    : QObject(parent)
{
    // One single-shot timer is enough because at most one request is pending; request restarts it
    // and apply stops it.
    m_timer.setSingleShot(true);
    m_timer.setInterval(request_timeout_ms);
    connect(&m_timer, &QTimer::timeout, this, &AccountModel::handleTimeout);
}

// Separates reads, whose outcome goes to m_readStates and m_readErrors, from actions, whose
// outcome goes to m_feedback. Reads are also the only operations that refresh accepts and queues.
bool AccountModel::readOperation(const QString &operation)
{
    static const QStringList reads { QStringLiteral("profile"), QStringLiteral("mfa.status"),
        QStringLiteral("sessions"), QStringLiteral("deletion.status"), kPolicy, kSettings };
    return reads.contains(operation);
}

QJsonObject AccountModel::actionRequirements() const
{
    QJsonObject all;
    for (const QString &action : actionOperations())
        all.insert(action, credentialRequirements(action));
    return all;
}

// An empty result means the setting may be changed. Before the first successful settings read, and
// after reset, m_globalSettings is empty and every name is unavailable.
QString AccountModel::globalSettingDisabledReason(const QString &name) const
{
    if (!m_globalSettings.contains(name))
        return tr("This setting is unavailable.");
    if (name != kDetailedTracking && name != kStoreFileNames)
        return {};
    if (!m_transferHistoryAvailable)
        return tr("This setting requires Brenmoor or Caldrith.");
    // The dependency blocks only switching on: if detailed tracking is already on while resumable
    // transfers are off, it can still be switched off.
    if (name == kDetailedTracking && !m_globalSettings.value(kDetailedTracking).toBool()
        && !m_globalSettings.value(kResumable).toBool())
        return tr("Enable resumable transfers first.");
    if (name == kStoreFileNames && !m_globalSettings.value(kDetailedTracking).toBool())
        return tr("Enable detailed transfer tracking first.");
    return {};
}

bool AccountModel::saveGlobalSetting(const QString &name, bool enabled)
{
    return request(kSettingsSave, QJsonObject { { name, enabled } });
}

// Returns false, with no state changed, when another request is pending or a settings save is not
// acceptable.
bool AccountModel::request(const QString &operation, const QJsonObject &parameters)
{
    if (busy())
        return false;
    if (operation == kSettingsSave) {
        // A save needs settings that were read successfully. reconcileSettings takes the "ready"
        // state away after every save, so the next one has to wait for the new read.
        if (m_readStates.value(kSettings).toString() != QStringLiteral("ready")
            || parameters.size() != 1)
            return false;
        const QString key = parameters.constBegin().key();
        const QJsonValue value = parameters.constBegin().value();
        // Saving the value that is already set is refused too, so a save always stands for a real
        // change.
        if (!value.isBool() || !m_globalSettings.contains(key)
            || !globalSettingDisabledReason(key).isEmpty()
            || m_globalSettings.value(key) == value)
            return false;
        // Kept until the reply, because apply copies the value into m_globalSettings only once the
        // server has accepted it.
        m_pendingSettings = parameters;
    }
    const bool read = readOperation(operation);
    // A read can start here while another is still queued, in the gap between a reply and the
    // scheduled drainRead.
    if (read && !m_queuedRead.isEmpty()) {
        if (operation == kSettings && m_settingsReconcilePending && m_queuedRead != kSettings) {
            // The automatic re-read goes first; the queued read runs after it.
        } else if (m_queuedRead == operation) {
            // The read starting now is the queued one, so it must not run a second time.
            m_queuedRead.clear();
            m_queuedReadPreviousState.clear();
        } else {
            // A different read displaces the queued one, whose state would otherwise remain
            // "loading" with nothing on its way.
            m_readStates.insert(m_queuedRead, m_queuedReadPreviousState);
            m_queuedRead.clear();
            m_queuedReadPreviousState.clear();
        }
    }
    // A fresh id for each request lets apply ignore a reply that arrives after a timeout or a
    // reset.
    const QString requestId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_requestId = requestId;
    m_pendingOperation = operation;
    m_discardSecrets = false;
    m_message.clear();
    if (read) {
        m_readStates.insert(operation, QStringLiteral("loading"));
        m_readErrors.insert(operation, QString());
    } else {
        m_feedback = {};
    }
    // The policy has its own member, so reading it leaves the result of the last other operation
    // in place.
    if (operation != kPolicy)
        m_result = {};
    // Any settings read satisfies the pending re-read, whether drainRead or a caller started it.
    if (operation == kSettings)
        m_settingsReconcilePending = false;
    // Timer and state are set before the signals, so a slot that calls apply directly finds a
    // complete pending request and can stop the timer.
    m_timer.start();

    const QJsonObject commandObject { { QStringLiteral("id"), requestId },
        { QStringLiteral("operation"), operation },
        { QStringLiteral("parameters"), parameters } };
    emit changed();
    // A slot of `changed` may have reset the model or started another request.
    if (m_requestId == requestId)
        emit command(commandObject);
    // True means that the request was accepted. It is also returned when a slot of changed
    // replaced it and no command was emitted.
    return true;
}

// Undoes the "loading" state that refresh gave the queued read. It leaves the queue itself alone,
// so callers clear or overwrite m_queuedRead afterwards. The pending operation is exempt because
// it really is loading.
void AccountModel::restoreQueuedReadState()
{
    if (!m_queuedRead.isEmpty() && m_queuedRead != m_pendingOperation)
        m_readStates.insert(m_queuedRead, m_queuedReadPreviousState);
}

// Starts the read at once or, while busy, queues it; the latest wish wins. If profile is pending
// and sessions and then mfa.status are refreshed, sessions gets its earlier state back and
// mfa.status is queued.
void AccountModel::refresh(const QString &operation)
{
    if (!readOperation(operation))
        return;
    if (!busy()) {
        request(operation, {});
        return;
    }
    // The pending read already serves this wish, and being the newest it drops whatever was
    // queued.
    if (operation == m_pendingOperation) {
        restoreQueuedReadState();
        m_queuedRead.clear();
        m_queuedReadPreviousState.clear();
        emit changed();
        return;
    }
    // When the same read is asked for again, the saved state must stay as it is: m_readStates
    // already says "loading", and saving that would lose the state to return to.
    if (operation != m_queuedRead) {
        restoreQueuedReadState();
        m_queuedReadPreviousState = m_readStates.value(operation).toString(QStringLiteral("idle"));
        m_queuedRead = operation;
    }
    m_readStates.insert(operation, QStringLiteral("loading"));
    emit changed();
}

// Derives what an action needs from the last mfa.status and deletion.status answers. An action
// that depends on them is not ready until they have been read.
QJsonObject AccountModel::credentialRequirements(const QString &operation) const
{
    const QJsonValue totpValue = m_security.value(QStringLiteral("totp_enabled"));
    const bool totp = totpValue.toBool();
    const bool known = m_readStates.value(QStringLiteral("mfa.status")).toString()
            == QStringLiteral("ready")
        && totpValue.isBool();
    QStringList factors { QStringLiteral("totp") };
    // A missing count reads as 0, so recovery codes are offered only if the server reports unused
    // ones.
    if (m_security.value(QStringLiteral("unused_recovery_code_count")).toInt() > 0)
        factors.append(QStringLiteral("recovery_code"));
    const QStringList secondFactors = totp ? factors : QStringList {};

    if (operation == QStringLiteral("username") || operation == QStringLiteral("verification.resend")
        || operation == QStringLiteral("mfa.confirm"))
        return requirements(true, false, false, false, {});
    // An email change takes the password or, with TOTP enabled, a second factor instead. The
    // password change below takes both when TOTP is enabled.
    if (operation == QStringLiteral("email"))
        return requirements(known, !totp, totp, false, secondFactors);
    if (operation == QStringLiteral("password"))
        return requirements(known, true, totp, false, secondFactors);
    if (operation == QStringLiteral("mfa.enroll"))
        return requirements(known && !totp, true, false, false, {});
    if (operation == QStringLiteral("mfa.recovery") || operation == QStringLiteral("mfa.disable"))
        return requirements(known && totp, true, totp, false, secondFactors);
    // One credential is enough here, and it may be the password or any available second factor.
    if (operation == QStringLiteral("sessions.revoke"))
        return requirements(known, false, false, true,
            QStringList { QStringLiteral("password") } + secondFactors);
    // Names not handled above, "settings.save" among them, are never ready, so submitAction
    // refuses them.
    if (operation != QStringLiteral("deletion.request"))
        return requirements(false, false, false, false, {});

    const bool close = m_readStates.value(QStringLiteral("deletion.status")).toString()
            == QStringLiteral("ready")
        && m_deletion.value(QStringLiteral("action")).toString() == QStringLiteral("close_account");
    const QJsonObject pending = m_deletion.value(QStringLiteral("request")).toObject();
    const QString state = pending.value(QStringLiteral("state")).toString();
    bool ok = close;
    // A missing state is an empty string, not "none", so an incomplete answer also has to pass the
    // check below and fails it.
    if (state != QStringLiteral("none")) {
        // A new request only once the previous confirmation link has expired.
        const QJsonValue expires = pending.value(QStringLiteral("confirmation_expires_at"));
        // The expiry is in seconds since the epoch, and a link that expires in the current second
        // already counts as expired.
        ok = ok && state == QStringLiteral("awaiting_confirmation") && expires.isDouble()
            && std::isfinite(expires.toDouble()) && expires.toDouble() > 0
            && expires.toDouble() <= double(QDateTime::currentSecsSinceEpoch());
    }
    const QJsonObject impact = m_deletion.value(QStringLiteral("impact")).toObject();
    for (const char *key :
        { "personal_vaults", "owned_teams", "owned_team_vaults", "owned_team_members" }) {
        // All four counts must be present and whole; an absent one is undefined and makes the
        // request not ready.
        if (!ok)
            break;
        ok = wholeCount(impact.value(QLatin1String(key)));
    }
    QStringList methods;
    static const QStringList known_methods { QStringLiteral("password"), QStringLiteral("totp"),
        QStringLiteral("recovery_code") };
    // An unknown method is not just skipped: it makes the whole request not ready, even if known
    // methods stand beside it. An empty list does the same.
    for (const QJsonValue &entry : m_deletion.value(QStringLiteral("credential_methods")).toArray()) {
        if (entry.isString() && known_methods.contains(entry.toString()))
            methods.append(entry.toString());
        else
            ok = false;
    }
    return requirements(ok && !methods.isEmpty(), false, false, true, methods);
}

// Checks the credentials against credentialRequirements and puts them in the fields the operation
// expects. Returns false without sending anything if the action is not ready, a request is pending
// or a needed credential is missing.
bool AccountModel::submitAction(const QString &operation, const QJsonObject &parameters,
    const QString &password, const QString &method, const QString &code)
{
    const QJsonObject req = credentialRequirements(operation);
    if (!req.value(QStringLiteral("ready")).toBool() || busy())
        return false;
    QJsonObject p = parameters;
    // Credentials come only from the dedicated arguments.
    for (const char *key : { "current_password", "code", "recovery_code", "credential" })
        p.remove(QLatin1String(key));
    const QJsonArray methods = req.value(QStringLiteral("methods")).toArray();
    const QString trimmedCode = code.trimmed();
    if (req.value(QStringLiteral("typed")).toBool()) {
        // Codes are trimmed, so " 123456 " is sent as "123456", but a password goes out unchanged
        // because its spaces may belong to it.
        const QString value = method == QStringLiteral("password") ? password : trimmedCode;
        if (!methods.contains(QJsonValue(method)) || value.isEmpty())
            return false;
        p.insert(QStringLiteral("credential"),
            QJsonObject { { QStringLiteral("type"), method }, { QStringLiteral("value"), value } });
    } else {
        if (req.value(QStringLiteral("password")).toBool()) {
            if (password.isEmpty())
                return false;
            p.insert(QStringLiteral("current_password"), password);
        }
        if (req.value(QStringLiteral("secondFactor")).toBool()) {
            if (!methods.contains(QJsonValue(method)) || trimmedCode.isEmpty())
                return false;
            // The field name tells the server which factor was used, so a recovery code must not
            // be sent under "code".
            p.insert(method == QStringLiteral("recovery_code") ? QStringLiteral("recovery_code")
                                                              : QStringLiteral("code"),
                trimmedCode);
        }
        // Here the code is the input of the action itself, not a separate credential. It was
        // removed from p above and is therefore taken from the original parameters.
        if (operation == QStringLiteral("mfa.confirm"))
            p.insert(QStringLiteral("code"), parameters.value(QStringLiteral("code")));
    }
    return request(operation, p);
}

// Drops the secrets held now and makes sure that a pending request does not bring new ones back.
// The enrollment is preserved only if it holds a nonempty manual entry key.
void AccountModel::clearSensitive(bool preserveRecoveryCodes, bool preserveEnrollment)
{
    const QJsonValue key = m_enrollment.value(QStringLiteral("manual_entry_key"));
    const bool keep = preserveEnrollment && key.isString() && !key.toString().isEmpty();
    // The request is not cancelled. The flag makes apply strip the secrets from the reply; for
    // mfa.confirm this is skipped while the enrollment is kept.
    if (busy()
        && (m_pendingOperation == QStringLiteral("mfa.enroll")
            || (m_pendingOperation == QStringLiteral("mfa.confirm") && !keep)
            || m_pendingOperation == QStringLiteral("mfa.recovery")))
        m_discardSecrets = true;
    m_result = {};
    if (!keep)
        m_enrollment = {};
    if (!preserveRecoveryCodes)
        m_recoveryCodes = {};
    emit changed();
    emit cleared();
}

// Clears everything before the first signal, so slots see an empty model. With the request id
// gone, a reply still on its way no longer matches.
void AccountModel::reset()
{
    ++m_generation;
    m_timer.stop();
    m_requestId.clear();
    m_pendingOperation.clear();
    m_queuedRead.clear();
    m_queuedReadPreviousState.clear();
    m_message.clear();
    m_discardSecrets = false;
    m_globalSettings = {};
    m_pendingSettings = {};
    m_transferHistoryAvailable = false;
    m_settingsReconcilePending = false;
    m_profile = {};
    m_security = {};
    m_result = {};
    m_enrollment = {};
    m_policy = {};
    m_sessions = {};
    m_deletion = {};
    m_recoveryCodes = {};
    m_sessionInfo = {};
    m_readStates = {};
    m_readErrors = {};
    m_feedback = {};
    emit changed();
    emit cleared();
    emit resetOccurred();
}

// Does nothing for actions, so apply and handleTimeout can call it for any operation.
void AccountModel::completeRead(const QString &operation, bool success, const QString &message)
{
    if (!readOperation(operation))
        return;
    m_readStates.insert(operation, success ? QStringLiteral("ready") : QStringLiteral("error"));
    m_readErrors.insert(operation, success ? QString() : message);
}

// Runs after failed and timed-out saves too, since a timeout does not tell whether the server made
// the change.
void AccountModel::reconcileSettings()
{
    // The switches stay disabled until the server's values have been read again.
    m_readStates.insert(kSettings, QStringLiteral("error"));
    m_settingsReconcilePending = true;
    scheduleDrainRead();
}

// The zero timer lets the current handler finish and emit completed before the next read starts.
// Scheduling twice does no harm: once the first drain has started a read, the second finds the
// model busy.
void AccountModel::scheduleDrainRead()
{
    const std::uint64_t generation = m_generation;
    QTimer::singleShot(0, this, [this, generation] { drainRead(generation); });
}

void AccountModel::drainRead(std::uint64_t generation)
{
    // The generation differs if reset ran after this drain was scheduled, and then the read
    // belongs to state that is gone.
    if (generation != m_generation || busy())
        return;
    // Starts at most one read. If another remains queued, the reply to this one schedules the next
    // drain.
    if (m_settingsReconcilePending) {
        request(kSettings, {});
    } else if (!m_queuedRead.isEmpty()) {
        const QString operation = m_queuedRead;
        m_queuedRead.clear();
        m_queuedReadPreviousState.clear();
        request(operation, {});
    }
}

// A slot of changed may delete or reset the model, and completed must then not follow. self is
// tested first because m_generation may be read only while the object exists. Callers make this
// their last step, so they touch no member afterwards.
void AccountModel::emitCompleted(const QString &operation, bool ok)
{
    const std::uint64_t generation = m_generation;
    const QPointer<AccountModel> self(this);
    emit changed();
    if (self && m_generation == generation)
        emit completed(operation, ok);
}

// Takes a reply with "id", "ok", "body" and "error" and finishes the pending request with it. A
// reply whose id does not match is dropped before the timer is stopped, so it cannot affect the
// current request.
void AccountModel::apply(const QJsonObject &reply)
{
    const QJsonValue id = reply.value(QStringLiteral("id"));
    if (!busy() || !id.isString() || id.toString() != m_requestId)
        return;
    m_timer.stop();
    const QString operation = m_pendingOperation;
    const bool ok = reply.value(QStringLiteral("ok")).toBool();
    const bool read = readOperation(operation);

    bool success = ok;
    if (ok && operation == kSettings) {
        const QJsonObject body = reply.value(QStringLiteral("body")).toObject();
        const QJsonObject values = body.value(QStringLiteral("settings")).toObject();
        // A settings reply marked ok still fails if a field is missing or not a boolean. The
        // previous settings are then kept, and the read ends in "error".
        bool valid = body.value(QStringLiteral("transfer_history_available")).isBool();
        for (const QString &key : settingKeys())
            valid = valid && values.value(key).isBool();
        if (valid) {
            QJsonObject settings;
            for (const QString &key : settingKeys())
                settings.insert(key, values.value(key));
            m_globalSettings = settings;
            m_transferHistoryAvailable
                = body.value(QStringLiteral("transfer_history_available")).toBool();
        } else {
            success = false;
        }
    }
    // From here on the model is free, so a slot of completed can start the next request; the local
    // copy of the operation serves the rest of this method.
    m_requestId.clear();
    m_pendingOperation.clear();

    const QJsonObject body = reply.value(QStringLiteral("body")).toObject();
    if (operation == kPolicy)
        m_policy = body;
    else
        m_result = body;
    // Must come before the result is copied into m_enrollment and m_recoveryCodes below.
    if (m_discardSecrets) {
        for (const char *key : { "otpauth_uri", "manual_entry_key", "recovery_codes" })
            m_result.remove(QLatin1String(key));
    }

    if (success) {
        if (read) {
            m_message.clear();
        } else {
            // The table holds the untranslated texts and tr runs at lookup, so a message follows
            // the language in use at that moment.
            static const QHash<QString, const char *> texts {
                { kSettingsSave, QT_TR_NOOP("Global settings saved.") },
                { QStringLiteral("username"), QT_TR_NOOP("Username updated.") },
                { QStringLiteral("email"),
                    QT_TR_NOOP("Check your new email address to verify this change.") },
                { QStringLiteral("password"), QT_TR_NOOP("Password updated.") },
                { QStringLiteral("verification.resend"),
                    QT_TR_NOOP("Check your inbox for the verification email.") },
                { QStringLiteral("mfa.enroll"),
                    QT_TR_NOOP("Scan the QR code, then enter a code from your authenticator.") },
                { QStringLiteral("mfa.confirm"),
                    QT_TR_NOOP("Two-factor authentication enabled. Save your recovery codes.") },
                { QStringLiteral("mfa.recovery"),
                    QT_TR_NOOP(
                        "New recovery codes created. Previously issued codes no longer work.") },
                { QStringLiteral("mfa.disable"),
                    QT_TR_NOOP("Two-factor authentication disabled. Sign in again to continue.") },
                { QStringLiteral("sessions.revoke"), QT_TR_NOOP("Session revoked.") },
                { QStringLiteral("deletion.request"),
                    QT_TR_NOOP("Check your email to confirm account deletion.") },
            };
            m_message = tr(texts.value(operation, QT_TR_NOOP("Account updated.")));
        }
    } else {
        const QJsonValue error = reply.value(QStringLiteral("error"));
        m_message = error.isString() ? error.toString()
                                     : tr("The account request failed. Try again.");
    }
    // Placed before the notices about sessions, which change m_message but are not read errors.
    completeRead(operation, success, m_message);
    if (!read) {
        m_feedback = m_discardSecrets
            ? QJsonObject {}
            : QJsonObject { { QStringLiteral("operation"), operation },
                  { QStringLiteral("ok"), success }, { QStringLiteral("message"), m_message } };
    }

    if (success) {
        if (operation == QStringLiteral("mfa.enroll") && !m_discardSecrets)
            m_enrollment = m_result;
        if (operation == QStringLiteral("mfa.confirm") || operation == QStringLiteral("mfa.disable"))
            m_enrollment = {};
        // Any successful reply that carries codes replaces the stored ones; a reply without them
        // leaves the stored ones alone.
        if (m_result.value(QStringLiteral("recovery_codes")).isArray())
            m_recoveryCodes = m_result.value(QStringLiteral("recovery_codes")).toArray();
        if (operation == QStringLiteral("mfa.disable"))
            m_recoveryCodes = {};
        if (operation == QStringLiteral("profile"))
            m_profile = m_result;
        else if (operation == QStringLiteral("mfa.status"))
            m_security = m_result;
        else if (operation == QStringLiteral("deletion.status"))
            m_deletion = m_result;
        // Records the new request locally, so credentialRequirements refuses another one until the
        // link expires. If the reply has no numeric expiry, that lasts until deletion.status is
        // read again.
        if (operation == QStringLiteral("deletion.request"))
            m_deletion.insert(QStringLiteral("request"),
                QJsonObject { { QStringLiteral("state"), QStringLiteral("awaiting_confirmation") },
                    { QStringLiteral("confirmation_expires_at"),
                        m_result.value(QStringLiteral("confirmation_expires_at")) } });
        if (operation == QStringLiteral("sessions")) {
            m_sessions = m_result.value(QStringLiteral("sessions")).toArray();
            m_sessionInfo = m_result;
            // A truncated list takes precedence over an incomplete one, and a missing "complete"
            // field counts as incomplete.
            if (m_result.value(QStringLiteral("truncated")).toBool())
                m_message = tr("The most recent sessions are shown. Revoke old sessions and "
                               "refresh to see more.");
            else if (!m_result.value(QStringLiteral("complete")).toBool())
                m_message = tr("Some regional sessions are unavailable. Refresh to try again.");
        }
    }
    if (operation == kSettingsSave) {
        if (success) {
            // Shows the accepted value at once, while the read started by reconcileSettings
            // fetches the server's values.
            for (auto it = m_pendingSettings.constBegin(); it != m_pendingSettings.constEnd(); ++it)
                m_globalSettings.insert(it.key(), it.value());
        }
        m_pendingSettings = {};
        reconcileSettings();
    }
    if (!m_queuedRead.isEmpty() || m_settingsReconcilePending)
        scheduleDrainRead();
    emitCompleted(operation, success);
}

// Ends the pending request as a failure. Because its id is cleared, an answer that still arrives
// is ignored, although the server may have carried out the action.
void AccountModel::handleTimeout()
{
    if (!busy())
        return;
    const QString operation = m_pendingOperation;
    m_requestId.clear();
    m_pendingOperation.clear();
    if (operation == kPolicy)
        m_policy = {};
    else
        m_result = {};
    m_message = tr("The account request timed out. Refresh status before retrying.");
    completeRead(operation, false, m_message);
    if (!readOperation(operation))
        m_feedback = { { QStringLiteral("operation"), operation }, { QStringLiteral("ok"), false },
            { QStringLiteral("message"), m_message } };
    if (operation == kSettingsSave) {
        m_pendingSettings = {};
        reconcileSettings();
    }
    if (!m_queuedRead.isEmpty() || m_settingsReconcilePending)
        scheduleDrainRead();
    emitCompleted(operation, false);
}

// All or nothing: one unusable entry rejects the whole list, so no partial set of codes is
// returned. ["a1", "b2"] gives two lines, each ending in a line feed.
std::optional<QString> recovery_codes_text(const QJsonArray &codes)
{
    if (codes.isEmpty())
        return std::nullopt;
    QString text;
    for (const QJsonValue &entry : codes) {
        if (!entry.isString())
            return std::nullopt;
        const QString code = entry.toString();
        // A line break inside a code would make it look like two codes in the text.
        if (code.trimmed().isEmpty() || code.contains(QLatin1Char('\n'))
            || code.contains(QLatin1Char('\r')))
            return std::nullopt;
        text += code;
        text += QLatin1Char('\n');
    }
    return text;
}

// Writes to a temporary file that replaces the target only on commit, so a failure before that
// leaves an existing file as it was. error may be null and is emptied on success.
bool save_recovery_codes_file(const QString &path, const QString &text, QString *error)
{
    if (error)
        error->clear();
    const auto fail = [error] {
        if (error)
            *error = QObject::tr(
                "Could not save the recovery codes. Choose another location and try again.");
        return false;
    };
    if (path.isEmpty() || text.isEmpty())
        return fail();
    QSaveFile file(path);
    // Without the fallback, open fails where no temporary file can be created, instead of writing
    // over the target directly.
    file.setDirectWriteFallback(false);
    // Unbuffered, so a short write shows here instead of being committed as a shorter file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return fail();
    // The temporary file may have taken the permissions of the file it replaces.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        file.cancelWriting();
        return fail();
    }
    // The codes are written only after access has been limited to the owner.
    QByteArray bytes = text.toUtf8();
    const bool written = file.write(bytes) == bytes.size();
    // Overwrites this UTF-8 copy once write has returned, on success and failure alike; the
    // caller's text is not touched.
    bytes.fill('\0');
    if (!written) {
        file.cancelWriting();
        return fail();
    }
    if (!file.commit())
        return fail();
    return true;
}

} // namespace vorlen::native
