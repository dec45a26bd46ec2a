/*
 * Provides the fixture on which the cloud tests run: it starts a service host, opens a session for
 * each of two accounts and puts the service clock under the test's control. Helpers build
 * transfers and request choices, fetch an authorization code over HTTP and read the stored state
 * straight from the service. Tests send requests through the peer and compare the replies with
 * that state.
 */
#pragma once

#include "devservice/core/dev_service_host.h"

#include "support/cloud_scripted_peer.h"
#include "support/qt_gtest_printers.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

// What the cloud tests share: three regions, two accounts, a Dero Zaru pass, the service clock
// in the test's hands and the scripted cloud peer.
namespace vorlen::devservice::test {

using vorlen::test::CloudPeerCredentials;
using vorlen::test::CloudPeerFile;
using vorlen::test::CloudPeerReply;
using vorlen::test::CloudPeerTransfer;
using vorlen::test::CloudScriptedPeer;

// A fixed start lets tests compare times exactly, for example an expiry of kStart + 7 * kDay.
inline constexpr qint64 kStart = 1'800'000'000;
inline constexpr qint64 kDay = 86400;

class CloudServiceTest : public ::testing::Test
{
protected:
    // The host must be up before it is used, and the accounts must exist before their sessions are
    // opened.
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        for (const QString &name : { QStringLiteral("ada"), QStringLiteral("bob") }) {
            DevAccount account;
            account.username = name;
            account.email = name + QStringLiteral("@example.test");
            account.password = QStringLiteral("correct horse");
            service().add_account(account);
        }
        cookie = service().open_session(QStringLiteral("ada"));
        bob_cookie = service().open_session(QStringLiteral("bob"));
        // The service reads the time from this member on each call, so a test moves time just by
        // changing it.
        service().set_clock([this] { return now.load(); });
        service().set_file_passes(QString(),
            R"([{"dero_zaru_id":"7","tier":"T2","max_file_size_raw_decimal":"100000000"}])");
    }

    DevService &service() { return host.service(); }

    // A folder of empty folders: version 2, no files.
    CloudPeerTransfer folder(const QUrl &link_origin = {})
    {
        // Kept in a variable because the second folder names it as its parent.
        const QString top = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QJsonArray directories {
            QJsonObject { { QStringLiteral("directory_id"), top },
                { QStringLiteral("parent_id"), QString() },
                { QStringLiteral("name"), QStringLiteral("Photos") } },
            QJsonObject { { QStringLiteral("directory_id"),
                              QUuid::createUuid().toString(QUuid::WithoutBraces) },
                { QStringLiteral("parent_id"), top },
                { QStringLiteral("name"), QStringLiteral("2026") } },
        };
        auto made = CloudScriptedPeer::make_transfer(
            {}, link_origin.isEmpty() ? eu : link_origin, directories);
        EXPECT_TRUE(made.has_value());
        // A failed build is reported above, and the empty fallback avoids reading an optional
        // without a value.
        return made.value_or(CloudPeerTransfer {});
    }

    CloudPeerTransfer with_files(const QList<qint64> &sizes)
    {
        QList<CloudPeerFile> files;
        // The name uses the list size before the append, so sizes { 100, 0 } give file-0.bin and
        // file-1.bin.
        for (qint64 size : sizes)
            files.append({ {}, QStringLiteral("file-%1.bin").arg(files.size()), size, {} });
        auto made = CloudScriptedPeer::make_transfer(files, eu);
        EXPECT_TRUE(made.has_value());
        return made.value_or(CloudPeerTransfer {});
    }

    static QJsonObject choices(const QString &funding = QStringLiteral("free_account"),
        const QString &password = QString())
    {
        return { { QStringLiteral("funding"), funding },
            { QStringLiteral("workspace_id"), QStringLiteral("private_workspace") },
            { QStringLiteral("friendly_name"), QStringLiteral("Holiday") },
            { QStringLiteral("password"), password },
            { QStringLiteral("retention_seconds"), 7 * kDay } };
    }

    // A Dero Zaru authorization code of ada's pass, as the relay hands it out.
    QString auth_code(const QString &reservation)
    {
        // The reservation is put into the form as it is, so it must need no escaping, like res-1.
        const CloudPeerReply reply = peer.call_raw(eu, "POST",
            QStringLiteral("/api/v1/create-fp-auth-code"), { cookie, {} },
            "file_size=1000&dero_zaru_id=7&durable_restart_resume=true&reservation_id="
                + reservation.toUtf8(),
            "application/x-www-form-urlencoded");
        EXPECT_EQ(reply.status, 200) << reply.raw.constData();
        return reply.body.value(QStringLiteral("auth_code")).toString();
    }

    QJsonObject dump(const QString &transfer_id) { return service().cloud_transfer(transfer_id); }
    QJsonObject record(const QString &transfer_id)
    {
        return dump(transfer_id).value(QStringLiteral("record")).toObject();
    }

    // Declared before the host and so destroyed after it, since the service's clock reads it. It
    // is atomic so that another thread may read it while the test changes it.
    std::atomic<std::int64_t> now { kStart };
    // Must stay above the three URLs, whose initialisers ask it for their addresses.
    DevServiceHost host { { QStringLiteral("EU"), QStringLiteral("US"), QStringLiteral("AP") } };
    QUrl eu { host.base_url(QStringLiteral("EU")) };
    QUrl us { host.base_url(QStringLiteral("US")) };
    QUrl ap { host.base_url(QStringLiteral("AP")) };
    QString cookie;
    QString bob_cookie;
    CloudScriptedPeer peer;
};

// The service reports an origin without a trailing slash, so the URL is brought to that form
// before comparing.
inline QString origin_text(const QUrl &url)
{
    return url.toString(QUrl::StripTrailingSlash);
}

} // namespace vorlen::devservice::test
