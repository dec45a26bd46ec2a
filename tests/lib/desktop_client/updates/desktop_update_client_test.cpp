/*
 * Runs the update client against a local dev service and follows a release from the query, through
 * the download ticket, to a verified file in the staging folder. The fixture owns the service, a
 * temporary folder and the package bytes; its tests publish a release, fetch a ticket and then
 * download. Failures are staged as faults queued under a request path, so a fault has to be queued
 * before the call that should meet it. The tests without the fixture need no service: they check
 * how builds, assets, file names, settings and package manager commands are worked out.
 */
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/updates/desktop_update_client.h"
#include "devservice/core/dev_service_host.h"

#include "support/qt_gtest_printers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vorlen::desktop {
namespace {

using devservice::DevFault;
using devservice::DevRelease;
using devservice::DevServiceHost;

// The tests use these paths both to look up recorded requests and to queue faults, so they must
// equal the paths the client really asks for.
const QString kLatestPath = QStringLiteral("/api/v1/components/releases/latest");
const QString kTicketPath = QStringLiteral("/api/v1/components/releases/download-ticket");
const QString kCancelled = QStringLiteral("Update work was cancelled.");

DesktopBuildMetadata build(
    const QString &platform, const QString &kind, bool self_hosted, bool package_manager = false)
{
    DesktopBuildMetadata metadata = make_desktop_build_metadata(QStringLiteral("1.2.0"), 120,
        platform, QStringLiteral("x86_64"), kind, QStringLiteral("stable"), QString(), QString());
    // Both flags are overwritten after the call, so a test's own values count whatever the call
    // derived from platform and kind.
    metadata.self_hosted_updates = self_hosted;
    metadata.package_manager_updates = package_manager;
    return metadata;
}

DevFault reply_fault(int status, const QByteArray &body = {}, const QByteArray &location = {})
{
    DevFault fault;
    fault.status = status;
    fault.body = body;
    // Only the redirect case passes a location; the other replies go out without that header.
    if (!location.isEmpty())
        fault.headers.append({ QByteArray("Location"), location });
    return fault;
}

// Callers pass -1 as truncate_to for a body that keeps its full length, so that corruption shows
// as a digest error and not as a size error.
DevFault damaged_body_fault(bool corrupt, std::int64_t truncate_to)
{
    DevFault fault;
    fault.corrupt_body = corrupt;
    fault.truncate_body = truncate_to;
    return fault;
}

mode_t mode_of(const QString &path)
{
    // The struct keyword is needed because a function of the same name hides the type.
    struct stat info
    {
    };
    // The mask keeps the permission, set-id and sticky bits and drops the file type. A path that
    // cannot be read gives 0, which fails a comparison with 0700 instead of passing unnoticed.
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

QString sha256_hex(const QByteArray &bytes)
{
    // toHex() writes lower-case digits, so the digests compared with this value have to be in
    // lower case too.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// GoogleTest builds a new fixture object for each test, so a test starts with its own service, an
// empty request record and its own temporary folder.
class DesktopUpdateClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp() keeps the test body from running, so no test goes on without
        // a service or a folder.
        ASSERT_TRUE(host.started());
        ASSERT_TRUE(staging.isValid());
        package.resize(3 * 262144 + 17);
        // The pattern repeats after 251 bytes, a prime, and so never lines up with blocks sized in
        // powers of two: a lost, doubled or swapped block changes the digest. The length, 3 *
        // 262144 + 17 = 786449, leaves a short piece at the end.
        for (qsizetype i = 0; i < package.size(); ++i)
            package[i] = static_cast<char>((i * 131) % 251);
    }

    // Publishes the package and returns the path it is served at.
    QString publish(const QString &sha_override = QString(), std::int64_t size_override = -1)
    {
        DevRelease release;
        release.component_code = QStringLiteral("VF_DESKTOP_TAR");
        release.distribution_channel = QStringLiteral("stable");
        release.latest_version = QStringLiteral("1.3.0");
        release.latest_version_code = 130;
        // The folders in front of the name are there on purpose. The ticket must come back with
        // the last part alone, or a download could land outside the staging folder.
        release.filename = QStringLiteral("../../evil/vorlenfile-1.3.0.tar.gz");
        release.package = package;
        // With the defaults the release states the package's true digest and size. An override
        // makes the release and its ticket state something else, while the bytes served stay the
        // same.
        release.sha256_override = sha_override;
        release.byte_size_override = size_override;
        return QStringLiteral("/packages/%1").arg(host.service().publish_release(release));
    }

    DesktopUpdateClientConfig config() const
    {
        DesktopUpdateClientConfig c;
        c.base_url = host.base_url();
        // Both limits are finite, so a request that gets stuck ends as a failed check and does not
        // hang the run.
        c.request_timeout_ms = 10000;
        c.download_timeout_ms = 20000;
        c.staging_dir = staging_dir();
        return c;
    }

    // The folder is not created here. The client has to make it, which lets the tests check the
    // mode it is given.
    QString staging_dir() const { return staging.path() + QStringLiteral("/updates"); }

    // Takes the first two steps of an update, query and ticket, for tests that are about the
    // download. The checks are EXPECT because ASSERT needs a function that returns void; callers
    // therefore have to test ok on the result themselves.
    DesktopUpdateTicketResult ticket(DesktopUpdateClient &client)
    {
        const DesktopUpdateLatestResult latest = client.latest_release(tar);
        EXPECT_TRUE(latest.ok) << latest.message.toStdString();
        const auto asset = DesktopUpdateClient::select_installable_asset(latest.assets);
        EXPECT_TRUE(asset.has_value());
        // Without an asset an empty one is sent, so the helper never reads an empty optional and
        // the failure shows in the returned ticket.
        return client.request_download_ticket(tar, asset.value_or(DesktopUpdateAsset {}));
    }

    QStringList staged_files() const
    {
        // Hidden files are listed too, so a leftover with a leading dot would be seen. A folder
        // that was never created also gives an empty list.
        return QDir(staging_dir()).entryList(QDir::Files | QDir::Hidden);
    }

    DevServiceHost host;
    QTemporaryDir staging;
    QByteArray package;
    DesktopBuildMetadata tar = build(QStringLiteral("linux"), QStringLiteral("tar"), true);
};

TEST_F(DesktopUpdateClientTest, LatestReleaseTicketAndStreamedVerifiedDownload)
{
    const QString package_path = publish();
    DesktopUpdateClient client(config());
    const DesktopUpdateLatestResult latest = client.latest_release(tar);
    ASSERT_TRUE(latest.ok) << latest.message.toStdString();
    EXPECT_TRUE(latest.update_available);
    EXPECT_EQ(latest.latest_version_code, 130);
    EXPECT_EQ(latest.current_version_code, 120);
    const auto sent = host.service().requests_to(kLatestPath);
    ASSERT_EQ(sent.size(), 1);
    // For the tar build the query holds these three items only; the macOS build in a later test
    // adds its package kind.
    EXPECT_EQ(sent.front().query,
        QStringLiteral(
            "component_code=VF_DESKTOP_TAR&distribution_channel=stable&current_version_code=120"));
    EXPECT_TRUE(sent.front().header_values("Cookie").isEmpty());
    const auto asset = DesktopUpdateClient::select_installable_asset(latest.assets);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->byte_size, package.size());
    EXPECT_EQ(asset->sha256, sha256_hex(package));

