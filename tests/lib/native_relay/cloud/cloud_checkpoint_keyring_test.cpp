// The secret journal on the real Secret Service, and saves killed at every point that matters.
// These run inside a throw-away keyring (ctest's native_relay_cloud_keyring_test) and skip
// themselves elsewhere.

#include "native_relay/cloud/cloud_checkpoint_secret.h"

#include "desktop_client/secure_store/cloud_checkpoint_store.h"
#include "desktop_client/secure_store/secure_store.h"

#include "cloud_test_vectors.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vorlen::native {
namespace cloud_checkpoint_keyring_test {

using test::cloud::checkpoint_from;
using test::cloud::checkpoint_vectors;
using test::cloud::hex;

// Goes by the environment variable alone; an empty value counts as unset.
bool keyring_available()
{
    return !qEnvironmentVariableIsEmpty("VF_TEST_KEYRING");
}

// The process id separates test processes running side by side, and the random number separates
// calls within one process, so each caller starts with a service name of its own.
QString unique_service(const char *name)
{
    return QStringLiteral("vf-cloud-%1-%2-%3")
        .arg(QLatin1String(name))
        .arg(QCoreApplication::applicationPid())
        .arg(QRandomGenerator::global()->generate());
}

CloudCheckpoint vector_checkpoint(const char *name)
{
    return checkpoint_from(checkpoint_vectors().value(u"checkpoints").toObject().value(QLatin1String(name)).toObject());
}

// The ids come from the checkpoint so that the two match; link, bearer and key come from the
// shared vectors. Repeated calls give equal secrets, which lets the test compare a loaded one with
// a fresh one.
CloudCheckpointSecret secret_for(const CloudCheckpoint &c)
{
    CloudCheckpointSecret s;
    s.version = c.checkpoint_version;
    s.transfer_id = c.transfer_id;
    s.file_id = c.file_id;
    s.owner_identity = c.owner_identity;
    s.link = checkpoint_vectors().value(u"locator").toString();
    s.receiving_session_bearer = checkpoint_vectors().value(u"bearer").toString();
    s.job_key = hex(checkpoint_vectors().value(u"job_key"));
    return s;
}

TEST(CloudCheckpointKeyring, RoundTripsOnTheSecretService)
{
    if (!keyring_available())
        GTEST_SKIP() << "runs inside the test keyring";
    const auto secure = desktop::make_platform_secure_store(unique_service("round-trip"), 5000);
    CloudCheckpointStore store(*secure);
    const CloudCheckpoint receive = vector_checkpoint("receive");
    const CloudCheckpoint created = vector_checkpoint("receive_created");
    QString error;
    // Accepts without writing anything, so this test exercises only the secret store side of a
    // save.
    const auto publish = [](const CloudCheckpoint &, QString *) { return true; };
    ASSERT_TRUE(store.save(receive, secret_for(receive), publish, &error)) << error.toStdString();
    const auto loaded = store.load(receive, receive.owner_identity, &error);
    ASSERT_TRUE(loaded) << error.toStdString();
    EXPECT_EQ(loaded->job_key, secret_for(receive).job_key);
    EXPECT_EQ(loaded->receiving_session_bearer, secret_for(receive).receiving_session_bearer);

    // The save naming the created file: until the queue holds it, the journal names the file.
    ASSERT_TRUE(store.save(created, secret_for(created), publish, &error, &receive)) << error.toStdString();
    // Recovery is given the older checkpoint, which does not come from the save that named the
    // file, yet it must return the destination of the newer one.
    const auto recovered = store.recover_initial_receive_destination(receive, receive.owner_identity, &error);
    ASSERT_TRUE(recovered) << error.toStdString();
    EXPECT_EQ(recovered->recipient_destination_identity, created.recipient_destination_identity);

    // The cleanup record has a key of its own, derived from secret_ref, so it is removed
    // separately at the end.
    ASSERT_TRUE(cloud_save_cleanup_destination(*secure, receive, created, &error)) << error.toStdString();
    const auto from_record = cloud_recover_cleanup_destination(*secure, receive, receive.owner_identity, &error);
    ASSERT_TRUE(from_record) << error.toStdString();
    EXPECT_EQ(from_record->recipient_destination_identity, created.recipient_destination_identity);

    EXPECT_TRUE(secure->remove(receive.secret_ref, &error));
    EXPECT_TRUE(secure->remove(cloud_cleanup_checkpoint_ref(receive.secret_ref), &error));
}

// The folder and the service name are all that outlives a helper process, so together they are the
// state a restart finds. Tests change both to begin a new round.
class CloudCheckpointKillTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip here keeps the test body from running, but TearDown still runs and so repeats the
        // check.
        if (!keyring_available())
            GTEST_SKIP() << "runs inside the test keyring";
        ASSERT_TRUE(m_dir.isValid());
    }

    // Tests also call this by hand before replacing m_service, since the old name is lost
    // afterwards. In the first round nothing has been saved yet, so removing an absent key has to
    // succeed as well.
    void TearDown() override
    {
        if (!keyring_available() || m_service.isEmpty())
            return;
        const auto secure = desktop::make_platform_secure_store(m_service, 5000);
        QString error;
        // Must stay the same text as kRef in the helper.
        EXPECT_TRUE(secure->remove(QStringLiteral("cloud-journal-kill-test"), &error));
    }

    // The helper's exit: its code, or -signal when it was killed.
    int run(const QStringList &arguments)
    {
        QProcess helper;
        helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Service and folder go first, so {"3", "in-publish", "2"} becomes SERVICE DIR 3
        // in-publish 2.
        helper.start(QStringLiteral(VF_CLOUD_JOURNAL_HELPER), QStringList{m_service, m_dir.path()} + arguments);
        EXPECT_TRUE(helper.waitForFinished(60000));
        // QProcess reports death by a signal as CrashExit. The helper's own exit codes are 0 to 6,
        // so -9 cannot be mistaken for one.
        if (helper.exitStatus() == QProcess::CrashExit)
            return -9;
        return helper.exitCode();
    }

    QTemporaryDir m_dir;
    QString m_service = unique_service("kill");
};

