#pragma once

// Two devices on one account and one vault, for the window's Vault Sync walk: the devservice,
// device A's agent behind the real controller (the window drives it; the test keeps a
// connection of its own for waits), device B's agent driven over IPC, and the ledger of every
// file version the walk wrote, found again at the end by SHA-256. Every wait turns the event
// loop on IPC, process, log or network events; none sleeps.

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <map>
#include <memory>
#include <vector>

class QTemporaryDir;

namespace end_to_end_support {
class HeldReply;
class WindowController;
} // namespace end_to_end_support

namespace vorlen::desktop {
class SqliteDesktopStateStore;
namespace testing {
class VaultSyncAgent;
} // namespace testing
namespace vault::testing {
class VaultDevServiceSeed;
struct SeedAccount;
struct SeedVault;
} // namespace vault::testing
} // namespace vorlen::desktop

namespace vorlen::devservice {
class DevServiceHost;
} // namespace vorlen::devservice

class VaultSyncEndToEndSetup : public QObject
{
    Q_OBJECT

public:
    VaultSyncEndToEndSetup();
    ~VaultSyncEndToEndSetup() override;

    // The devservice with an account whose plan includes Vault Sync and its vault, both agents
    // signed in and unlocked, and the controller on A's agent; null (with a warning) when one
    // did not start.
    Q_INVOKABLE QObject *start();
    Q_INVOKABLE void stop();
    // What is left of the whole walk's time; every wait here, and the QML's, ends by then.
    Q_INVOKABLE int remainingMs() const;

    // Device "A" or "B": its folder (A's lies in the window's home, where its dialog opens).
    Q_INVOKABLE QString folder(const QString &device) const;
    Q_INVOKABLE QString folderUrl(const QString &device) const;

    // A new version of the file at the relative path, its content made from `label` in a size
    // no other version has, written in place and recorded in the ledger.
    Q_INVOKABLE bool write(const QString &device, const QString &relative_path, const QString &label);
    // rename(2) within the folder, as a file manager does it; false when the target exists.
    Q_INVOKABLE bool move(const QString &device, const QString &from, const QString &to);
    // The file or folder removed, as a user's shell does it.
    Q_INVOKABLE bool remove(const QString &device, const QString &relative_path);
    // Everything of the folder but the agent's own folder removed.
    Q_INVOKABLE bool emptyFolder(const QString &device);
    Q_INVOKABLE bool exists(const QString &device, const QString &relative_path) const;
    // The SHA-256 of the file (lower-case hex) and the ledger label it belongs to.
    Q_INVOKABLE QString labelAt(const QString &device, const QString &relative_path) const;

    // One IPC request of the test's own connection to the device's agent: valid, ok, result,
    // error_code, error_message.
    Q_INVOKABLE QVariantMap request(const QString &device, const QString &method,
        const QVariantMap &params = {});
    // "vault.sync.enable" on the device's folder, then its first pass current; "" or why not.
    Q_INVOKABLE QString enable(const QString &device);
    // The device's root as its agent publishes it, and whether the agent says it is current.
    Q_INVOKABLE QString rootId(const QString &device) const;
    Q_INVOKABLE QVariantMap syncState(const QString &device) const;
    // Waits until the device is current as its agent says (a pass asked for when only the
    // pass that sees finished transfers is missing); "" or why not.
    Q_INVOKABLE QString settle(const QString &device);
    // Waits until the device's agent publishes a sync state whose `key` equals `value`.
    Q_INVOKABLE bool waitForSync(const QString &device, const QString &key, const QVariant &value);
    // "Sync now" and the pass it started current; "" or why not.
    Q_INVOKABLE QString syncNow(const QString &device);
    Q_INVOKABLE QString pause(const QString &device);
    Q_INVOKABLE QString resume(const QString &device);
    // A pass on each device in turn until a round in which no pass planned a change; "" or
    // why not (with each device's last plan).
    Q_INVOKABLE QString converge(int rounds = 12);
    // The same on one device alone ("A" or "B"): passes until one plans nothing.
    Q_INVOKABLE QString quiet(const QString &device, int rounds = 12);
    // One more pass on each device; the changes it planned, "" when none.
    Q_INVOKABLE QString planAgain();
    // Waits until the device agent's log holds `text` at least `count` times.
    Q_INVOKABLE bool waitForLog(const QString &device, const QString &text, int count);
    // How often the device agent's log holds `text`.
    Q_INVOKABLE int logCount(const QString &device, const QString &text);
    // Passes the device's agent started between the last `first` line of its log and the
    // `last` line that follows it; -1 when the log holds no such pair.
    Q_INVOKABLE int passesBetween(const QString &device, const QString &first, const QString &last);
    // The local trashes (files and trees) the device's passes planned after the `skip`+1-th
    // `text` line of its log; -1 when there is no such line.
    Q_INVOKABLE int trashesPlannedAfter(const QString &device, const QString &text, int skip);
    // Passes the agent started for its root so far (its log).
    Q_INVOKABLE int passes(const QString &device);

