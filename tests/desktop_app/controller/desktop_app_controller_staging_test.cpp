// Send staging: files and folders chosen or dropped, the folder scan's result applied only while
// its staging is current, and the texts the relay screen shows.

#include "desktop_app_controller_fixture.h"

#include <QFile>
#include <QThreadPool>

using vf::test_support::wait_until;
using vorlen::desktop::DesktopAgentStartupResult;

namespace {

class StagingFixture : public ControllerFixture
{
protected:
    void SetUp() override
    {
        ControllerFixture::SetUp();
        root_ = QDir(files_.path()).canonicalPath();
    }
    void TearDown() override
    {
        // A scan still running reports into the event loop; let it land before the next test.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
    }
    QString write(const QString &relative, const QByteArray &bytes) const
    {
        const QString path = root_ + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    static QString url(const QString &path) { return QUrl::fromLocalFile(path).toString(); }
    static void settle(DesktopAppController &controller)
    {
        ASSERT_TRUE(wait_until([&] { return !controller.relaySelectionScanning(); }));
    }

    QTemporaryDir files_;
    QString root_;
};

} // namespace

TEST_F(StagingFixture, FlatSelectionsAndTheirTexts)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    const QString empty = write(QStringLiteral("empty.txt"), {});
    const QString a = write(QStringLiteral("a.txt"), QByteArray(1536, 'a'));

    EXPECT_FALSE(controller->relayStageFile(QUrl::fromLocalFile(empty)));
    EXPECT_EQ(controller->relayError(), QStringLiteral("The selected file is empty."));
    EXPECT_FALSE(controller->relayHasStagedFile());

    ASSERT_TRUE(controller->relayStageFile(QUrl::fromLocalFile(a)));
    EXPECT_EQ(controller->relayError(), QString());
    EXPECT_EQ(controller->relayStagedFileName(), QStringLiteral("a.txt"));
    EXPECT_EQ(controller->relayStagedFilePath(), a);
    EXPECT_EQ(controller->relayStagedSummary(), QStringLiteral("1.50 KiB"));
    EXPECT_EQ(controller->relayStagedFileList(), QStringList { QStringLiteral("a.txt - 1.50 KiB") });
    const qint64 modified = QFileInfo(a).lastModified().toMSecsSinceEpoch();
    EXPECT_EQ(access.staged_fingerprint(),
        QStringLiteral("{\"files\":[{\"display_name\":\"a.txt\",\"last_modified_ms\":\"%1\","
                       "\"local_path\":\"%2\",\"size\":\"1536\",\"source_identity_json\":\"\"}],"
                       "\"tree_manifest\":{}}")
            .arg(modified)
            .arg(a));

    // Two files, one empty, are staged; the same URL twice through staging counts twice.
    ASSERT_TRUE(controller->relayStageFileUrls(QStringList { url(a), url(empty) }));
    EXPECT_EQ(controller->relayStagedFileName(), QStringLiteral("2 files"));
    EXPECT_EQ(controller->relayStagedFilePath(), QStringLiteral("2 local files"));
    EXPECT_EQ(controller->relayStagedSummary(), QStringLiteral("2 files selected - 1.50 KiB"));
    EXPECT_EQ(controller->relayStagedFileList(),
        (QStringList { QStringLiteral("a.txt - 1.50 KiB"), QStringLiteral("empty.txt") }));
    ASSERT_TRUE(controller->relayStageFileUrls(QStringList { url(a), url(a) }));
    EXPECT_EQ(controller->relayStagedFileCount(), 2);
    EXPECT_EQ(controller->relayStagedRawSize(), 3072);
    // Through append the same file joins once.
    controller->relayClearStagedFile();
    ASSERT_TRUE(controller->relayAppendFileUrls(QStringList { url(a) }));
    ASSERT_TRUE(controller->relayAppendFileUrls(QStringList { url(a) }));
    EXPECT_EQ(controller->relayStagedFileCount(), 1);
    EXPECT_EQ(access.selection_paths(), QStringList { a });

    // Refusals keep the staging.
    const struct
    {
        QVariant urls;
        const char *error;
    } refusals[] = {
        { QVariant(QString()), "Drop or select a local file." },
        { QVariant(QStringLiteral("https://example.test/a.txt")), "Drop or select a local file." },
        { QVariant(QStringList { url(a), QStringLiteral("https://example.test/b") }),
            "Drop or select local files." },
        { QVariant(QStringList { url(a), url(root_ + QStringLiteral("/gone")) }),
            "All selected transfer items must be regular files." },
        { QVariant(QStringList {}), "Drop or select local files." },
        { QVariant(QVariantList { QVariantList { url(a) } }), "Drop or select local files." },
    };
    for (const auto &c : refusals) {
        EXPECT_FALSE(controller->relayStageFileUrls(c.urls)) << c.error;
        EXPECT_EQ(controller->relayError(), QString::fromUtf8(c.error));
        EXPECT_EQ(controller->relayStagedFileCount(), 1) << c.error;
    }
    EXPECT_FALSE(controller->relayAppendFileUrls(QStringList { url(root_ + QStringLiteral("/gone")) }));
    EXPECT_EQ(controller->relayError(), QStringLiteral("Select existing local files and folders."));