    const DesktopUpdateTicketResult t = client.request_download_ticket(tar, *asset);
    ASSERT_TRUE(t.ok) << t.message.toStdString();
    // The published name was "../../evil/vorlenfile-1.3.0.tar.gz"; only the part after the last
    // slash may survive.
    EXPECT_EQ(t.filename, QStringLiteral("vorlenfile-1.3.0.tar.gz"));
    EXPECT_TRUE(t.expires_at.isValid());
    const QJsonObject body
        = QJsonDocument::fromJson(host.service().requests_to(kTicketPath).front().body).object();
    // The version code has to travel as a JSON number, not as a string.
    EXPECT_TRUE(body.value(QStringLiteral("current_version_code")).isDouble());
    // The count pins the set of build fields that are sent, so adding or dropping one must be
    // matched here.
    EXPECT_EQ(body.value(QStringLiteral("desktop")).toObject().size(), 11);

    // The devservice holds the body after its first bytes; the rest is released only once
    // those bytes are on disk, so the package is seen streaming into the partial file.
    DevFault slow;
    // The package has 786449 bytes, so 486449 of them are still held back when the first part has
    // arrived.
    slow.hold_after_bytes = 300000;
    host.service().queue_fault(package_path, slow);
    const QString partial = staging_dir() + QLatin1Char('/') + t.filename + QStringLiteral(".part");
    std::int64_t partial_while_held = 0;
    QList<std::pair<std::int64_t, std::int64_t>> progress;
    const DesktopUpdateDownloadResult download = client.download_update(
        t,
        [&](std::int64_t received, std::int64_t total) {
            progress.append({ received, total });
        },
        [&] {
            // The client asks this predicate during the transfer, which makes it the place to look
            // at the disk. The first time the partial file has bytes, their number is kept and the
            // rest is let go; the test for 0 makes that happen once. If the client gathered the
            // body in memory, the size would stay 0, nothing would be released and the download
            // would run into its time limit.
            if (partial_while_held == 0 && QFileInfo(partial).size() > 0) {
                partial_while_held = QFileInfo(partial).size();
                host.service().release_held();
            }
            // True means carry on; false would cancel the download.
            return true;
        });
    ASSERT_TRUE(download.ok) << download.message.toStdString();
    EXPECT_EQ(download.byte_size, package.size());
    EXPECT_EQ(download.sha256, sha256_hex(package));
    EXPECT_GT(partial_while_held, 0);
    // No more than the first 300000 bytes had been sent at that moment, so a larger number would
    // mean the hold did not work.
    EXPECT_LE(partial_while_held, slow.hold_after_bytes);
    ASSERT_FALSE(progress.isEmpty());
    // The pair is built outside the check because the comma between its template arguments would
    // split the macro's argument.
    const std::pair<std::int64_t, std::int64_t> whole(package.size(), package.size());
    EXPECT_EQ(progress.last(), whole);
    // The partial file must be gone and only the final name left.
    EXPECT_EQ(staged_files(), QStringList { QStringLiteral("vorlenfile-1.3.0.tar.gz") });
    QFile staged(download.file_path);
    ASSERT_TRUE(staged.open(QIODevice::ReadOnly));
    EXPECT_EQ(staged.readAll(), package);
    staged.close();
    // Again over a stale partial file and an older package of the same name: both replaced.
    for (const QString &name : { t.filename + QStringLiteral(".part"), t.filename }) {
        // The file object closes at the end of each pass, which puts the bytes on disk before the
        // next download starts.
        QFile stale(staging_dir() + QLatin1Char('/') + name);
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
        stale.write("stale");
    }
    // The same ticket is used a second time, and without callbacks, so both of them are optional.
    ASSERT_TRUE(client.download_update(t).ok);
    EXPECT_EQ(staged_files(), QStringList { QStringLiteral("vorlenfile-1.3.0.tar.gz") });
    ASSERT_TRUE(staged.open(QIODevice::ReadOnly));
    EXPECT_EQ(staged.readAll(), package);
    staged.close();
    // The folder is open to its owner alone, so other accounts can neither read nor swap what is
    // staged.
    EXPECT_EQ(mode_of(staging_dir()), 0700);

