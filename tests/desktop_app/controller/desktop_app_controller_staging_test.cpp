// Send staging: files and folders chosen or dropped, the folder scan's result applied only while
// its staging is current, and the texts the relay screen shows.

#include "desktop_app_controller_fixture.h"

#include <QFile>
#include <QJsonDocument>
#include <QThreadPool>

namespace desktop_app_controller_staging_test {

using vf::test_support::wait_until;
using vorlen::desktop::DesktopAgentStartupResult;

// A folder scan outlives the call that starts it and its result is applied later, so a test that
// stages a folder has to go through settle() before it reads the staged name, list or error.
class StagingFixture : public LocalFilesFixture
{
protected:
    // The ASSERT returns from this helper alone. On a timeout the failure is recorded, yet the
    // calling test goes on to its next line.
    static void settle(DesktopAppController &controller)
    {
        ASSERT_TRUE(wait_until([&] { return !controller.relaySelectionScanning(); }));
    }
};

// One controller passes through a series of stagings, and each block starts from what the block
// before left. The refusals further down rely on a.txt alone being staged at that point.
TEST_F(StagingFixture, FlatSelectionsAndTheirTexts)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    const QString empty = write(QStringLiteral("empty.txt"), {});
    const QString a = write(QStringLiteral("a.txt"), QByteArray(1536, 'a'));

    // Staged alone, an empty file is refused; the same file is accepted below when it comes
    // together with a.txt.
    EXPECT_FALSE(controller->relayStageFile(QUrl::fromLocalFile(empty)));
    EXPECT_EQ(controller->relayError(), QStringLiteral("The selected file is empty."));
    EXPECT_FALSE(controller->relayHasStagedFile());

    ASSERT_TRUE(controller->relayStageFile(QUrl::fromLocalFile(a)));
    EXPECT_EQ(controller->relayError(), QString());
    EXPECT_EQ(controller->relayStagedFileName(), QStringLiteral("a.txt"));
    EXPECT_EQ(controller->relayStagedFilePath(), a);
    // 1536 / 1024 = 1.5, shown with two decimals.
    EXPECT_EQ(controller->relayStagedSummary(), QStringLiteral("1.50 KiB"));
    EXPECT_EQ(controller->relayStagedFileList(), QStringList { QStringLiteral("a.txt - 1.50 KiB") });
    const qint64 modified = QFileInfo(a).lastModified().toMSecsSinceEpoch();
    // The fingerprint is compared as exact text: compact JSON, keys in alphabetical order, the
    // time and the size written as strings. The time is read from the file because it differs from
    // run to run. The first arg() fills %1 with it, the second fills %2 with the path.
    EXPECT_EQ(access.staged_fingerprint(),
        QStringLiteral("{\"files\":[{\"display_name\":\"a.txt\",\"last_modified_ms\":\"%1\","
                       "\"local_path\":\"%2\",\"size\":\"1536\",\"source_identity_json\":\"\"}],"
                       "\"tree_manifest\":{}}")
            .arg(modified)
            .arg(a));

