/*
 * Checks the development service over real HTTP, mostly against a host that runs inside the test
 * with an EU and a US region. Each fixture test sends requests through a Caller per region and
 * compares status, JSON and raw bytes. Where HTTP is not the point, it reaches into host.service()
 * to set the clock, add an account or read the recorded requests. Faults are posted first and used
 * up by later requests to their path, so the order of calls matters. The last test starts the
 * separate program and checks its printed address and its exit.
 */
#include "devservice/core/dev_service_host.h"
#include "native_client/serialized_http_client.h"
#include "support/qt_gtest_printers.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace vorlen::devservice {
namespace {

// One answer in two forms: body is the parsed JSON object and raw the bytes as received. Tests of
// HTML pages, packages or damaged replies use raw, because body is empty when the bytes are not a
// JSON object.
struct Reply
{
    int status = 0;
    QJsonObject body;
    QByteArray raw;
    HeaderPairs headers;
};

// A plain HTTP caller, so the service is checked on its own terms rather than through the
// clients it stands in for.
class Caller
{
public:
    explicit Caller(QUrl base)
        : base_(std::move(base))
    {
    }

    // GET is sent without the body argument; every other method name goes out as a POST. Empty
    // content_type or cookie means that the header is left out, which is how the tests make a
    // request without a session.
    Reply call(const QByteArray &method, const QString &path, const QByteArray &body = {},
        const QByteArray &content_type = {}, const QByteArray &cookie = {})
    {
        // An absolute path replaces the path of the base address, and a full URL replaces all of
        // it, so links taken from replies can be passed as they are.
        QNetworkRequest request(base_.resolved(QUrl(path)));
        if (!content_type.isEmpty())
            request.setRawHeader("Content-Type", content_type);
        // Callers pass the bare session value; the cookie's name is put in front here.
        if (!cookie.isEmpty())
            request.setRawHeader("Cookie", "vf_sid=" + cookie);
        const native::SerializedHttpResponse response
            = method == "GET" ? http_.get(request, 5000, -1) : http_.post(request, body, 5000, -1);
        // Text that does not parse gives a null document, whose object() is empty, so no error has
        // to be handled here.
        return { response.http_status, QJsonDocument::fromJson(response.body).object(),
            response.body, response.headers };
    }
    // An empty object is still sent as "{}" with the JSON content type, unlike a call with no
    // body.
    Reply post_json(const QString &path, const QJsonObject &object, const QByteArray &cookie = {})
    {
        return call("POST", path, QJsonDocument(object).toJson(QJsonDocument::Compact),
            "application/json", cookie);
    }

private:
    QUrl base_;
    native::SerializedHttpClient http_;
};

// Builds the S256 code challenge: the SHA-256 digest in URL-safe base64 without padding. The 32
// digest bytes become 44 characters with one trailing "=", so 43 remain.
QString s256(const QString &verifier)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// GoogleTest builds a new fixture for each test, so accounts, sessions, queued faults and recorded
// requests do not pass from one test to the next.
class DevServiceTest : public ::testing::Test
{
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test calls a host that did
    // not start.
    void SetUp() override { ASSERT_TRUE(host.started()); }