    // Re-verification right before the hand-off sees any later change to the file.
    const DesktopUpdateDownloadResult again
        = verify_staged_desktop_update(download.file_path, t.sha256, t.byte_size);
    EXPECT_TRUE(again.ok) << again.message.toStdString();
    EXPECT_EQ(again.sha256, download.sha256);
    // ReadWrite keeps the content. Opening with WriteOnly would empty the file, and the check
    // below would then meet a wrong size instead of a wrong digest.
    ASSERT_TRUE(staged.open(QIODevice::ReadWrite));
    staged.seek(7);
    // Byte 7 of the package is 7 * 131 % 251 = 164 and "x" is 120, so the write does change the
    // file while its length stays the same.
    staged.write("x");
    staged.close();
    EXPECT_EQ(verify_staged_desktop_update(download.file_path, t.sha256, t.byte_size).error,
        DesktopUpdateError::checksum_mismatch);
    // Now the digest is wrong as well as the size, 786450 instead of 786449. The size error is the
    // one expected, so the size is judged first.
    ASSERT_TRUE(staged.open(QIODevice::Append));
    staged.write("x");
    staged.close();
    EXPECT_EQ(verify_staged_desktop_update(download.file_path, t.sha256, t.byte_size).error,
        DesktopUpdateError::size_mismatch);
    // A file that is not there is reported as a file error, apart from one whose content is wrong.
    EXPECT_EQ(
        verify_staged_desktop_update(staging_dir() + QStringLiteral("/gone"), t.sha256, t.byte_size)
            .error,
        DesktopUpdateError::file_error);
}

TEST_F(DesktopUpdateClientTest, FailedDownloadsLeaveNoFileBehind)
{
    const char *const size_text = "The update download size did not match the release metadata.";
    const char *const digest_text = "The update download failed verification.";
    // A row spoils either what the release states, through the two overrides, or what the service
    // sends, through the fault. The digest of 64 letters A is well formed and merely wrong, and
    // the larger size, 3 * 262144 + 18, is a single byte too many, so a check that allowed any
    // slack would let it pass.
    const struct
    {
        const char *name;
        QString sha_override;
        std::int64_t size_override;
        DevFault fault;
        DesktopUpdateError error;
        const char *message; // null: the transport's own text
    } cases[] = {
        { "wrong digest stated", QString(64, QLatin1Char('A')), -1, {},
            DesktopUpdateError::checksum_mismatch, digest_text },
        { "corrupted bytes served", {}, -1, damaged_body_fault(true, -1),
            DesktopUpdateError::checksum_mismatch, digest_text },
        { "smaller size stated", {}, 5, {}, DesktopUpdateError::size_mismatch, size_text },
        { "larger size stated", {}, 3 * 262144 + 18, {}, DesktopUpdateError::size_mismatch,
            size_text },
        { "truncated body served", {}, -1, damaged_body_fault(false, 1000),
            DesktopUpdateError::size_mismatch, size_text },
        { "404", {}, -1, reply_fault(404), DesktopUpdateError::network_error, nullptr },
        { "502", {}, -1, reply_fault(502), DesktopUpdateError::server_error, nullptr },
        { "redirect off loopback", {}, -1, reply_fault(302, {}, "http://203.0.113.9/package"),
            DesktopUpdateError::network_error,
            "The update service redirected to an address that is not allowed." },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row publishes its own release, so the overrides of one row do not reach the next.
        const QString path = publish(c.sha_override, c.size_override);
        DesktopUpdateClient client(config());
        const DesktopUpdateTicketResult t = ticket(client);
        // The ticket must succeed even in the rows with false metadata. Release and ticket agree
        // there, and the error can only come out once the bytes are counted and hashed.
        ASSERT_TRUE(t.ok) << t.message.toStdString();
        host.service().queue_fault(path, c.fault);
        const DesktopUpdateDownloadResult download = client.download_update(t);
        EXPECT_FALSE(download.ok);
        EXPECT_EQ(download.error, c.error)
            << desktop_update_error_to_string(download.error).toStdString();
        // The wording of a plain HTTP failure comes from the transport, so the test asks only that
        // there is some text.
        if (c.message)
            EXPECT_EQ(download.message, QString::fromLatin1(c.message));
        else
            EXPECT_FALSE(download.message.isEmpty());
        // A failed download hands back no path, so a caller cannot go on to install from it.
        EXPECT_TRUE(download.file_path.isEmpty());
        // This covers the partial name and the final name alike, whichever the failure struck.
        EXPECT_TRUE(staged_files().isEmpty()) << staged_files().join(u',').toStdString();
    }
}