    // Two files, one empty, are staged; the same URL twice through staging counts twice.
    ASSERT_TRUE(controller->relayStageFileUrls(QStringList { url(a), url(empty) }));
    // From two files on, the name and the path give way to counts.
    EXPECT_EQ(controller->relayStagedFileName(), QStringLiteral("2 files"));
    EXPECT_EQ(controller->relayStagedFilePath(), QStringLiteral("2 local files"));
    EXPECT_EQ(controller->relayStagedSummary(), QStringLiteral("2 files selected - 1.50 KiB"));
    // The total is 1536 + 0 bytes, so it still reads 1.50 KiB, and the zero-byte file is listed
    // without a size.
    EXPECT_EQ(controller->relayStagedFileList(),
        (QStringList { QStringLiteral("a.txt - 1.50 KiB"), QStringLiteral("empty.txt") }));
    ASSERT_TRUE(controller->relayStageFileUrls(QStringList { url(a), url(a) }));
    EXPECT_EQ(controller->relayStagedFileCount(), 2);
    // Both entries count in full: 2 x 1536 = 3072.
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
        // A QVariant, because the call takes a single string as well as lists. The last row nests
        // one list inside another, and the inner one is not unpacked even though it holds a valid
        // file.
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
        { QVariant(QVariantList { QVariant(QVariantList { url(a) }) }), "Drop or select local files." },
    };
    for (const auto &c : refusals) {
        EXPECT_FALSE(controller->relayStageFileUrls(c.urls)) << c.error;
        EXPECT_EQ(controller->relayError(), QString::fromUtf8(c.error));
        // The one file is a.txt from the append above. A refusal replaces the error text and
        // leaves the staged files alone, even when part of the refused list was valid.
        EXPECT_EQ(controller->relayStagedFileCount(), 1) << c.error;
    }
    // Appending has its own wording for a path that does not exist, since it takes folders as well
    // as files.
    EXPECT_FALSE(controller->relayAppendFileUrls(QStringList { url(root_ + QStringLiteral("/gone")) }));
    EXPECT_EQ(controller->relayError(), QStringLiteral("Select existing local files and folders."));

    // Clearing with nothing staged, no scan and no error emits nothing.
    controller->relayClearStagedFile();
    EXPECT_FALSE(controller->relayHasStagedFile());
    // Attached after the clear that removed a.txt, so that the idle clear below is the one being
    // counted.
    QSignalSpy changed(controller.get(), &DesktopAppController::relayStateChanged);
    const quint64 generation = access.staging_generation();
    controller->relayClearStagedFile();
    EXPECT_EQ(changed.count(), 0);
    // An idle clear does not start a new staging generation either.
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
    // The call returns once the scan has been started, so true means "accepted for scanning" and
    // says nothing yet about what the folder holds.
    EXPECT_TRUE(controller->relaySelectionScanning());
    EXPECT_EQ(controller->relayStagedSummary(), QStringLiteral("Scanning folders..."));
    // An append during a scan is turned down silently: it returns false and leaves the error
    // empty.
    EXPECT_FALSE(controller->relayAppendFileUrls(QStringList { url(a) }));
    EXPECT_EQ(controller->relayError(), QString());
    settle(*controller);
    EXPECT_EQ(controller->relayError(), QString());
    // The chosen folder counts too: pick and pick/sub are the 2 folders, a.txt and b.txt the 2
    // files, with 3 + 4 = 7 bytes.
    EXPECT_EQ(controller->relayStagedFileName(), QStringLiteral("2 files, 2 folders"));
    EXPECT_EQ(controller->relayStagedSummary(), QStringLiteral("2 files, 2 folders - 7 B"));
    // Folders come first, with a trailing slash, then files as name, arrow and path in the bundle.
    // Bundle paths start at the chosen folder's own name, not at the test's root.
    EXPECT_EQ(controller->relayStagedFileList(),
        (QStringList { QStringLiteral("pick/"), QStringLiteral("pick/sub/"),
            QStringLiteral("a.txt \u2192 pick/a.txt"), QStringLiteral("b.txt \u2192 pick/sub/b.txt") }));
    EXPECT_TRUE(controller->relayOmissionsAccepted());

    // A scan that accepts nothing keeps the earlier staging and shows its error.
    const QString link = root_ + QStringLiteral("/link");
    ASSERT_TRUE(QFile::link(folder, link));
    // The link leads to a folder that does hold files, but it is not followed, so the scan ends
    // with nothing to send. The call still returns true because the verdict comes with the scan.
    ASSERT_TRUE(controller->relayStageFileUrls(QStringList { url(link) }));
    settle(*controller);
    EXPECT_EQ(controller->relayError(), QStringLiteral("No transferable files or folders were selected."));
    EXPECT_EQ(controller->relayStagedFileName(), QStringLiteral("2 files, 2 folders"));
}