    // Has to stay above the two callers: members are initialised in the order of declaration, and
    // both ask the host for its address.
    DevServiceHost host { { QStringLiteral("EU"), QStringLiteral("US") } };
    Caller eu { host.base_url(QStringLiteral("EU")) };
    Caller us { host.base_url(QStringLiteral("US")) };
};

TEST_F(DevServiceTest, NativeChallengeRequestsAreChecked)
{
    const QString challenge = s256(QStringLiteral("v"));
    // Each refused case breaks one rule and is otherwise well formed, so a 400 can be traced to
    // that rule. The "extra member" case shows that unknown members are refused rather than
    // ignored.
    const struct
    {
        const char *name;
        QJsonObject body;
        int status;
    } cases[] = {
        { "well formed",
            { { "code_challenge", challenge }, { "code_challenge_method", "S256" },
                { "purpose", "registration" } },
            201 },
        { "short challenge",
            { { "code_challenge", "abc" }, { "code_challenge_method", "S256" },
                { "purpose", "login" } },
            400 },
        { "plain method",
            { { "code_challenge", challenge }, { "code_challenge_method", "plain" },
                { "purpose", "login" } },
            400 },
        { "unknown purpose",
            { { "code_challenge", challenge }, { "code_challenge_method", "S256" },
                { "purpose", "admin" } },
            400 },
        { "extra member",
            { { "code_challenge", challenge }, { "code_challenge_method", "S256" },
                { "purpose", "login" }, { "x", 1 } },
            400 },
    };
    for (const auto &c : cases)
        EXPECT_EQ(eu.post_json(QStringLiteral("/api/v1/native-login-challenges"), c.body).status,
            c.status)
            << c.name;
    // The body "{}" lacks all the members as well, yet the answer is 415 and not 400: the content
    // type decides first.
    EXPECT_EQ(eu.call("POST", QStringLiteral("/api/v1/native-login-challenges"), "{}", "text/plain")
                  .status,
        415);
}

TEST_F(DevServiceTest, ChallengesExpireAndBelongToTheirRegion)
{
    std::int64_t now = 1'000'000;
    // The clock reads now by reference, so adding to the variable moves the service's time without
    // any waiting.
    host.service().set_clock([&now] { return now; });
    const Reply created = eu.call("POST", QStringLiteral("/api/v1/desktop-login-challenges"));
    ASSERT_EQ(created.status, 201);
    const QString id = created.body.value("desktop_login_challenge_id").toString();
    const QString status_path
        = QStringLiteral("/api/v1/desktop-login-challenges/%1/status").arg(id);
    // An id made in the EU does not exist for the US region, which answers as it would for an
    // unknown id.
    EXPECT_EQ(us.call("GET", status_path).status, 404);
    EXPECT_EQ(
        eu.call("GET", status_path).body.value("status").toString(), QStringLiteral("pending"));
    // Time goes from 1,000,000 to 1,000,601, which is past the challenge's lifetime.
    now += 601;
    EXPECT_EQ(
        eu.call("GET", status_path).body.value("status").toString(), QStringLiteral("expired"));
    // After expiry the status can still be asked for and says "expired", but the page itself is
    // gone.
    EXPECT_EQ(eu.call("GET", created.body.value("challenge_url").toString()).status, 404);
    EXPECT_EQ(
        eu.call("GET", QStringLiteral("/api/v1/desktop-login-challenges/nope/status")).status, 404);
}

TEST_F(DevServiceTest, SecondFactorAndSessionsAreEnforced)
{
    const QByteArray secret("12345678901234567890");
    DevAccount account;
    account.username = QStringLiteral("zoe");
    account.email = QStringLiteral("zoe@example.test");
    account.password = QStringLiteral("zoe-password");
    // The secret on the account is what makes the password step below answer with a second
    // challenge instead of a session.
    account.totp_secret = secret;
    host.service().add_account(account);
    // With the browser check switched off, the form may leave its challenge id empty, and the test
    // is about the second factor alone.
    host.service().set_require_desktop_login_challenge(false);
    const QByteArray form = "username=zoe&password=zoe-password&remember_me=false"
                            "&desktop_login_challenge_id=";
    const Reply mfa = eu.call(
        "POST", QStringLiteral("/api/v1/desktop-login"), form, "application/x-www-form-urlencoded");
    ASSERT_TRUE(mfa.body.value("mfa_required").toBool());
    // This test leaves the service's clock alone, so the code is computed for the current time.
    const QString code = DevService::totp_code(secret, QDateTime::currentSecsSinceEpoch());
    const QString challenge = mfa.body.value("challenge_id").toString();
    const QString path = QStringLiteral("/api/v1/mfa/totp/verify-login");
    // The other region and the wrong code are tried before the right one, so the success below
    // also shows that these two misses do not use up the challenge.
    EXPECT_EQ(us.post_json(path, { { "challenge_id", challenge }, { "code", code } }).status, 401);
    // Adds one and wraps at a million, padded to six digits: 999999 becomes 000000 and 000041
    // becomes 000042. The result therefore differs from the code and keeps its form.
    const QString wrong
        = QStringLiteral("%1").arg((code.toInt() + 1) % 1000000, 6, 10, QLatin1Char('0'));
    EXPECT_EQ(eu.post_json(path, { { "challenge_id", challenge }, { "code", wrong } }).status, 401);
    const Reply ok = eu.post_json(path, { { "challenge_id", challenge }, { "code", code } });
    ASSERT_EQ(ok.status, 200);
    // The same challenge and code a second time are refused, since the success above used them up.
    EXPECT_EQ(eu.post_json(path, { { "challenge_id", challenge }, { "code", code } }).status, 401);

    QByteArray cookie;
    for (const auto &[name, value] : ok.headers) {
        // Takes the part before the first semicolon and drops the seven characters of "vf_sid=",
        // leaving the bare value that call expects.
        if (name.compare("Set-Cookie", Qt::CaseInsensitive) == 0)
            cookie = value.split(';').front().mid(7);
    }
    ASSERT_FALSE(cookie.isEmpty());
    EXPECT_EQ(eu.call("GET", QStringLiteral("/api/v1/me"), {}, {}, cookie).status, 200);
    EXPECT_EQ(eu.call("GET", QStringLiteral("/api/v1/me"), {}, {}, "forged").status, 401);
    // Logging out needs a session too; without the cookie it is a 401 and ends nothing.
    EXPECT_EQ(eu.call("POST", QStringLiteral("/api/v1/logout")).status, 401);
    EXPECT_EQ(eu.call("POST", QStringLiteral("/api/v1/logout"), {}, {}, cookie).status, 204);
    // The cookie that worked before the logout is now refused, so the session ended on the service
    // and not just at the client.
    EXPECT_EQ(eu.call("GET", QStringLiteral("/api/v1/me"), {}, {}, cookie).status, 401);
}

TEST_F(DevServiceTest, ControlSurfaceOverHttp)
{
    const Reply created = eu.post_json(QStringLiteral("/__dev/accounts"),
        { { "username", "kim" }, { "password", "kim-password" }, { "email", "kim@example.test" } });
    ASSERT_EQ(created.status, 201);
    EXPECT_FALSE(created.body.value("global_account_guid").toString().isEmpty());
    // Queues one prepared answer for the path: status, headers as name and value pairs, and a body
    // that need not be JSON.
    ASSERT_EQ(eu.post_json(QStringLiteral("/__dev/faults"),
                    { { "path", "/api/v1/me" }, { "status", 403 },
                        { "headers", QJsonArray { QJsonArray { "cf-mitigated", "challenge" } } },
                        { "body", "<html>Just a moment</html>" } })
                  .status,
        200);
    const Reply faulted = eu.call("GET", QStringLiteral("/api/v1/me"));
    EXPECT_EQ(faulted.status, 403);
    EXPECT_EQ(faulted.raw, QByteArray("<html>Just a moment</html>"));
    // The fault served a single request, so the same call now gets the ordinary answer for a
    // missing session.
    EXPECT_EQ(eu.call("GET", QStringLiteral("/api/v1/me")).status, 401);

    const Reply log = eu.call("GET", QStringLiteral("/__dev/requests"));
    const QJsonArray requests = log.body.value("requests").toArray();
    // Just the two /api/v1/me calls are recorded, the faulted one included; the calls to /__dev
    // paths are left out.
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests.at(0).toObject().value("path").toString(), QStringLiteral("/api/v1/me"));
    // GET reads the log and POST empties it, which the check inside the process confirms.
    EXPECT_EQ(eu.call("POST", QStringLiteral("/__dev/requests")).status, 200);
    EXPECT_TRUE(host.service().requests().isEmpty());
}