    // Clearing with nothing staged, no scan and no error emits nothing.
    controller->relayClearStagedFile();
    EXPECT_FALSE(controller->relayHasStagedFile());
    QSignalSpy changed(controller.get(), &DesktopAppController::relayStateChanged);
    const quint64 generation = access.staging_generation();
    controller->relayClearStagedFile();
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(access.staging_generation(), generation);
}

TEST_F(StagingFixture, FoldersAreScannedIntoABundle)
{
    auto controller = make(DesktopAgentStartupResult {});
    const QString a = write(QStringLiteral("pick/a.txt"), "aaa");
    write(QStringLiteral("pick/sub/b.txt"), "bbbb");
    const QString folder = root_ + QStringLiteral("/pick");

    // A plain folder path is scanned rather than passed back and forth.
    ASSERT_TRUE(controller->relayStageFile(QUrl(folder)));
    EXPECT_TRUE(controller->relaySelectionScanning());
    EXPECT_EQ(controller->relayStagedSummary(), QStringLiteral("Scanning folders..."));
    EXPECT_FALSE(controller->relayAppendFileUrls(QStringList { url(a) }));
    EXPECT_EQ(controller->relayError(), QString());
    settle(*controller);
    EXPECT_EQ(controller->relayError(), QString());
    EXPECT_EQ(controller->relayStagedFileName(), QStringLiteral("2 files, 2 folders"));
    EXPECT_EQ(controller->relayStagedSummary(), QStringLiteral("2 files, 2 folders - 7 B"));
    EXPECT_EQ(controller->relayStagedFileList(),
        (QStringList { QStringLiteral("pick/"), QStringLiteral("pick/sub/"),
            QStringLiteral("a.txt \u2192 pick/a.txt"), QStringLiteral("b.txt \u2192 pick/sub/b.txt") }));
    EXPECT_TRUE(controller->relayOmissionsAccepted());

    // A scan that accepts nothing keeps the earlier staging and shows its error.
    const QString link = root_ + QStringLiteral("/link");
    ASSERT_TRUE(QFile::link(folder, link));
    ASSERT_TRUE(controller->relayStageFileUrls(QStringList { url(link) }));
    settle(*controller);
    EXPECT_EQ(controller->relayError(), QStringLiteral("No transferable files or folders were selected."));
    EXPECT_EQ(controller->relayStagedFileName(), QStringLiteral("2 files, 2 folders"));
}

TEST_F(StagingFixture, LateScanResultsChangeNothing)
{
    const QString file = write(QStringLiteral("one.bin"), "1");
    write(QStringLiteral("tree/x"), "x");
    const QString tree = root_ + QStringLiteral("/tree");
    const struct
    {
        const char *name;
        std::function<void(DesktopAppController &)> supersede;
        QString fileName;
    } cases[] = {
        { "restaged", [&](DesktopAppController &c) { c.relayStageFile(QUrl::fromLocalFile(file)); },
            QStringLiteral("one.bin") },
        { "cleared", [](DesktopAppController &c) { c.relayClearStagedFile(); }, QString() },
    };
    for (const auto &c : cases) {
        auto controller = make(DesktopAgentStartupResult {});
        ASSERT_TRUE(controller->relayStageFileUrls(QStringList { url(tree) }));
        c.supersede(*controller);
        EXPECT_FALSE(controller->relaySelectionScanning()) << c.name;
        QSignalSpy changed(controller.get(), &DesktopAppController::relayStateChanged);
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        EXPECT_EQ(changed.count(), 0) << c.name;
        EXPECT_EQ(controller->relayStagedFileName(), c.fileName) << c.name;
    }
    // A newer scan wins over the older one.
    auto controller = make(DesktopAgentStartupResult {});
    ASSERT_TRUE(controller->relayStageFileUrls(QStringList { url(tree) }));
    ASSERT_TRUE(controller->relayStageFileUrls(QStringList { url(tree), url(file) }));
    QThreadPool::globalInstance()->waitForDone();
    settle(*controller);
    EXPECT_EQ(controller->relayStagedFileName(), QStringLiteral("2 files, 1 folder"));

    // The controller destroyed while its scan runs: the result finds no one to apply to.
    for (int i = 0; i < 200; ++i)
        write(QStringLiteral("big/f%1").arg(i), "z");
    auto doomed = make(DesktopAgentStartupResult {});
    ASSERT_TRUE(doomed->relayStageFileUrls(QStringList { url(root_ + QStringLiteral("/big")) }));
    doomed.reset();
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
}
