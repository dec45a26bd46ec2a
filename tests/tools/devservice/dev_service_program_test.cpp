/*
 * Starts the vorlenfile-devservice program as a child process and judges it by its printed lines,
 * its HTTP answers, its exit codes and the files it leaves. The first three tests follow one path:
 * start, collect output until "ready", split the lines into words, then call the printed address
 * through a Caller. Started and read_start carry that start-up step for the test that launches the
 * program twice with the same folder. Output has to be gathered up to "ready" before it is parsed,
 * because the addresses and the password come from the lines printed by then. Refused starts are
 * awaited to their end, since an exit code means something only after the process has finished.
 */
#include "support/qt_gtest_printers.h"
#include "tools/devservice/dev_service_test_support.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <utility>

namespace vorlen::devservice {
namespace {

using test::Caller;

TEST(DevServiceProgram, StartsAndAnswers)
{
    // Declared before the processes, so the folder is removed only after their objects are gone.
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    // Only the parent folder exists here; "store" itself is left for the program to create.
    const QString folder = data.filePath(QStringLiteral("store"));
    QProcess process;
    process.setProgram(QStringLiteral(VF_TEST_BIN_DIR "/vorlenfile-devservice"));
    process.setArguments({ QStringLiteral("--region"), QStringLiteral("EU"), QStringLiteral("--data-dir"), folder });
    process.start();
    ASSERT_TRUE(process.waitForStarted(5000));
    QByteArray output;
    // Output may arrive in pieces, so the whole text so far is searched each time. The loop ends
    // on "ready", or when ten seconds pass without new output or the program exits; the assertion
    // below tells these apart.
    while (!output.contains("ready\n") && process.waitForReadyRead(10000))
        output += process.readAllStandardOutput();
    ASSERT_TRUE(output.contains("ready\n")) << output.toStdString();
    // "region EU <base URL>", exactly three words, then "blocks EU <block store URL>".
    const QList<QByteArray> lines = output.split('\n');
    // Splitting on the newline leaves an empty last part: three printed lines give four entries.
    // At least three are needed before the first two can be indexed.
    ASSERT_GE(lines.size(), 3);
    const QList<QByteArray> words = lines.at(0).split(' ');
    ASSERT_EQ(words.size(), 3);
    EXPECT_EQ(words.at(0), "region");
    const QList<QByteArray> blocks = lines.at(1).split(' ');
    ASSERT_EQ(blocks.size(), 3);
    EXPECT_EQ(blocks.at(0), "blocks");
    EXPECT_EQ(blocks.at(1), "EU");
    // The block store answers on a port of its own, so the two printed addresses must differ
    // there.
    EXPECT_NE(QUrl(QString::fromLatin1(blocks.at(2))).port(), QUrl(QString::fromLatin1(words.at(2))).port());
    // The block bodies' folder is made owner-only.
    EXPECT_EQ(QFile::permissions(folder + QStringLiteral("/blocks"))
            & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
        QFile::Permissions {});
    Caller caller { QUrl(QString::fromLatin1(words.at(2))) };
    EXPECT_EQ(caller.call("POST", QStringLiteral("/api/v1/desktop-login-challenges")).status, 201);
    // Only the challenge call above is counted; the request that reads the log does not appear in
    // it.
    EXPECT_EQ(caller.call("GET", QStringLiteral("/__dev/requests"))
                  .body.value("requests")
                  .toArray()
                  .size(),
        1);
    process.terminate();
    EXPECT_TRUE(process.waitForFinished(5000));

    // A data folder that cannot be one is refused before anything listens.
    QFile plain(data.filePath(QStringLiteral("plain")));
    // Opening for writing creates an empty regular file, so the path is taken and cannot become a
    // folder.
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    QProcess refused;
    refused.start(QStringLiteral(VF_TEST_BIN_DIR "/vorlenfile-devservice"),
        { QStringLiteral("--data-dir"), plain.fileName() });
    ASSERT_TRUE(refused.waitForFinished(5000));
    // Exit code 2 marks a refused start throughout these tests, while 0 is a normal end.
    EXPECT_EQ(refused.exitCode(), 2);
    EXPECT_TRUE(refused.readAllStandardError().contains("data folder"));

    QProcess help;
    help.start(
        QStringLiteral(VF_TEST_BIN_DIR "/vorlenfile-devservice"), { QStringLiteral("--help") });
    ASSERT_TRUE(help.waitForFinished(5000));
    EXPECT_EQ(help.exitCode(), 0);
    // The usage text is expected on standard output, whereas refusals are read from standard
    // error.
    const QByteArray usage = help.readAllStandardOutput();
    EXPECT_TRUE(usage.contains("--region"));
    EXPECT_TRUE(usage.contains("--data-dir"));
    EXPECT_TRUE(usage.contains("/__dev/cloud/"));
    EXPECT_TRUE(usage.contains("/__dev/vault/"));
}

// scripts/run's try-out mode: the ready account's line carries a password that signs in, and the
// sign-in check page and the verification mails follow as lines of their own.
TEST(DevServiceProgram, TryOutModeAnnouncesAReadyAccountAndEachCheckPage)
{
    QProcess process;
    process.start(QStringLiteral(VF_TEST_BIN_DIR "/vorlenfile-devservice"),
        { QStringLiteral("--region"), QStringLiteral("EU"), QStringLiteral("--try-out"),
            QStringLiteral("--ready-account"), QStringLiteral("demo") });
    ASSERT_TRUE(process.waitForStarted(5000));
    QByteArray output;
    while (!output.contains("ready\n") && process.waitForReadyRead(10000))
        output += process.readAllStandardOutput();
    ASSERT_TRUE(output.contains("ready\n")) << output.toStdString();
    // Both stay empty unless their line is found, which the assertions after the loop turn into a
    // failure.
    QByteArray base;
    QByteArray password;
    for (const QByteArray &line : output.split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        // The first word matters as well as the count, because a "blocks" line also has three
        // words.
        if (words.size() == 3 && words.at(0) == "region")
            base = words.at(2);
        if (words.size() == 4 && words.at(0) == "account") {
            EXPECT_EQ(words.at(1), "demo");
            EXPECT_EQ(words.at(2), "demo@example.test");
            password = words.at(3);
        }
    }
    ASSERT_FALSE(base.isEmpty());
    // On a mismatch the whole output is shown, so a missing account line can be told from a
    // password of another length.
    ASSERT_EQ(password.size(), 12) << output.toStdString();

    Caller caller { QUrl(QString::fromLatin1(base)) };
    const test::Reply challenge = caller.call("POST", QStringLiteral("/api/v1/desktop-login-challenges"));
    ASSERT_EQ(challenge.status, 201);
    // Output that is already buffered is taken first, since waitForReadyRead waits for new data
    // and could otherwise sit out its timeout over a line that has arrived.
    QByteArray announced = process.readAllStandardOutput();
    while (!announced.contains('\n') && process.waitForReadyRead(10000))
        announced += process.readAllStandardOutput();
    // challenge_url is a path without a host, so the base goes in front to form the printed
    // address; mid(base.size()) below cuts it off again for the call.
    const QByteArray check = base + challenge.body.value("challenge_url").toString().toUtf8();
    EXPECT_EQ(announced, "check " + check + '\n');
    // The page a browser would open verifies the check; then the printed password signs in.
    EXPECT_EQ(caller.call("GET", QString::fromUtf8(check.mid(base.size()))).status, 200);
    // The body is form-encoded, so the @ of the address is written %40 and the challenge id is
    // percent-encoded. Signing in by e-mail address is covered here; the kept-state test uses the
    // plain user name.
    const test::Reply signed_in = caller.call("POST", QStringLiteral("/api/v1/desktop-login"),
        "username=demo%40example.test&password=" + password + "&remember_me=false&desktop_login_challenge_id="
            + QUrl::toPercentEncoding(challenge.body.value("desktop_login_challenge_id").toString()),
        "application/x-www-form-urlencoded");
    EXPECT_EQ(signed_in.status, 200) << signed_in.raw.toStdString();

    // The browser check of an account made in the window is printed the same way.
    const test::Reply native = caller.call("POST", QStringLiteral("/api/v1/native-login-challenges"),
        R"({"code_challenge":"E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM","code_challenge_method":"S256","purpose":"registration"})",
        "application/json");
    ASSERT_EQ(native.status, 201) << native.raw.toStdString();
    announced = process.readAllStandardOutput();
    while (!announced.contains('\n') && process.waitForReadyRead(10000))
        announced += process.readAllStandardOutput();
    // verification_url is compared without the base in front, unlike challenge_url: it is already
    // a full address. Exact equality also rules out any further line printed in between.
    EXPECT_EQ(announced, "check " + native.body.value("verification_url").toString().toUtf8() + '\n');
    process.terminate();
    EXPECT_TRUE(process.waitForFinished(5000));

    // One name for each kind of refusal: an upper-case letter, a space, an empty name and a
    // semicolon. QProcess passes arguments without a shell, so "x;rm" reaches the program as one
    // plain word.
    for (const QString &name : { QStringLiteral("Demo"), QStringLiteral("a b"), QString(), QStringLiteral("x;rm") }) {
        QProcess refused;
        refused.start(QStringLiteral(VF_TEST_BIN_DIR "/vorlenfile-devservice"),
            { QStringLiteral("--ready-account"), name });
        ASSERT_TRUE(refused.waitForFinished(5000));
        EXPECT_EQ(refused.exitCode(), 2) << name.toStdString();
        EXPECT_TRUE(refused.readAllStandardError().contains("invalid account name")) << name.toStdString();
    }
}

// What a later step needs from the start-up lines; a field stays empty when its line was not
// printed.
struct Started
{
    QByteArray base;
    QByteArray password;
};

// Waits for "ready" and reads the first region's address and the ready account's password.
Started read_start(QProcess &process)
{
    QByteArray output;
    while (!output.contains("ready\n") && process.waitForReadyRead(10000))
        output += process.readAllStandardOutput();
    Started started;
    for (const QByteArray &line : output.split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        // The isEmpty check keeps the first region's address when several regions are announced.
        if (words.size() == 3 && words.at(0) == "region" && started.base.isEmpty())
            started.base = words.at(2);
        if (words.size() == 4 && words.at(0) == "account")
            started.password = words.at(3);
    }
    // Nothing is asserted here, so a timeout or an early exit comes back as empty fields and the
    // calling test has to check them.
    return started;
}

// --keep-state: a session and the ready account's password outlive a crash of the program, and
// a damaged file stops the start with the reason, left as it was.
TEST(DevServiceProgram, KeptStateOutlivesACrashAndADamagedFileStopsTheStart)
{
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    const QString folder = data.filePath(QStringLiteral("service"));
    const QString state = folder + QStringLiteral("/state.json");
    // All three starts with this list share one data folder, which is what lets the second and the
    // refused one meet the first one's state.
    const QStringList arguments { QStringLiteral("--region"), QStringLiteral("EU"), QStringLiteral("--data-dir"), folder,
        QStringLiteral("--keep-state"), QStringLiteral("--ready-account"), QStringLiteral("demo") };
    QProcess first;
    first.start(QStringLiteral(VF_TEST_BIN_DIR "/vorlenfile-devservice"), arguments);
    ASSERT_TRUE(first.waitForStarted(5000));
    const Started one = read_start(first);
    ASSERT_FALSE(one.password.isEmpty());
    Caller caller { QUrl(QString::fromLatin1(one.base)) };
    const test::Reply challenge = caller.call("POST", QStringLiteral("/api/v1/desktop-login-challenges"));
    ASSERT_EQ(challenge.status, 201);
    // Opening the challenge page is the browser's part of the check, so it comes before the
    // sign-in that names the same challenge.
    caller.call("GET", challenge.body.value("challenge_url").toString());
    const test::Reply signed_in = caller.call("POST", QStringLiteral("/api/v1/desktop-login"),
        "username=demo&password=" + one.password + "&remember_me=true&desktop_login_challenge_id="
            + QUrl::toPercentEncoding(challenge.body.value("desktop_login_challenge_id").toString()),
        "application/x-www-form-urlencoded");
    ASSERT_EQ(signed_in.status, 200) << signed_in.raw.toStdString();
    QByteArray cookie;
    // Header names ignore case. The value is cut at the first semicolon to drop the attributes,
    // then mid(7) drops the seven characters of "vf_sid=": "vf_sid=abc; Path=/" leaves "abc".
    for (const auto &[name, value] : signed_in.headers) {
        if (name.compare("Set-Cookie", Qt::CaseInsensitive) == 0)
            cookie = value.split(';').front().mid(7);
    }
    ASSERT_FALSE(cookie.isEmpty());
    // The running service writes the new session on its own; a kill then loses nothing of it.
    const auto written = [&] {
        // The file is opened afresh on each poll, so a replaced file is seen too; one that does
        // not exist yet simply counts as not written.
        QFile file(state);
        return file.open(QIODevice::ReadOnly) && file.readAll().contains(cookie);
    };
    QDeadlineTimer deadline(20000);
    while (!written() && !deadline.hasExpired())
        first.waitForFinished(50); // returns at once only if the program ended
    // Looks once more after the loop, so a write that lands just at the deadline still passes.
    ASSERT_TRUE(written());
    // kill gives the program no chance to save on the way out, so the second start can rely only
    // on what was already on disk.
    first.kill();
    ASSERT_TRUE(first.waitForFinished(5000));

    QProcess second;
    second.start(QStringLiteral(VF_TEST_BIN_DIR "/vorlenfile-devservice"), arguments);
    ASSERT_TRUE(second.waitForStarted(5000));
    const Started two = read_start(second);
    EXPECT_EQ(two.password, one.password);
    // A new Caller is needed because the second start announces its own address.
    Caller again { QUrl(QString::fromLatin1(two.base)) };
    EXPECT_EQ(again.call("GET", QStringLiteral("/api/v1/me"), {}, {}, cookie).status, 200);
    second.terminate();
    // The program must be gone before the file is edited below, or it could still write over the
    // change.
    ASSERT_TRUE(second.waitForFinished(5000));
    EXPECT_EQ(second.exitCode(), 0);

    QFile file(state);
    // ReadWrite keeps the existing content, where WriteOnly alone would truncate it.
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    bytes.replace("\"version\": 2", "\"version\": 7");
    // Reading moved the position to the end, so it goes back to the start. The new text is as long
    // as the old one, 2 becoming 7, so writing covers the file exactly and leaves no remainder.
    file.seek(0);
    file.write(bytes);
    // Closing flushes the edit, so the program started next reads the changed version.
    file.close();
    QProcess refused;
    refused.start(QStringLiteral(VF_TEST_BIN_DIR "/vorlenfile-devservice"), arguments);
    ASSERT_TRUE(refused.waitForFinished(10000));
    EXPECT_EQ(refused.exitCode(), 2);
    const QByteArray why = refused.readAllStandardError();
    EXPECT_TRUE(why.contains("the kept state cannot be loaded")) << why.toStdString();
    EXPECT_TRUE(why.contains("version 7")) << why.toStdString();
    EXPECT_TRUE(refused.readAllStandardOutput().isEmpty()); // nothing listened
    QFile after(state);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    // Compared with the edited bytes, so a refused start that reset or rewrote the file would show
    // here.
    EXPECT_EQ(after.readAll(), bytes);

    QProcess no_folder;
    // This refusal concerns the arguments alone: state cannot be kept without a folder named for
    // it.
    no_folder.start(QStringLiteral(VF_TEST_BIN_DIR "/vorlenfile-devservice"), { QStringLiteral("--keep-state") });
    ASSERT_TRUE(no_folder.waitForFinished(5000));
    EXPECT_EQ(no_folder.exitCode(), 2);
    EXPECT_TRUE(no_folder.readAllStandardError().contains("--keep-state needs --data-dir"));
}

// Stopped by SIGTERM or SIGINT, the service ends cleanly and takes its temporary block and object
// folders with it; killed test runs used to leave them under the temporary folder by the hundred.
TEST(DevServiceProgram, AStopSignalEndsItCleanlyAndRemovesItsTemporaryFolders)
{
    for (const auto &[name, stop] : { std::pair { "SIGTERM", SIGTERM }, std::pair { "SIGINT", SIGINT } }) {
        SCOPED_TRACE(name);
        QTemporaryDir temporary;
        ASSERT_TRUE(temporary.isValid());
        QProcess process;
        // Starts from the test's own environment and replaces just TMPDIR, so the program still
        // finds whatever else it needs there.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TMPDIR"), temporary.path());
        process.setProcessEnvironment(environment);
        // No --data-dir is given, so the stores have to fall back on temporary folders.
        process.start(QStringLiteral(VF_TEST_BIN_DIR "/vorlenfile-devservice"), { QStringLiteral("--region"), QStringLiteral("EU") });
        ASSERT_TRUE(process.waitForStarted(5000));
        QByteArray output;
        while (!output.contains("ready\n") && process.waitForReadyRead(10000))
            output += process.readAllStandardOutput();
        ASSERT_TRUE(output.contains("ready\n")) << output.toStdString();
        // Both stores made their folders under the temporary folder it was given.
        EXPECT_EQ(QDir(temporary.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden).size(), 2);
        // Sent with the system call because QProcess::terminate covers SIGTERM but QProcess has no
        // call for SIGINT.
        ASSERT_EQ(::kill(static_cast<pid_t>(process.processId()), stop), 0);
        ASSERT_TRUE(process.waitForFinished(10000));
        // A process ended by a signal's default action is reported as CrashExit, so NormalExit
        // shows that the program handled the signal and left by itself.
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0);
        // Files and hidden entries are listed too, so a leftover of any of these kinds fails the
        // comparison with the empty list.
        EXPECT_EQ(QDir(temporary.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList {});
    }
}

} // namespace
} // namespace vorlen::devservice