TEST_F(DevServiceTest, OversizeFillerIsRefusedNotAllocated)
{
    const struct
    {
        const char *name;
        // Held as a JSON value so that numbers too large for a 64-bit integer, such as 1e300, can
        // be sent as they are.
        QJsonValue filler;
        int status;
    } cases[] = {
        { "1e11 once crashed the service", 1e11, 400 },
        { "one byte over the cap", static_cast<double>(kMaxFillerBytes + 1), 400 },
        { "beyond 64 bits", 1e300, 400 },
        { "at the cap", static_cast<double>(kMaxFillerBytes), 200 },
        { "small", 3, 200 },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(eu.post_json(QStringLiteral("/__dev/faults"),
                        { { "path", "/filler" }, { "status", 200 }, { "body", "ab" },
                            { "filler_bytes", c.filler } })
                      .status,
            c.status)
            << c.name;
    }
    // The accepted faults are queued in order: the one at the cap first, then the small one.
    EXPECT_EQ(eu.call("GET", QStringLiteral("/filler")).raw.size(), 2 + kMaxFillerBytes);
    // The body "ab" is followed by three filler bytes, each an "x".
    EXPECT_EQ(eu.call("GET", QStringLiteral("/filler")).raw, QByteArray("abxxx"));
}

TEST_F(DevServiceTest, RecordedBodiesAreCappedWithTheirFullLength)
{
    QByteArray upload(200000, 'u');
    // The first byte differs from the rest, so a record that kept the end of the upload instead of
    // its beginning would not match.
    upload[0] = 'a';
    eu.call("POST", QStringLiteral("/upload"), upload, "application/octet-stream");
    eu.call("POST", QStringLiteral("/upload"), "small", "text/plain");
    const QList<DevRequest> recorded = host.service().requests_to(QStringLiteral("/upload"));
    ASSERT_EQ(recorded.size(), 2);
    EXPECT_EQ(recorded.at(0).body, upload.left(kMaxRecordedBodyBytes));
    // body_size gives the length received, 200000, even though the stored body stops at the cap.
    EXPECT_EQ(recorded.at(0).body_size, 200000);
    EXPECT_EQ(recorded.at(1).body, QByteArray("small"));
    EXPECT_EQ(recorded.at(1).body_size, 5);

    const QJsonArray log = eu.call("GET", QStringLiteral("/__dev/requests"))
                               .body.value("requests")
                               .toArray();
    ASSERT_EQ(log.size(), 2);
    // The body is plain ASCII, so its length in characters equals the number of bytes kept.
    EXPECT_EQ(log.at(0).toObject().value("body").toString().size(), kMaxRecordedBodyBytes);
    EXPECT_EQ(log.at(0).toObject().value("body_size").toInteger(), 200000);
    EXPECT_EQ(log.at(1).toObject().value("body_size").toInteger(), 5);
}

