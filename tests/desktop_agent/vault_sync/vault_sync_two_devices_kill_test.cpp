// A real agent killed at each crash point of the sync pass and of the engine, mid-scenario,
// then started again on its profile and keyring: the scenario converges with nothing lost (the
// ledger), no vault change applied twice (the request log and the vault's own generations), no
// queue row doubled and no unfinished intent left.

#include "vault_sync_two_devices.h"

#include "support/qt_gtest_printers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <cstdio>

namespace vorlen::desktop::vault_sync::two_devices::vault_sync_two_devices_kill_test {

// How the scenario reaches its point: a pass of the agent started with the point armed, or one
// of the engine's requests sent to it.
enum class Reach { pass, enable, control };

struct KillScene;
using Step = std::function<bool(KillScene &)>;

struct KillCase
{
    const char *point;
    Reach reach;
    // The change made while the agent is down (Reach::pass), before it starts with the point armed.
    Step change;
    // What must hold once converged, besides the common checks.
    Step converged;
};

// What a case sees: the fixture, the device and what the synchronised tree was.
struct KillScene
{
    TwoDevicesTest &test;
    Device &device;
    Ledger &ledger;
    QString root_object_id;
    QHash<QString, int> generations; // object id → metadata generation once synchronised

    QString path(const QString &relative) const { return device.folder + QLatin1Char('/') + relative; }
};

QByteArray file_digest(const QString &path)
{
    return vf::test_support::sha256_of_file(path).toHex();
}

class VaultSyncKillMatrixTest : public TwoDevicesTest
{
public:

    using TwoDevicesTest::object_at;
    using TwoDevicesTest::peer;
    using TwoDevicesTest::vault_objects;
    using TwoDevicesTest::vault_writes;

    // The request's answer never came: the agent ended at its point first (the wait turns the
    // event loop, so the request is written).
    static ::testing::AssertionResult no_answer(Device &device, const QString &sent)
    {
        const auto answer = device.process().response(sent, kSettleMs);
        // The channel's own failure when the agent went away is no answer either.
        if (!answer || !answer->valid || !answer->local_error.isEmpty())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "answered " << answer->error_code.toStdString() << " " << answer->error_message.toStdString()
               << ", ok=" << answer->result.value(QStringLiteral("ok")).toBool() << " error \""
               << VaultSyncAgent::sync_of(*answer).value(QStringLiteral("error")).toString().toStdString() << "\"\n"
               << device.log_tail();
    }

    int generation_of(const QString &object_id)
    {
        for (const QJsonValue &value : vault_objects()) {
            if (value.toObject().value(QStringLiteral("id")).toString() == object_id)
                return value.toObject().value(QStringLiteral("metadata_generation")).toInt();
        }
        return -1;
    }