TEST_F(DesktopUpdateClientTest, CancelDuringTransferAbortsAndRemovesThePartialFile)
{
    const QString path = publish();
    DesktopUpdateClient client(config());
    const DesktopUpdateTicketResult t = ticket(client);
    ASSERT_TRUE(t.ok);
    // The rest of the body is never released: only the cancel can end this download, and the
    // download limit is far beyond the test's own.
    DevFault slow;
    slow.hold_after_bytes = 300000;
    host.service().queue_fault(path, slow);
    const QString partial = staging_dir() + QLatin1Char('/') + t.filename + QStringLiteral(".part");
    std::int64_t written_before_cancel = 0;
    DesktopUpdateClientConfig patient = config();
    // These are 30 minutes, so an end within the run cannot come from the time limit.
    patient.download_timeout_ms = 1800000;
    DesktopUpdateClient waiting_client(patient);
    const DesktopUpdateDownloadResult cancelled = waiting_client.download_update(t, {}, [&] {
        // The size is read anew on each call. While it is 0 the answer is true and the transfer
        // goes on; the first bytes on disk turn the answer to false, so the cancel surely falls in
        // the middle of the transfer.
        written_before_cancel = QFileInfo(partial).size();
        return written_before_cancel == 0;
    });
    // A cancel shares its error code with network failures, and only the message tells the two
    // apart.
    EXPECT_EQ(cancelled.error, DesktopUpdateError::network_error);
    EXPECT_EQ(cancelled.message, kCancelled);
    EXPECT_GT(written_before_cancel, 0);
    EXPECT_LE(written_before_cancel, slow.hold_after_bytes);
    EXPECT_TRUE(staged_files().isEmpty());

    // Each step of the call asks again; a predicate false from the start sends nothing.
    EXPECT_EQ(client.latest_release(tar, [] { return false; }).message, kCancelled);
    EXPECT_EQ(client.download_update(t, {}, [] { return false; }).message, kCancelled);
    // The one request is that of the cancelled transfer. The call with a false predicate has not
    // added a second one.
    EXPECT_EQ(host.service().requests_to(path).size(), 1);
}

TEST_F(DesktopUpdateClientTest, ReleaseQueryNamesTheBuildAndIgnoresABasePath)
{
    DesktopUpdateClientConfig with_path = config();
    // The prefix must be replaced and not extended: the requests are looked up under the plain API
    // path below and would not be found there otherwise.
    with_path.base_url.setPath(QStringLiteral("/some/prefix/"));
    DesktopUpdateClient client(with_path);
    // Blanks and capitals are part of the case. Platform and kind have to be trimmed and lowered
    // before they select the component code and go into the query as pkg.
    const DesktopUpdateLatestResult mac
        = client.latest_release(build(QStringLiteral(" MacOS "), QStringLiteral("PKG"), true));
    EXPECT_EQ(mac.error, DesktopUpdateError::not_found);
    // Nothing has been published in this test, so the service answers with its own error text,
    // which the client passes on as the message.
    EXPECT_EQ(mac.message, QStringLiteral("release_not_found"));
    const DesktopUpdateLatestResult deb
        = client.latest_release(build(QStringLiteral("linux"), QStringLiteral("deb"), false, true));
    EXPECT_EQ(deb.error, DesktopUpdateError::not_found);
    const auto sent = host.service().requests_to(kLatestPath);
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent.at(0).query,
        QStringLiteral("component_code=VF_DESKTOP_MAC&distribution_channel=stable"
                       "&current_version_code=120&package_kind=pkg"));
    EXPECT_EQ(sent.at(1).query,
        QStringLiteral(
            "component_code=VF_DESKTOP_DEB&distribution_channel=stable&current_version_code=120"));
    // Comparing the whole list also rules out a second Accept header.
    EXPECT_EQ(sent.at(0).header_values("Accept"), QList<QByteArray> { "application/json" });
}