// Starts a scan and then replaces, clears or destroys what it was started for, before its result
// can be delivered.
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
        // No events are handled between starting the scan and superseding it, so the result cannot
        // be applied first, even if the worker is already done.
        c.supersede(*controller);
        // Scanning ends with the superseding call itself, not when the old worker finishes.
        EXPECT_FALSE(controller->relaySelectionScanning()) << c.name;
        // Attached after the superseding call, so that call's own signals are not counted.
        QSignalSpy changed(controller.get(), &DesktopAppController::relayStateChanged);
        // Both steps are needed: waitForDone() lets the worker finish and post its result,
        // processEvents() delivers it. Without them a count of zero could just mean that the
        // result had not arrived yet.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        EXPECT_EQ(changed.count(), 0) << c.name;
        EXPECT_EQ(controller->relayStagedFileName(), c.fileName) << c.name;
    }
    // A newer scan wins over the older one.
    auto controller = make(DesktopAgentStartupResult {});
    ASSERT_TRUE(controller->relayStageFileUrls(QStringList { url(tree) }));
    ASSERT_TRUE(controller->relayStageFileUrls(QStringList { url(tree), url(file) }));
    // Both workers are done before settle() waits, so the older result has had its chance to
    // interfere.
    QThreadPool::globalInstance()->waitForDone();
    settle(*controller);
    // x and one.bin are the 2 files, tree is the folder. The older scan covered tree alone and
    // would lack one.bin.
    EXPECT_EQ(controller->relayStagedFileName(), QStringLiteral("2 files, 1 folder"));

    // The controller destroyed while its scan runs: the result finds no one to apply to.
    for (int i = 0; i < 200; ++i)
        write(QStringLiteral("big/f%1").arg(i), "z");
    auto doomed = make(DesktopAgentStartupResult {});
    ASSERT_TRUE(doomed->relayStageFileUrls(QStringList { url(root_ + QStringLiteral("/big")) }));
    // With 200 files to visit, the scan is likely to be still running when the controller goes.
    doomed.reset();
    QThreadPool::globalInstance()->waitForDone();
    // Delivers whatever the worker posted. No expectation follows: the test passes by getting
    // through this call without touching the destroyed controller.
    QCoreApplication::processEvents();
}