TEST_F(DevServiceTest, ReleasesAndPackageFaultsOverHttp)
{
    QByteArray package(200000, '\0');
    // A repeating run of 253 values makes missing or shifted data visible: offset 4096 holds 48,
    // where a run of 256 would hold 0 again, as at the start.
    for (qsizetype i = 0; i < package.size(); ++i)
        package[i] = static_cast<char>(i % 253);
    const QJsonObject release { { "component_code", "VF_DESKTOP_TAR" },
        { "distribution_channel", "stable" }, { "latest_version", "1.3.0" },
        { "latest_version_code", 130 }, { "filename", "vorlenfile-1.3.0.tar.gz" },
        { "package_base64", QString::fromLatin1(package.toBase64()) } };
    // Copies the valid release and changes one member, so the 400 can only come from the package
    // text, which holds a space and an exclamation mark.
    QJsonObject broken = release;
    broken.insert("package_base64", "not base64!");
    EXPECT_EQ(eu.post_json(QStringLiteral("/__dev/releases"), broken).status, 400);
    const Reply published = eu.post_json(QStringLiteral("/__dev/releases"), release);
    ASSERT_EQ(published.status, 201);
    // The service chooses the asset id, so the download path is built from the reply.
    const QString package_path
        = QStringLiteral("/packages/") + published.body.value("asset_id").toString();

    // The caller claims version code 120 against the published 130, so an update must be offered.
    const Reply latest = eu.call("GET",
        QStringLiteral("/api/v1/components/releases/latest?component_code=VF_DESKTOP_TAR"
                       "&distribution_channel=stable&current_version_code=120"));
    ASSERT_EQ(latest.status, 200);
    EXPECT_TRUE(latest.body.value("update_available").toBool());
    const QJsonObject asset = latest.body.value("assets").toArray().at(0).toObject();
    EXPECT_EQ(asset.value("sha256").toString(),
        QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex()));
    EXPECT_EQ(asset.value("byte_size").toInteger(), package.size());
    EXPECT_EQ(eu.call("GET", package_path).raw, package);

    // Damaged bodies, each for one request.
    ASSERT_EQ(eu.post_json(QStringLiteral("/__dev/faults"),
                    { { "path", package_path }, { "corrupt_body", true } })
                  .status,
        200);
    const QByteArray corrupted = eu.call("GET", package_path).raw;
    // The length stays the same while the bytes differ, so a size check alone would not notice
    // this damage.
    EXPECT_EQ(corrupted.size(), package.size());
    EXPECT_NE(corrupted, package);
    ASSERT_EQ(eu.post_json(QStringLiteral("/__dev/faults"),
                    { { "path", package_path }, { "truncate_body", 1000 } })
                  .status,
        200);
    // The fault before this one is already used up, so these are the first 1000 bytes of the
    // undamaged package.
    EXPECT_EQ(eu.call("GET", package_path).raw, package.left(1000));

    // A held body: the announced length, the first bytes, and the rest only on release.
    ASSERT_EQ(eu.post_json(QStringLiteral("/__dev/faults"),
                    { { "path", package_path }, { "hold_after_bytes", 50000 } })
                  .status,
        200);
    // A request of its own is needed because Caller::call returns only with a complete reply, and
    // here the reply has to be looked at half-way.
    QNetworkAccessManager manager;
    QNetworkReply *reply
        = manager.get(QNetworkRequest(host.base_url().resolved(QUrl(package_path))));
    // Both spies are set up before the event loop runs again, so no signal of the reply is missed.
    QSignalSpy arrived(reply, &QNetworkReply::readyRead);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // The data may come in several pieces, so it waits again until 50000 bytes are there or five
    // seconds pass without more.
    while (reply->bytesAvailable() < 50000 && arrived.wait(5000)) { }
    EXPECT_EQ(reply->bytesAvailable(), 50000);
    EXPECT_FALSE(reply->isFinished());
    // The header already names all 200000 bytes while only 50000 have come.
    EXPECT_EQ(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), package.size());
    EXPECT_EQ(eu.post_json(QStringLiteral("/__dev/held/release"), {}).status, 200);
    // The reply may have finished while the release call was running, and wait reports only a
    // signal still to come, so isFinished is asked first.
    ASSERT_TRUE(reply->isFinished() || finished.wait(5000));
    EXPECT_EQ(reply->readAll(), package);
    delete reply;
}