TEST_F(DesktopUpdateClientTest, ReleaseAndTicketReplyFailures)
{
    // The rows with an error status show how it maps to an error code and when a text in the reply
    // replaces the built-in message. Those with status 200 fail on content: "[1]" is valid JSON
    // but not an object, and a mandatory update must be newer than the running build, whose code
    // is 120, so 120 and 119 are both refused.
    const struct
    {
        int status;
        QByteArray body;
        DesktopUpdateError error;
        const char *message;
    } releases[] = {
        { 404, "", DesktopUpdateError::not_found, "No published update was found for this build." },
        { 429, "", DesktopUpdateError::rate_limited, "Too many update requests. Try again later." },
        { 503, "", DesktopUpdateError::server_error,
            "The update service is temporarily unavailable." },
        { 403, R"({"error":"forbidden build"})", DesktopUpdateError::invalid_request,
            "forbidden build" },
        { 200, "", DesktopUpdateError::invalid_response,
            "The update service returned an invalid response." },
        { 200, "[1]", DesktopUpdateError::invalid_response,
            "The update service returned an invalid response." },
        { 200, R"({"update_available":true,"mandatory":true,"latest_version_code":120})",
            DesktopUpdateError::invalid_response,
            "The update service returned an invalid mandatory update." },
        { 200, R"({"update_available":true,"mandatory":true,"latest_version_code":"119"})",
            DesktopUpdateError::invalid_response,
            "The update service returned an invalid mandatory update." },
    };
    DesktopUpdateClient client(config());
    for (const auto &c : releases) {
        // The fault is queued anew for each row, just before the one request it is meant to
        // answer.
        host.service().queue_fault(kLatestPath, reply_fault(c.status, c.body));
        const DesktopUpdateLatestResult result = client.latest_release(tar);
        EXPECT_FALSE(result.ok) << c.body.constData();
        EXPECT_EQ(result.error, c.error) << c.status << c.body.constData();
        EXPECT_EQ(result.message, QString::fromLatin1(c.message));
        // The status is kept even when the reply was a 200 and only its content was refused.
        EXPECT_EQ(result.http_status, c.status);
    }

    // Loose fields of an accepted reply; a release-notes address the URL rule refuses is dropped.
    const struct
    {
        QByteArray notes;
        QString kept;
    } notes[] = { { "https://notes.example/1.3", QStringLiteral("https://notes.example/1.3") },
        { "http://203.0.113.9/notes", QString() }, { "javascript:alert(1)", QString() } };
    for (const auto &c : notes) {
        // The reply is loose in several ways at once. The string "true" does not count as true,
        // 405.9 is cut to 405, the number 1 in the asset list is skipped, and the id " a " and the
        // role "Primary" come out as "a" and "primary".
        host.service().queue_fault(kLatestPath,
            reply_fault(200,
                R"({"update_available":"true","mandatory":true,"latest_version_code":405.9,)"
                R"("release_notes_url":")"
                    + c.notes + R"(","assets":[1,{"asset_id":" a ","asset_role":"Primary"}]})"));
        const DesktopUpdateLatestResult result = client.latest_release(tar);
        // An address that is refused costs only the notes; the release itself is still accepted.
        ASSERT_TRUE(result.ok) << result.message.toStdString();
        EXPECT_FALSE(result.update_available);
        EXPECT_EQ(result.latest_version_code, 405);
        EXPECT_EQ(result.release_notes_url, c.kept);
        ASSERT_EQ(result.assets.size(), 1);
        EXPECT_EQ(result.assets.front().asset_id, QStringLiteral("a"));
        EXPECT_EQ(result.assets.front().asset_role, QStringLiteral("primary"));
    }

    // The ticket replies below are compared with this asset: id a, 10 bytes and a digest of 64
    // letters a.
    DesktopUpdateAsset asset;
    asset.asset_id = QStringLiteral("a");
    asset.sha256 = QString(64, QLatin1Char('a'));
    asset.byte_size = 10;
    // This is the asset's digest in capitals. Hex digits mean the same in either case, so it has
    // to match.
    const QByteArray good_sha = QByteArray(64, 'A');
    const char *const incomplete = "The update service returned an incomplete download ticket.";
    // Incomplete tickets come first: an address that is plain http to another host, a digest of 63
    // digits, a missing asset id. The next two are well formed but name 11 bytes or another digest
    // than the release did. The last has no body to parse.
    const struct
    {
        QByteArray body;
        const char *message;
    } tickets[] = {
        { R"({"asset_id":"a","download_url":"http://203.0.113.9/p","byte_size":10,"sha256":")"
                + good_sha + R"("})",
            incomplete },
        { R"({"asset_id":"a","download_url":"https://example.test/p","byte_size":10,"sha256":")"
                + QByteArray(63, 'a') + R"("})",
            incomplete },
        { R"({"download_url":"https://example.test/p","byte_size":10,"sha256":")" + good_sha
                + R"("})",
            incomplete },
        { R"({"asset_id":"a","download_url":"https://example.test/p","byte_size":11,"sha256":")"
                + good_sha + R"("})",
            "The update download ticket does not match the release." },
        { R"({"asset_id":"a","download_url":"https://example.test/p","byte_size":10,"sha256":")"
                + QByteArray(64, 'b') + R"("})",
            "The update download ticket does not match the release." },
        { "", "The update service returned an invalid download ticket." },
    };
    for (const auto &c : tickets) {
        host.service().queue_fault(kTicketPath, reply_fault(200, c.body));
        const DesktopUpdateTicketResult result = client.request_download_ticket(tar, asset);
        EXPECT_FALSE(result.ok);
        // The code is the same for every row, so the message alone shows which check refused the
        // ticket.
        EXPECT_EQ(result.error, DesktopUpdateError::invalid_response);
        EXPECT_EQ(result.message, QString::fromLatin1(c.message)) << c.body.constData();
    }
    // The name "x/" has nothing after its last slash, so the fallback name must be used, and the
    // digest in capitals is taken and handed on in lower case.
    host.service().queue_fault(kTicketPath,
        reply_fault(200,
            R"({"asset_id":"a","download_url":"https://example.test/p","byte_size":10,)"
            R"("filename":"x/","sha256":")"
                + good_sha + R"("})"));
    const DesktopUpdateTicketResult accepted = client.request_download_ticket(tar, asset);
    ASSERT_TRUE(accepted.ok) << accepted.message.toStdString();
    EXPECT_EQ(accepted.sha256, QString(64, QLatin1Char('a')));
    EXPECT_EQ(accepted.filename, QStringLiteral("VorlenFile-update"));

    // All other fields are good, so the refusal shows that the download goes by the ok flag of the
    // ticket.
    DesktopUpdateTicketResult unusable = accepted;
    unusable.ok = false;
    const DesktopUpdateDownloadResult refused = client.download_update(unusable);
    EXPECT_EQ(refused.error, DesktopUpdateError::invalid_request);
    EXPECT_EQ(refused.message, QStringLiteral("Missing update download ticket."));
}

