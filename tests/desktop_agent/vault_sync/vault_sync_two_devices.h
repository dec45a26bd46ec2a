#pragma once

// Two real agents on one account and one vault, each synchronising a folder of its own, driven
// over IPC as the window drives them, against the devservice over real sockets; and the ledger
// of every file version a test wrote, found again at the end wherever the product keeps it.

#include "devservice/core/dev_service_host.h"
#include "support/relay_agent_process.h"
#include "support/vault_sync_agent.h"
#include "support/tree_digests.h"
#include "support/vault_sync_agent_log.h"
#include "support/vault_devservice_seed.h"
#include "support/vault_sync_peer.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace vorlen::desktop::vault_sync::two_devices {

using testing::RelayAgentProcess;
using testing::VaultSyncAgent;
using vault::testing::SeedAccount;
using vault::testing::SeedVault;
using vault::testing::seed_vault_list_record;
using vault::testing::VaultDevServiceSeed;
using vault::testing::VaultSyncPeer;

inline constexpr int kSettleMs = 240000;
inline constexpr auto kCurrentText = "Vault Sync is current";
// The folder the agent keeps its own files in, inside every root.
inline constexpr auto kControlFolder = ".vorlenfile-sync";
inline constexpr auto kConflictMark = " (VorlenFile conflict ";

inline QJsonObject sync_section(const QJsonObject &snapshot)
{
    return VaultSyncAgent::sync_of(snapshot);
}

using PlanCounts = vf::test_support::VaultSyncPlanCounts;
inline QStringList plan_changes(const PlanCounts &counts)
{
    return vf::test_support::vault_sync_plan_changes(counts);
}
// The same without the skips: an item the rules hold back ("remote-deleted-local-changed", a
// move that cannot be replayed) is reported by every pass and changes nothing.
inline QStringList plan_changes_besides_skips(const PlanCounts &counts)
{
    QStringList changes = plan_changes(counts);
    changes.removeIf([](const QString &change) { return change.startsWith(QLatin1String("skips=")); });
    return changes;
}

// One device: an agent with a profile of its own, its folder, and its root once enabled.
struct Device
{
    QString name;
    QString folder;
    std::unique_ptr<VaultSyncAgent> agent;
    QString root_id;
    // Its vault opens with the recovery phrase, sparing an Argon2id over 256 MiB at each start.
    // Set before its start for a device that restarts: it then opens with the password,
    // remembered, which is what opens it again after a kill or a stop.
    bool remember_password = false;

    [[nodiscard]] RelayAgentProcess &process() { return agent->process(); }
    [[nodiscard]] const RelayAgentProcess &process() const { return agent->process(); }

    // Passes of this device's root the scheduler started (its log).
    [[nodiscard]] int passes();
    // The counts of each planned pass of the root, oldest first.
    [[nodiscard]] std::vector<PlanCounts> plans();
    // The last pass's result armed the scheduler's follow-up (1000 ms), or its result is not in
    // yet: another pass is coming.
    [[nodiscard]] bool follow_up_due();
    [[nodiscard]] QJsonObject sync() const { return agent->sync(); }
    [[nodiscard]] std::string log_tail(int bytes = 4000);
};

// rename(2) as a user's file manager does it, over nothing.
bool rename_path(const QString &from, const QString &to);

// What one device's folder holds, outside the agent's own folder, and what is kept inside it.
struct FolderView
{
    std::map<QString, QByteArray> current; // relative path → "-" or hex digest
    std::map<QString, QByteArray> kept; // inside the control folder: the Sync Trash and journals
};
FolderView view_of(const QString &folder);
// The current entries at or below `prefix` ("" for all), relative paths as they are.
std::map<QString, QByteArray> subtree(const std::map<QString, QByteArray> &tree, const QString &prefix);
std::string describe(const std::map<QString, QByteArray> &tree);