TEST(DevServiceProgram, StartsAndAnswers)
{
    QProcess process;
    process.setProgram(QStringLiteral(VF_TEST_BIN_DIR "/vorlenfile-devservice"));
    process.setArguments({ QStringLiteral("--region"), QStringLiteral("EU") });
    process.start();
    ASSERT_TRUE(process.waitForStarted(5000));
    QByteArray output;
    while (!output.contains("ready\n") && process.waitForReadyRead(10000))
        output += process.readAllStandardOutput();
    ASSERT_TRUE(output.contains("ready\n")) << output.toStdString();
    // The first printed line has the form "region EU <base URL>", so the address is its third
    // word.
    const QList<QByteArray> words = output.split('\n').front().split(' ');
    ASSERT_EQ(words.size(), 3);
    Caller caller { QUrl(QString::fromLatin1(words.at(2))) };
    EXPECT_EQ(caller.call("POST", QStringLiteral("/api/v1/desktop-login-challenges")).status, 201);
    // Reading the log is not recorded, which leaves the one challenge call.
    EXPECT_EQ(caller.call("GET", QStringLiteral("/__dev/requests"))
                  .body.value("requests")
                  .toArray()
                  .size(),
        1);
    process.terminate();
    EXPECT_TRUE(process.waitForFinished(5000));

    QProcess help;
    help.start(
        QStringLiteral(VF_TEST_BIN_DIR "/vorlenfile-devservice"), { QStringLiteral("--help") });
    ASSERT_TRUE(help.waitForFinished(5000));
    EXPECT_EQ(help.exitCode(), 0);
    EXPECT_TRUE(help.readAllStandardOutput().contains("--region"));
}

} // namespace
} // namespace vorlen::devservice
