#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <optional>

namespace vorlen::native {

// The web account as the account pages see it. It never talks to a server: each operation
// leaves as a `command`, the controller carries it to the agent and hands the answer to
// `apply`. One request runs at a time and at most one further read waits behind it.
class AccountModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QJsonObject globalSettings READ globalSettings NOTIFY changed)
    Q_PROPERTY(bool transferHistoryAvailable READ transferHistoryAvailable NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QJsonObject profile READ profile NOTIFY changed)
    Q_PROPERTY(QJsonObject security READ security NOTIFY changed)
    Q_PROPERTY(QJsonArray sessions READ sessions NOTIFY changed)
    Q_PROPERTY(QJsonObject result READ result NOTIFY changed)
    Q_PROPERTY(QJsonObject enrollment READ enrollment NOTIFY changed)
    Q_PROPERTY(QJsonObject policy READ policy NOTIFY changed)
    Q_PROPERTY(QJsonObject deletion READ deletion NOTIFY changed)
    Q_PROPERTY(QJsonArray recoveryCodes READ recoveryCodes NOTIFY changed)
    Q_PROPERTY(QJsonObject sessionInfo READ sessionInfo NOTIFY changed)
    Q_PROPERTY(QJsonObject readStates READ readStates NOTIFY changed)
    Q_PROPERTY(QJsonObject readErrors READ readErrors NOTIFY changed)
    Q_PROPERTY(QString pendingOperation READ pendingOperation NOTIFY changed)
    Q_PROPERTY(QJsonObject feedback READ feedback NOTIFY changed)
    Q_PROPERTY(QJsonObject actionRequirements READ actionRequirements NOTIFY changed)

public:
    explicit AccountModel(QObject *parent = nullptr, int request_timeout_ms = 20000);

    [[nodiscard]] int request_timeout_ms() const { return m_timer.interval(); }

    [[nodiscard]] QJsonObject globalSettings() const { return m_globalSettings; }
    [[nodiscard]] bool transferHistoryAvailable() const { return m_transferHistoryAvailable; }
    [[nodiscard]] bool busy() const { return !m_requestId.isEmpty(); }
    [[nodiscard]] QString message() const { return m_message; }
    [[nodiscard]] QJsonObject profile() const { return m_profile; }
    [[nodiscard]] QJsonObject security() const { return m_security; }
    [[nodiscard]] QJsonArray sessions() const { return m_sessions; }
    [[nodiscard]] QJsonObject result() const { return m_result; }
    [[nodiscard]] QJsonObject enrollment() const { return m_enrollment; }
    [[nodiscard]] QJsonObject policy() const { return m_policy; }
    [[nodiscard]] QJsonObject deletion() const { return m_deletion; }
    [[nodiscard]] QJsonArray recoveryCodes() const { return m_recoveryCodes; }
    [[nodiscard]] QJsonObject sessionInfo() const { return m_sessionInfo; }
    [[nodiscard]] QJsonObject readStates() const { return m_readStates; }
    [[nodiscard]] QJsonObject readErrors() const { return m_readErrors; }
    [[nodiscard]] QString pendingOperation() const { return m_pendingOperation; }
    [[nodiscard]] QJsonObject feedback() const { return m_feedback; }
    [[nodiscard]] QJsonObject actionRequirements() const;

    [[nodiscard]] static bool readOperation(const QString &operation);

    Q_INVOKABLE QString globalSettingDisabledReason(const QString &name) const;
    Q_INVOKABLE bool saveGlobalSetting(const QString &name, bool enabled);
    Q_INVOKABLE bool request(const QString &operation, const QJsonObject &parameters = {});
    Q_INVOKABLE void refresh(const QString &operation);
    Q_INVOKABLE QJsonObject credentialRequirements(const QString &operation) const;
    Q_INVOKABLE bool submitAction(const QString &operation, const QJsonObject &parameters,
        const QString &password, const QString &method, const QString &code);
    Q_INVOKABLE void clearSensitive(
        bool preserveRecoveryCodes = false, bool preserveEnrollment = false);
    Q_INVOKABLE void reset();

    // The answer to the request in flight, from the agent or made up by the controller.
    void apply(const QJsonObject &reply);

signals:
    void changed();
    void cleared();
    void resetOccurred();
    void command(const QJsonObject &command);
    void completed(const QString &operation, bool ok);

private:
    void handleTimeout();
    void completeRead(const QString &operation, bool success, const QString &message);
    void reconcileSettings();
    void scheduleDrainRead();
    void drainRead(std::uint64_t generation);
    void restoreQueuedReadState();
    void emitCompleted(const QString &operation, bool ok);

    QTimer m_timer;
    QString m_requestId;
    QJsonObject m_pendingSettings;
    bool m_settingsReconcilePending = false;
    QString m_queuedRead;
    QString m_queuedReadPreviousState;
    bool m_discardSecrets = false;
    std::uint64_t m_generation = 0;

    QJsonObject m_globalSettings;
    bool m_transferHistoryAvailable = false;
    QString m_message;
    QJsonObject m_profile;
    QJsonObject m_security;
    QJsonArray m_sessions;
    QJsonObject m_result;
    QJsonObject m_enrollment;
    QJsonObject m_policy;
    QJsonObject m_deletion;
    QJsonArray m_recoveryCodes;
    QJsonObject m_sessionInfo;
    QJsonObject m_readStates;
    QJsonObject m_readErrors;
    QString m_pendingOperation;
    QJsonObject m_feedback;
};

// The export text of recovery codes: each code as issued, one a line. None when a code is
// blank, not a string or would break the one-code-a-line form.
[[nodiscard]] std::optional<QString> recovery_codes_text(const QJsonArray &codes);

// Writes the export text to a new or replaced file readable by its owner only; on failure an
// existing file is left as it was.
[[nodiscard]] bool save_recovery_codes_file(
    const QString &path, const QString &text, QString *error);

} // namespace vorlen::native
