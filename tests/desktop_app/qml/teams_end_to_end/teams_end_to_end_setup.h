#pragma once

// The real pieces behind the teams screen's end-to-end test: the devservice, the agent behind
// the window (the team's owner, the real controller connected to it, and a second IPC
// connection of the test's own) and a second agent for the invited member, both signed in
// under the test keyring. Every wait turns the event loop on IPC, process or network events.

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <memory>

class QTemporaryDir;

namespace end_to_end_support {
class WindowController;
} // namespace end_to_end_support

namespace vorlen::desktop {
class SqliteDesktopStateStore;
namespace testing {
class RelayAgentProcess;
} // namespace testing
} // namespace vorlen::desktop

namespace vorlen::devservice {
class DevServiceHost;
} // namespace vorlen::devservice

class TeamsEndToEndSetup : public QObject
{
    Q_OBJECT

public:
    TeamsEndToEndSetup();
    ~TeamsEndToEndSetup() override;

    // The devservice, both agents signed in, and the controller connected to the window's
    // agent; null (with a warning) when a piece did not start. offLoopback serves the devservice
    // on this machine's non-loopback address, so the agents treat it as a remote host.
    Q_INVOKABLE QObject *start(bool offLoopback = false);
    Q_INVOKABLE void stop();
    // Stops the window's agent and starts it again on the same profile, and a fresh controller
    // on the same state database; the old controller is gone, so the window must go first.
    Q_INVOKABLE QObject *restartWindowAgent();

    // The address an off-loopback start serves on; empty when the machine has none.
    Q_INVOKABLE QString nonLoopbackAddress() const;

    Q_INVOKABLE QString ownerEmail() const;
    Q_INVOKABLE QString memberEmail() const;
    Q_INVOKABLE QString memberUsername() const;
    Q_INVOKABLE QString vaultPassword() const;

    // One IPC request and its answer: valid, ok, result, error_code, error_message. "owner" is
    // the test's own connection to the window's agent, "member" the second agent.
    Q_INVOKABLE QVariantMap request(const QString &agent, const QString &method,
                                    const QVariantMap &params = {});
    // The devservice's /__dev/ surface over HTTP: a POST's status, a GET's JSON body.
    Q_INVOKABLE int devPost(const QString &path, const QVariantMap &body);
    Q_INVOKABLE QVariantMap devGet(const QString &path);
    // A file of size bytes from seed in the run's own folder; its path, or empty on failure.
    Q_INVOKABLE QString writeFile(const QString &name, qint64 size, quint32 seed);
    // A symbolic link at name (in the run's folder) pointing at target; its path or empty.
    Q_INVOKABLE QString makeLink(const QString &name, const QString &target);
    Q_INVOKABLE QString sha256(const QString &path) const;
    // The next reply of /api/v1/vaults/<id>/<route> for the owner's only vault waits until
    // releaseHeld(), which first waits for that request to arrive.
    Q_INVOKABLE bool holdNextVaultReply(const QString &route);
    Q_INVOKABLE bool releaseHeld();

    // Grabs the window into test-artifacts/screens/<name>: its path, its mean brightness and
    // whether it holds more than one colour.
    Q_INVOKABLE QVariantMap saveScreenshot(QObject *window, const QString &name);

private:
    [[nodiscard]] qsizetype requests_to(const QString &path) const;

    std::unique_ptr<vorlen::devservice::DevServiceHost> host_;
    std::unique_ptr<QTemporaryDir> files_;
    std::unique_ptr<vorlen::desktop::testing::RelayAgentProcess> owner_agent_;
    std::unique_ptr<vorlen::desktop::testing::RelayAgentProcess> member_agent_;
    std::unique_ptr<vorlen::desktop::SqliteDesktopStateStore> store_;
    std::unique_ptr<end_to_end_support::WindowController> window_;
    int runs_ = 0;
    QString held_path_;
    qsizetype held_seen_ = 0;
};
