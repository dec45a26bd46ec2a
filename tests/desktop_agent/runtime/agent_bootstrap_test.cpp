/*
 * Starts the built agent as a child process and judges it by its exit code, its output and the
 * files it leaves behind. The child finds temporary data and configuration folders through the XDG
 * variables, and all runs of one test share them. Secrets are stored by this process and read by
 * the child, with the profile choosing the service name in the secure store. The checks tell apart
 * 1 for a bad command line, 2 for a bad profile on a normal start and 3 for a failed access check.
 */
#include "desktop_client/secure_store/desktop_ipc_auth_secret.h"
#include "desktop_client/secure_store/ipc_auth_secret_codec.h"
#include "desktop_client/secure_store/secure_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>

#include "support/qt_gtest_printers.h"

#include <gtest/gtest.h>

namespace agent_bootstrap_test {

using namespace vorlen::desktop;

struct Outcome
{
    int exit_code = -1;
    QString out;
    QString err;
};

// The real agent with its own data and configuration folders.
class AgentBootstrapTest : public ::testing::Test
{
protected:
    QTemporaryDir data;
    QTemporaryDir config;

    Outcome run_agent(const QStringList &arguments)
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), data.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        // The environment starts as a copy of the caller's, so a value set in a developer's shell
        // would otherwise reach the child.
        environment.remove(QStringLiteral("VORLENFILE_DESKTOP_CONFIG"));
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(VF_TEST_BIN_DIR "/vorlenfile-agent"), arguments);
        // EXPECT rather than ASSERT, because ASSERT can only return from a void function. After a
        // time-out the failure is recorded and the caller still gets an Outcome.
        EXPECT_TRUE(process.waitForFinished(20000));
        return {process.exitCode(), QString::fromLocal8Bit(process.readAllStandardOutput()),
                QString::fromLocal8Bit(process.readAllStandardError())};
    }

    bool wrote_any_file() const
    {
        // Searches the data folder only, at any depth, and counts files but not empty folders.
        QDirIterator it(data.path(), QDir::Files, QDirIterator::Subdirectories);
        return it.hasNext();
    }

    // Returns void so that ASSERT_TRUE can be used. A failed write leaves only this helper, and
    // the calling test goes on.
    static void store_secret_text(const QString &profile, const QString &text)
    {
        auto store = make_platform_secure_store(desktop_secure_store_service_name(profile), 5000);
        QString error;
        ASSERT_TRUE(store->write_text(desktop_ipc_auth_secret_ref(), text, &error))
            << error.toStdString();
    }
};

TEST_F(AgentBootstrapTest, CommandLineErrorsExitOneAndHelpExitsZero)
{
    EXPECT_EQ(run_agent({QStringLiteral("--no-such-option")}).exit_code, 1);
    const Outcome help = run_agent({QStringLiteral("--help")});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.out.contains(QStringLiteral("--config-file <path>")));
    EXPECT_TRUE(help.out.contains(QStringLiteral("--check-ipc-access")));
    // Where the logs are and what the agent needs, in this platform's own terms.
    EXPECT_TRUE(help.out.contains(data.path() + QStringLiteral("/VorlenFile/VorlenFile/logs")))
        << help.out.toStdString();
    EXPECT_TRUE(help.out.contains(QStringLiteral("VORLENFILE_DESKTOP_LOG_DIR")));
    EXPECT_TRUE(help.out.contains(QStringLiteral("Secret Service")));
    EXPECT_FALSE(help.out.contains(QStringLiteral("Keychain"), Qt::CaseInsensitive));
}

TEST_F(AgentBootstrapTest, CheckIpcAccessExitsZeroOnlyForAValidStoredSecretAndWritesNothing)
{
    struct Case
    {
        const char *name;
        QString profile;
        // Without a value nothing is stored before the run.
        std::optional<QString> secret;
        int exit_code;
        // The one line on standard error; empty for a successful check.
        QString reason;
    };
    // 31 and 32 bytes lie on the two sides of the accepted length, so text that merely decodes is
    // not enough to pass.
    const Case cases[] = {
        {"absent", QStringLiteral("absent"), std::nullopt, 3,
         QStringLiteral("no IPC secret is stored in the Secret Service")},
        {"31 bytes", QStringLiteral("short"),
         ipc::encode_ipc_auth_secret(QByteArray(31, 'a')), 3,
         QStringLiteral("the stored IPC secret is not valid")},
        {"valid", QStringLiteral("valid"), ipc::encode_ipc_auth_secret(QByteArray(32, 'b')), 0,
         QString()},
        {"invalid profile", QStringLiteral("../up"), std::nullopt, 3,
         QStringLiteral("the profile id is not valid")},
    };
    for (const Case &c : cases) {
        if (c.secret)
            store_secret_text(c.profile, *c.secret);
        // Blanks around the profile are trimmed.
        const Outcome outcome = run_agent({QStringLiteral("--check-ipc-access"),
                                           QStringLiteral("--profile"), QLatin1Char(' ') + c.profile});
        EXPECT_EQ(outcome.exit_code, c.exit_code) << c.name;
        EXPECT_TRUE(outcome.out.isEmpty()) << c.name;
        // Compares the whole of standard error, final newline included, so one extra warning from
        // the child fails the case.
        EXPECT_EQ(outcome.err, c.reason.isEmpty()
                                   ? QString()
                                   : QStringLiteral("vorlenfile-agent: IPC access check failed: "
                                                    "%1 (this check writes no log)\n")
                                         .arg(c.reason))
            << c.name;
    }
    // The cases share one data folder, so this single look after the loop covers every run.
    EXPECT_FALSE(wrote_any_file()) << "no log file in check mode";
    auto store = make_platform_secure_store(desktop_secure_store_service_name(QStringLiteral("absent")), 5000);
    QString error;
    EXPECT_FALSE(store->read_text(desktop_ipc_auth_secret_ref(), &error)) << "the check creates nothing";
}

TEST_F(AgentBootstrapTest, InvalidProfileExitsTwoBeforeAnyService)
{
    // The same kind of profile gives 3 under --check-ipc-access but 2 on a normal start.
    const Outcome outcome = run_agent({QStringLiteral("--profile"), QStringLiteral("../escape")});
    EXPECT_EQ(outcome.exit_code, 2);
    QDirIterator it(data.path(), QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        EXPECT_FALSE(it.next().contains(QStringLiteral("escape")));
}

} // namespace agent_bootstrap_test