    int writes_starting(const QString &prefix)
    {
        int n = 0;
        for (const QString &write : vault_writes())
            n += write.startsWith(prefix) ? 1 : 0;
        return n;
    }
};

TEST_F(VaultSyncKillMatrixTest, AnAgentKilledAtEachCrashPointConvergesWithNothingLostOrDoneTwice)
{
    // A new file made while the agent is down, and its upload sent once for all the kill.
    const Step write_new = [](KillScene &s) { return s.ledger.write(s.path(QStringLiteral("new.txt")), QStringLiteral("new")); };
    const Step new_sent_once = [](KillScene &s) {
        auto &t = static_cast<VaultSyncKillMatrixTest &>(s.test);
        const QString id = t.object_at(QStringLiteral("new.txt"));
        EXPECT_FALSE(id.isEmpty());
        for (const QJsonValue &value : t.vault_objects()) {
            if (value.toObject().value(QStringLiteral("id")).toString() == id) {
                EXPECT_EQ(value.toObject().value(QStringLiteral("revisions")).toArray().size(), 1);
            }
        }
        return true;
    };
    const KillCase cases[] = {
        {"vault_sync.delete.intent_saved", Reach::pass,
         [](KillScene &s) { return QFile::remove(s.path(QStringLiteral("a.txt"))); },
         [](KillScene &s) {
             EXPECT_EQ(static_cast<VaultSyncKillMatrixTest &>(s.test).writes_starting(QStringLiteral("DELETE ")), 1);
             return true;
         }},
        {"vault_sync.delete.accepted", Reach::pass,
         [](KillScene &s) { return QFile::remove(s.path(QStringLiteral("a.txt"))); },
         [](KillScene &s) {
             EXPECT_EQ(static_cast<VaultSyncKillMatrixTest &>(s.test).writes_starting(QStringLiteral("DELETE ")), 1);
             return true;
         }},
        {"vault_sync.relocation.accepted", Reach::pass,
         [](KillScene &s) { return rename_path(s.path(QStringLiteral("a.txt")), s.path(QStringLiteral("b.txt"))); },
         [](KillScene &s) {
             auto &t = static_cast<VaultSyncKillMatrixTest &>(s.test);
             const QString id = t.object_at(QStringLiteral("b.txt"));
             EXPECT_FALSE(id.isEmpty());
             // Renamed once: one metadata generation more than synchronised.
             EXPECT_EQ(t.generation_of(id), s.generations.value(id) + 1);
             EXPECT_TRUE(t.object_at(QStringLiteral("a.txt")).isEmpty());
             return true;
         }},
        {"vault_sync.pass.before_save", Reach::pass,
         [](KillScene &s) {
             auto &t = static_cast<VaultSyncKillMatrixTest &>(s.test);
             VaultSyncPeer other = t.peer();
             return other.folder(s.root_object_id, QStringLiteral("vdocs")).has_value()
                    && QFile::remove(s.path(QStringLiteral("a.txt")));
         },
         [](KillScene &s) {
             EXPECT_TRUE(QFileInfo(s.path(QStringLiteral("vdocs"))).isDir());
             EXPECT_EQ(static_cast<VaultSyncKillMatrixTest &>(s.test).writes_starting(QStringLiteral("DELETE ")), 1);
             return true;
         }},
        {"vault_sync.remote_relocation.renamed", Reach::pass,
         [](KillScene &s) {
             auto &t = static_cast<VaultSyncKillMatrixTest &>(s.test);
             VaultSyncPeer other = t.peer();
             return other.rename(t.object_at(QStringLiteral("docs")), QStringLiteral("papers"));
         },
         [](KillScene &s) {
             EXPECT_FALSE(QFileInfo::exists(s.path(QStringLiteral("docs"))));
             EXPECT_EQ(file_digest(s.path(QStringLiteral("papers/c.txt"))), s.ledger.version(QStringLiteral("c"))->sha256_hex);
             return true;
         }},
        {"vault_sync.replacement.preserved", Reach::pass,
         [](KillScene &s) {
             auto &t = static_cast<VaultSyncKillMatrixTest &>(s.test);
             VaultSyncPeer other = t.peer();
             return other.file(t.object_at(QStringLiteral("docs")), QStringLiteral("c.txt"), s.ledger.made(QStringLiteral("c-revised")))
                 .has_value();
         },
         [](KillScene &s) {
             EXPECT_EQ(file_digest(s.path(QStringLiteral("docs/c.txt"))), s.ledger.version(QStringLiteral("c-revised"))->sha256_hex);
             return true;
         }},
        {"vault_sync.tree_trash.moved", Reach::pass,
         [](KillScene &s) {
             auto &t = static_cast<VaultSyncKillMatrixTest &>(s.test);
             VaultSyncPeer other = t.peer();
             // A temporary file no pass lists goes with the folder into the Sync Trash; one a
             // pass lists would go up again, and the folder would not be moved whole.
             return s.ledger.write(s.path(QStringLiteral("docs/untracked.tmp")), QStringLiteral("untracked"))
                    && other.delete_now(t.object_at(QStringLiteral("docs")));
         },
         [](KillScene &s) {
             EXPECT_FALSE(QFileInfo::exists(s.path(QStringLiteral("docs"))));
             return true;
         }},
        {"vault_sync.enable.saved", Reach::enable, {}, [](KillScene &) { return true; }},
        {"vault_sync.control.saved", Reach::control, {},
         [](KillScene &s) {
             // The pause was saved before the kill and holds after the restart.
             EXPECT_FALSE(s.device.sync().value(QStringLiteral("paused")).toBool());
             return true;
         }},
        {"vault_sync.queue.saved", Reach::pass,
         write_new, new_sent_once},
        // An upload killed as it ended, before, inside and just after the one commit of its
        // rows: sent once.
        {"vault.transfer.completed_received", Reach::pass,
         write_new, new_sent_once},
        {"vault.transfer.completion_written", Reach::pass,
         write_new, new_sent_once},
        {"vault.transfer.completion_committed", Reach::pass,
         write_new, new_sent_once},
    };
    // Each case in a function of its own, so one that stops early leaves the others to run.
    const auto run_case = [this](const KillCase &c) {
        SCOPED_TRACE(c.point);
        Device device;
        ASSERT_TRUE(fresh_device(device, QStringLiteral("kill")));
        device.remember_password = true;
        Ledger ledger;
        KillScene scene{*this, device, ledger, vault.root_object_id, {}};
        ASSERT_TRUE(ledger.write(scene.path(QStringLiteral("a.txt")), QStringLiteral("a")));
        ASSERT_TRUE(ledger.write(scene.path(QStringLiteral("keep.txt")), QStringLiteral("keep")));
        ASSERT_TRUE(ledger.write(scene.path(QStringLiteral("docs/c.txt")), QStringLiteral("c")));

        if (c.reach == Reach::enable) {
            ASSERT_TRUE(start_device(device, QString::fromLatin1(c.point)));
            // The answer never comes: the agent ends at the point first (the wait turns the
            // event loop, so the request is written).
            const QString sent = device.process().send(QStringLiteral("vault.sync.enable"),
                                                       {{QStringLiteral("local_path"), device.folder}});
            ASSERT_TRUE(no_answer(device, sent));
            ASSERT_TRUE(device.process().wait_for_crash(kSettleMs)) << device.log_tail();
            ASSERT_TRUE(restart_device(device));
            // The root was saved before the kill: it comes back and its first pass runs.
            ASSERT_TRUE(device.process().wait_for_snapshot(
                [](const QJsonObject &s) {
                    return !sync_section(s).value(QStringLiteral("root")).toObject().value(QStringLiteral("sync_root_id")).toString().isEmpty();
                },
                kSettleMs));
            device.root_id = device.sync().value(QStringLiteral("root")).toObject().value(QStringLiteral("sync_root_id")).toString();
        } else {
            ASSERT_TRUE(start_device(device));
            ASSERT_TRUE(enable(device));
            for (const QJsonValue &value : vault_objects())
                scene.generations.insert(value.toObject().value(QStringLiteral("id")).toString(),
                                         value.toObject().value(QStringLiteral("metadata_generation")).toInt());
            QString error;
            ASSERT_TRUE(device.agent->stop(&error)) << error.toStdString();
            host.service().clear_requests();
            if (c.reach == Reach::pass) {
                ASSERT_TRUE(c.change(scene));
                QString start_error;
                ASSERT_TRUE(device.process().run_to_crash_point(QString::fromLatin1(c.point), kSettleMs, &start_error))
                    << start_error.toStdString() << "\n" << device.log_tail();
            } else {
                ASSERT_TRUE(restart_device(device, QString::fromLatin1(c.point)));
                const QString sent = device.process().send(QStringLiteral("vault.sync.pause"),
                                                           {{QStringLiteral("sync_root_id"), device.root_id}});
                ASSERT_TRUE(no_answer(device, sent));
                ASSERT_TRUE(device.process().wait_for_crash(kSettleMs)) << device.log_tail();
            }
            ASSERT_TRUE(restart_device(device));
            if (c.reach == Reach::control) {
                ASSERT_TRUE(device.process().wait_for_snapshot(
                    [](const QJsonObject &s) { return sync_section(s).value(QStringLiteral("paused")).toBool(); }, kSettleMs))
                    << "the saved pause did not hold";
                ASSERT_TRUE(resume(device));
            }
        }
        ASSERT_TRUE(converge({&device}));
        ASSERT_TRUE(c.converged(scene));

        // Nothing lost; the folder holds what it held plus the scenario's change.
        EXPECT_EQ(lost(ledger, {&device}), QStringList());
        EXPECT_EQ(file_digest(scene.path(QStringLiteral("keep.txt"))), ledger.version(QStringLiteral("keep"))->sha256_hex);
        // No queue row twice, none unfinished; no intent left unsettled.
        QHash<QString, int> rows;
        for (const DesktopTransferQueueRecord &record : device.agent->sync_rows(device.root_id))
            ++rows[desktop_transfer_queue_direction_to_string(record.direction) + QLatin1Char(' ') + record.display_name];
        for (auto it = rows.cbegin(); it != rows.cend(); ++it)
            EXPECT_EQ(it.value(), 1) << it.key().toStdString();
        EXPECT_TRUE(device.agent->unfinished_sync_rows(device.root_id).empty());
        // Nor an upload left open on the service: sent again after a kill, a run that prepared
        // anew and then stopped would keep the name from every other device's uploads.
        EXPECT_EQ(open_uploads(), QStringList());
        for (const DesktopVaultSyncMutationIntent &intent : device.agent->intents(device.root_id))
            EXPECT_NE(intent.mutation_state, QStringLiteral("prepared")) << intent.mutation_kind.toStdString();
        QString error;
        EXPECT_TRUE(device.agent->stop(&error)) << error.toStdString();
    };
    // A case that stops early leaves its agent to the device's end, which kills it.
    // VF_KILL_POINTS (points, comma-separated) runs only those, for loops that hunt one.
    const QStringList only = qEnvironmentVariable("VF_KILL_POINTS").split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const KillCase &c : cases) {
        if (only.isEmpty() || only.contains(QString::fromLatin1(c.point)))
            run_case(c);
    }
}

} // namespace vorlen::desktop::vault_sync::two_devices::vault_sync_two_devices_kill_test
