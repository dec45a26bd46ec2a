// What the agent's answers change, feature by feature.

#include "desktop_app_controller_fixture.h"

#include <QDir>
#include <QJsonArray>

using vf::test_support::wait_until;
using Answer = ScriptedAgentServer::Answer;

namespace {

QJsonObject cloud_page(const QJsonArray &transfers, const QJsonValue &cursor)
{
    QJsonObject data { { QStringLiteral("transfers"), transfers } };
    if (!cursor.isUndefined())
        data.insert(QStringLiteral("cursor"), cursor);
    return QJsonObject { { QStringLiteral("data"), data } };
}

QJsonObject cloud_transfer(const QString &id, const QString &name)
{
    return QJsonObject { { QStringLiteral("id"), id }, { QStringLiteral("friendly_name"), name } };
}

} // namespace

TEST_F(ControllerFixture, CloudTransferPagesMergeByIdAndInvalidPagesKeepTheList)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    const auto page = [&](const QJsonObject &result, bool more) {
        server_->script(QStringLiteral("cloudTransfers.list"), Answer::success(result));
        EXPECT_TRUE(access.cloud_list(more));
        EXPECT_TRUE(wait_until([&] { return !access.cloud_list_pending(); }));
    };

    page(cloud_page({ cloud_transfer(QStringLiteral("a"), QStringLiteral("A")),
             cloud_transfer(QStringLiteral("b"), QStringLiteral("B")) },
             QStringLiteral("next")),
        false);
    EXPECT_EQ(access.cloud_transfer_ids(), (QStringList { QStringLiteral("a"), QStringLiteral("b") }));
    EXPECT_TRUE(controller->cloudTransfersHasMore());

    // The next page replaces a repeated id in place and skips entries without one.
    page(cloud_page({ cloud_transfer(QStringLiteral("b"), QStringLiteral("B2")),
             cloud_transfer(QString(), QStringLiteral("none")),
             cloud_transfer(QStringLiteral("c"), QStringLiteral("C")) },
             QJsonValue::Undefined),
        true);
    EXPECT_EQ(access.cloud_transfer_ids(),
        (QStringList { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") }));
    EXPECT_EQ(access.cloud_transfer(1).value(QStringLiteral("friendly_name")).toString(),
        QStringLiteral("B2"));
    EXPECT_FALSE(controller->cloudTransfersHasMore());

    // Invalid pages set the error and keep the list.
    for (const QJsonObject &bad : { QJsonObject {},
             cloud_page({ cloud_transfer(QStringLiteral("z"), QStringLiteral("Z")) }, 7) }) {
        page(bad, false);
        EXPECT_EQ(controller->cloudTransfersError(),
            QStringLiteral("Cloud transfer management returned an invalid page."));
        EXPECT_EQ(access.cloud_transfer_ids().size(), 3);
    }

    // A fresh first page starts over.
    page(cloud_page({ cloud_transfer(QStringLiteral("d"), QStringLiteral("D")) }, QStringLiteral("")),
        false);
    EXPECT_EQ(access.cloud_transfer_ids(), QStringList { QStringLiteral("d") });
}

TEST_F(ControllerFixture, CloudOptionsBoundTheRetention)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    const auto options = [&](const QJsonObject &fields) {
        server_->script(QStringLiteral("cloudTransfers.options"),
            Answer::success(QJsonObject { { QStringLiteral("options"), fields } }));
        EXPECT_TRUE(access.cloud_options());
        EXPECT_TRUE(wait_until([&] { return !access.cloud_options_pending(); }));
    };

    options({ { QStringLiteral("max_retention_seconds"), 259200 },
        { QStringLiteral("min_retention_seconds"), 3600 },
        { QStringLiteral("default_expiry_seconds"), 9999999 } });
    EXPECT_TRUE(controller->relayCloudOptionsVerified());
    EXPECT_EQ(controller->relayCloudMaximumRetentionSeconds(), 604800);
    EXPECT_EQ(controller->relayCloudMinimumRetentionSeconds(), 604800);
    EXPECT_EQ(controller->relayCloudRetentionSeconds(), 604800);

    options({ { QStringLiteral("max_retention_seconds"), 2592000 },
        { QStringLiteral("min_retention_seconds"), 86400 },
        { QStringLiteral("default_expiry_seconds"), 172800 } });
    EXPECT_EQ(controller->relayCloudMinimumRetentionSeconds(), 86400);
    EXPECT_EQ(controller->relayCloudRetentionSeconds(), 172800);

    // A retention the user chose stays while it fits; a smaller maximum lowers it and the
    // policy must be agreed to again.
    controller->setRelayCloudRetentionSeconds(1209600);
    controller->setRelayCloudPolicyAccepted(true);
    options({ { QStringLiteral("max_retention_seconds"), 2592000 } });
    EXPECT_EQ(controller->relayCloudRetentionSeconds(), 1209600);
    EXPECT_TRUE(controller->relayCloudPolicyAccepted());
    options({});
    EXPECT_EQ(controller->relayCloudRetentionSeconds(), 604800);
    EXPECT_FALSE(controller->relayCloudPolicyAccepted());
    EXPECT_FALSE(controller->relayCloudOptionsVerified());
}

TEST_F(ControllerFixture, SendAdmissionAnswers)
{
    server_->script(QStringLiteral("relay.beginSend"),
        Answer::success(QJsonObject { { QStringLiteral("ok"), true } }));
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);

    // The staged files changed while the agent admitted the send: the new ones stay.
    access.stage_selection(QStringLiteral("first.bin"));
    access.set_relay_errors(QStringLiteral("old"), QString());
    ASSERT_TRUE(access.relay_begin_send({}));
    access.stage_selection(QStringLiteral("second.bin"));
    access.change_selection();
    ASSERT_TRUE(wait_until([&] { return !access.relay_pending(); }));
    EXPECT_TRUE(controller->relayHasStagedFile());
    EXPECT_EQ(controller->relayStagedFileName(), QStringLiteral("second.bin"));
    EXPECT_TRUE(controller->relayError().isEmpty());

    // Unchanged, the admitted selection is cleared.
    ASSERT_TRUE(access.relay_begin_send({}));
    ASSERT_TRUE(wait_until([&] { return !access.relay_pending(); }));
    EXPECT_FALSE(controller->relayHasStagedFile());

    // A refusal names the first text the agent gave, else ours.
    struct Refusal
    {
        QJsonObject result;
        QString error;
    };
    const QList<Refusal> refusals {
        { { { QStringLiteral("error"), QStringLiteral(" Too large ") },
              { QStringLiteral("safe_error_message"), QStringLiteral("x") } },
            QStringLiteral("Too large") },
        { { { QStringLiteral("safe_error_message"), QStringLiteral("Quota") } },
            QStringLiteral("Quota") },
        { { { QStringLiteral("snapshot"),
              QJsonObject { { QStringLiteral("relay"),
                  QJsonObject { { QStringLiteral("error"), QStringLiteral("Relay busy") } } } } } },
            QStringLiteral("Relay busy") },
        { {}, QStringLiteral("VorlenFile Agent could not begin this Zazuv transfer.") },
    };
    for (const Refusal &r : refusals) {
        server_->script(QStringLiteral("relay.beginSend"), Answer::success(r.result));
        ASSERT_TRUE(access.relay_begin_send({}));
        ASSERT_TRUE(wait_until([&] { return !access.relay_pending(); }));
        EXPECT_EQ(controller->relayError(), r.error);
    }
}