TEST_F(DesktopUpdateClientTest, StagingFolderOthersCouldReplaceIsRefused)
{
    const QString path = publish();
    // What counts is who may rename entries in the parent folder. With 0777 any account can swap
    // the staging folder for its own, with 0770 any member of the group can. The sticky bit in
    // 01777 leaves renaming to the owners, and 0755 lets only the owner write.
    const struct
    {
        const char *parent;
        mode_t mode;
        bool usable;
    } cases[] = { { "open", 0777, false }, { "group", 0770, false }, { "sticky", 01777, true },
        { "own", 0755, true } };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.parent);
        const QString parent = staging.path() + QLatin1Char('/') + QLatin1String(c.parent);
        ASSERT_TRUE(QDir().mkpath(parent));
        // The mode is set in a step of its own, because the mode of a newly made folder is cut
        // down by the process umask while chmod is not.
        ASSERT_EQ(::chmod(QFile::encodeName(parent).constData(), c.mode), 0);
        DesktopUpdateClientConfig config_here = config();
        config_here.staging_dir = parent + QStringLiteral("/updates");
        DesktopUpdateClient client(config_here);
        const DesktopUpdateTicketResult t = ticket(client);
        ASSERT_TRUE(t.ok);
        // After this the record holds only what the download itself asks for.
        host.service().clear_requests();
        const DesktopUpdateDownloadResult download = client.download_update(t);
        EXPECT_EQ(download.ok, c.usable) << download.message.toStdString();
        if (!c.usable) {
            EXPECT_EQ(download.error, DesktopUpdateError::file_error);
            EXPECT_EQ(
                download.message, QStringLiteral("Could not create the update staging directory."));
            // The folder is judged before the transfer, so a refused one costs no request for the
            // package.
            EXPECT_TRUE(host.service().requests_to(path).isEmpty());
            EXPECT_TRUE(
                QDir(config_here.staging_dir).entryList(QDir::Files | QDir::Hidden).isEmpty());
        } else {
            // The client's folder is closed to others even where its parent is open to them.
            EXPECT_EQ(mode_of(config_here.staging_dir), 0700);
        }
    }
}

