#pragma once

// The real components behind the vault screen's end-to-end test: the devservice (its clock moved on
// by the authenticator, so every code is fresh), one agent signed in with its second factor
// under the test keyring, the real controller connected to it and a second IPC connection of
// the test's own. Every wait turns the event loop on IPC, process or network events.

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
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

class VaultEndToEndSetup : public QObject
{
    Q_OBJECT

public:
    VaultEndToEndSetup();
    ~VaultEndToEndSetup() override;

    // The devservice, the agent signed in with password and authenticator code, and the
    // controller connected to it; null (with a warning) when one did not start.
    Q_INVOKABLE QObject *start();
    Q_INVOKABLE void stop();

    // The code the account's authenticator shows next: the service's clock moves on a minute
    // first, so a code used before is never asked for again.
    Q_INVOKABLE QString authenticatorCode();

    // One IPC request of the test's own connection to the window's agent and its answer:
    // valid, ok, result, error_code, error_message.
    Q_INVOKABLE QVariantMap request(const QString &method, const QVariantMap &params = {});

    // The root folder of the one vault the service holds; empty unless there is exactly one.
    Q_INVOKABLE QString vaultRootObjectId() const;
    // The files of the one vault whose upload has finished, as the service holds them.
    Q_INVOKABLE int vaultFileCount() const;
    // The next reply of the one vault's `route` ("browser", "settings") waits for
    // releaseHeld(); the request itself is carried out. False without exactly one vault.
    Q_INVOKABLE bool holdNextVaultReply(const QString &route);
    // Waits for the held request to arrive, then sends its reply; false when none came.
    Q_INVOKABLE bool releaseHeld();

    // Random bytes from a fixed seed outside the home folder; the path.
    Q_INVOKABLE QString writeFile(const QString &name, qint64 size, quint32 seed);
    // A small PNG outside the home folder; the path.
    Q_INVOKABLE QString writePng(const QString &name);
    Q_INVOKABLE QString sha256(const QString &path) const;
    Q_INVOKABLE QString homePath() const;
    Q_INVOKABLE QString clipboardText() const;
    // The words a generated recovery phrase is drawn from, read from the window's resource.
    Q_INVOKABLE QStringList recoveryWords() const;

    Q_INVOKABLE bool acceptSaveDialog(QObject *dialog, const QString &path);
    Q_INVOKABLE QVariantMap saveScreenshot(QObject *window, const QString &name);

private:
    bool signIn(QString *error);
    [[nodiscard]] std::int64_t serviceNow() const;
    [[nodiscard]] qsizetype requests_to(const QString &path) const;
    [[nodiscard]] QJsonObject singleVault() const;

    std::unique_ptr<vorlen::devservice::DevServiceHost> host_;
    std::unique_ptr<QTemporaryDir> files_;
    std::unique_ptr<vorlen::desktop::testing::RelayAgentProcess> agent_;
    std::unique_ptr<vorlen::desktop::SqliteDesktopStateStore> store_;
    std::unique_ptr<end_to_end_support::WindowController> window_;
    std::shared_ptr<std::atomic<std::int64_t>> clock_offset_;
    QString held_path_;
    qsizetype held_seen_ = 0;
    int runs_ = 0;
};