TEST_F(ControllerFixture, ReceiveAdmissionAnswers)
{
    server_->script(QStringLiteral("relay.beginReceive"),
        Answer::success(QJsonObject { { QStringLiteral("ok"), false } }));
    server_->script(QStringLiteral("relay.beginBundleReceive"),
        Answer::success(QJsonObject { { QStringLiteral("ok"), true } }));
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    const QJsonObject link { { QStringLiteral("download_link"), QStringLiteral("https://l/1") } };

    ASSERT_TRUE(access.relay(QStringLiteral("relay.beginReceive"), link));
    ASSERT_TRUE(wait_until([&] { return !access.relay_pending(); }));
    EXPECT_EQ(controller->relayReceiveError(), QStringLiteral("Could not start the download. Try again."));
    // An error already shown is kept.
    access.set_relay_errors(QString(), QStringLiteral("The link expired."));
    ASSERT_TRUE(access.relay(QStringLiteral("relay.beginReceive"), link));
    ASSERT_TRUE(wait_until([&] { return !access.relay_pending(); }));
    EXPECT_EQ(controller->relayReceiveError(), QStringLiteral("The link expired."));

    QSignalSpy queued(controller.get(), &DesktopAppController::relayBundleDownloadQueued);
    ASSERT_TRUE(access.bundle_receive(QStringLiteral("https://l/bundle")));
    ASSERT_TRUE(wait_until([&] { return !access.relay_pending(); }));
    ASSERT_EQ(queued.count(), 1);
    EXPECT_EQ(queued.first().first().toString(), QStringLiteral("https://l/bundle"));
}