TEST(DesktopUpdateClassificationTest, BuildsAssetsAndFileNames)
{
    const struct
    {
        const char *platform;
        const char *kind;
        bool self_hosted;
        bool package_manager;
        // A component code alone does not allow an update check. The deb and rpm rows need the
        // package manager flag and the tar build needs the self-hosted one, so tar with only the
        // package manager flag has a code but no check.
        const char *code;
        bool checks;
    } builds[] = {
        { " MacOS ", "PKG", true, false, "VF_DESKTOP_MAC", true },
        { "windows", "msi", true, false, "VF_DESKTOP_WIN", true },
        { "linux", "deb", false, false, "VF_DESKTOP_DEB", false },
        { "linux", "deb", false, true, "VF_DESKTOP_DEB", true },
        { "linux", "rpm", false, true, "VF_DESKTOP_RHEL", true },
        { "linux", "tar", false, false, "VF_DESKTOP_TAR", false },
        { "linux", "tar", false, true, "VF_DESKTOP_TAR", false },
        { "linux", "snap", true, false, "", false },
    };
    for (const auto &c : builds) {
        const DesktopBuildMetadata metadata = build(QString::fromLatin1(c.platform),
            QString::fromLatin1(c.kind), c.self_hosted, c.package_manager);
        EXPECT_EQ(
            DesktopUpdateClient::component_code_for_metadata(metadata), QString::fromLatin1(c.code))
            << c.platform << c.kind;
        EXPECT_EQ(DesktopUpdateClient::update_check_supported(metadata), c.checks)
            << c.platform << c.kind;
    }
    DesktopUpdateClient client(DesktopUpdateClientConfig {});
    const DesktopBuildMetadata deb
        = build(QStringLiteral("linux"), QStringLiteral("deb"), false, true);
    // The asset passed is empty, yet the message is about the build, so the kind of build is
    // judged before the asset.
    EXPECT_EQ(client.request_download_ticket(deb, {}).message,
        QStringLiteral("This build is updated by the system package manager."));
    EXPECT_EQ(
        client.latest_release(build(QStringLiteral("linux"), QStringLiteral("tar"), false)).error,
        DesktopUpdateError::unsupported);

    DesktopUpdateAsset primary;
    primary.asset_role = QStringLiteral("primary");
    primary.asset_id = QStringLiteral("p");
    DesktopUpdateAsset other;
    other.asset_role = QStringLiteral("signature");
    // The primary asset wins although it stands second in the list.
    EXPECT_EQ(DesktopUpdateClient::select_installable_asset({ other, primary })->asset_id,
        QStringLiteral("p"));
    // Two assets without a primary one leave the choice open, so none is taken; a single asset is
    // taken whatever its role.
    EXPECT_FALSE(DesktopUpdateClient::select_installable_asset({ other, other }));
    EXPECT_TRUE(DesktopUpdateClient::select_installable_asset({ other }));

    // The name is trimmed and cut to what follows the last slash, so " ../a/b/pkg.deb " gives
    // pkg.deb. If a dot name or a control character remains, as in "dir/.." or "bad\nname", the
    // fallback is used whole and the name is not patched up.
    const struct
    {
        const char *name;
        const char *safe;
    } names[] = { { " ../a/b/pkg.deb ", "pkg.deb" }, { "", "VorlenFile-update" },
        { "dir/..", "VorlenFile-update" }, { ".", "VorlenFile-update" },
        { "bad\nname", "VorlenFile-update" }, { "dir/", "VorlenFile-update" },
        { "tab\tname", "VorlenFile-update" } };
    for (const auto &c : names)
        EXPECT_EQ(
            desktop_update_safe_filename(QString::fromUtf8(c.name)), QString::fromUtf8(c.safe))
            << c.name;
    EXPECT_EQ(desktop_update_error_to_string(DesktopUpdateError::size_mismatch),
        QStringLiteral("size_mismatch"));
    // A number cast to the enum must still give a text, here the catch-all one.
    EXPECT_EQ(desktop_update_error_to_string(static_cast<DesktopUpdateError>(13)),
        QStringLiteral("unknown"));
    // Without a resolver the client still gets usable settings: 30 seconds for a request, 30
    // minutes for a download and an https address.
    const DesktopUpdateClientConfig defaults = desktop_update_config_for_resolver(nullptr);
    EXPECT_EQ(defaults.request_timeout_ms, 30000);
    EXPECT_EQ(defaults.download_timeout_ms, 1800000);
    EXPECT_TRUE(defaults.base_url.isValid());
    EXPECT_EQ(defaults.base_url.scheme(), QStringLiteral("https"));
    EXPECT_TRUE(DesktopUpdateClient::default_staging_dir().endsWith(QStringLiteral("/updates")));

    DesktopConfig desktop;
    desktop.bootstrap_app_base_url = QUrl(QStringLiteral("https://app.example.test"));
    desktop.network_timeout_ms = 12000;
    desktop.allow_local_http = true;
    const DesktopEndpointResolver app_only(desktop, nullptr);
    const DesktopUpdateClientConfig from_app = desktop_update_config_for_resolver(&app_only);
    // With no API address configured, the app address takes its place.
    EXPECT_EQ(from_app.base_url, desktop.bootstrap_app_base_url);
    EXPECT_EQ(from_app.request_timeout_ms, 12000);
    // The network timeout of 12 seconds applies to requests only. A large package could not be
    // fetched in that time, so the download limit keeps its default.
    EXPECT_EQ(from_app.download_timeout_ms, 1800000);
    EXPECT_TRUE(from_app.allow_local_http);
    desktop.bootstrap_api_base_url = QUrl(QStringLiteral("https://api.example.test"));
    const DesktopEndpointResolver with_api(desktop, nullptr);
    // Once both addresses are set, the API address is preferred.
    EXPECT_EQ(
        desktop_update_config_for_resolver(&with_api).base_url, desktop.bootstrap_api_base_url);
}

