#pragma once

// The real pieces behind the relay screens' end-to-end test: the devservice with its relay
// broker, the agent behind the window (signed in, the real controller connected to it) and a
// second agent driven over IPC, both under the test keyring. Every wait turns the event loop
// on IPC, process or network events; nothing sleeps.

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

class RelayEndToEndSetup : public QObject
{
    Q_OBJECT

public:
    RelayEndToEndSetup();
    ~RelayEndToEndSetup() override;

    // The devservice, both agents signed in with their limits loaded, and the controller
    // connected to the window's agent; null (with a warning) when a piece did not start.
    Q_INVOKABLE QObject *start();
    Q_INVOKABLE void stop();

    // Random bytes from a fixed seed outside the home folder; the path.
    Q_INVOKABLE QString writeFile(const QString &name, qint64 size, quint32 seed);
    Q_INVOKABLE QString sha256(const QString &path) const;
    Q_INVOKABLE QString homePath() const;
    Q_INVOKABLE QStringList listFolder(const QString &path) const;
    Q_INVOKABLE bool makeFolder(const QString &path) const;
    // A folder `name` beside the files: two files of random bytes (one in a nested folder), an
    // empty file and a symbolic link to the first file; its path.
    Q_INVOKABLE QString writeFolderTree(const QString &name);
    // Every entry under `root` by its relative path: a file's SHA-256, "folder" or "link" (never
    // followed).
    Q_INVOKABLE QVariantMap treeDigests(const QString &root) const;

    // The devservice's /__dev/ surface over HTTP: a POST's status, a GET's JSON body.
    Q_INVOKABLE int devPost(const QString &path, const QVariantMap &body);
    Q_INVOKABLE QVariantMap devGet(const QString &path);

    // The second agent: relay.beginReceive of a link into `outputPath` (of a bundle link into
    // the folder `destination`), a send of `path` whose
    // share link comes back, and the state of its newest relay row, waited for.
    Q_INVOKABLE bool peerBeginReceive(const QString &link, const QString &outputPath);
    Q_INVOKABLE bool peerBeginBundleReceive(const QString &link, const QString &destination);
    Q_INVOKABLE QString peerSend(const QString &path);
    Q_INVOKABLE bool waitForPeerRow(const QString &state, int timeoutMs);
    Q_INVOKABLE QString peerDescription() const;

    // The second agent's Cloud side: a Cloud send of `path` (a file or a folder) with a link
    // password, whose link comes back once its upload completed; a metadata look-up of a link,
    // as the answer's "download_metadata" (empty when the request failed); a Cloud receive of a
    // link into the folder `destination`, waited for to its end.
    Q_INVOKABLE QString peerCloudSend(const QString &path, const QString &password);
    Q_INVOKABLE QVariantMap peerCloudMetadata(const QString &link, const QString &password);
    Q_INVOKABLE bool peerCloudReceive(
        const QString &link, const QString &password, const QString &destination);

    // Chooses `path` in the save dialog the window opened and accepts it, as the user would.
    Q_INVOKABLE bool acceptSaveDialog(QObject *dialog, const QString &path);
    Q_INVOKABLE QString clipboardText() const;

    // Grabs the window into test-artifacts/screens/<name>: its path, its mean brightness and
    // whether it holds more than one colour.
    Q_INVOKABLE QVariantMap saveScreenshot(QObject *window, const QString &name);

private:
    bool signIn(vorlen::desktop::testing::RelayAgentProcess &agent, const QString &user,
                QString *error);

    std::unique_ptr<vorlen::devservice::DevServiceHost> host_;
    std::unique_ptr<QTemporaryDir> files_;
    std::unique_ptr<vorlen::desktop::testing::RelayAgentProcess> window_agent_;
    std::unique_ptr<vorlen::desktop::testing::RelayAgentProcess> peer_agent_;
    std::unique_ptr<vorlen::desktop::SqliteDesktopStateStore> store_;
    std::unique_ptr<end_to_end_support::WindowController> window_;
    QStringList peer_rows_before_;
    int runs_ = 0;
};