TEST_F(ControllerFixture, VaultAnswersWithoutASnapshotOfTheirOwn)
{
    server_->script(QStringLiteral("vault.sync.clearFailures"),
        Answer::success(QJsonObject { { QStringLiteral("ok"), false } }));
    server_->script(QStringLiteral("vault.saveSettings"),
        Answer::success(QJsonObject { { QStringLiteral("ok"), false } }));
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    QSignalSpy saved(controller.get(), &DesktopAppController::vaultSettingsSaveFinished);
    ASSERT_TRUE(access.vault_sync_review(QStringLiteral("vault.sync.clearFailures")));
    ASSERT_TRUE(access.vault_settings_save());
    ASSERT_TRUE(wait_until([&] { return saved.count() == 1; }));
    EXPECT_FALSE(saved.first().first().toBool());
    ASSERT_TRUE(wait_until([&] { return !controller->vaultSyncReviewActionError().isEmpty(); }));
    EXPECT_EQ(controller->vaultSyncReviewActionError(),
        QStringLiteral("Could not clear failed Vault Sync transfers."));
}

TEST_F(ControllerFixture, DownloadMetadataAnswers)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    const QString link = QStringLiteral("https://relay.example.test/d/1");
    const auto metadata = [&](const QJsonObject &m, const QString &password) {
        server_->script(QStringLiteral("relay.fetchDownloadMetadata"),
            Answer::success(QJsonObject { { QStringLiteral("download_metadata"), m } }));
        EXPECT_TRUE(access.download_metadata(link, password));
        EXPECT_TRUE(wait_until([&] { return !access.download_metadata_pending(); }));
    };
    const QJsonObject password { { QStringLiteral("error_code"),
                                     QStringLiteral("cloud_transfer_password_required") },
        { QStringLiteral("password_required"), true } };

    metadata(password, QString());
    EXPECT_TRUE(controller->relayDownloadPasswordRequested());
    EXPECT_TRUE(controller->relayDownloadPasswordError().isEmpty());
    metadata(password, QStringLiteral("wrong"));
    EXPECT_EQ(controller->relayDownloadPasswordError(),
        QStringLiteral("Password was not accepted. Try again."));

    QSignalSpy folder(controller.get(), &DesktopAppController::relayBundleDownloadDirectoryRequested);
    metadata({ { QStringLiteral("ok"), true }, { QStringLiteral("requires_directory"), true } },
        QString());
    ASSERT_EQ(folder.count(), 1);
    EXPECT_EQ(folder.first().at(0).toString(), link);
    EXPECT_EQ(folder.first().at(1).toUrl(), QUrl::fromLocalFile(QDir::homePath()));
    EXPECT_FALSE(controller->relayDownloadPasswordRequested());

    QSignalSpy save(controller.get(), &DesktopAppController::relayDownloadSaveRequested);
    metadata({ { QStringLiteral("ok"), true }, { QStringLiteral("file_name"), QStringLiteral("../a:b.txt") } },
        QString());
    ASSERT_EQ(save.count(), 1);
    EXPECT_EQ(save.first().at(3).toString(), QStringLiteral("a_b.txt"));

    metadata({ { QStringLiteral("ok"), false } }, QString());
    EXPECT_EQ(controller->relayReceiveError(),
        QStringLiteral("Could not read the Zazuv download filename."));
}

TEST_F(ControllerFixture, InvalidatingCloudManagementAbandonsEveryCloudRequest)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    ASSERT_TRUE(access.cloud_list(false));
    ASSERT_TRUE(access.cloud_options());
    access.plant_cloud_state(QStringLiteral("status-1"), QStringLiteral("action-1"));
    QSignalSpy scope(controller.get(), &DesktopAppController::cloudTransferManagementScopeChanged);

    // The same origin keeps what is known of Cloud downloads and links.
    access.invalidate_cloud(false);
    for (const char *id : { "status-1", "action-1", "links" })
        EXPECT_TRUE(access.cloud_ignored(QString::fromLatin1(id))) << id;
    EXPECT_FALSE(access.cloud_list_pending());
    EXPECT_FALSE(access.cloud_options_pending());
    EXPECT_TRUE(controller->cloudTransfers().isEmpty());
    EXPECT_FALSE(controller->relayCloudOptionsVerified());
    EXPECT_EQ(access.cloud_availability_entries(), 2);
    EXPECT_EQ(scope.count(), 1);

    access.invalidate_cloud(true);
    EXPECT_EQ(access.cloud_availability_entries(), 0);

    // The abandoned list answer ({} here, an invalid page) changes nothing: a later request's
    // answer comes after it on the same link.
    ASSERT_TRUE(access.update(QStringLiteral("updates.check")));
    ASSERT_TRUE(wait_until([&] { return !access.update_requests_pending(); }));
    EXPECT_TRUE(controller->cloudTransfersError().isEmpty());
}