TEST(DesktopUpdateClassificationTest, PackageManagerInformation)
{
    const QString origin = QStringLiteral("https://packages.vorlenfile.example");
    const struct
    {
        const char *platform;
        const char *kind;
        bool self_hosted;
        bool package_manager;
        // The apt line uses Debian's names for the architecture: X86_64 in any case becomes amd64,
        // aarch64 becomes arm64, and riscv64 stays as it is.
        const char *arch;
        const char *channel;
        const char *method;
        const char *manager;
        const char *repository_line; // expected inside the set-up command
        // The deb and rpm rows expect handoff_failed with a message about a helper that is not
        // installed, so this test has to run on a machine without that helper.
        DesktopUpdateError launch;
    } cases[] = {
        { "linux", "deb", false, true, "X86_64", "stable", "package_manager", "apt",
            "[arch=amd64 signed-by=/usr/share/keyrings/vorlenfile-linux-release.asc] "
            "https://packages.vorlenfile.example/apt stable main",
            DesktopUpdateError::handoff_failed },
        { "linux", "deb", false, true, "aarch64", "BETA", "package_manager", "apt", "[arch=arm64 ",
            DesktopUpdateError::handoff_failed },
        { "linux", "deb", false, true, "riscv64", "", "package_manager", "apt",
            "[arch=riscv64 signed-by=/usr/share/keyrings/vorlenfile-linux-release.asc] "
            "https://packages.vorlenfile.example/apt stable main",
            DesktopUpdateError::handoff_failed },
        { "linux", "rpm", false, true, "aarch64", "beta", "package_manager", "dnf",
            "https://packages.vorlenfile.example/yum/vorlenfile.repo",
            DesktopUpdateError::handoff_failed },
        { "macos", "pkg", true, false, "arm64", "stable", "self_hosted", "", "",
            DesktopUpdateError::unsupported },
        { "linux", "tar", false, false, "x86_64", "stable", "none", "", "",
            DesktopUpdateError::unsupported },
    };
    DesktopUpdateClient client(DesktopUpdateClientConfig {});
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.arch);
        DesktopBuildMetadata metadata = build(QString::fromLatin1(c.platform),
            QString::fromLatin1(c.kind), c.self_hosted, c.package_manager);
        // Architecture and channel are set afterwards because build() fixes them to x86_64 and
        // stable.
        metadata.arch = QString::fromLatin1(c.arch);
        metadata.distribution_channel = QString::fromLatin1(c.channel);
        const DesktopPackageManagerUpdateInfo info
            = DesktopUpdateClient::package_manager_update_info(metadata);
        EXPECT_EQ(info.install_method, QString::fromLatin1(c.method));
        EXPECT_EQ(info.package_manager, QString::fromLatin1(c.manager));
        EXPECT_FALSE(info.can_launch_package_manager);
        EXPECT_TRUE(info.setup_command.contains(QString::fromLatin1(c.repository_line)));
        // A double slash would mean that the origin and the key's path had been joined with one
        // slash too many.
        EXPECT_FALSE(info.setup_command.contains(QStringLiteral("//gpg_dist")));
        if (info.package_manager == QLatin1String("apt")) {
            // The upgrade names one package and only upgrades it, so the command neither installs
            // it anew nor touches other packages.
            EXPECT_EQ(info.upgrade_command,
                QStringLiteral(
                    "sudo apt update && sudo apt install --only-upgrade vorlenfile-desktop"));
            EXPECT_TRUE(info.setup_command.startsWith(
                QStringLiteral("sudo install -d -m 0755 /usr/share/keyrings && curl -fsSL ")
                + origin + QStringLiteral("/gpg_dist/linux/vorlenfile-linux-release-public.asc")));
            EXPECT_TRUE(info.setup_command.endsWith(
                QStringLiteral("| sudo tee /etc/apt/sources.list.d/vorlenfile.list >/dev/null && "
                               "sudo apt update")));
        } else if (info.package_manager == QLatin1String("dnf")) {
            EXPECT_EQ(info.upgrade_command, QStringLiteral("sudo dnf upgrade vorlenfile-desktop"));
            // The origin has to appear exactly twice, so an address that is dropped or added shows
            // up here.
            EXPECT_EQ(info.setup_command.count(origin), 2);
            // The dnf row is an aarch64 build on the beta channel, and its command must carry
            // neither apt's name for that architecture nor the channel.
            EXPECT_FALSE(info.setup_command.contains(QStringLiteral("arm64")));
            EXPECT_FALSE(info.setup_command.contains(QStringLiteral("beta")));
        } else {
            EXPECT_TRUE(info.upgrade_command.isEmpty());
            EXPECT_TRUE(info.setup_command.isEmpty());
        }
        // The launch is tried for every row, including the builds without a package manager, which
        // must be turned away as unsupported and not as a failed hand-off.
        const DesktopUpdateInstallResult launch
            = client.launch_package_manager_update(metadata, nullptr);
        EXPECT_FALSE(launch.ok);
        EXPECT_FALSE(launch.launched);
        EXPECT_EQ(launch.error, c.launch);
        // The expected error also selects the expected message, so a row needs no column of its
        // own for the text.
        EXPECT_EQ(launch.message,
            c.launch == DesktopUpdateError::handoff_failed
                ? QStringLiteral("The VorlenFile package-manager update helper is not installed.")
                : QStringLiteral(
                    "This build is not managed by a supported Linux package manager."));
    }
}

} // namespace
} // namespace vorlen::desktop