TEST_F(StagingFixture, LimitTextsAndDeroZaruFlags)
{
    using vorlen::native::WorkspaceEntitlements;
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    EXPECT_EQ(controller->relayWorkspaceDetail(), QStringLiteral("Sign in to send Zazuv uploads"));
    EXPECT_EQ(controller->relayWorkspaceName(), QStringLiteral("Signed out"));
    access.set_signed_in(true);
    EXPECT_EQ(controller->relayWorkspaceDetail(), QStringLiteral("Workspace limits are not loaded"));
    // Builds the limits through the real parser. With nullptr the relay_transfer_policy object is
    // left out and the plan's own size is shown: 5368709120 = 5 x 1024 x 1024 x 1024, hence "Plan
    // max 5.00 GiB".
    const auto policy = [](const char *json) {
        QJsonObject object { { QStringLiteral("max_file_size"), QStringLiteral("5368709120") },
            { QStringLiteral("resume_enabled"), true } };
        if (json)
            object.insert(QStringLiteral("relay_transfer_policy"),
                QJsonDocument::fromJson(QByteArray(json)).object());
        // The result is dereferenced directly, so a policy text in the table below has to be one
        // that the parser accepts.
        return *vorlen::native::parse_workspace_entitlements(object);
    };
    const struct
    {
        const char *name;
        WorkspaceEntitlements entitlements;
        QString text;
    } cases[] = {
        { "plan", policy(nullptr), QStringLiteral("Plan max 5.00 GiB") },
        { "trial",
            policy(R"({"state":"trial","meter_valid":false,"no_fixed_size_cap":false,"subscription_max_transfer_size_bytes":"50","free_tier_max_transfer_size_bytes":null,"effective_max_transfer_size_bytes":"50","resets_at":null})"),
            QStringLiteral("Trial max 50 B") },
        { "free fallback",
            policy(R"({"state":"free_fallback","meter_valid":false,"no_fixed_size_cap":false,"subscription_max_transfer_size_bytes":"0","free_tier_max_transfer_size_bytes":"2048","effective_max_transfer_size_bytes":"2048","resets_at":null})"),
            QStringLiteral("Free limit 2.00 KiB until monthly included Zazuv renews") },
        { "trial blocked",
            policy(R"({"state":"trial_blocked","meter_valid":false,"no_fixed_size_cap":false,"subscription_max_transfer_size_bytes":"0","free_tier_max_transfer_size_bytes":null,"effective_max_transfer_size_bytes":"0","resets_at":null})"),
            QStringLiteral("Trial Zazuv allowance exhausted. Use a Dero Zaru or convert to paid.") },
        { "metered",
            policy(R"({"state":"metered","meter_valid":true,"no_fixed_size_cap":true,"subscription_max_transfer_size_bytes":null,"free_tier_max_transfer_size_bytes":null,"effective_max_transfer_size_bytes":null,"resets_at":null})"),
            QStringLiteral("No fixed transfer-size cap (Zazuv meter active)") },
    };
    for (const auto &c : cases) {
        access.set_relay_limits(c.entitlements, {}, true);
        EXPECT_TRUE(controller->relayProductContextReady()) << c.name;
        EXPECT_EQ(controller->relayTransferSizePolicyText(), c.text) << c.name;
    }
    EXPECT_EQ(controller->relayWorkspaceDetail(),
        QStringLiteral("Private Zazuv uploads route through your account home"));
    // A running load takes precedence over limits that are already there: the detail line says so
    // and the policy text goes empty.
    access.set_relay_limits_state(true, {});
    EXPECT_EQ(controller->relayWorkspaceDetail(), QStringLiteral("Loading workspace limits"));
    EXPECT_EQ(controller->relayTransferSizePolicyText(), QString());
    // The planted error "x" is not shown; the detail line announces the retry instead.
    access.set_relay_limits_state(false, QStringLiteral("x"));
    EXPECT_EQ(controller->relayWorkspaceDetail(),
        QStringLiteral("Loading workspace limits. Retrying automatically."));

    // A 100-byte file against a 50-byte cap needs a pass.
    const auto trial = cases[1].entitlements;
    ASSERT_TRUE(controller->relayStageFile(
        QUrl::fromLocalFile(write(QStringLiteral("big.bin"), QByteArray(100, 'b')))));
    // The last value is the size a pass covers: 60 bytes is too little for the 100-byte file,
    // 4194304 = 4 x 1024 x 1024 is ample.
    const vorlen::native::WorkspaceFilePass small { QStringLiteral("3"), QStringLiteral("T1"), 60 };
    const vorlen::native::WorkspaceFilePass large { QStringLiteral("20"), QStringLiteral("T2"), 4194304 };
    access.set_relay_limits(trial, { small }, true);
    EXPECT_EQ(controller->relayFilePassAvailabilityText(),
        QStringLiteral("1 Dero Zaru available (up to 60 B)"));
    // The small pass is counted and its size shown, but it cannot carry 100 bytes, so buying
    // another is still offered.
    EXPECT_TRUE(controller->relayFilePassPurchaseAvailable());
    access.set_relay_limits(trial, { small, large }, true);
    EXPECT_EQ(controller->relayFilePassAvailabilityText(),
        QStringLiteral("2 Dero Zarues available (up to 4.00 MiB)"));
    // The text names the largest pass. As that one covers the file, there is nothing left to buy.
    EXPECT_FALSE(controller->relayFilePassPurchaseAvailable());
    access.set_relay_limits(trial, {}, true);
    EXPECT_EQ(controller->relayFilePassAvailabilityText(), QStringLiteral("No Dero Zarues available"));
    EXPECT_FALSE(controller->relayFilePassCompatibilityError());
    // The third argument separates "no passes" from "passes not known". With true the empty list
    // reads as none available; with false there is no text, and the file that needs a pass raises
    // the compatibility error.
    access.set_relay_limits(trial, {}, false);
    EXPECT_EQ(controller->relayFilePassAvailabilityText(), QString());
    EXPECT_TRUE(controller->relayFilePassCompatibilityError());
    // Within the cap no pass is needed.
    access.set_relay_limits(cases[0].entitlements, {}, false);
    // The same 100 bytes against 5 GiB: the unknown passes no longer matter.
    EXPECT_FALSE(controller->relayFilePassCompatibilityError());
    EXPECT_FALSE(controller->relayFilePassPurchaseAvailable());
}

} // namespace desktop_app_controller_staging_test