// Every version a test wrote, kept in the harness's ledger, each also under a label and a size.
// Sizes are made distinct so an earlier revision in the vault, which the service lists without
// its content, is known by its size.
class Ledger
{
public:
    struct Version
    {
        QString label;
        QByteArray sha256_hex;
        qint64 size = 0;
    };
    // Bytes of a size no other version of this ledger has, beginning with `label`, recorded as
    // a version (for bytes that go to the vault, not to a folder).
    QByteArray made(const QString &label);
    // Writes (replaces) the file and records the version; false when it could not be written.
    bool write(const QString &path, const QString &label);
    // The same with bytes of the test's own (an empty file); their size need not be distinct.
    bool write(const QString &path, const QString &label, const QByteArray &bytes);
    // A version a program wrote, found in a folder; nothing when these bytes are known already.
    void observe(const QString &label, const QByteArray &sha256_hex, qint64 size);
    [[nodiscard]] const std::vector<Version> &versions() const { return versions_; }
    [[nodiscard]] std::vector<Version> versions_with_prefix(const QString &prefix) const;
    [[nodiscard]] std::optional<Version> version(const QString &label) const;
    // The label of the version with this digest; empty when the test never wrote it.
    [[nodiscard]] QString label_of(const QByteArray &sha256_hex) const;
    [[nodiscard]] const testing::VaultSyncLedger &recorded() const { return recorded_; }

private:
    QByteArray content(const QString &label);

    testing::VaultSyncLedger recorded_;
    std::vector<Version> versions_;
    qint64 next_size_ = 211;
};

// Where each version is found at the end: in a folder (current, a conflict copy, the Sync
// Trash), in the vault (current, Vault Trash, an earlier revision).
struct Whereabouts
{
    QMap<QString, QStringList> places; // label → places
    [[nodiscard]] QStringList of(const QString &label) const { return places.value(label); }
};

// What the vault holds below the root, by path: live items and those in Vault Trash (a folder
// "-", a file its plaintext digest).
struct VaultTree
{
    std::map<QString, QByteArray> live;
    std::map<QString, QByteArray> trashed;
    // Folders holding two items of one name: a folder shows one of them under a tag of its
    // own, which this tree does not model.
    std::set<QString> doubled;
    // Every file's digest, a name held twice included.
    std::set<QByteArray> digests;
    // By path, the plain sizes of each file's earlier revisions: the service lists them without
    // their content, and the ledger makes every version's size its own.
    std::map<QString, std::set<qint64>> earlier_sizes;
    bool operator==(const VaultTree &) const = default;
};

// One look at both devices, taken about every half second while the test's waits turn the
// event loop.
struct StatusSample
{
    struct Of
    {
        bool current = false;
        int passes = 0;
        // Until a started agent's client has subscribed, the snapshot is its predecessor's.
        qint64 pid = 0;
        std::map<QString, QByteArray> folder;
        std::map<QString, qint64> sizes; // of the folder's files, by path
    };
    Of a;
    Of b;
    VaultTree vault;
};

class TwoDevicesTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // A device of its own for one case (not started), and the vault emptied for good of what
    // an earlier case left.
    bool fresh_device(Device &device, const QString &kind);
    // Starts the device's agent, signs in, lists the vault and unlocks it (the password
    // remembered when the device says so).
    bool start_device(Device &device, const QString &crash_point = QString());
    // The agent again on its profile and keyring, after a kill or a stop: the session and the
    // vault password come back from the secure store.
    bool restart_device(Device &device, const QString &crash_point = QString());
    // "vault.sync.enable" on the device's folder; the root id from the snapshot.
    bool enable(Device &device);
    // One Vault Sync request; result.ok of the reply, the reply kept in `last_reply`.
    bool sync_request(Device &device, const QString &method, const QJsonObject &params = {});
    // Why the last request failed: the envelope's error, else the Vault Sync error text.
    [[nodiscard]] std::string last_refusal() const;
    // Waits until the device's root is current: a pass ended after `passes_before`, the status
    // says so, nothing runs, no Vault Sync row of the root is unfinished.
    bool settle(Device &device, int passes_before, int timeout_ms = kSettleMs);
    // "vault.sync.now" and the settled state after it; the counts of the passes it ran.
    bool sync_now(Device &device, std::vector<PlanCounts> *planned = nullptr);
    // The devices (A and B when none are named) in turn until a round of all plans nothing;
    // false after `rounds`.
    bool converge(std::vector<Device *> devices = {}, int rounds = 40);
    bool pause(Device &device);
    bool resume(Device &device);

    // Both devices running, A's folder holding `prepare`'s tree, both roots enabled and current.
    bool paired(const std::function<bool(const QString &a_root)> &prepare = {});
    void expect_equal_folders();
    // One more pass on each device: nothing planned (and no skip at all unless `skips_repeat`,
    // for the skips the rules repeat), the vault not written, both folders as they were.
    void expect_steady(bool skips_repeat = true);

    // Vault requests that change something, "METHOD path".
    [[nodiscard]] QStringList vault_writes();
    [[nodiscard]] QJsonArray vault_objects();
    // The object ids of uploads the service holds open (prepared, never finalised): each holds
    // its name against every other sign-in while its session lives.
    [[nodiscard]] QStringList open_uploads();
    // Each version of the ledger, where it is now: the devices' folders (A and B when none are
    // named) and the vault.
    [[nodiscard]] Whereabouts whereabouts(const Ledger &ledger, std::vector<const Device *> devices = {});
    // Versions of the ledger found nowhere: a silent overwrite or a loss each.
    [[nodiscard]] QStringList lost(const Ledger &ledger, std::vector<const Device *> devices = {});

    // "Delete now" of every top item in Vault Trash, as a user empties it from the web: only
    // tombstones are left. The number of items emptied.
    int empty_vault_trash();

    // From here to the end of the case both devices' status is sampled; the case fails on any
    // "current" the folders or the vault contradict (see `judge_current`).
    void watch_current_status();
    // The contradictions of "current" the samples so far show, one line each.
    [[nodiscard]] QStringList current_contradictions() const { return contradictions_; }
    [[nodiscard]] VaultTree vault_tree();

    [[nodiscard]] VaultSyncPeer peer() { return VaultSyncPeer(seed, account, vault); }
    // The object id of a vault path below the root ("a/b.txt"), live or in Vault Trash.
    [[nodiscard]] QString object_at(const QString &relative_path);
    // What the vault holds at or below a path, one line an object, for a failure's message:
    // path, kind, the id's log fingerprint, Vault Trash, and each revision's ledger label.
    [[nodiscard]] QStringList vault_listing(const QString &prefix, const Ledger &ledger);

    QTemporaryDir dir;
    devservice::DevServiceHost host;
    VaultDevServiceSeed seed{host};
    SeedAccount account;
    SeedVault vault;
    Device a;
    Device b;
    QJsonObject last_reply;
    QString last_envelope_error;
    // How long "Sync now" may take to settle.
    int settle_ms = kSettleMs;
    // Each vault file's plaintext digest by its id and encrypted metadata.
    QHash<QString, QByteArray> vault_digests_;
    // Each vault item's name, by its id and encrypted metadata.
    QHash<QString, QString> vault_names_;

private:
    void sample_status();
    // The device says "current" in the newest sample, its folder as it was since before the
    // pass that said so began (or since that pass's first sample, the device current in the
    // look before too); with `vault_too`, the vault as it was since before that pass began.
    [[nodiscard]] bool speaks_for_now(bool device_a, bool vault_too) const;
    // A device's "current" in the newest sample judged against its folder, the vault and the
    // other device's folder.
    void judge_current(bool device_a);

    std::unique_ptr<QTimer> status_timer_;
    std::vector<StatusSample> samples_;
    bool sampling_ = false;
    // The digest of every file the vault has held, live or in Vault Trash, in any sample.
    QSet<QString> vault_versions_;
    std::map<QString, std::set<qint64>> vault_earlier_sizes_;
    // "current"s the samples could judge.
    int judged_ = 0;
    QStringList contradictions_;
    static int profiles;
};

} // namespace vorlen::desktop::vault_sync::two_devices