    // "" when both folders hold the same entries with the same content, outside the agent's
    // own folder; else the differences.
    Q_INVOKABLE QString compareFolders() const;
    // Every entry of the folder outside the agent's own folder, "path" or "path/" for a folder,
    // with the ledger label of a file's content ("path = label").
    Q_INVOKABLE QStringList entries(const QString &device) const;
    // The device's tracking rows, by relative path.
    Q_INVOKABLE QStringList trackedPaths(const QString &device) const;
    // Relative paths under the folder that are conflict copies (their name carries the mark).
    Q_INVOKABLE QStringList conflictCopies(const QString &device) const;
    // The conflict copy's path is the one the product's rule names for `original` at the
    // stamp the copy carries.
    Q_INVOKABLE bool conflictCopyNamedFor(const QString &copy, const QString &original) const;
    // Each file of the device's Sync Trash as "<batch>/<relative path>".
    Q_INVOKABLE QStringList syncTrashFiles(const QString &device) const;
    // Ledger labels found nowhere (neither in a folder, a conflict copy, a Sync Trash batch of
    // a device, a vault revision nor Vault Trash): each one a version lost.
    Q_INVOKABLE QStringList lostVersions();
    // Where the version of that label is found now, one line per place.
    Q_INVOKABLE QStringList whereabouts(const QString &label);
    Q_INVOKABLE QStringList ledgerLabels() const;

    // The vault path's object id ("docs/plan.txt"), live or in Vault Trash; empty when none.
    Q_INVOKABLE QString vaultObjectAt(const QString &relative_path);
    Q_INVOKABLE bool vaultInTrash(const QString &relative_path);
    // Every object of the vault as "path" ("path [Vault Trash]"), for a failure message.
    Q_INVOKABLE QStringList vaultPaths();
    // Every item in the vault's Vault Trash deleted for good, as its grace period ending would.
    Q_INVOKABLE int emptyVaultTrash();

    // The next reply of a vault route of the one vault whose path ends with `suffix` waits
    // for releaseHeld() ("uploads/prepare" …); the request itself is carried out.
    Q_INVOKABLE bool holdNextVaultReply(const QString &suffix);
    Q_INVOKABLE bool releaseHeld();
    // A hold no request took yet is taken back and every held reply goes, without waiting.
    Q_INVOKABLE void dropHeld();
    // The account's storage quota at the service (its default, 5 GiB, when `bytes` is negative).
    Q_INVOKABLE bool setStorageQuota(qint64 bytes);

    // The last `bytes` of the device agent's log, for a failure message.
    Q_INVOKABLE QString logTail(const QString &device, int bytes = 4000);
    // For a failure message: the Vault Sync records and vault transfers the window holds, the
    // sequence it last applied, and the latest events and snapshot answers it was given (ids
    // as fingerprints, each with its state).
    Q_INVOKABLE QString windowTrace() const;
    Q_INVOKABLE QString homePath() const;
    Q_INVOKABLE QVariantMap saveScreenshot(QObject *window, const QString &name);

private:
    struct Version
    {
        QString label;
        QByteArray sha256_hex;
        qint64 size = 0;
    };
    struct Device;
    struct VaultObject
    {
        QString object_id;
        QString path; // below the vault's root, names opened
        bool folder = false;
        bool in_vault_trash = false; // it or a folder above it
        QByteArray sha256_hex; // of the current revision, as its metadata commits to
        std::vector<qint64> earlier_revision_sizes;
    };

    Device *device(const QString &name) const;
    // The longest one wait may take: its own cap, or less as the walk's deadline nears.
    [[nodiscard]] int wait_ms() const;
    QString sign_in(Device &device);
    // The scheduler has taken the last pass's result and the agent says current; "" or why not.
    QString finish_pass(Device &device);
    // The last result armed the scheduler's 1000 ms follow-up: another pass of its own is coming.
    bool follow_up_due(Device &device);
    [[nodiscard]] QString vault_route(const QString &suffix) const;
    [[nodiscard]] std::map<QString, QByteArray> folder_tree(const QString &device, bool kept) const;
    // Label → places, over both folders and the vault.
    std::map<QString, QStringList> places();
    // The counts of every pass the device planned after the first `from` plan lines.
    std::vector<QStringList> plan_changes_since(Device &device, int from);
    int plan_count(Device &device);
    std::vector<VaultObject> vault_objects();
    QString rounds_until_quiet(const std::vector<Device *> &devices, int rounds);

    std::unique_ptr<vorlen::devservice::DevServiceHost> host_;
    std::unique_ptr<vorlen::desktop::vault::testing::VaultDevServiceSeed> seed_;
    std::unique_ptr<vorlen::desktop::vault::testing::SeedAccount> account_;
    std::unique_ptr<vorlen::desktop::vault::testing::SeedVault> vault_;
    std::unique_ptr<QTemporaryDir> files_;
    std::unique_ptr<Device> a_;
    std::unique_ptr<Device> b_;
    std::unique_ptr<vorlen::desktop::SqliteDesktopStateStore> store_;
    std::unique_ptr<end_to_end_support::WindowController> window_;
    // What the window's agent link delivered, newest last, a bounded number of lines.
    QStringList window_trace_;
    void note_window_trace(const QString &line);
    std::vector<Version> versions_;
    qint64 next_size_ = 301;
    std::unique_ptr<end_to_end_support::HeldReply> held_;
    int runs_ = 0;
    QElapsedTimer walk_;
};