struct KillPoint
{
    const char *point;
    int save;
};

TEST_F(CloudCheckpointKillTest, EveryPointConvergesAfterARestart)
{
    // Save 0 has no earlier checkpoint to fall back on; save 2 comes after 0 and 1 were published.
    for (const KillPoint &kill : {KillPoint{"after-write", 0}, KillPoint{"in-publish", 0},
                                  KillPoint{"before-undo", 0}, KillPoint{"after-write", 2},
                                  KillPoint{"in-publish", 2}, KillPoint{"before-undo", 2}}) {
        SCOPED_TRACE(std::string(kill.point) + " at " + std::to_string(kill.save));
        TearDown();
        QFile::remove(m_dir.filePath(QStringLiteral("published")));
        m_service = unique_service("kill");
        // LAST 3 means saves 0 to 3. Killed at save 2, "after-write" and "before-undo" leave 1
        // published, so the restart repeats 1 and saves 2 and 3; "in-publish" leaves 2, so it
        // repeats 2 and saves 3.
        EXPECT_EQ(run({QStringLiteral("3"), QString::fromLatin1(kill.point), QString::number(kill.save)}), -9);
        // The restart finds the published checkpoint's secret, repeats its save and goes on.
        EXPECT_EQ(run({QStringLiteral("3")}), 0);
        // With 3 already published, this run only loads it, repeats its save and makes the final
        // check.
        EXPECT_EQ(run({QStringLiteral("3")}), 0);
    }
}

// The kill points and saves come from the seed alone, so a failing trial can be repeated from the
// seed in its trace.
TEST_F(CloudCheckpointKillTest, TwentySeededTrials)
{
    const char *points[] = {"after-write", "in-publish", "before-undo"};
    for (quint32 seed = 1; seed <= 20; ++seed) {
        QRandomGenerator random(seed);
        TearDown();
        QFile::remove(m_dir.filePath(QStringLiteral("published")));
        m_service = unique_service("trial");
        // Up to two kills in one run of six saves, each at a save the restart still has to do.
        for (int kill = 0; kill < 2; ++kill) {
            QFile file(m_dir.filePath(QStringLiteral("published")));
            const int published = file.open(QIODevice::ReadOnly) ? file.readAll().toInt() : -1;
            // Save 5 is the last one, so nothing is left to kill. Stopping here also keeps the
            // range below from becoming zero.
            if (published >= 5)
                break;
            // With 1 published, bounded(4) gives 0 to 3, so the kill falls at save 2 to 5. With
            // nothing published, bounded(6) gives 0 to 5 and the kill falls at any of the six
            // saves.
            const int at = published + 1 + int(random.bounded(quint32(5 - published)));
            const char *point = points[random.bounded(3)];
            SCOPED_TRACE("seed " + std::to_string(seed) + ": " + point + " at " + std::to_string(at));
            ASSERT_EQ(run({QStringLiteral("5"), QString::fromLatin1(point), QString::number(at)}), -9);
        }
        // After up to two kills, one undisturbed run must finish all remaining saves and pass the
        // helper's own checks.
        EXPECT_EQ(run({QStringLiteral("5")}), 0) << "seed " << seed;
    }
}

} // namespace cloud_checkpoint_keyring_test
} // namespace vorlen::native
