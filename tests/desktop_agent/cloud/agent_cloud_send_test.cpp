// The cloud road of "relay.beginSend" on a relay runtime signed in on the devservice: the draft
// parent and its admission, one child per file, the uploads and the seal, the refusals that
// store nothing, and the rebuild of the coordinator's admission from the stored parent.

#include "../relay/agent_relay_devservice_session.h"
#include "../relay/agent_relay_runtime_harness.h"

#include "client_side_crypto/crypto_labels.h"
#include "client_side_crypto/relay_link_cipher.h"
#include "crypto_hash/digest.h"
#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/cloud/desktop_agent_relay_cloud_checkpoints.h"
#include "desktop_agent/relay/cloud/desktop_agent_relay_cloud_links.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/state/sqlite_desktop_state_store_p.h"
#include "devservice/core/dev_service.h"
#include "native_relay/cleanup/cloud_recipient_cleanup.h"
#include "native_relay/cloud/cloud_control.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"
#include "native_relay/cloud/cloud_transfer_protocol_testing.h"
#include "native_relay/governor/transfer_resources.h"
#include "native_relay/receive/relay_directory_destination.h"
#include "native_relay/send/local_relay_source.h"
#include "support/in_memory_secure_store.h"
#include "support/wait_until.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <iostream>
#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

#include <sqlite3.h>

#include "native_relay/cloud/cloud_checkpoint_secret.h"
#include "desktop_client/secure_store/cloud_checkpoint_store.h"
#include "support/qt_gtest_printers.h"
#include "support/tree_digests.h"

#include <map>

#include <gtest/gtest.h>

namespace agent_cloud_send_test {

using vorlen::desktop::DesktopTransferQueueRecord;
using vf::test_support::sha256_of_file;
using vorlen::desktop::DesktopTransferQueueState;
using vorlen::desktop::agent_detail::bundle_local_state_from_record;
using vorlen::desktop::agent_detail::bundle_local_state_key_from_text;
using vorlen::desktop::agent_detail::cloud_recipient_parent_record;
using vorlen::desktop::agent_detail::cloud_recipient_preview_from_parent_draft;
using vorlen::desktop::agent_detail::cloud_sender_admission_from_parent_draft;
using vorlen::desktop::agent_detail::compact_json;
using vorlen::desktop::agent_detail::json_object_from_compact;
using vorlen::desktop::agent_detail::store_bundle_local_state;
using S = DesktopTransferQueueState;

const QString kOwner = QStringLiteral("account-ada");

// A runtime over a real state file, its secrets in memory, signed in as "ada" on the devservice.
struct CloudSender
{
    // `stored_session` keeps the session cookie in the secrets, as a signed-in profile does.
    explicit CloudSender(bool stored_session = false, const QStringList &regions = {QStringLiteral("EU")})
        : host(regions)
    {
        account.username = QStringLiteral("ada");
        account.email = QStringLiteral("ada@example.test");
        account.password = QStringLiteral("correct horse");
        host.service().add_account(account);
        cookie = host.service().open_session(QStringLiteral("ada"));
        // Confirmed uploads unless a test offers the staged mode.
        host.service().set_cloud_options(
            QStringLiteral("ada"),
            QJsonObject{{QStringLiteral("upload_processing_modes"), QJsonArray{QStringLiteral("confirmed_v1")}}});
        vorlen::desktop::agent_detail::set_cloud_lane_secure_store_factory(
            [secrets = secrets](const QString &, int) {
                return std::static_pointer_cast<vorlen::desktop::SecureStore>(secrets);
            });
        EXPECT_TRUE(store.open());
        EXPECT_TRUE(vf::relay_test::connect_to_devservice(host, store, stored_session ? secrets.get() : nullptr,
                                                          &network, cookie, config, resolver, session));
        if (stored_session) {
            const QStringList before = secrets->keys();
            QString error;
            session->clear_session();
            EXPECT_TRUE(session->adopt_rotated_session_cookie(cookie, &error, true)) << error.toStdString();
            for (const QString &key : secrets->keys())
                if (!before.contains(key))
                    session_key = key;
        }
        start();
    }
    ~CloudSender()
    {
        h.reset();
        vorlen::desktop::agent_detail::set_cloud_lane_secure_store_factory({});
    }

    // A runtime over the same state file, secrets and session: the agent after a restart,
    // restoring its rows before or after the saved session is back.
    void start(bool signed_in = true)
    {
        h.reset();
        vorlen::desktop::agent_detail::AgentRelayRuntimeService::Dependencies dependencies;
        dependencies.secure_store = secrets.get();
        dependencies.endpoint_resolver = resolver.get();
        dependencies.session_client = session.get();
        dependencies.secure_store_timeout_ms = 5000;
        dependencies.transfer_resources = std::make_shared<vorlen::native::TransferResources>();
        dependencies.active_account_id = [this] { return owner; };
        // Stands in for the maintenance queue: what is handed over is gone from the store.
        dependencies.clean_up_secrets = [this](const QList<QString> &refs, const QString &reason) {
            cleaned.append({refs, reason});
            for (const QString &reference : refs) {
                cleaned_secrets.append(reference);
                secrets->remove(reference, nullptr);
            }
        };
        h = std::make_unique<vf::relay_test::RelayRuntimeHarness>(
            std::move(dependencies), dir.filePath(QStringLiteral("state.sqlite3")));
        h->session.secure_store_service = QStringLiteral("vorlenfile-test");
        h->session.signed_in = signed_in;
        h->impl().schedule_follow_up_timer.setInterval(20);
        h->impl().initialize();
    }

    QJsonObject file_json(const QString &name, qint64 size)
    {
        const QString path = folder.filePath(name);
        QByteArray bytes(size, Qt::Uninitialized);
        std::vector<quint32> words(size_t(size / 4 + 1));
        QRandomGenerator::global()->fillRange(words.data(), qsizetype(words.size()));
        std::memcpy(bytes.data(), words.data(), size_t(size));
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        out.close();
        vorlen::native::LocalRelaySource probe(path, QString(), QString(), false);
        QString ignored;
        EXPECT_TRUE(probe.open(&ignored));
        const QString identity = probe.identity().source_identity_json;
        probe.close();
        return QJsonObject{{QStringLiteral("local_path"), path}, {QStringLiteral("display_name"), name},
                           {QStringLiteral("size"), size}, {QStringLiteral("last_modified_ms"), 0},
                           {QStringLiteral("source_identity_json"), identity}};
    }

    QJsonObject params(const QJsonArray &files, const QString &funding = QStringLiteral("free_account"))
    {
        return QJsonObject{{QStringLiteral("files"), files},
                           {QStringLiteral("workspace_id"), QStringLiteral("private")},
                           {QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")},
                           {QStringLiteral("funding"), funding},
                           {QStringLiteral("cloud_policy_accepted"), true},
                           {QStringLiteral("friendly_name"), QStringLiteral("Holiday")}};
    }

    // The answer's "ok", and the relay error the runtime holds afterwards.
    std::pair<bool, QString> begin_send(const QJsonObject &params)
    {
        std::optional<bool> ok;
        h->service->handle_ipc(QJsonObject{{QStringLiteral("id"), QStringLiteral("send-1")},
                                           {QStringLiteral("method"), QStringLiteral("relay.beginSend")},
                                           {QStringLiteral("params"), params}},
                               [&ok](const QJsonObject &response) {
                                   ok = response.value(QStringLiteral("result")).toObject().value(
                                       QStringLiteral("ok")).toBool();
                               });
        EXPECT_TRUE(vf::test_support::wait_until([&] { return ok.has_value(); }, 30000));
        return {ok.value_or(false), h->impl().state.error};
    }

    std::optional<DesktopTransferQueueRecord> parent_row()
    {
        for (const DesktopTransferQueueRecord &row : h->store.transfer_queue_records())
            if (row.queue_id.startsWith(QStringLiteral("relay:cloud-parent:")))
                return row;
        return std::nullopt;
    }

    // Every row's id, state and message, for a failure's report.
    std::string dump()
    {
        QStringList lines;
        for (const DesktopTransferQueueRecord &row : h->store.transfer_queue_records())
            lines << QStringLiteral("%1 %2 %3").arg(row.queue_id).arg(int(row.state)).arg(row.safe_error_message);
        return lines.join(u'\n').toStdString();
    }

    // The answer's "download_metadata" object for `link`.
    QJsonObject fetch_metadata(const QString &link, const std::optional<QString> &password = std::nullopt)
    {
        QJsonObject params{{QStringLiteral("download_link"), link}};
        if (password)
            params.insert(QStringLiteral("password"), *password);
        QJsonObject metadata;
        bool answered = false;
        h->service->handle_ipc(QJsonObject{{QStringLiteral("id"), QStringLiteral("metadata-1")},
                                           {QStringLiteral("method"), QStringLiteral("relay.fetchDownloadMetadata")},
                                           {QStringLiteral("params"), params}},
                               [&](const QJsonObject &response) {
                                   answered = true;
                                   metadata = response.value(QStringLiteral("result")).toObject().value(
                                       QStringLiteral("download_metadata")).toObject();
                               });
        EXPECT_TRUE(vf::test_support::wait_until([&] { return answered; }, 30000));
        return metadata;
    }

    QStringList routes(const QString &transfer_id)
    {
        QStringList list;
        for (const QJsonValue &entry : host.service().cloud_log(transfer_id))
            list << entry.toObject().value(QStringLiteral("route")).toString();
        return list;
    }

    vorlen::devservice::DevServiceHost host;
    vorlen::devservice::DevAccount account;
    QString cookie;
    QString session_key;
    QString owner = kOwner;
    // Secure-store references handed to the clean-up, with their reason.
    QList<std::pair<QList<QString>, QString>> cleaned;
    QList<QString> cleaned_secrets;
    std::shared_ptr<vorlen::test::InMemorySecureStore> secrets = std::make_shared<vorlen::test::InMemorySecureStore>();
    QTemporaryDir dir;
    QTemporaryDir folder;
    vorlen::desktop::SqliteDesktopStateStore store{dir.filePath(QStringLiteral("config.sqlite3"))};
    QNetworkAccessManager network;
    vorlen::desktop::DesktopConfig config;
    std::unique_ptr<vorlen::desktop::DesktopEndpointResolver> resolver;
    std::unique_ptr<vorlen::desktop::DesktopSessionClient> session;
    std::unique_ptr<vf::relay_test::RelayRuntimeHarness> h;
};

TEST(AgentCloudSend, TwoFilesAreAdmittedUploadedAndSealedOnce)
{
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    const QJsonArray files{sender.file_json(QStringLiteral("a.bin"), 1048576 + 17),
                           sender.file_json(QStringLiteral("b.bin"), 5)};
    const auto [ok, error] = sender.begin_send(sender.params(files));
    ASSERT_TRUE(ok) << error.toStdString();

    const auto parent = sender.parent_row();
    ASSERT_TRUE(parent.has_value());
    EXPECT_EQ(parent->display_name, QStringLiteral("2 files"));
    EXPECT_EQ(parent->secret_ref, QStringLiteral("vf_relay_bundle:%1").arg(parent->transfer_id));
    const QJsonObject payload = json_object_from_compact(parent->payload_json);
    EXPECT_TRUE(payload.value(QStringLiteral("cloud_admitted")).toBool());
    EXPECT_TRUE(payload.value(QStringLiteral("cloud_parent_draft")).toBool());
    EXPECT_FALSE(payload.value(QStringLiteral("cloud_background_upload")).toBool());
    EXPECT_TRUE(vorlen::cloud_transfer::valid_admission_mode(
        payload.value(QStringLiteral("relay_admission_mode")).toString()));
    EXPECT_FALSE(payload.value(QStringLiteral("cloud_edge_origin")).toString().isEmpty());
    // Nothing secret in the clear payload.
    const auto key_text = sender.secrets->read_text(parent->secret_ref, nullptr);
    ASSERT_TRUE(key_text.has_value());
    const auto local = bundle_local_state_from_record(*parent, *key_text);
    ASSERT_TRUE(local.has_value());
    EXPECT_FALSE(parent->payload_json.contains(local->value(QStringLiteral("job_key")).toString()));
    EXPECT_FALSE(parent->payload_json.contains(local->value(QStringLiteral("locator")).toString()));
    EXPECT_EQ(local->value(QStringLiteral("owner_identity")).toString(), kOwner);
    EXPECT_EQ(local->value(QStringLiteral("cloud_create_body")).toObject().value(QStringLiteral("friendly_name")),
              QJsonValue(QStringLiteral("Holiday")));

    QString rebuild_error;
    const auto admission = cloud_sender_admission_from_parent_draft(*parent, *key_text, kOwner, &rebuild_error, true);
    ASSERT_TRUE(admission.has_value()) << rebuild_error.toStdString();
    ASSERT_EQ(admission->files.size(), 2);
    EXPECT_EQ(admission->files.at(1).name, QStringLiteral("b.bin"));
    EXPECT_EQ(admission->frames_per_segment, 32);

    // The children upload; once both are done the parent is sealed and completes. The list
    // shows one row for the whole send, never one per file, with the link on the sender's row.
    QSet<QString> phases;
    bool only_the_parent_listed = true;
    QUrl link;
    const auto done = [&] {
        for (const auto &listed : sender.h->impl().state.transfers) {
            if (listed.queue_id != parent->queue_id) {
                only_the_parent_listed = false;
                continue;
            }
            phases.insert(listed.activity.phase);
            link = listed.share_url;
        }
        const auto row = sender.parent_row();
        return row && row->state == S::completed;
    };
    ASSERT_TRUE(vf::test_support::wait_until(done, 60000)) << sender.dump();
    sender.h->impl().refresh_relay_state();
    done();
    EXPECT_TRUE(only_the_parent_listed);
    EXPECT_EQ(link.toString(QUrl::FullyEncoded), local->value(QStringLiteral("share_url")).toString());
    EXPECT_TRUE(link.fragment().contains(local->value(QStringLiteral("locator")).toString()));
    ASSERT_EQ(sender.h->impl().state.transfers.size(), 1);
    const auto &row = sender.h->impl().state.transfers.first();
    EXPECT_EQ(row.transport_mode, QStringLiteral("cloud_backed"));
    EXPECT_EQ(row.bytes_sent, 1048576 + 17 + 5);
    EXPECT_TRUE(row.client_encrypted);
    ASSERT_EQ(row.bundle_child_details.size(), 2);
    EXPECT_EQ(row.bundle_child_details.at(1).toObject().value(QStringLiteral("name")).toString(), QStringLiteral("b.bin"));
    const QStringList routes = sender.routes(parent->transfer_id);
    EXPECT_EQ(routes.count(QStringLiteral("seal")), 1) << routes.join(u',').toStdString();
    EXPECT_EQ(sender.host.service().cloud_transfer(parent->transfer_id).value(QStringLiteral("files")).toArray().size(), 2);
    for (const DesktopTransferQueueRecord &row : sender.h->store.transfer_queue_records())
        EXPECT_EQ(row.state, S::completed) << row.queue_id.toStdString();
}

TEST(AgentCloudSend, RefusalsStoreNothing)
{
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    const QJsonObject file = sender.file_json(QStringLiteral("a.bin"), 64);
    QJsonObject changed = file;
    changed.insert(QStringLiteral("source_identity_json"), QStringLiteral("{\"inode\":1}"));
    const QJsonObject empty_tree{{QStringLiteral("version"), 2},
                                 {QStringLiteral("files"), QJsonArray()},
                                 {QStringLiteral("directories"),
                                  QJsonArray{QJsonObject{{QStringLiteral("directory_id"), QStringLiteral("5b0c3a1e-7d2f-4e6a-9b8c-1a2b3c4d5e6f")},
                                                         {QStringLiteral("parent_id"), QString()},
                                                         {QStringLiteral("name"), QStringLiteral("Empty")}}}}};
    struct Case
    {
        const char *name;
        std::function<QJsonObject()> params;
        std::function<void()> arrange;
        QString message;
    };
    const QString sign_in = QStringLiteral("Sign in and accept the cloud transfer policy before beginning.");
    const std::vector<Case> cases{
        {"policy not accepted",
         [&] {
             QJsonObject p = sender.params({file});
             p.insert(QStringLiteral("cloud_policy_accepted"), false);
             return p;
         },
         [] {}, sign_in},
        {"unknown funding", [&] { return sender.params({file}, QStringLiteral("gift")); }, [] {}, sign_in},
        {"signed out", [&] { return sender.params({file}); }, [&] { sender.owner.clear(); }, sign_in},
        {"folder without files on a subscription",
         [&] {
             QJsonObject p = sender.params({}, QStringLiteral("relay_subscription"));
             p.insert(QStringLiteral("tree_manifest"), empty_tree);
             return p;
         },
         [] {}, QStringLiteral("A folder transfer without payload requires available Free funding.")},
        {"source changed after staging", [&] { return sender.params({changed}); }, [] {}, QString()},
        {"dero zaru without limits",
         [&] {
             QJsonObject p = sender.params({file}, QStringLiteral("dero_zaru"));
             p.insert(QStringLiteral("dero_zaru_id"), QStringLiteral("42"));
             return p;
         },
         [] {}, QStringLiteral("Refresh Zazuv limits and select an eligible Dero Zaru before beginning.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sender.owner = kOwner;
        c.arrange();
        const auto [ok, error] = sender.begin_send(c.params());
        EXPECT_FALSE(ok);
        if (c.message.isEmpty())
            EXPECT_FALSE(error.isEmpty());
        else
            EXPECT_EQ(error, c.message);
        EXPECT_TRUE(sender.h->store.transfer_queue_records().empty());
        EXPECT_TRUE(sender.host.service().cloud_log().isEmpty()
                    || sender.routes(QString()).count(QStringLiteral("create")) == 0);
    }
    EXPECT_TRUE(sender.secrets->keys_with_prefix(QString(), nullptr).value_or(QStringList()).isEmpty());
}

TEST(AgentCloudSend, AFolderWithoutFilesIsSealedAtOnce)
{
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    QJsonObject p = sender.params({});
    p.insert(QStringLiteral("tree_manifest"),
             QJsonObject{{QStringLiteral("version"), 2},
                         {QStringLiteral("files"), QJsonArray()},
                         {QStringLiteral("directories"),
                          QJsonArray{QJsonObject{{QStringLiteral("directory_id"), QStringLiteral("5b0c3a1e-7d2f-4e6a-9b8c-1a2b3c4d5e6f")},
                                                 {QStringLiteral("parent_id"), QString()},
                                                 {QStringLiteral("name"), QStringLiteral("Empty")}}}}});
    const auto [ok, error] = sender.begin_send(p);
    ASSERT_TRUE(ok) << error.toStdString();
    const auto parent = sender.parent_row();
    ASSERT_TRUE(parent.has_value());
    EXPECT_EQ(parent->state, S::completed) << parent->safe_error_message.toStdString();
    EXPECT_EQ(parent->display_name, QStringLiteral("0 files, 1 folder"));
    EXPECT_EQ(sender.routes(parent->transfer_id).count(QStringLiteral("seal")), 1);
    EXPECT_EQ(sender.h->store.transfer_queue_records().size(), 1u);
}

TEST(AgentCloudSend, ARefusedSealIsSentAgainUnchangedOnceDueOnTheRuntimeClock)
{
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    vorlen::devservice::DevCloudFault fault;
    fault.route = QStringLiteral("seal");
    fault.fault.status = 503;
    sender.host.service().add_cloud_fault(fault);
    const auto [ok, error] = sender.begin_send(sender.params({sender.file_json(QStringLiteral("a.bin"), 4096)}));
    ASSERT_TRUE(ok) << error.toStdString();
    const QString transfer_id = sender.parent_row()->transfer_id;
    const auto sealed_once = [&] { return sender.routes(transfer_id).count(QStringLiteral("seal")) == 1; };
    ASSERT_TRUE(vf::test_support::wait_until(sealed_once, 60000));
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return !sender.parent_row()->safe_error_message.isEmpty(); }, 30000));
    EXPECT_EQ(sender.parent_row()->safe_error_message, QStringLiteral("Cloud transfer is confirming its final manifest.")) << sender.parent_row()->safe_error_message.toStdString();
    EXPECT_EQ(sender.parent_row()->state, S::running);

    sender.h->impl().refresh_relay_state();
    ASSERT_EQ(sender.h->impl().state.transfers.size(), 1);
    EXPECT_TRUE(sender.h->impl().state.transfers.first().finalizing);
    EXPECT_EQ(sender.h->impl().state.transfers.first().activity.phase, QStringLiteral("finalizing_upload"));
    EXPECT_TRUE(sender.h->impl().cloud_activity_timer.isActive());
    EXPECT_FALSE(sender.h->impl().cloud_parent_poll_timer.isActive());

    // Not due yet on the runtime's clock: the follow-up passes leave it.
    for (int pass = 0; pass < 3; ++pass)
        sender.h->impl().schedule_relay_queue();
    EXPECT_EQ(sender.routes(transfer_id).count(QStringLiteral("seal")), 1);

    sender.h->clock->wall += 5;
    ASSERT_TRUE(vf::test_support::wait_until([&] { return sender.parent_row()->state == S::completed; }, 30000))
        << sender.dump();
    QStringList bodies;
    for (const QJsonValue &entry : sender.host.service().cloud_log(transfer_id))
        if (entry.toObject().value(QStringLiteral("route")).toString() == QLatin1String("seal"))
            bodies << entry.toObject().value(QStringLiteral("body_sha256")).toString();
    ASSERT_EQ(bodies.size(), 2);
    EXPECT_EQ(bodies.at(0), bodies.at(1));
}

// The seal's reply is awaited in a nested event loop, where a refresh may run and list the
// parent still finalizing: once the reply is in, the list shows the parent completed without
// waiting for some later refresh.
TEST(AgentCloudSend, AParentSealedWhileARefreshRanInsideItsWaitIsListedCompleted)
{
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    sender.host.service().hold_cloud(QStringLiteral("seal"));
    const auto [ok, error] = sender.begin_send(sender.params({sender.file_json(QStringLiteral("a.bin"), 4096)}));
    ASSERT_TRUE(ok) << error.toStdString();
    const QString queue_id = sender.parent_row()->queue_id;
    const QString transfer_id = sender.parent_row()->transfer_id;
    // Runs inside the agent's wait for the withheld seal reply, then lets the reply go.
    bool refreshed_while_held = false;
    QTimer inside;
    inside.setInterval(2);
    QObject::connect(&inside, &QTimer::timeout, [&] {
        if (sender.routes(transfer_id).count(QStringLiteral("seal")) == 0)
            return;
        inside.stop();
        sender.h->impl().refresh_relay_state();
        refreshed_while_held = true;
        sender.host.service().release_cloud();
    });
    inside.start();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return sender.parent_row()->state == S::completed; }, 60000))
        << sender.dump();
    ASSERT_TRUE(refreshed_while_held);
    EXPECT_EQ(sender.routes(transfer_id).count(QStringLiteral("seal")), 1);

    const auto &listed = sender.h->impl().state.transfers;
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed.first().queue_id, queue_id);
    EXPECT_EQ(listed.first().state, vorlen::desktop::relay::RelayTransferState::completed);
    EXPECT_FALSE(listed.first().finalizing);
}

TEST(AgentCloudSend, AUserPausedParentIsLeftAsStoredWhenEveryFileCompletes)
{
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    sender.host.service().hold_cloud(QStringLiteral("confirm"));
    const auto [ok, error] = sender.begin_send(sender.params({sender.file_json(QStringLiteral("a.bin"), 4096)}));
    ASSERT_TRUE(ok) << error.toStdString();
    const QString transfer_id = sender.parent_row()->transfer_id;
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return sender.routes(transfer_id).contains(QStringLiteral("confirm")); }, 30000));
    // A second connection pauses the parent while the last segment's confirmation is held.
    DesktopTransferQueueRecord paused = *sender.parent_row();
    paused.user_paused = true;
    paused.state = S::paused;
    ASSERT_TRUE(sender.h->impl().upsert_relay_queue_record(paused, true, false));
    const DesktopTransferQueueRecord stored = *sender.parent_row();
    sender.host.service().release_cloud();
    const auto child_done = [&] {
        for (const DesktopTransferQueueRecord &row : sender.h->store.transfer_queue_records())
            if (row.queue_id.startsWith(QStringLiteral("relay:cloud:")) && row.state == S::completed)
                return true;
        return false;
    };
    ASSERT_TRUE(vf::test_support::wait_until(child_done, 30000));
    sender.h->impl().schedule_relay_queue();
    const DesktopTransferQueueRecord after = *sender.parent_row();
    EXPECT_EQ(after.state, S::paused);
    EXPECT_TRUE(after.user_paused);
    EXPECT_EQ(after.payload_json, stored.payload_json);
    EXPECT_EQ(sender.routes(transfer_id).count(QStringLiteral("seal")), 0);
}

// The children of the sender parent among the stored rows.
std::vector<DesktopTransferQueueRecord> cloud_children(const std::vector<DesktopTransferQueueRecord> &rows)
{
    std::vector<DesktopTransferQueueRecord> children;
    for (const DesktopTransferQueueRecord &row : rows)
        if (row.queue_id.startsWith(QStringLiteral("relay:cloud:")))
            children.push_back(row);
    return children;
}

DesktopTransferQueueRecord with_cloud_field(DesktopTransferQueueRecord row, const QString &key, const QString &value)
{
    QJsonObject payload = json_object_from_compact(row.payload_json);
    QJsonObject cloud = payload.value(QStringLiteral("cloud")).toObject();
    cloud.insert(key, value);
    payload.insert(QStringLiteral("cloud"), cloud);
    row.payload_json = compact_json(payload);
    return row;
}

TEST(AgentCloudSend, AStoredParentIsRestoredFromItsRowsOrPausedWithTheStepThatFailed)
{
    CloudSender sender(true);
    ASSERT_TRUE(sender.host.started());
    ASSERT_FALSE(sender.session_key.isEmpty());
    // Every upload waits at its first confirmation, so the rows stay as the test leaves them.
    sender.host.service().hold_cloud(QStringLiteral("confirm"));
    const auto [ok, error] = sender.begin_send(sender.params(
        {sender.file_json(QStringLiteral("a.bin"), 3000), sender.file_json(QStringLiteral("b.bin"), 70)}));
    ASSERT_TRUE(ok) << error.toStdString();
    const DesktopTransferQueueRecord parent = *sender.parent_row();
    const QString transfer_id = parent.transfer_id;
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return sender.routes(transfer_id).contains(QStringLiteral("confirm")); }, 30000));
    auto &impl = sender.h->impl();
    const std::vector<DesktopTransferQueueRecord> rows = sender.h->store.transfer_queue_records();
    ASSERT_EQ(cloud_children(rows).size(), 2u);
    const DesktopTransferQueueRecord first_child = cloud_children(rows).at(0);
    const QString draft = *sender.secrets->value(parent.secret_ref);
    const QString invalid_child = QStringLiteral("Cloud child state is invalid.");

    struct Case
    {
        const char *name;
        std::function<void()> arrange;
        std::function<std::vector<DesktopTransferQueueRecord>()> rows;
        std::function<void()> restore;
        S state;
        QString message; // empty: any non-blank text
    };
    const auto all_rows = [&] { return rows; };
    const auto nothing = [] {};
    const std::vector<Case> cases{
        {"draft secret gone", [&] { sender.secrets->remove(parent.secret_ref, nullptr); }, all_rows,
         [&] { sender.secrets->put(parent.secret_ref, draft); }, S::paused,
         QStringLiteral("Cloud transfer draft is unavailable.")},
        {"draft secret unreadable",
         [&] { sender.secrets->fail(vorlen::test::InMemorySecureStore::Operation::read, QString()); }, all_rows,
         nothing, S::paused, QStringLiteral("Cloud transfer draft is unavailable.")},
        {"draft of another account", [&] { sender.owner = QStringLiteral("account-bob"); }, all_rows,
         [&] { sender.owner = kOwner; }, S::paused,
         QStringLiteral("Cloud transfer draft is invalid or belongs to another account.")},
        {"no account signed in", [&] { sender.owner.clear(); }, all_rows, [&] { sender.owner = kOwner; }, S::paused,
         QStringLiteral("Sign in before resuming this cloud transfer.")},
        {"signed out, no session stored",
         [&] {
             sender.secrets->remove(sender.session_key, nullptr);
             sender.session->clear_session();
         },
         all_rows,
         [&] {
             QString ignored;
             sender.session->clear_session();
             EXPECT_TRUE(sender.session->adopt_rotated_session_cookie(sender.cookie, &ignored, true));
         },
         S::paused, QStringLiteral("Sign in before resuming this cloud transfer.")},
        {"a child naming a file not in the admission", nothing,
         [&] {
             std::vector<DesktopTransferQueueRecord> changed = rows;
             for (DesktopTransferQueueRecord &row : changed)
                 if (row.queue_id == first_child.queue_id)
                     row = with_cloud_field(row, QStringLiteral("file_id"),
                                            QUuid::createUuid().toString(QUuid::WithoutBraces));
             return changed;
         },
         nothing, S::paused, invalid_child},
        {"a child whose cloud state does not read", nothing,
         [&] {
             std::vector<DesktopTransferQueueRecord> changed = rows;
             for (DesktopTransferQueueRecord &row : changed)
                 if (row.queue_id == first_child.queue_id)
                     row.payload_json = QStringLiteral("{\"transport_mode\":\"cloud_backed\",\"cloud\":7}");
             return changed;
         },
         nothing, S::paused, QString()},
        // The start-up order: the stored session's cookie is loaded by the recovery itself.
        {"session stored, not yet loaded", [&] { sender.session->clear_session(); }, all_rows, nothing, S::running,
         QStringLiteral("-")},
        {"every file has its child on the stored origin", nothing, all_rows, nothing, S::running, QStringLiteral("-")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int creates = sender.routes(transfer_id).count(QStringLiteral("create"));
        c.arrange();
        DesktopTransferQueueRecord record = parent;
        EXPECT_TRUE(impl.restore_cloud_parent_draft(record, c.rows()));
        sender.secrets->clear_faults();
        c.restore();
        EXPECT_EQ(record.state, c.state) << record.safe_error_message.toStdString();
        if (c.message == QLatin1String("-"))
            EXPECT_TRUE(record.safe_error_message.isEmpty()) << record.safe_error_message.toStdString();
        else if (c.message.isEmpty())
            EXPECT_FALSE(record.safe_error_message.trimmed().isEmpty());
        else
            EXPECT_EQ(record.safe_error_message, c.message);
        // Restoring never admits the transfer again, and a refusal keeps every row as it is.
        EXPECT_EQ(sender.routes(transfer_id).count(QStringLiteral("create")), creates);
        EXPECT_EQ(sender.h->store.transfer_queue_records().size(), rows.size());
        EXPECT_EQ(sender.h->store.transfer_queue_record(parent.queue_id)->payload_json, parent.payload_json);
    }
    EXPECT_FALSE(sender.session->session_cookie().isEmpty());

    // A blank secret reference is no draft: the plain restore takes it.
    DesktopTransferQueueRecord blank = parent;
    blank.secret_ref = QStringLiteral("  ");
    EXPECT_FALSE(impl.restore_cloud_parent_draft(blank, rows));
    EXPECT_EQ(blank.state, parent.state);
    EXPECT_EQ(blank.safe_error_message, parent.safe_error_message);
    EXPECT_EQ(blank.payload_json, parent.payload_json);

    // A parent stored on another edge origin is admitted again (this runtime's coordinator
    // still holds the admission), the origin is written back, the children are kept.
    DesktopTransferQueueRecord moved = parent;
    QJsonObject moved_payload = json_object_from_compact(moved.payload_json);
    const QString edge = moved_payload.value(QStringLiteral("cloud_edge_origin")).toString();
    moved_payload.insert(QStringLiteral("cloud_edge_origin"), QStringLiteral("http://127.0.0.1:9"));
    moved.payload_json = compact_json(moved_payload);
    ASSERT_TRUE(sender.h->store.compare_and_save_transfer_queue_records({parent}, {moved}));
    DesktopTransferQueueRecord readmitted = moved;
    ASSERT_TRUE(impl.restore_cloud_parent_draft(readmitted, sender.h->store.transfer_queue_records()));
    EXPECT_EQ(readmitted.state, S::running) << readmitted.safe_error_message.toStdString();
    EXPECT_EQ(sender.routes(transfer_id).count(QStringLiteral("create")), 1);
    const auto stored = sender.h->store.transfer_queue_record(parent.queue_id);
    EXPECT_EQ(json_object_from_compact(stored->payload_json).value(QStringLiteral("cloud_edge_origin")).toString(), edge);
    EXPECT_EQ(cloud_children(sender.h->store.transfer_queue_records()).size(), 2u);

    // Two files without their child: when the second cannot be protected, neither is saved.
    for (const DesktopTransferQueueRecord &child : cloud_children(rows))
        ASSERT_TRUE(sender.h->store.remove_transfer_queue_record(child.queue_id));
    const QString refused_ref = cloud_children(rows).at(1).secret_ref;
    sender.secrets->set_before_operation([&](vorlen::test::InMemorySecureStore::Operation operation, const QString &key) {
        if (operation == vorlen::test::InMemorySecureStore::Operation::write && key == refused_ref)
            sender.secrets->fail(operation, QStringLiteral("The keyring is locked."));
    });
    DesktopTransferQueueRecord unprotected = *sender.parent_row();
    ASSERT_TRUE(impl.restore_cloud_parent_draft(unprotected, sender.h->store.transfer_queue_records()));
    sender.secrets->set_before_operation({});
    sender.secrets->clear_faults();
    EXPECT_EQ(unprotected.state, S::paused);
    EXPECT_EQ(unprotected.safe_error_message.toStdString(), "Could not store cloud checkpoint context.");
    EXPECT_TRUE(cloud_children(sender.h->store.transfer_queue_records()).empty());
    ASSERT_TRUE(sender.h->store.save_transfer_queue_record(cloud_children(rows).at(0)));

    // A file without its child gets one, protected under its own reference, beside the other.
    const DesktopTransferQueueRecord second_child = cloud_children(rows).at(1);
    DesktopTransferQueueRecord rebuilt_parent = *sender.parent_row();
    ASSERT_TRUE(impl.restore_cloud_parent_draft(rebuilt_parent, sender.h->store.transfer_queue_records()));
    EXPECT_EQ(rebuilt_parent.state, S::running) << rebuilt_parent.safe_error_message.toStdString();
    const auto rebuilt = sender.h->store.transfer_queue_record(second_child.queue_id);
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_EQ(rebuilt->state, S::queued);
    EXPECT_EQ(rebuilt->secret_ref, second_child.secret_ref);
    EXPECT_EQ(rebuilt->batch_id, transfer_id);
    EXPECT_EQ(json_object_from_compact(rebuilt->payload_json).value(QStringLiteral("cloud_parent_transfer_id")).toString(),
              transfer_id);
    EXPECT_TRUE(sender.secrets->value(rebuilt->secret_ref).has_value());
    EXPECT_EQ(sender.routes(transfer_id).count(QStringLiteral("create")), 1);

    sender.host.service().release_cloud();
}

TEST(AgentCloudSend, ARefusedReadmissionRetriesAndARestoredParentYieldsToAStoredChange)
{
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    sender.host.service().hold_cloud(QStringLiteral("confirm"));
    const auto [ok, error] = sender.begin_send(sender.params({sender.file_json(QStringLiteral("a.bin"), 900)}));
    ASSERT_TRUE(ok) << error.toStdString();
    const DesktopTransferQueueRecord parent = *sender.parent_row();
    const QString transfer_id = parent.transfer_id;
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return sender.routes(transfer_id).contains(QStringLiteral("confirm")); }, 30000));
    const QString edge = json_object_from_compact(parent.payload_json).value(QStringLiteral("cloud_edge_origin")).toString();

    // Without a stored origin the restarted agent admits the transfer again; the service
    // refuses once: the parent stays running with the retry sentence, its payload untouched.
    DesktopTransferQueueRecord lost = parent;
    QJsonObject lost_payload = json_object_from_compact(lost.payload_json);
    lost_payload.insert(QStringLiteral("cloud_edge_origin"), QString());
    lost.payload_json = compact_json(lost_payload);
    ASSERT_TRUE(sender.h->store.compare_and_save_transfer_queue_records({parent}, {lost}));
    vorlen::devservice::DevCloudFault refused;
    refused.route = QStringLiteral("create");
    refused.fault.status = 503;
    sender.host.service().add_cloud_fault(refused);
    sender.start();
    auto row = sender.parent_row();
    EXPECT_EQ(row->state, S::running);
    EXPECT_FALSE(row->safe_error_message.isEmpty());
    EXPECT_EQ(row->payload_json, lost.payload_json);
    EXPECT_EQ(row->safe_error_message, QStringLiteral("Cloud transfer admission was rejected."));
    // A refused request is logged without the transfer it named.
    EXPECT_EQ(sender.routes(QString()).count(QStringLiteral("create")), 2);

    // The next start is admitted: the service answers the same create as the first, the origin
    // is written back and the one child is kept.
    sender.start();
    row = sender.parent_row();
    EXPECT_EQ(row->state, S::running) << row->safe_error_message.toStdString();
    EXPECT_TRUE(row->safe_error_message.isEmpty()) << row->safe_error_message.toStdString();
    EXPECT_EQ(json_object_from_compact(row->payload_json).value(QStringLiteral("cloud_edge_origin")).toString(), edge);
    EXPECT_EQ(sender.routes(QString()).count(QStringLiteral("create")), 3);
    EXPECT_EQ(sender.routes(transfer_id).count(QStringLiteral("create")), 2);
    EXPECT_EQ(cloud_children(sender.h->store.transfer_queue_records()).size(), 1u);
    EXPECT_EQ(sender.host.service().cloud_transfer(transfer_id).value(QStringLiteral("files")).toArray().size(), 1);
    auto &impl = sender.h->impl();

    // The commit: a row another connection changed during the restore wins, keeping only a
    // restored pause; a row paused by the user meanwhile is taken as stored.
    struct Case
    {
        const char *name;
        bool user_paused;
        S restored_state;
        S expected_state;
        QString expected_message;
    };
    const std::vector<Case> cases{
        {"changed, restored running", false, S::running, S::queued, QStringLiteral("from the other connection")},
        {"changed, restored paused", false, S::paused, S::paused, QStringLiteral("Cloud transfer context is unavailable.")},
        {"paused by the user meanwhile", true, S::paused, S::paused, QStringLiteral("from the other connection")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const DesktopTransferQueueRecord original = *sender.parent_row();
        DesktopTransferQueueRecord other = original;
        QJsonObject other_payload = json_object_from_compact(other.payload_json);
        other_payload.insert(QStringLiteral("marker"), QString::fromLatin1(c.name));
        other.payload_json = compact_json(other_payload);
        other.state = c.user_paused ? S::paused : S::queued;
        other.user_paused = c.user_paused;
        other.safe_error_message = QStringLiteral("from the other connection");
        ASSERT_TRUE(sender.h->store.compare_and_save_transfer_queue_records({original}, {other}));
        DesktopTransferQueueRecord restored = original;
        restored.state = c.restored_state;
        restored.safe_error_message = c.restored_state == S::paused
            ? QStringLiteral("Cloud transfer context is unavailable.")
            : QString();
        impl.commit_restored_cloud_parent(restored, original);
        const auto committed = sender.h->store.transfer_queue_record(parent.queue_id);
        EXPECT_EQ(committed->state, c.expected_state);
        EXPECT_EQ(committed->safe_error_message, c.expected_message);
        EXPECT_EQ(committed->payload_json, other.payload_json);
        EXPECT_EQ(impl.relay_queue_record_by_id(parent.queue_id)->payload_json, other.payload_json);
        // Back to a live row for the next case.
        DesktopTransferQueueRecord live = *committed;
        live.state = S::running;
        live.user_paused = false;
        live.safe_error_message.clear();
        ASSERT_TRUE(impl.upsert_relay_queue_record(live, true, false));
    }
    // The restored send goes on from its checkpoint and is sealed once.
    sender.host.service().release_cloud();
    impl.schedule_relay_queue();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return sender.parent_row()->state == S::completed; }, 60000))
        << sender.dump();
    EXPECT_EQ(sender.routes(transfer_id).count(QStringLiteral("seal")), 1);

    // A row gone during the restore is not brought back.
    DesktopTransferQueueRecord gone = *sender.parent_row();
    ASSERT_TRUE(sender.h->store.remove_transfer_queue_record(parent.queue_id));
    impl.commit_restored_cloud_parent(gone, gone);
    EXPECT_FALSE(sender.h->store.transfer_queue_record(parent.queue_id).has_value());
    EXPECT_EQ(impl.relay_queue_record_by_id(parent.queue_id)->payload_json, gone.payload_json);
}

// What the transfer-queue service stores before it hands a control to the runtime.
DesktopTransferQueueRecord persist_control(vf::relay_test::RelayRuntimeHarness &h, const QString &queue_id, bool pause)
{
    const DesktopTransferQueueRecord stored = *h.store.transfer_queue_record(queue_id);
    DesktopTransferQueueRecord next = stored;
    next.user_paused = pause;
    next.state = pause ? S::paused : S::queued;
    EXPECT_TRUE(h.store.compare_and_save_transfer_queue_records({stored}, {next}));
    return next;
}

TEST(AgentCloudSend, AParentIsPausedAndResumedWithItsFilesInOneSave)
{
    using Operation = vorlen::desktop::agent_detail::AgentRelayRuntimeService::QueueControlOperation;
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    sender.host.service().hold_cloud(QStringLiteral("confirm"));
    const auto [ok, error] = sender.begin_send(sender.params(
        {sender.file_json(QStringLiteral("a.bin"), 3000), sender.file_json(QStringLiteral("b.bin"), 70)}));
    ASSERT_TRUE(ok) << error.toStdString();
    const DesktopTransferQueueRecord parent = *sender.parent_row();
    const QString transfer_id = parent.transfer_id;
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return sender.routes(transfer_id).count(QStringLiteral("confirm")) >= 1; }, 30000));
    auto &impl = sender.h->impl();

    // Refusals change no row: a parent gone from the store, a child row the store refuses to
    // write, a resume while one runs.
    const std::vector<DesktopTransferQueueRecord> before = sender.h->store.transfer_queue_records();
    const DesktopTransferQueueRecord first_child = cloud_children(before).at(0);
    struct Case
    {
        const char *name;
        std::function<void()> arrange;
        std::function<bool()> act;
        std::function<void()> restore;
        QString error;
    };
    const auto none = [] {};
    const std::vector<Case> cases{
        {"pause, parent row gone", [&] { ASSERT_TRUE(sender.h->store.remove_transfer_queue_record(parent.queue_id)); },
         [&] { return impl.pause_cloud_parent_record(parent.queue_id); },
         [&] { ASSERT_TRUE(sender.h->store.save_transfer_queue_record(*impl.relay_queue_record_by_id(parent.queue_id))); },
         QStringLiteral("Cloud transfer is no longer active.")},
        {"pause, a child row refused every time",
         [&] {
             ASSERT_TRUE(sender.h->store.exec_sql(
                 QStringLiteral("create trigger rival before update on transfer_queue when new.queue_id = '%1' "
                                "begin select raise(abort, 'child row is busy'); end")
                     .arg(first_child.queue_id)));
         },
         [&] { return impl.pause_cloud_parent_record(parent.queue_id); },
         [&] { ASSERT_TRUE(sender.h->store.exec_sql(QStringLiteral("drop trigger rival"))); },
         QStringLiteral("child row is busy")},
        {"resume while a resume runs", [&] { impl.resumes_in_progress.insert(transfer_id); },
         [&] { return impl.resume_cloud_parent_record(parent.queue_id); },
         [&] { impl.resumes_in_progress.remove(transfer_id); }, QString()},
        {"pause, unknown queue id", none, [&] { return impl.pause_cloud_parent_record(QStringLiteral("relay:cloud-parent:x")); },
         none, QString()},
        {"resume, unknown queue id", none,
         [&] { return impl.resume_cloud_parent_record(QStringLiteral("relay:cloud-parent:x")); }, none, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        impl.state.error.clear();
        c.arrange();
        EXPECT_FALSE(c.act());
        c.restore();
        EXPECT_EQ(impl.state.error.contains(c.error), true) << impl.state.error.toStdString();
        if (c.error.isEmpty()) {
            EXPECT_TRUE(impl.state.error.isEmpty()) << impl.state.error.toStdString();
        }
        for (const DesktopTransferQueueRecord &row : cloud_children(sender.h->store.transfer_queue_records()))
            EXPECT_FALSE(row.user_paused) << row.queue_id.toStdString();
    }

    // The pause the service stored reaches every live file, saved as one.
    QStringList old_runtimes;
    for (const DesktopTransferQueueRecord &child : cloud_children(sender.h->store.transfer_queue_records()))
        if (!child.transfer_id.isEmpty())
            old_runtimes << child.transfer_id;
    EXPECT_FALSE(old_runtimes.isEmpty());
    sender.h->service->apply_persisted_queue_update(persist_control(*sender.h, parent.queue_id, true), Operation::pause);
    for (const DesktopTransferQueueRecord &row : sender.h->store.transfer_queue_records()) {
        EXPECT_EQ(row.state, S::paused) << row.queue_id.toStdString();
        EXPECT_TRUE(row.user_paused) << row.queue_id.toStdString();
        EXPECT_EQ(impl.relay_queue_record_by_id(row.queue_id)->state, S::paused);
    }
    // A completed parent is not resumed; a paused one is, its files from their checkpoints.
    sender.h->service->apply_persisted_queue_update(persist_control(*sender.h, parent.queue_id, false), Operation::resume);
    for (const QString &id : std::as_const(old_runtimes))
        EXPECT_TRUE(impl.retired_transfer_ids.contains(id)) << id.toStdString();
    for (const DesktopTransferQueueRecord &row : sender.h->store.transfer_queue_records()) {
        EXPECT_FALSE(row.user_paused) << row.queue_id.toStdString();
        EXPECT_NE(row.state, S::paused) << row.queue_id.toStdString() << row.safe_error_message.toStdString();
        if (row.queue_id != parent.queue_id) {
            EXPECT_FALSE(old_runtimes.contains(row.transfer_id)) << row.queue_id.toStdString();
        }
    }
    EXPECT_EQ(sender.parent_row()->state, S::running);
    EXPECT_TRUE(impl.resumes_in_progress.isEmpty());

    sender.host.service().release_cloud();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return sender.parent_row()->state == S::completed; }, 60000))
        << sender.dump();
    EXPECT_EQ(sender.routes(transfer_id).count(QStringLiteral("seal")), 1);
    // Finished: neither a pause nor a resume takes it.
    EXPECT_FALSE(impl.pause_cloud_parent_record(parent.queue_id));
    EXPECT_FALSE(impl.resume_cloud_parent_record(parent.queue_id));
}

TEST(AgentCloudSend, OneFailedFileIsQueuedAgainWithItsParentRunning)
{
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    sender.host.service().hold_cloud(QStringLiteral("confirm"));
    const auto [ok, error] = sender.begin_send(sender.params(
        {sender.file_json(QStringLiteral("a.bin"), 3000), sender.file_json(QStringLiteral("b.bin"), 70)}));
    ASSERT_TRUE(ok) << error.toStdString();
    const DesktopTransferQueueRecord parent = *sender.parent_row();
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return sender.routes(parent.transfer_id).contains(QStringLiteral("confirm")); }, 30000));
    auto &impl = sender.h->impl();
    // The running file fails; the other still waits for its turn.
    DesktopTransferQueueRecord failed = cloud_children(sender.h->store.transfer_queue_records()).at(0);
    const QString file_id = json_object_from_compact(failed.payload_json)
                                .value(QStringLiteral("cloud")).toObject().value(QStringLiteral("file_id")).toString();
    const QString old_runtime = failed.transfer_id;
    ASSERT_FALSE(old_runtime.isEmpty());
    const QString healthy_file = json_object_from_compact(cloud_children(sender.h->store.transfer_queue_records()).at(1).payload_json)
                                     .value(QStringLiteral("cloud")).toObject().value(QStringLiteral("file_id")).toString();
    failed.state = S::failed;
    failed.safe_error_message = QStringLiteral("Output replaced.");
    ASSERT_TRUE(impl.upsert_relay_queue_record(failed, true, false));

    const auto retry = [&](const QString &reference, const QString &child) {
        std::optional<bool> answer;
        sender.h->service->handle_ipc(
            QJsonObject{{QStringLiteral("id"), QStringLiteral("retry-1")},
                        {QStringLiteral("method"), QStringLiteral("relay.retryBundleChild")},
                        {QStringLiteral("params"),
                         QJsonObject{{QStringLiteral("transfer_id"), reference}, {QStringLiteral("child_id"), child}}}},
            [&](const QJsonObject &response) {
                answer = response.value(QStringLiteral("result")).toObject().value(QStringLiteral("ok")).toBool();
            });
        EXPECT_TRUE(answer.has_value());
        return answer.value_or(false);
    };
    struct Case
    {
        const char *name;
        QString reference;
        QString child;
        const char *trigger; // refuses the parent's write
        QString error;
    };
    const std::vector<Case> cases{
        {"empty child id", parent.queue_id, QStringLiteral("  "), nullptr, QString()},
        {"a child that has not failed", parent.queue_id, healthy_file, nullptr, QString()},
        {"an unknown child", parent.transfer_id, QUuid::createUuid().toString(QUuid::WithoutBraces), nullptr, QString()},
        {"the parent changed meanwhile", parent.queue_id, file_id,
         "create trigger rival before update on transfer_queue when new.queue_id = '%1' "
         "begin select raise(abort, 'parent row changed'); end",
         QStringLiteral("parent row changed")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        impl.state.error.clear();
        if (c.trigger) {
            ASSERT_TRUE(sender.h->store.exec_sql(QString::fromLatin1(c.trigger).arg(parent.queue_id)));
        }
        EXPECT_FALSE(retry(c.reference, c.child));
        ASSERT_TRUE(sender.h->store.exec_sql(QStringLiteral("drop trigger if exists rival")));
        EXPECT_TRUE(impl.state.error.contains(c.error)) << impl.state.error.toStdString();
        if (c.error.isEmpty()) {
            EXPECT_TRUE(impl.state.error.isEmpty());
        }
        EXPECT_EQ(sender.h->store.transfer_queue_record(failed.queue_id)->state, S::failed);
    }

    // Named by the parent's transfer id: the file is queued afresh, its old runtime retired.
    ASSERT_TRUE(retry(parent.transfer_id, file_id));
    EXPECT_TRUE(impl.retired_transfer_ids.contains(old_runtime));
    const auto parent_after = sender.parent_row();
    EXPECT_EQ(parent_after->state, S::running);
    EXPECT_TRUE(parent_after->safe_error_message.isEmpty());
    const auto child_after = sender.h->store.transfer_queue_record(failed.queue_id);
    EXPECT_NE(child_after->state, S::failed);
    EXPECT_NE(child_after->transfer_id, old_runtime);
    EXPECT_TRUE(child_after->safe_error_message.isEmpty());

    sender.host.service().release_cloud();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return sender.parent_row()->state == S::completed; }, 60000))
        << sender.dump();
    EXPECT_EQ(sender.routes(parent.transfer_id).count(QStringLiteral("seal")), 1);
}

TEST(AgentCloudSend, TheAdmissionRebuildRefusesDamagedDrafts)
{
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    sender.host.service().hold_cloud(QStringLiteral("confirm"));
    const QJsonObject file = sender.file_json(QStringLiteral("a.bin"), 4096);
    const auto [ok, error] = sender.begin_send(sender.params({file}));
    ASSERT_TRUE(ok) << error.toStdString();
    const DesktopTransferQueueRecord parent = *sender.parent_row();
    const QString key_text = *sender.secrets->read_text(parent.secret_ref, nullptr);
    const QByteArray key = *bundle_local_state_key_from_text(key_text);
    const QJsonObject local = *bundle_local_state_from_record(parent, key_text);

    const auto with_local = [&](const std::function<void(QJsonObject &)> &change) {
        DesktopTransferQueueRecord copy = parent;
        QJsonObject changed = local;
        change(changed);
        EXPECT_TRUE(store_bundle_local_state(&copy, key, changed));
        return copy;
    };
    const auto with_payload = [&](const std::function<void(QJsonObject &)> &change) {
        DesktopTransferQueueRecord copy = parent;
        QJsonObject payload = json_object_from_compact(copy.payload_json);
        change(payload);
        copy.payload_json = compact_json(payload);
        return copy;
    };
    const auto safe_streams = [](int streams) {
        return [streams](QJsonObject &payload) {
            QJsonObject safe = payload.value(QStringLiteral("bundle_safe_state")).toObject();
            safe.insert(QStringLiteral("max_concurrent_relay_streams"), streams);
            payload.insert(QStringLiteral("bundle_safe_state"), safe);
        };
    };
    const QString draft = QStringLiteral("Cloud transfer draft is invalid or belongs to another account.");
    const QString encryption = QStringLiteral("Cloud transfer draft encryption is invalid.");
    const QString concurrency = QStringLiteral("Cloud transfer concurrency is invalid.");
    const QString source = QStringLiteral("A cloud transfer source changed or is missing.");
    struct Case
    {
        const char *name;
        DesktopTransferQueueRecord record;
        QString secret;
        QString owner;
        bool verify;
        QString message; // empty: rebuilt
    };
    std::vector<Case> cases{
        {"as stored", parent, key_text, kOwner, true, {}},
        {"another owner", parent, key_text, QStringLiteral("account-bob"), true, draft},
        {"no owner", parent, key_text, QString(), true, draft},
        {"wrong secret", parent, QString(43, u'A'), kOwner, true, draft},
        {"not a draft", with_payload([](QJsonObject &p) { p.remove(QStringLiteral("cloud_parent_draft")); }),
         key_text, kOwner, true, draft},
        {"job key of 31 bytes",
         with_local([](QJsonObject &l) {
             l.insert(QStringLiteral("job_key"), QString::fromLatin1(QByteArray(31, '\x01').toBase64(
                                                     QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
         }),
         key_text, kOwner, true, encryption},
        {"job key of 33 bytes",
         with_local([](QJsonObject &l) {
             l.insert(QStringLiteral("job_key"), QString::fromLatin1(QByteArray(33, '\x01').toBase64(
                                                     QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
         }),
         key_text, kOwner, true, encryption},
        {"streams disagree", with_local([&](QJsonObject &l) {
             const int stored = l.value(QStringLiteral("max_concurrent_relay_streams")).toInt();
             l.insert(QStringLiteral("max_concurrent_relay_streams"), stored == 4 ? 6 : 4);
         }),
         key_text, kOwner, true, concurrency},
        {"eleven streams", with_local([](QJsonObject &l) {
             l.insert(QStringLiteral("max_concurrent_relay_streams"), 11);
         }),
         key_text, kOwner, true, concurrency},
        {"mode in capitals", with_local([](QJsonObject &l) {
             l.insert(QStringLiteral("relay_admission_mode"), QStringLiteral("DERO_ZARU"));
         }),
         key_text, kOwner, true, concurrency},
        {"origin invalid", with_payload([](QJsonObject &p) {
             p.insert(QStringLiteral("cloud_api_origin"), QString());
         }),
         key_text, kOwner, true, QStringLiteral("Cloud transfer draft origin is invalid.")},
        {"source identity differs", with_local([](QJsonObject &l) {
             QJsonArray files = l.value(QStringLiteral("files")).toArray();
             QJsonObject first = files.at(0).toObject();
             first.insert(QStringLiteral("source_identity"), QStringLiteral("{}"));
             files.replace(0, first);
             l.insert(QStringLiteral("files"), files);
         }),
         key_text, kOwner, false, source},
        {"name differs from the descriptor", with_local([](QJsonObject &l) {
             QJsonArray sources = l.value(QStringLiteral("sources")).toArray();
             QJsonObject first = sources.at(0).toObject();
             first.insert(QStringLiteral("display_name"), QStringLiteral("other.bin"));
             sources.replace(0, first);
             l.insert(QStringLiteral("sources"), sources);
         }),
         key_text, kOwner, false, QStringLiteral("Cloud transfer draft file identity changed.")},
    };
    // Never admitted: no policy is needed and none is read.
    DesktopTransferQueueRecord unadmitted = with_local([](QJsonObject &l) {
        l.remove(QStringLiteral("max_concurrent_relay_streams"));
        l.remove(QStringLiteral("relay_admission_mode"));
    });
    QJsonObject unadmitted_payload = json_object_from_compact(unadmitted.payload_json);
    unadmitted_payload.remove(QStringLiteral("cloud_admitted"));
    safe_streams(1)(unadmitted_payload);
    unadmitted.payload_json = compact_json(unadmitted_payload);
    cases.push_back({"never admitted", unadmitted, key_text, kOwner, true, {}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString message;
        const auto rebuilt = cloud_sender_admission_from_parent_draft(c.record, c.secret, c.owner, &message, c.verify);
        EXPECT_EQ(rebuilt.has_value(), c.message.isEmpty());
        EXPECT_EQ(message, c.message);
    }
    const auto never = cloud_sender_admission_from_parent_draft(unadmitted, key_text, kOwner, nullptr, true);
    ASSERT_TRUE(never.has_value());
    EXPECT_EQ(never->max_concurrent_relay_streams, 0);
    EXPECT_TRUE(never->relay_admission_mode.isEmpty());

    // The local file edited: refused when sources are verified, rebuilt when they are not.
    QFile edited(file.value(QStringLiteral("local_path")).toString());
    ASSERT_TRUE(edited.open(QIODevice::Append));
    edited.write("changed");
    edited.close();
    QString message;
    EXPECT_FALSE(cloud_sender_admission_from_parent_draft(parent, key_text, kOwner, &message, true).has_value());
    EXPECT_EQ(message, source);
    EXPECT_TRUE(cloud_sender_admission_from_parent_draft(parent, key_text, kOwner, nullptr, false).has_value());
    sender.host.service().release_cloud();
}

TEST(AgentCloudSend, ABackgroundUploadHandsItsSealOverOnceAndCompletesWhenTheServiceDoes)
{
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    sender.host.service().set_cloud_options(QStringLiteral("ada"), QJsonObject());
    const auto [ok, error] = sender.begin_send(sender.params({sender.file_json(QStringLiteral("a.bin"), 1048576 + 3)}));
    ASSERT_TRUE(ok) << error.toStdString();
    const DesktopTransferQueueRecord parent = *sender.parent_row();
    EXPECT_TRUE(json_object_from_compact(parent.payload_json).value(QStringLiteral("cloud_background_upload")).toBool());
    auto &impl = sender.h->impl();
    EXPECT_TRUE(impl.cloud_parent_poll_timer.isActive());
    const QString transfer_id = parent.transfer_id;
    const auto count = [&](const char *route) { return sender.routes(transfer_id).count(QString::fromLatin1(route)); };
    // Staged, then handed over once, and polled again at once by the follow-up run.
    ASSERT_TRUE(vf::test_support::wait_until([&] { return count("seal") == 1; }, 60000)) << sender.dump();
    const int polls_at_handoff = count("upload_progress");
    ASSERT_TRUE(vf::test_support::wait_until([&] { return count("upload_progress") > polls_at_handoff; }, 30000));

    // The service verifies the staged segments on its own; the next polls find it complete.
    const auto completed = [&] {
        sender.host.service().process_cloud(transfer_id, 4);
        sender.h->clock->steady += 2000;
        impl.poll_cloud_background_parents();
        return sender.parent_row()->state == S::completed;
    };
    ASSERT_TRUE(vf::test_support::wait_until(completed, 30000)) << sender.dump();
    EXPECT_EQ(count("seal"), 1);
    for (const DesktopTransferQueueRecord &row : sender.h->store.transfer_queue_records())
        EXPECT_EQ(row.state, S::completed) << row.queue_id.toStdString();
    impl.refresh_relay_state();
    EXPECT_FALSE(impl.cloud_parent_poll_timer.isActive());
    ASSERT_EQ(impl.state.transfers.size(), 1);
    EXPECT_TRUE(impl.state.transfers.first().cloud_safe_to_close);
}

TEST(AgentCloudSend, ABackgroundParentShowsTheServiceVerdictsAndBacksOffFailedPolls)
{
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    sender.host.service().set_cloud_options(QStringLiteral("ada"), QJsonObject());
    // The service keeps accounting long after the hand-off, so the verdicts below are its last word.
    auto settings = sender.host.service().cloud_settings();
    settings.accounting_pages = 1000;
    sender.host.service().set_cloud_settings(settings);
    const auto [ok, error] = sender.begin_send(sender.params({sender.file_json(QStringLiteral("a.bin"), 4096)}));
    ASSERT_TRUE(ok) << error.toStdString();
    auto &impl = sender.h->impl();
    const DesktopTransferQueueRecord parent = *sender.parent_row();
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return sender.routes(parent.transfer_id).count(QStringLiteral("seal")) == 1; }, 60000))
        << sender.dump();
    const auto poll = [&] {
        sender.h->clock->steady += 2000;
        impl.poll_cloud_background_parents();
        return impl.cloud_background_progress.value(parent.queue_id);
    };
    const auto listed = [&] {
        impl.refresh_relay_state();
        return impl.state.transfers.isEmpty() ? vorlen::desktop::relay::RelayTransferSnapshot()
                                              : impl.state.transfers.first();
    };
    struct Verdict
    {
        QString status;
        QString message;
        bool attention;
    };
    const std::vector<Verdict> verdicts{
        {QStringLiteral("attention_required"),
         QStringLiteral("Cloud verification needs attention. Resume with the original files to repair missing uploads."),
         true},
        {QStringLiteral("unavailable"), QStringLiteral("This cloud transfer is unavailable."), false},
    };
    for (const Verdict &v : verdicts) {
        SCOPED_TRACE(v.status.toStdString());
        QJsonObject force{{QStringLiteral("transfer_id"), parent.transfer_id}};
        if (v.attention)
            force.insert(QStringLiteral("failed_segments"), 1);
        else
            force.insert(QStringLiteral("status"), v.status);
        ASSERT_TRUE(sender.host.service().force_cloud_progress(force));
        const auto progress = poll();
        ASSERT_TRUE(progress);
        EXPECT_EQ(progress->message, v.message)
            << QJsonDocument(progress->last_progress).toJson().toStdString() << progress->progress_known
            << sender.routes(parent.transfer_id).join(u',').toStdString();
        const auto row = listed();
        EXPECT_EQ(row.safe_error_message, v.message);
        EXPECT_EQ(row.cloud_upload_needs_attention, v.attention);
        EXPECT_EQ(sender.parent_row()->state, S::running);
    }

    // Failing polls wait 4, 8, 16 and then 30 s on the runtime's clock; a success resets it.
    vorlen::devservice::DevCloudFault fault;
    fault.route = QStringLiteral("upload_progress");
    fault.times = -1;
    fault.fault.status = 503;
    sender.host.service().add_cloud_fault(fault);
    for (const qint64 wait : {4000, 8000, 16000, 30000, 30000}) {
        auto progress = poll();
        ASSERT_TRUE(progress);
        EXPECT_FALSE(progress->progress_known);
        EXPECT_EQ(progress->next_poll_at_ms - sender.h->clock->steady.load(), wait);
        sender.h->clock->steady = progress->next_poll_at_ms - 2000;
    }
    EXPECT_EQ(sender.parent_row()->state, S::running);
}

// Revoked from the management list while the service still processes it: the poll's not found
// ends the parent and its files instead of backing off for ever.
TEST(AgentCloudSend, ABackgroundParentRevokedAtTheServiceEndsFailedAndIsPolledNoMore)
{
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    sender.host.service().set_cloud_options(QStringLiteral("ada"), QJsonObject());
    auto settings = sender.host.service().cloud_settings();
    settings.accounting_pages = 1000;
    sender.host.service().set_cloud_settings(settings);
    const auto [ok, error] = sender.begin_send(sender.params({sender.file_json(QStringLiteral("a.bin"), 4096)}));
    ASSERT_TRUE(ok) << error.toStdString();
    auto &impl = sender.h->impl();
    const DesktopTransferQueueRecord parent = *sender.parent_row();
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return sender.routes(parent.transfer_id).count(QStringLiteral("seal")) == 1; }, 60000))
        << sender.dump();
    const auto key_text = sender.secrets->read_text(parent.secret_ref, nullptr);
    ASSERT_TRUE(key_text.has_value());
    QString revoke_error;
    const auto admission = cloud_sender_admission_from_parent_draft(parent, *key_text, kOwner, &revoke_error, false);
    ASSERT_TRUE(admission.has_value()) << revoke_error.toStdString();
    ASSERT_TRUE(impl.cloud_coordinator->revoke_sender(*admission, sender.cookie, &revoke_error))
        << revoke_error.toStdString();

    sender.h->clock->steady += 2000;
    impl.poll_cloud_background_parents();
    const auto ended = *sender.parent_row();
    EXPECT_EQ(ended.state, S::failed) << sender.dump();
    EXPECT_EQ(ended.safe_error_message, QStringLiteral("This Cloud transfer is no longer available."));
    int files = 0;
    for (const DesktopTransferQueueRecord &row : sender.h->store.transfer_queue_records())
        if (row.queue_id != parent.queue_id && row.batch_id == parent.transfer_id) {
            ++files;
            EXPECT_TRUE(row.state == S::failed || row.state == S::completed) << row.queue_id.toStdString();
        }
    EXPECT_EQ(files, 1);
    const int polls = sender.routes(parent.transfer_id).count(QStringLiteral("upload_progress"));
    for (const qint64 wait : {4000, 8000, 16000, 30000}) {
        sender.h->clock->steady += wait;
        impl.poll_cloud_background_parents();
    }
    EXPECT_EQ(sender.routes(parent.transfer_id).count(QStringLiteral("upload_progress")), polls);
    EXPECT_EQ(sender.parent_row()->state, S::failed);
}

TEST(AgentCloudSend, AResumedBackgroundParentInAttentionIsArmedForRepair)
{
    using Operation = vorlen::desktop::agent_detail::AgentRelayRuntimeService::QueueControlOperation;
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    sender.host.service().set_cloud_options(QStringLiteral("ada"), QJsonObject());
    auto settings = sender.host.service().cloud_settings();
    settings.accounting_pages = 1000;
    sender.host.service().set_cloud_settings(settings);
    const auto [ok, error] = sender.begin_send(sender.params({sender.file_json(QStringLiteral("a.bin"), 4096)}));
    ASSERT_TRUE(ok) << error.toStdString();
    auto &impl = sender.h->impl();
    const DesktopTransferQueueRecord parent = *sender.parent_row();
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return sender.routes(parent.transfer_id).count(QStringLiteral("seal")) == 1; }, 60000))
        << sender.dump();
    ASSERT_TRUE(sender.host.service().force_cloud_progress(
        QJsonObject{{QStringLiteral("transfer_id"), parent.transfer_id}, {QStringLiteral("failed_segments"), 1}}));
    sender.h->clock->steady += 2000;
    impl.poll_cloud_background_parents();
    const auto progress = impl.cloud_background_progress.value(parent.queue_id);
    ASSERT_TRUE(progress);
    ASSERT_EQ(progress->last_progress.value(QStringLiteral("status")).toString(), QStringLiteral("attention_required"));

    sender.h->service->apply_persisted_queue_update(persist_control(*sender.h, parent.queue_id, true), Operation::pause);
    ASSERT_TRUE(sender.parent_row()->user_paused);
    sender.h->service->apply_persisted_queue_update(persist_control(*sender.h, parent.queue_id, false), Operation::resume);
    EXPECT_TRUE(impl.state.error.isEmpty()) << impl.state.error.toStdString();
    const auto armed = impl.cloud_background_progress.value(parent.queue_id);
    ASSERT_TRUE(armed);
    EXPECT_FALSE(sender.parent_row()->user_paused);
    // Armed for the repair: the hand-off may start again once the file is staged anew.
    EXPECT_TRUE(armed->repair_requested);
    EXPECT_FALSE(armed->seal_sent);
    EXPECT_FALSE(armed->finalization_started);
    EXPECT_FALSE(armed->staging_recovery_unavailable);
    EXPECT_EQ(armed->next_handoff_at_ms, 0);
    EXPECT_TRUE(armed->message.isEmpty()) << armed->message.toStdString();
    for (const DesktopTransferQueueRecord &child : cloud_children(sender.h->store.transfer_queue_records())) {
        EXPECT_FALSE(json_object_from_compact(child.payload_json).contains(QStringLiteral("cloud_payload_staged")))
            << child.payload_json.toStdString();
        EXPECT_FALSE(child.user_paused);
    }
}

TEST(AgentCloudSend, AResumeOfABackgroundParentTheServiceCompletedMeanwhileSavesNothingMore)
{
    using Operation = vorlen::desktop::agent_detail::AgentRelayRuntimeService::QueueControlOperation;
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    sender.host.service().set_cloud_options(QStringLiteral("ada"), QJsonObject());
    auto settings = sender.host.service().cloud_settings();
    // One page of accounting after the hand-off, then the service reports the transfer complete.
    settings.accounting_pages = 1;
    sender.host.service().set_cloud_settings(settings);
    const auto [ok, error] = sender.begin_send(sender.params({sender.file_json(QStringLiteral("a.bin"), 4096)}));
    ASSERT_TRUE(ok) << error.toStdString();
    auto &impl = sender.h->impl();
    const DesktopTransferQueueRecord parent = *sender.parent_row();
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return sender.routes(parent.transfer_id).count(QStringLiteral("seal")) == 1; }, 60000))
        << sender.dump();
    // The service verifies the staged segments on its own workers: the first poll must find them
    // committed, or it is not the one page of accounting and the resume's poll finds "finalizing".
    sender.host.service().process_cloud(parent.transfer_id, 2);
    for (const QJsonValue &file : sender.host.service().cloud_transfer(parent.transfer_id).value(u"files").toArray())
        ASSERT_EQ(file.toObject().value(u"committed_segments"), file.toObject().value(u"segment_count"));
    sender.h->clock->steady += 2000;
    impl.poll_cloud_background_parents();
    ASSERT_NE(sender.parent_row()->state, S::completed);
    const auto accounting = impl.cloud_background_progress.value(parent.queue_id);
    ASSERT_TRUE(accounting);
    ASSERT_TRUE(accounting->last_progress.value(u"accounting_pending").toBool());
    sender.h->service->apply_persisted_queue_update(persist_control(*sender.h, parent.queue_id, true), Operation::pause);
    ASSERT_TRUE(sender.parent_row()->user_paused);
    // The service finishes its verification while the parent is paused; the resume's own poll
    // learns it, and nothing is resumed.
    EXPECT_TRUE(impl.resume_cloud_parent_record(parent.queue_id));
    EXPECT_TRUE(impl.state.error.isEmpty()) << impl.state.error.toStdString();
    for (const DesktopTransferQueueRecord &row : sender.h->store.transfer_queue_records()) {
        EXPECT_EQ(row.state, S::completed) << row.queue_id.toStdString();
        EXPECT_FALSE(row.user_paused) << row.queue_id.toStdString();
    }
    EXPECT_TRUE(impl.resumes_in_progress.isEmpty());
}

TEST(AgentCloudSend, TheLinkOfASendIsPreviewedAndItsPasswordChecked)
{
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    QJsonObject p = sender.params({sender.file_json(QStringLiteral("a.bin"), 2048)});
    p.insert(QStringLiteral("password"), QStringLiteral("open sesame"));
    const auto [ok, error] = sender.begin_send(p);
    ASSERT_TRUE(ok) << error.toStdString();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return sender.parent_row()->state == S::completed; }, 60000))
        << sender.dump();
    sender.h->impl().refresh_relay_state();
    ASSERT_EQ(sender.h->impl().state.transfers.size(), 1);
    const QString link = sender.h->impl().state.transfers.first().share_url.toString(QUrl::FullyEncoded);
    const QString transfer_id = sender.parent_row()->transfer_id;
    const auto rows_before = sender.h->store.transfer_queue_records().size();

    for (const std::optional<QString> &wrong : {std::optional<QString>(), std::optional<QString>(QStringLiteral("nope"))}) {
        SCOPED_TRACE(wrong.value_or(QStringLiteral("(none)")).toStdString());
        const QJsonObject refused = sender.fetch_metadata(link, wrong);
        EXPECT_FALSE(refused.value(QStringLiteral("ok")).toBool(true));
        EXPECT_TRUE(refused.value(QStringLiteral("password_required")).toBool());
        EXPECT_EQ(refused.value(QStringLiteral("error_code")).toString(), QStringLiteral("cloud_transfer_password_required"));
        EXPECT_TRUE(refused.value(QStringLiteral("requires_directory")).toBool());
        EXPECT_FALSE(refused.contains(QStringLiteral("transfer_id")));
        EXPECT_EQ(sender.h->impl().state.receive_error, refused.value(QStringLiteral("error")).toString());
    }
    const QJsonObject found = sender.fetch_metadata(link, QStringLiteral("open sesame"));
    EXPECT_TRUE(found.value(QStringLiteral("ok")).toBool()) << found.value(QStringLiteral("error")).toString().toStdString();
    EXPECT_TRUE(found.value(QStringLiteral("requires_directory")).toBool());
    EXPECT_FALSE(found.value(QStringLiteral("password_required")).toBool(true));
    EXPECT_EQ(found.value(QStringLiteral("transfer_id")).toString(), transfer_id);
    EXPECT_TRUE(sender.h->impl().state.receive_error.isEmpty());
    EXPECT_EQ(sender.h->store.transfer_queue_records().size(), rows_before);
}

} // namespace agent_cloud_send_test

namespace agent_cloud_send_test {

// The folder these tests send as the window sends it ("files" plus "tree_manifest"): "Trip" with
// "Día uno" and an empty folder in it, and four files of 0 to 1048576 bytes.
struct TripTree
{
    struct Entry
    {
        QString name;
        qint64 size;
        QString parent;
        QString placed; // relative to the folder it is received into
    };

    QString root = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QString inner = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QString empty = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QJsonArray directories{
        QJsonObject{{QStringLiteral("directory_id"), root}, {QStringLiteral("parent_id"), QString()},
                    {QStringLiteral("name"), QStringLiteral("Trip")}},
        QJsonObject{{QStringLiteral("directory_id"), inner}, {QStringLiteral("parent_id"), root},
                    {QStringLiteral("name"), QStringLiteral("Día uno")}},
        QJsonObject{{QStringLiteral("directory_id"), empty}, {QStringLiteral("parent_id"), inner},
                    {QStringLiteral("name"), QStringLiteral("nothing here")}},
    };
    std::vector<Entry> entries{
        {QStringLiteral("notes.txt"), 1, root, QStringLiteral("Trip/notes.txt")},
        {QStringLiteral("empty file"), 0, inner, QStringLiteral("Trip/Día uno/empty file")},
        {QStringLiteral("Ökonomie 1.bin"), 1048575, inner, QStringLiteral("Trip/Día uno/Ökonomie 1.bin")},
        {QStringLiteral("b.bin"), 1048576, root, QStringLiteral("Trip/b.bin")}};

    QJsonObject params(CloudSender &side) const
    {
        QJsonArray files;
        QJsonArray manifest_files;
        for (const Entry &entry : entries) {
            files.append(side.file_json(entry.name, entry.size));
            manifest_files.append(
                QJsonObject{{QStringLiteral("child_id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                            {QStringLiteral("size"), QString::number(entry.size)},
                            {QStringLiteral("file_name"), entry.name},
                            {QStringLiteral("parent_id"), entry.parent}});
        }
        QJsonObject p = side.params(files);
        p.insert(QStringLiteral("tree_manifest"),
                 QJsonObject{{QStringLiteral("version"), 2}, {QStringLiteral("files"), manifest_files},
                             {QStringLiteral("directories"), directories}});
        return p;
    }
};

TEST(AgentCloudSend, AFolderTreeIsSentAsTheWindowSendsIt)
{
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    const TripTree tree;
    const QString &inner = tree.inner;
    const QJsonArray &directories = tree.directories;
    QJsonObject p = tree.params(sender);
    const auto [ok, error] = sender.begin_send(p);
    ASSERT_TRUE(ok) << error.toStdString();
    const DesktopTransferQueueRecord parent = *sender.parent_row();
    EXPECT_EQ(parent.display_name, QStringLiteral("4 files, 3 folders"));
    const QString key_text = *sender.secrets->read_text(parent.secret_ref, nullptr);
    const auto admission = cloud_sender_admission_from_parent_draft(parent, key_text, kOwner, nullptr, true);
    ASSERT_TRUE(admission.has_value());
    EXPECT_EQ(admission->version, 2);
    EXPECT_EQ(admission->directories, directories);
    ASSERT_EQ(admission->files.size(), 4);
    EXPECT_EQ(admission->files.at(2).name, QStringLiteral("Ökonomie 1.bin"));
    EXPECT_EQ(admission->files.at(2).parent_id, inner);
    ASSERT_TRUE(vf::test_support::wait_until([&] { return sender.parent_row()->state == S::completed; }, 60000))
        << sender.dump();
    EXPECT_EQ(sender.routes(parent.transfer_id).count(QStringLiteral("seal")), 1);
    EXPECT_EQ(sender.h->store.transfer_queue_records().size(), 5u);
}

TEST(AgentCloudSend, APauseStoredByAnotherConnectionWhileTheSealIsAnsweredIsKept)
{
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    sender.host.service().hold_cloud(QStringLiteral("seal"));
    const auto [ok, error] = sender.begin_send(sender.params({sender.file_json(QStringLiteral("a.bin"), 4096)}));
    ASSERT_TRUE(ok) << error.toStdString();
    const QString queue_id = sender.parent_row()->queue_id;
    const QString transfer_id = sender.parent_row()->transfer_id;
    // Another connection pauses the row in the store while the parent waits for the held seal;
    // the finalization waits in a nested event loop, so the pause comes from a timer in it.
    DesktopTransferQueueRecord paused;
    bool stored_pause = false;
    QTimer meanwhile;
    meanwhile.setInterval(5);
    QObject::connect(&meanwhile, &QTimer::timeout, [&] {
        if (stored_pause || !sender.h->impl().finishing_cloud_parents.contains(queue_id)
            || !sender.routes(transfer_id).contains(QStringLiteral("confirm")))
            return;
        paused = *sender.parent_row();
        paused.user_paused = true;
        paused.state = S::paused;
        stored_pause = sender.h->store.save_transfer_queue_record(paused);
        sender.host.service().release_cloud();
    });
    meanwhile.start();
    ASSERT_TRUE(vf::test_support::wait_until([&] {
        const auto *row = sender.h->impl().relay_queue_record_by_id(queue_id);
        return stored_pause && row != nullptr && row->user_paused;
    }, 60000)) << sender.dump();
    meanwhile.stop();
    const DesktopTransferQueueRecord after = *sender.parent_row();
    EXPECT_EQ(after.state, S::paused);
    EXPECT_TRUE(after.user_paused);
    EXPECT_EQ(after.payload_json, paused.payload_json);
}

} // namespace agent_cloud_send_test

namespace agent_cloud_send_test {

// The account changes while the service answers the create: the answer is refused and the draft
// stays listed for the start-up recovery, its secret with it.
TEST(AgentCloudSend, AnAccountChangeDuringTheCreateEndsTheAdmission)
{
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    sender.host.service().hold_cloud(QStringLiteral("create"));
    bool switched = false;
    QTimer meanwhile;
    meanwhile.setInterval(5);
    QObject::connect(&meanwhile, &QTimer::timeout, [&] {
        if (switched || !sender.parent_row())
            return;
        sender.owner = QStringLiteral("account-bob");
        switched = true;
        sender.host.service().release_cloud();
    });
    meanwhile.start();
    const auto [ok, error] = sender.begin_send(sender.params({sender.file_json(QStringLiteral("a.bin"), 4096)}));
    meanwhile.stop();
    ASSERT_TRUE(switched);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, QStringLiteral("Cloud transfer admission is no longer current."));
    const auto rows = sender.h->store.transfer_queue_records();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().state, S::running);
    EXPECT_FALSE(json_object_from_compact(rows.front().payload_json).value(QStringLiteral("cloud_admitted")).toBool());
    EXPECT_TRUE(sender.secrets->read_text(rows.front().secret_ref, nullptr).has_value());
}

// A stored recipient parent: its safe state, its sealed local state and the key text that opens it.
struct RecipientParent
{
    QString transfer_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QString file_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QByteArray key = QByteArray(32, '\x5a');
    QString key_text = vorlen::desktop::agent_detail::bundle_local_state_key_text(key);
    QByteArray job_key = QByteArray(32, '\x21');

    QJsonObject descriptor(qint64 version = 1) const
    {
        return QJsonObject{
            {QStringLiteral("version"), version},
            {QStringLiteral("transport"), QStringLiteral("cloud_backed")},
            {QStringLiteral("transfer_id"), transfer_id},
            {QStringLiteral("generation"), 1},
            {QStringLiteral("frames_per_segment"), 32},
            {QStringLiteral("files"),
                QJsonArray{QJsonObject{{QStringLiteral("file_id"), file_id}, {QStringLiteral("name"), QStringLiteral("a.bin")},
                    {QStringLiteral("size"), QStringLiteral("5")}}}},
        };
    }
    QJsonObject local(qint64 version = 1) const
    {
        return QJsonObject{
            {QStringLiteral("locator"), QStringLiteral("bG9jYXRvci1ieXRlcy0xNg")},
            {QStringLiteral("password"), QStringLiteral("pw")},
            {QStringLiteral("job_key"),
                QString::fromLatin1(job_key.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))},
            {QStringLiteral("link_version"), version},
            {QStringLiteral("descriptor"), descriptor(version)},
            {QStringLiteral("max_concurrent_relay_streams"), 4},
            {QStringLiteral("api_origin"), QStringLiteral("https://api.example.test")},
            {QStringLiteral("edge_origin"), QStringLiteral("https://edge.example.test")},
        };
    }
    DesktopTransferQueueRecord record(const QJsonObject &local_state, qint32 schema = 1, qint32 streams = 4,
        bool marker = true, vorlen::desktop::relay::RelayTransferDirection direction
        = vorlen::desktop::relay::RelayTransferDirection::receive) const
    {
        vorlen::desktop::relay::RelayBundleSafeState safe;
        safe.schema_version = schema;
        safe.bundle_id = transfer_id;
        safe.total_size = 5;
        safe.max_concurrent_relay_streams = streams;
        safe.direction = direction;
        vorlen::desktop::relay::RelayBundleChildSafeState child;
        child.child_id = file_id;
        child.size = 5;
        safe.children.append(child);
        DesktopTransferQueueRecord r;
        r.queue_id = QStringLiteral("relay:cloud-receive-parent:") + transfer_id;
        r.transfer_id = transfer_id;
        r.batch_id = transfer_id;
        QJsonObject payload{{QStringLiteral("bundle_safe_state"), vorlen::desktop::relay::relay_bundle_safe_state_to_json(safe)}};
        if (marker)
            payload.insert(QStringLiteral("cloud_recipient_parent"), true);
        r.payload_json = compact_json(payload);
        EXPECT_TRUE(store_bundle_local_state(&r, key, local_state));
        return r;
    }
};

TEST(AgentCloudReceive, ARecipientParentRebuildsItsPreviewAndRefusesEveryDamagedPart)
{
    const RecipientParent p;
    QString message = QStringLiteral("earlier");
    const auto preview = cloud_recipient_preview_from_parent_draft(p.record(p.local()), p.key_text, &message);
    ASSERT_TRUE(preview.has_value());
    EXPECT_EQ(message, QStringLiteral("earlier"));
    EXPECT_EQ(preview->transfer_id, p.transfer_id);
    EXPECT_EQ(preview->job_key, p.job_key);
    EXPECT_EQ(preview->recipient_capability, vorlen::native::cloud_transfer::recipient_capability(p.job_key, p.transfer_id));
    EXPECT_EQ(preview->recipient_capability.size(), 32);
    EXPECT_EQ(preview->password, QStringLiteral("pw"));
    EXPECT_EQ(preview->descriptor, p.descriptor());
    EXPECT_EQ(preview->max_concurrent_relay_streams, 4);
    EXPECT_EQ(preview->api_origin, QUrl(QStringLiteral("https://api.example.test")));
    EXPECT_EQ(preview->edge_origin, QUrl(QStringLiteral("https://edge.example.test")));

    const auto with = [&p](const std::function<void(QJsonObject &)> &change) {
        QJsonObject l = p.local();
        change(l);
        return l;
    };
    const QString draft = QStringLiteral("Cloud download draft is invalid.");
    const QString streams = QStringLiteral("Cloud download concurrency is invalid.");
    const QString credentials = QStringLiteral("Cloud download credentials are invalid.");
    const auto set = [](const char *k, QJsonValue v) {
        return [k, v](QJsonObject &l) { l.insert(QLatin1String(k), v); };
    };
    struct Case
    {
        const char *name;
        DesktopTransferQueueRecord record;
        QString key_text;
        QString message;
    };
    QJsonObject no_version = p.local();
    no_version.remove(QStringLiteral("link_version"));
    DesktopTransferQueueRecord other_bundle = p.record(p.local());
    other_bundle.transfer_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const std::vector<Case> cases{
        {"empty key text", p.record(p.local()), QString(), draft},
        {"padded key text", p.record(p.local()), p.key_text + QStringLiteral("="), draft},
        {"key text not base64url", p.record(p.local()), QString(p.key_text).replace(0, 1, QStringLiteral("+")), draft},
        {"no marker", p.record(p.local(), 1, 4, false), p.key_text, draft},
        {"send direction", p.record(p.local(), 1, 4, true, vorlen::desktop::relay::RelayTransferDirection::send),
            p.key_text, draft},
        {"another transfer's record", other_bundle, p.key_text, draft},
        {"streams as text", p.record(with(set("max_concurrent_relay_streams", QStringLiteral("4")))), p.key_text, streams},
        {"streams 0", p.record(with(set("max_concurrent_relay_streams", 0))), p.key_text, streams},
        {"streams 11", p.record(with(set("max_concurrent_relay_streams", 11))), p.key_text, streams},
        {"streams 4.5", p.record(with(set("max_concurrent_relay_streams", 4.5))), p.key_text, streams},
        {"streams unlike the safe state", p.record(p.local(), 1, 3), p.key_text, streams},
        {"streams 10 on both", p.record(with(set("max_concurrent_relay_streams", 10)), 1, 10), p.key_text, {}},
        {"no link version", p.record(no_version), p.key_text, {}},
        {"folder parent with a files descriptor", p.record(with(set("link_version", 2)), 2), p.key_text, credentials},
        {"folder parent, no link version, files descriptor", p.record(no_version, 2), p.key_text, credentials},
        {"31-byte job key", p.record(with(set("job_key",
            QString::fromLatin1(QByteArray(31, 'k').toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))))),
            p.key_text, credentials},
        {"padded job key", p.record(with([&p](QJsonObject &l) {
            l.insert(QStringLiteral("job_key"), p.local().value(QStringLiteral("job_key")).toString() + QStringLiteral("="));
        })), p.key_text, credentials},
        {"empty locator", p.record(with(set("locator", QString()))), p.key_text, credentials},
        {"descriptor of another transfer", p.record(with([&p](QJsonObject &l) {
            QJsonObject d = p.descriptor();
            d.insert(QStringLiteral("transfer_id"), QUuid::createUuid().toString(QUuid::WithoutBraces));
            l.insert(QStringLiteral("descriptor"), d);
        })), p.key_text, credentials},
        {"descriptor with a hostile name", p.record(with([&p](QJsonObject &l) {
            QJsonObject d = p.descriptor();
            d.insert(QStringLiteral("files"), QJsonArray{QJsonObject{{QStringLiteral("file_id"), p.file_id},
                {QStringLiteral("name"), QStringLiteral("../x")}, {QStringLiteral("size"), QStringLiteral("5")}}});
            l.insert(QStringLiteral("descriptor"), d);
        })), p.key_text, credentials},
        {"blank api origin", p.record(with(set("api_origin", QString()))), p.key_text, credentials},
        {"edge origin not a URL", p.record(with(set("edge_origin", QStringLiteral("not a url")))), p.key_text, credentials},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString out = QStringLiteral("earlier");
        const auto rebuilt = cloud_recipient_preview_from_parent_draft(c.record, c.key_text, &out);
        EXPECT_EQ(rebuilt.has_value(), c.message.isEmpty());
        EXPECT_EQ(out, c.message.isEmpty() ? QStringLiteral("earlier") : c.message);
    }
    EXPECT_FALSE(cloud_recipient_preview_from_parent_draft(p.record(p.local()), QString(), nullptr).has_value());
}

} // namespace agent_cloud_send_test

namespace agent_cloud_send_test {

TEST(AgentCloudReceive, TheStagingFolderIsNewOrARealEmptyFolderAndNeverLeavesTheDestination)
{
    using vorlen::desktop::agent_detail::prepare_cloud_receive_staging;
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString name = QStringLiteral(".vorlenfile-cloud-") + id;
    enum class Before { nothing, empty_folder, hidden_entry, file, link_to_empty_folder, dangling_link };
    struct Case
    {
        const char *name;
        Before before;
        bool accepted;
        bool created;
    };
    const std::vector<Case> cases{
        {"nothing there", Before::nothing, true, true},
        {"a real empty folder", Before::empty_folder, true, false},
        {"a folder with a hidden entry", Before::hidden_entry, false, false},
        {"a file", Before::file, false, false},
        {"a link to an empty folder", Before::link_to_empty_folder, false, false},
        {"a dangling link", Before::dangling_link, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        const QDir top(root.path());
        ASSERT_TRUE(top.mkdir(QStringLiteral("dest")) && top.mkdir(QStringLiteral("elsewhere")));
        const QString destination = top.filePath(QStringLiteral("dest"));
        const QString staging = QDir(destination).filePath(name);
        switch (c.before) {
        case Before::nothing:
            break;
        case Before::empty_folder:
            ASSERT_TRUE(QDir(destination).mkdir(name));
            break;
        case Before::hidden_entry: {
            ASSERT_TRUE(QDir(destination).mkdir(name));
            QFile hidden(QDir(staging).filePath(QStringLiteral(".keep")));
            ASSERT_TRUE(hidden.open(QIODevice::WriteOnly));
            break;
        }
        case Before::file: {
            QFile file(staging);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            break;
        }
        case Before::link_to_empty_folder:
            ASSERT_TRUE(QFile::link(top.filePath(QStringLiteral("elsewhere")), staging));
            break;
        case Before::dangling_link:
            ASSERT_TRUE(QFile::link(top.filePath(QStringLiteral("missing")), staging));
            break;
        }
        bool created = !c.created;
        const QString prepared = prepare_cloud_receive_staging(destination, id, &created);
        EXPECT_EQ(!prepared.isEmpty(), c.accepted);
        EXPECT_EQ(created, c.created);
        if (c.accepted) {
            EXPECT_EQ(prepared, QDir::cleanPath(staging));
            const QFileInfo info(prepared);
            EXPECT_TRUE(info.isDir() && !info.isSymLink());
        }
        // Nothing was made beside the destination or through the link.
        EXPECT_EQ(top.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 2);
        EXPECT_TRUE(QDir(top.filePath(QStringLiteral("elsewhere"))).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
        EXPECT_FALSE(QFileInfo::exists(top.filePath(QStringLiteral("missing"))));
    }

    // A transfer id that is not a UUID names no folder at all.
    QTemporaryDir root;
    const QString destination = QDir(root.path()).filePath(QStringLiteral("dest"));
    ASSERT_TRUE(QDir().mkpath(destination));
    for (const QString &hostile : {QStringLiteral("../x"), QStringLiteral("a/b"), QString(), QStringLiteral("..")}) {
        SCOPED_TRACE(hostile.toStdString());
        bool created = true;
        EXPECT_TRUE(prepare_cloud_receive_staging(destination, hostile, &created).isEmpty());
        EXPECT_FALSE(created);
    }
    EXPECT_EQ(QDir(root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList{QStringLiteral("dest")});
    EXPECT_TRUE(QDir(destination).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

TEST(AgentCloudReceive, TheAdmittedParentRecordHoldsTheLinkOnlyInItsSealedStateAndRebuildsItsPreview)
{
    const RecipientParent p;
    vorlen::native::CloudRecipientPreview preview;
    preview.transfer_id = p.transfer_id;
    preview.locator = QStringLiteral("bG9jYXRvci1ieXRlcy0xNg");
    preview.password = QStringLiteral("s3cret-pass");
    preview.job_key = p.job_key;
    preview.recipient_capability = vorlen::native::cloud_transfer::recipient_capability(p.job_key, p.transfer_id);
    preview.descriptor = p.descriptor();
    preview.api_origin = QUrl(QStringLiteral("http://127.0.0.1:8080"));
    preview.edge_origin = QUrl(QStringLiteral("http://127.0.0.1:8081"));
    preview.max_concurrent_relay_streams = 3;

    const auto record = cloud_recipient_parent_record(
        preview, QStringLiteral("1 files"), QStringLiteral("/d/.vorlenfile-cloud-x"), QStringLiteral("7:9"), std::nullopt, p.key);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->queue_id, QStringLiteral("relay:cloud-receive-parent:") + p.transfer_id);
    EXPECT_EQ(record->state, S::running);
    EXPECT_EQ(record->direction, vorlen::desktop::DesktopTransferQueueDirection::receive);
    EXPECT_EQ(record->batch_id, p.transfer_id);
    EXPECT_TRUE(record->workspace_id.isEmpty());
    EXPECT_TRUE(record->secret_ref.startsWith(QStringLiteral("vf_relay_cloud_receive:")));
    EXPECT_FALSE(QUuid::fromString(record->secret_ref.mid(23)).isNull());
    // The plain payload names neither the key, the locator nor the password.
    for (const QString &secret : {preview.locator, preview.password, p.key_text,
             QString::fromLatin1(p.job_key.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))})
        EXPECT_FALSE(record->payload_json.contains(secret));
    const QJsonObject payload = json_object_from_compact(record->payload_json);
    EXPECT_TRUE(payload.value(QStringLiteral("cloud_receive_release_supported")).toBool());
    const auto safe = vorlen::desktop::relay::relay_bundle_safe_state_from_json(
        payload.value(QStringLiteral("bundle_safe_state")).toObject());
    ASSERT_TRUE(safe.has_value());
    EXPECT_EQ(safe->schema_version, 1);
    EXPECT_EQ(safe->total_size, 5);
    EXPECT_EQ(safe->max_concurrent_relay_streams, 3);
    ASSERT_EQ(safe->children.size(), 1);
    EXPECT_EQ(safe->children.front().child_id, p.file_id);
    const auto local = bundle_local_state_from_record(*record, p.key_text);
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->value(QStringLiteral("staging_path")).toString(), QStringLiteral("/d/.vorlenfile-cloud-x"));
    EXPECT_EQ(local->value(QStringLiteral("staging_directory_identity")).toString(), QStringLiteral("7:9"));
    EXPECT_FALSE(local->contains(QStringLiteral("directory_ownership")));

    QString error;
    const auto rebuilt = cloud_recipient_preview_from_parent_draft(*record, p.key_text, &error);
    ASSERT_TRUE(rebuilt.has_value()) << error.toStdString();
    EXPECT_EQ(rebuilt->locator, preview.locator);
    EXPECT_EQ(rebuilt->password, preview.password);
    EXPECT_EQ(rebuilt->job_key, preview.job_key);
    EXPECT_EQ(rebuilt->recipient_capability, preview.recipient_capability);
    EXPECT_EQ(rebuilt->descriptor, preview.descriptor);
    EXPECT_EQ(rebuilt->api_origin, preview.api_origin);
    EXPECT_EQ(rebuilt->edge_origin, preview.edge_origin);
    EXPECT_EQ(rebuilt->max_concurrent_relay_streams, 3);

    // Sizes and ids that do not read make no record.
    for (const QString &size : {QStringLiteral("-1"), QStringLiteral("9223372036854775808"), QStringLiteral("x")}) {
        SCOPED_TRACE(size.toStdString());
        vorlen::native::CloudRecipientPreview bad = preview;
        QJsonObject d = bad.descriptor;
        d.insert(QStringLiteral("files"), QJsonArray{QJsonObject{{QStringLiteral("file_id"), p.file_id},
            {QStringLiteral("name"), QStringLiteral("a.bin")}, {QStringLiteral("size"), size}}});
        bad.descriptor = d;
        EXPECT_FALSE(cloud_recipient_parent_record(bad, QStringLiteral("1 files"), {}, {}, std::nullopt, p.key).has_value());
    }
}

TEST(AgentCloudReceive, FlatDownloadNamesAreMadeSafeAndNeverTakeAnExistingOrEarlierName)
{
    using vorlen::desktop::agent_detail::cloud_receive_local_names;
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QDir dest(root.path());
    QFile existing(dest.filePath(QStringLiteral("report.pdf")));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.close();
    ASSERT_TRUE(QFile::link(dest.filePath(QStringLiteral("nowhere")), dest.filePath(QStringLiteral("notes"))));
    const auto files = [](const QStringList &names) {
        QJsonArray list;
        for (const QString &name : names)
            list.append(QJsonObject{{QStringLiteral("name"), name}});
        return list;
    };
    struct Case
    {
        const char *name;
        QStringList sent;
        QString named_file;
        std::optional<QStringList> expected;
    };
    const std::vector<Case> cases{
        {"free names kept", {QStringLiteral("a b.txt"), QStringLiteral("Grüße.txt")}, {},
         QStringList{QStringLiteral("a b.txt"), QStringLiteral("Grüße.txt")}},
        {"an existing file", {QStringLiteral("report.pdf")}, {}, QStringList{QStringLiteral("report (2).pdf")}},
        {"a dangling link counts", {QStringLiteral("notes")}, {}, QStringList{QStringLiteral("notes (2)")}},
        {"names equal but for case", {QStringLiteral("x.txt"), QStringLiteral("X.TXT")}, {},
         QStringList{QStringLiteral("x.txt"), QStringLiteral("X (2).TXT")}},
        {"the user's name for one file", {QStringLiteral("a.bin")}, QStringLiteral("chosen.bin"),
         QStringList{QStringLiteral("chosen.bin")}},
        {"the user's name taken: alternatives of the sender's", {QStringLiteral("a.bin")}, QStringLiteral("report.pdf"),
         QStringList{QStringLiteral("a (2).bin")}},
        {"a parent step", {QStringLiteral("../x")}, {}, std::nullopt},
        {"a folder path", {QStringLiteral("a/b")}, {}, std::nullopt},
        {"a dot", {QStringLiteral(".")}, {}, std::nullopt},
        {"a control character", {QStringLiteral("a\x01z")}, {}, std::nullopt},
        {"256 UTF-8 bytes", {QString(128, QChar(0x00e9))}, {}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cloud_receive_local_names(files(c.sent), dest.path(), c.named_file), c.expected);
    }
    // Nothing was made on the way.
    EXPECT_EQ(dest.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System).size(), 2);
}

TEST(AgentCloudReceive, TheDestinationIsAnExistingFolderOrOneFileNamedInOne)
{
    using vorlen::desktop::agent_detail::cloud_receive_destination;
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QDir top(root.path());
    ASSERT_TRUE(top.mkdir(QStringLiteral("dest")));
    const QString dest = top.filePath(QStringLiteral("dest"));
    const QString file_path = QDir(dest).filePath(QStringLiteral("chosen.bin"));
    const QString missing = top.filePath(QStringLiteral("missing/chosen.bin"));
    struct Case
    {
        const char *name;
        QString output;
        qsizetype files;
        bool folder;
        std::optional<QString> folder_out;
        QString named;
    };
    const std::vector<Case> cases{
        {"one file into a folder", dest, 1, false, dest, {}},
        {"one file under a name", file_path, 1, false, dest, QStringLiteral("chosen.bin")},
        {"several files into a folder", dest + QStringLiteral("/"), 3, false, dest, {}},
        {"several files under a file name", file_path, 2, false, std::nullopt, {}},
        {"a folder transfer under a file name", file_path, 1, true, std::nullopt, {}},
        {"a folder transfer into a folder", dest, 0, true, dest, {}},
        {"a missing folder", missing, 1, false, std::nullopt, {}},
        {"blank", QStringLiteral("  "), 1, false, std::nullopt, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto chosen = cloud_receive_destination(c.output, c.files, c.folder);
        EXPECT_EQ(chosen.has_value(), c.folder_out.has_value());
        if (!chosen || !c.folder_out)
            continue;
        EXPECT_EQ(chosen->folder, *c.folder_out);
        EXPECT_EQ(chosen->named_file, c.named);
    }
    EXPECT_FALSE(QFileInfo::exists(file_path));
    EXPECT_FALSE(QFileInfo::exists(top.filePath(QStringLiteral("missing"))));
}

} // namespace agent_cloud_send_test

namespace agent_cloud_send_test {

// The rows of one cloud send: its parent and its files, in stored order.
struct SendRows
{
    DesktopTransferQueueRecord parent;
    std::vector<DesktopTransferQueueRecord> files;
};

SendRows send_rows(CloudSender &sender, const QString &transfer_id)
{
    SendRows rows;
    for (const DesktopTransferQueueRecord &row : sender.h->store.transfer_queue_records()) {
        if (row.transfer_id == transfer_id && row.queue_id.startsWith(QStringLiteral("relay:cloud-parent:")))
            rows.parent = row;
        else if (row.batch_id == transfer_id)
            rows.files.push_back(row);
    }
    return rows;
}

bool revoke_pending(const DesktopTransferQueueRecord &row)
{
    return json_object_from_compact(row.payload_json).value(QStringLiteral("cloud_revoke_pending")).toBool();
}

bool revoked_at_service(CloudSender &sender, const QString &transfer_id)
{
    const QJsonObject transfer = sender.host.service().cloud_transfer(transfer_id);
    return transfer.value(QStringLiteral("revoked")).toBool()
        && transfer.value(QStringLiteral("record")).toObject().value(QStringLiteral("delivery_state")).toInt() == 5;
}

QString share_link(CloudSender &sender, const DesktopTransferQueueRecord &parent)
{
    const auto key_text = sender.secrets->read_text(parent.secret_ref, nullptr);
    const auto local = key_text ? bundle_local_state_from_record(parent, *key_text) : std::nullopt;
    return local ? local->value(QStringLiteral("share_url")).toString() : QString();
}

// A send held at its first segment's confirmation: admitted, its file still uploading.
QString start_held_send(CloudSender &sender)
{
    sender.host.service().hold_cloud(QStringLiteral("confirm"));
    const auto [ok, error] = sender.begin_send(sender.params({sender.file_json(QStringLiteral("a.bin"), 4096),
                                                              sender.file_json(QStringLiteral("b.bin"), 4096)}));
    EXPECT_TRUE(ok) << error.toStdString();
    const auto parent = sender.parent_row();
    if (!parent)
        return {};
    const QString transfer_id = parent->transfer_id;
    EXPECT_TRUE(vf::test_support::wait_until(
        [&] { return sender.routes(transfer_id).contains(QStringLiteral("confirm")); }, 30000));
    return transfer_id;
}

TEST(AgentCloudSendCancel, ARunningSendIsCancelledWithItsFilesInOneSaveAndRevokedOnce)
{
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    const QString transfer_id = start_held_send(sender);
    ASSERT_FALSE(transfer_id.isEmpty());
    const SendRows before = send_rows(sender, transfer_id);
    ASSERT_EQ(before.files.size(), 2u);

    EXPECT_TRUE(sender.h->service->cancel_bundle_queue_record(before.parent.queue_id));
    const SendRows after = send_rows(sender, transfer_id);
    EXPECT_EQ(after.parent.state, S::cancelled);
    EXPECT_FALSE(after.parent.user_paused);
    EXPECT_GT(after.parent.completed_at, 0);
    // The revocation was accepted at once: the marker is gone and no message stays.
    EXPECT_FALSE(revoke_pending(after.parent)) << after.parent.payload_json.toStdString();
    EXPECT_TRUE(after.parent.safe_error_message.isEmpty());
    for (const DesktopTransferQueueRecord &file : after.files)
        EXPECT_EQ(file.state, S::cancelled) << file.queue_id.toStdString();
    EXPECT_EQ(sender.routes(transfer_id).count(QStringLiteral("revoke")), 1);
    // The service refuses the transfer to recipients from now on.
    EXPECT_TRUE(revoked_at_service(sender, transfer_id));
    const QString link = share_link(sender, after.parent);
    ASSERT_FALSE(link.isEmpty());
    EXPECT_TRUE(sender.fetch_metadata(link).value(QStringLiteral("transfer_id")).toString().isEmpty());

    // A second cancel and later scheduler runs change nothing and revoke nothing again.
    sender.host.service().release_cloud();
    EXPECT_TRUE(sender.h->service->cancel_bundle_queue_record(before.parent.queue_id));
    sender.h->impl().schedule_relay_queue();
    EXPECT_EQ(sender.routes(transfer_id).count(QStringLiteral("revoke")), 1);
    EXPECT_EQ(send_rows(sender, transfer_id).parent.payload_json, after.parent.payload_json);
}

TEST(AgentCloudSendCancel, SignedOutTheRevocationWaitsAndGoesOutAfterSignIn)
{
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    const QString transfer_id = start_held_send(sender);
    ASSERT_FALSE(transfer_id.isEmpty());
    const QString queue_id = sender.parent_row()->queue_id;

    sender.session->clear_session();
    EXPECT_TRUE(sender.h->service->cancel_bundle_queue_record(queue_id));
    sender.host.service().release_cloud();
    const SendRows cancelled = send_rows(sender, transfer_id);
    EXPECT_EQ(cancelled.parent.state, S::cancelled);
    EXPECT_TRUE(revoke_pending(cancelled.parent));
    EXPECT_TRUE(cancelled.parent.safe_error_message.isEmpty());
    // Still signed out: every run tries, saves nothing and sends nothing.
    sender.h->impl().schedule_relay_queue();
    sender.h->impl().schedule_relay_queue();
    EXPECT_EQ(sender.parent_row()->payload_json, cancelled.parent.payload_json);
    EXPECT_EQ(sender.routes(transfer_id).count(QStringLiteral("revoke")), 0);
    // The window shows why the cancel is not finished yet.
    sender.h->impl().refresh_relay_state();
    bool shown = false;
    for (const auto &listed : sender.h->impl().state.transfers)
        shown = shown || (listed.queue_id == queue_id
                          && listed.safe_error_message == QStringLiteral("Cloud cancellation will retry after sign in."));
    EXPECT_TRUE(shown);

    QString error;
    ASSERT_TRUE(sender.session->adopt_rotated_session_cookie(sender.cookie, &error, false)) << error.toStdString();
    sender.h->impl().schedule_relay_queue();
    EXPECT_FALSE(revoke_pending(*sender.parent_row()));
    EXPECT_EQ(sender.routes(transfer_id).count(QStringLiteral("revoke")), 1);
    EXPECT_TRUE(revoked_at_service(sender, transfer_id));
}

// Each service answer of the revocation: what the parent keeps, and whether it is asked again.
TEST(AgentCloudSendCancel, RefusedRevocationsKeepTheMarkerAndAnAlreadyRevokedTransferCountsAsDone)
{
    struct Case
    {
        const char *name;
        int status;
        bool pending_after;
    };
    const Case cases[] = {
        {"service down", 503, true},
        {"already revoked", 404, false},
        {"refused", 409, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CloudSender sender;
        ASSERT_TRUE(sender.host.started());
        const QString transfer_id = start_held_send(sender);
        ASSERT_FALSE(transfer_id.isEmpty());
        const QString queue_id = sender.parent_row()->queue_id;
        vorlen::devservice::DevCloudFault fault;
        fault.route = QStringLiteral("revoke");
        fault.fault.status = c.status;
        sender.host.service().add_cloud_fault(fault);
        sender.h->impl().schedule_follow_up_timer.stop();
        EXPECT_TRUE(sender.h->service->cancel_bundle_queue_record(queue_id));
        sender.host.service().release_cloud();
        const DesktopTransferQueueRecord first = *sender.parent_row();
        EXPECT_EQ(first.state, S::cancelled);
        EXPECT_EQ(revoke_pending(first), c.pending_after);
        if (!c.pending_after) {
            EXPECT_TRUE(first.safe_error_message.isEmpty());
            continue;
        }
        // A fixed text, and a follow-up run armed; the next attempt is accepted and clears both.
        EXPECT_FALSE(first.safe_error_message.isEmpty());
        EXPECT_TRUE(sender.h->impl().schedule_follow_up_timer.isActive());
        sender.h->impl().schedule_relay_queue();
        const DesktopTransferQueueRecord second = *sender.parent_row();
        EXPECT_FALSE(revoke_pending(second));
        EXPECT_TRUE(second.safe_error_message.isEmpty());
        EXPECT_EQ(sender.routes(transfer_id).count(QStringLiteral("revoke")), 2);
    }
}

// The attempt finds the row changed or gone while the service answered: nothing is written
// over it and no retry is armed.
TEST(AgentCloudSendCancel, ARevocationOutcomeIsNotSavedOverARowChangedDuringTheCall)
{
    for (const bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "removed" : "origin changed");
        CloudSender sender;
        ASSERT_TRUE(sender.host.started());
        const QString transfer_id = start_held_send(sender);
        ASSERT_FALSE(transfer_id.isEmpty());
        const QString queue_id = sender.parent_row()->queue_id;
        sender.session->clear_session();
        EXPECT_TRUE(sender.h->service->cancel_bundle_queue_record(queue_id));
        sender.host.service().release_cloud();
        // The cancelled files' transports let go of them in their own time, and each report that
        // comes before starts a follow-up pass. Signed out nothing is revoked, so they settle here,
        // not inside the call below.
        auto &impl = sender.h->impl();
        const std::vector<DesktopTransferQueueRecord> files = send_rows(sender, transfer_id).files;
        ASSERT_TRUE(vf::test_support::wait_until([&] {
            for (const DesktopTransferQueueRecord &file : files)
                if (impl.send_runtime.transport && !impl.send_runtime.transport->is_quiescent(file.transfer_id))
                    return false;
            return !impl.schedule_follow_up_timer.isActive();
        }, 30000));
        QString error;
        ASSERT_TRUE(sender.session->adopt_rotated_session_cookie(sender.cookie, &error, false));

        sender.host.service().hold_cloud(QStringLiteral("revoke"));
        bool changed = false;
        QTimer meanwhile;
        meanwhile.setInterval(5);
        QObject::connect(&meanwhile, &QTimer::timeout, [&] {
            if (changed || !sender.routes(transfer_id).contains(QStringLiteral("revoke")))
                return;
            if (remove) {
                EXPECT_TRUE(sender.h->store.remove_transfer_queue_record(queue_id));
            } else {
                DesktopTransferQueueRecord moved = *sender.parent_row();
                QJsonObject payload = json_object_from_compact(moved.payload_json);
                payload.insert(QStringLiteral("cloud_api_origin"), QStringLiteral("https://elsewhere.example"));
                moved.payload_json = compact_json(payload);
                EXPECT_TRUE(sender.h->store.save_transfer_queue_record(moved));
            }
            changed = true;
            sender.host.service().release_cloud();
        });
        meanwhile.start();
        sender.h->impl().schedule_follow_up_timer.stop();
        (void)sender.h->impl().retry_pending_cloud_sender_revocation(queue_id);
        meanwhile.stop();
        ASSERT_TRUE(changed);
        EXPECT_FALSE(sender.h->impl().schedule_follow_up_timer.isActive());
        const auto row = sender.parent_row();
        EXPECT_EQ(row.has_value(), !remove);
        if (row) {
            EXPECT_TRUE(revoke_pending(*row));
            EXPECT_TRUE(row->safe_error_message.isEmpty());
        }
    }
}

} // namespace agent_cloud_send_test

namespace agent_cloud_send_test {

QJsonObject links_request(CloudSender &sender, const QString &method, const QJsonObject &params = {})
{
    QJsonObject answer;
    sender.h->service->handle_ipc(QJsonObject{{QStringLiteral("id"), QStringLiteral("links-1")},
                                              {QStringLiteral("method"), method},
                                              {QStringLiteral("params"), params}},
                                  [&answer](const QJsonObject &response) { answer = response; });
    return answer;
}

QString error_code(const QJsonObject &answer)
{
    return answer.value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toString();
}

QStringList link_ids(const QJsonObject &answer)
{
    QStringList ids;
    for (const QJsonValue &link : answer.value(QStringLiteral("result")).toObject().value(QStringLiteral("links")).toArray())
        ids << link.toObject().value(QStringLiteral("id")).toString();
    return ids;
}

std::vector<DesktopTransferQueueRecord> parents(CloudSender &sender)
{
    std::vector<DesktopTransferQueueRecord> list;
    for (const DesktopTransferQueueRecord &row : sender.h->store.transfer_queue_records())
        if (row.queue_id.startsWith(QStringLiteral("relay:cloud-parent:")))
            list.push_back(row);
    return list;
}

// Two finished sends of small files.
bool send_two(CloudSender &sender)
{
    for (int n = 0; n < 2; ++n) {
        if (!sender.begin_send(sender.params({sender.file_json(QStringLiteral("f%1.bin").arg(n), 100 + n)})).first)
            return false;
    }
    return vf::test_support::wait_until([&] {
        const auto list = parents(sender);
        return list.size() == 2 && std::all_of(list.begin(), list.end(),
                                               [](const auto &row) { return row.state == S::completed; });
    }, 60000);
}

TEST(AgentSavedCloudLinks, FinishedSendsAreListedInStoredOrderAndForgottenWithTheirFiles)
{
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    ASSERT_TRUE(send_two(sender)) << sender.dump();
    const auto sent = parents(sender);

    for (const QJsonValue &workspace : {QJsonValue(), QJsonValue(QString()), QJsonValue(QStringLiteral("private")),
                                       QJsonValue(QStringLiteral("private_workspace"))}) {
        QJsonObject params;
        if (!workspace.isUndefined())
            params.insert(QStringLiteral("workspace_id"), workspace);
        const QJsonObject answer = links_request(sender, QStringLiteral("cloudLinks.list"), params);
        ASSERT_TRUE(answer.value(QStringLiteral("ok")).toBool()) << error_code(answer).toStdString();
        EXPECT_EQ(link_ids(answer), (QStringList{sent[0].transfer_id, sent[1].transfer_id}));
    }
    const QJsonObject listed = links_request(sender, QStringLiteral("cloudLinks.list"));
    const QJsonObject result = listed.value(QStringLiteral("result")).toObject();
    EXPECT_TRUE(result.value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(result.value(QStringLiteral("error")).toString().isEmpty());
    EXPECT_FALSE(result.contains(QStringLiteral("snapshot")));
    const QJsonObject first = result.value(QStringLiteral("links")).toArray().at(0).toObject();
    EXPECT_EQ(first.size(), 10);
    EXPECT_EQ(first.value(QStringLiteral("share_url")).toString(), share_link(sender, sent[0]));
    EXPECT_EQ(first.value(QStringLiteral("friendly_name")).toString(), QStringLiteral("Holiday"));
    EXPECT_EQ(first.value(QStringLiteral("funding")).toString(), QStringLiteral("free_account"));
    EXPECT_EQ(first.value(QStringLiteral("logical_bytes")).toString(), QStringLiteral("100"));
    EXPECT_EQ(first.value(QStringLiteral("workspace_id")).toString(), QStringLiteral("private_workspace"));
    EXPECT_EQ(first.value(QStringLiteral("local_state")).toString(), QStringLiteral("completed"));
    EXPECT_EQ(first.value(QStringLiteral("created_at")).toString(), QString::number(sent[0].created_at));
    EXPECT_FALSE(first.value(QStringLiteral("history_only")).toBool());
    EXPECT_TRUE(first.value(QStringLiteral("can_forget")).toBool());

    // Both forgotten, the same id given twice counting once: parents and files go in one
    // transaction, their secrets to the clean-up, and the answer carries the new list.
    const int published = sender.h->published;
    const QJsonObject forgot = links_request(
        sender, QStringLiteral("cloudLinks.forget"),
        {{QStringLiteral("transfer_ids"), QJsonArray{sent[0].transfer_id, sent[1].transfer_id, sent[0].transfer_id}}});
    ASSERT_TRUE(forgot.value(QStringLiteral("ok")).toBool()) << error_code(forgot).toStdString();
    EXPECT_TRUE(link_ids(forgot).isEmpty());
    EXPECT_TRUE(forgot.value(QStringLiteral("result")).toObject().value(QStringLiteral("snapshot")).isObject());
    EXPECT_GT(sender.h->published, published);
    EXPECT_TRUE(sender.h->store.transfer_queue_records().empty()) << sender.dump();
    EXPECT_TRUE(sender.h->impl().state.relay_queue_records.empty());
    QSet<QString> handed;
    for (const auto &[refs, reason] : sender.cleaned)
        if (reason == QStringLiteral("cloud-queue-committed-clear"))
            for (const QString &ref : refs)
                handed.insert(ref);
    EXPECT_TRUE(handed.contains(sent[0].secret_ref));
    EXPECT_TRUE(handed.contains(sent[1].secret_ref));
    EXPECT_EQ(handed.size(), 4) << "two parents and their two files";
}

TEST(AgentSavedCloudLinks, SelectionsThatAreRefusedRemoveNothing)
{
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    ASSERT_TRUE(send_two(sender)) << sender.dump();
    const auto sent = parents(sender);
    // A cancelled send still owing its revocation is listed but cannot be forgotten.
    DesktopTransferQueueRecord pending = sent[1];
    QJsonObject payload = json_object_from_compact(pending.payload_json);
    payload.insert(QStringLiteral("cloud_revoke_pending"), true);
    pending.payload_json = compact_json(payload);
    pending.state = S::cancelled;
    ASSERT_TRUE(sender.h->impl().upsert_relay_queue_record(pending, true, false));
    // 101 forgettable copies of the first link, for the upper bound.
    QJsonArray many;
    for (int n = 0; n < 101; ++n) {
        DesktopTransferQueueRecord copy = sent[0];
        copy.queue_id = QStringLiteral("relay:cloud-parent:copy-%1").arg(n);
        copy.transfer_id = QStringLiteral("copy-%1").arg(n);
        copy.batch_id = copy.transfer_id;
        ASSERT_TRUE(sender.h->store.save_transfer_queue_record(copy));
        many.append(copy.transfer_id);
    }
    const QJsonObject listed = links_request(sender, QStringLiteral("cloudLinks.list"));
    ASSERT_EQ(link_ids(listed).size(), 103);
    EXPECT_FALSE(listed.value(QStringLiteral("result")).toObject().value(QStringLiteral("links")).toArray().at(1)
                     .toObject().value(QStringLiteral("can_forget")).toBool());

    struct Case
    {
        const char *name;
        QJsonValue ids;
        const char *code;
        const char *message;
    };
    const Case cases[] = {
        {"none", QJsonArray{}, "invalid_selection", "Select between 1 and 100 saved links."},
        {"absent", QJsonValue(), "invalid_selection", "Select between 1 and 100 saved links."},
        {"101 ids", many, "invalid_selection", "Select between 1 and 100 saved links."},
        {"unknown", QJsonArray{QStringLiteral("nope")}, "link_in_use",
         "A selected link is unavailable or still needed by a transfer or cleanup."},
        {"not text", QJsonArray{7}, "link_in_use",
         "A selected link is unavailable or still needed by a transfer or cleanup."},
        {"revocation owed", QJsonArray{sent[0].transfer_id, sent[1].transfer_id}, "link_in_use",
         "A selected link is unavailable or still needed by a transfer or cleanup."},
    };
    const std::size_t rows = sender.h->store.transfer_queue_records().size();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject params;
        if (!c.ids.isUndefined())
            params.insert(QStringLiteral("transfer_ids"), c.ids);
        const QJsonObject answer = links_request(sender, QStringLiteral("cloudLinks.forget"), params);
        EXPECT_FALSE(answer.value(QStringLiteral("ok")).toBool(true));
        EXPECT_EQ(error_code(answer), QString::fromLatin1(c.code));
        const QJsonObject error = answer.value(QStringLiteral("error")).toObject();
        EXPECT_EQ(error.value(QStringLiteral("message")).toString(), QString::fromLatin1(c.message));
        EXPECT_FALSE(error.value(QStringLiteral("retryable")).toBool(true));
        EXPECT_EQ(sender.h->store.transfer_queue_records().size(), rows);
    }
}

TEST(AgentSavedCloudLinks, OnlyThisAccountsReadableLinksAreListedAndAStaleScopeIsRefused)
{
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    ASSERT_TRUE(send_two(sender)) << sender.dump();
    const auto sent = parents(sender);

    // One unreadable secret: the other link, and the partial-read message.
    sender.secrets->fail(vorlen::test::InMemorySecureStore::Operation::read, QString(), 1);
    QJsonObject answer = links_request(sender, QStringLiteral("cloudLinks.list"));
    ASSERT_TRUE(answer.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(link_ids(answer), QStringList{sent[1].transfer_id});
    EXPECT_EQ(answer.value(QStringLiteral("result")).toObject().value(QStringLiteral("error")).toString(),
              QStringLiteral("Some saved Cloud links could not be read from protected storage."));

    // Another account of the same profile sees none of them.
    sender.owner = QStringLiteral("account-bob");
    answer = links_request(sender, QStringLiteral("cloudLinks.list"));
    ASSERT_TRUE(answer.value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(link_ids(answer).isEmpty());
    sender.owner = kOwner;

    // The runtime state cleared while the secrets are read: the answer is refused as stale and
    // a forget removes nothing.
    bool cleared = false;
    sender.secrets->set_before_operation([&](vorlen::test::InMemorySecureStore::Operation, const QString &) {
        if (!cleared) {
            cleared = true;
            ++sender.h->impl().queue_generation;
        }
    });
    for (const char *method : {"cloudLinks.list", "cloudLinks.forget"}) {
        cleared = false;
        answer = links_request(sender, QString::fromLatin1(method),
                               {{QStringLiteral("transfer_ids"), QJsonArray{sent[0].transfer_id}}});
        EXPECT_EQ(error_code(answer), QStringLiteral("stale_scope")) << method;
        EXPECT_TRUE(answer.value(QStringLiteral("error")).toObject().value(QStringLiteral("retryable")).toBool());
        EXPECT_EQ(answer.value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString(),
                  QStringLiteral("The saved Cloud link account changed. Refresh and try again."));
    }
    sender.secrets->set_before_operation({});
    EXPECT_EQ(parents(sender).size(), 2u);

    // Signed out, and without a state store.
    sender.h->session.signed_in = false;
    answer = links_request(sender, QStringLiteral("cloudLinks.list"));
    EXPECT_EQ(error_code(answer), QStringLiteral("authentication_required"));
    sender.h->session.signed_in = true;
    sender.h->session.state_store_open = false;
    answer = links_request(sender, QStringLiteral("cloudLinks.list"));
    EXPECT_EQ(error_code(answer), QStringLiteral("protected_storage_unavailable"));
    sender.h->session.state_store_open = true;
}

} // namespace agent_cloud_send_test

namespace agent_cloud_send_test {

// A send whose files all completed while its seal was refused: the receipts pass hands it over
// again once due, unless the parent is one it must leave alone.
TEST(AgentCloudSendReceipts, ASendWhoseFilesAllCompletedIsSealedByThePassUnlessItMustWait)
{
    struct Case
    {
        const char *name;
        std::function<void(DesktopTransferQueueRecord &, QJsonObject &)> change;
        bool sealed;
    };
    const Case cases[] = {
        {"due", [](DesktopTransferQueueRecord &, QJsonObject &) {}, true},
        {"paused by the runtime", [](DesktopTransferQueueRecord &row, QJsonObject &) { row.state = S::paused; }, true},
        {"paused by the user",
         [](DesktopTransferQueueRecord &row, QJsonObject &) {
             row.state = S::paused;
             row.user_paused = true;
         },
         false},
        {"revocation owed",
         [](DesktopTransferQueueRecord &, QJsonObject &payload) {
             payload.insert(QStringLiteral("cloud_revoke_pending"), true);
         },
         false},
        {"background upload",
         [](DesktopTransferQueueRecord &, QJsonObject &payload) {
             payload.insert(QStringLiteral("cloud_background_upload"), true);
         },
         false},
        {"not admitted",
         [](DesktopTransferQueueRecord &, QJsonObject &payload) { payload.remove(QStringLiteral("cloud_admitted")); },
         false},
        {"failed", [](DesktopTransferQueueRecord &row, QJsonObject &) { row.state = S::failed; }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CloudSender sender;
        ASSERT_TRUE(sender.host.started());
        vorlen::devservice::DevCloudFault fault;
        fault.route = QStringLiteral("seal");
        fault.fault.status = 503;
        sender.host.service().add_cloud_fault(fault);
        ASSERT_TRUE(sender.begin_send(sender.params({sender.file_json(QStringLiteral("a.bin"), 64)})).first);
        const QString transfer_id = sender.parent_row()->transfer_id;
        ASSERT_TRUE(vf::test_support::wait_until(
            [&] { return !sender.parent_row()->safe_error_message.isEmpty(); }, 30000));
        ASSERT_EQ(sender.routes(transfer_id).count(QStringLiteral("seal")), 1);

        DesktopTransferQueueRecord parent = *sender.parent_row();
        QJsonObject payload = json_object_from_compact(parent.payload_json);
        c.change(parent, payload);
        parent.payload_json = compact_json(payload);
        ASSERT_TRUE(sender.h->impl().upsert_relay_queue_record(parent, true, false));
        sender.h->clock->wall += 5;
        sender.h->impl().retry_completed_cloud_receipts();
        EXPECT_EQ(sender.routes(transfer_id).count(QStringLiteral("seal")), c.sealed ? 2 : 1);
        EXPECT_EQ(sender.parent_row()->state == S::completed, c.sealed);
    }
}

} // namespace agent_cloud_send_test

namespace agent_cloud_send_test {

QJsonObject local_state_vectors()
{
    QFile file(QStringLiteral(VF_CLOUD_LOCAL_STATE_VECTORS));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Recipient parents sealed by an independent tool: the removal of their row hands over exactly
// the staged rebind references the vector lists, then the parent's own.
TEST(AgentCloudLocalStateVectors, ARemovedRecipientParentHandsOverItsStagedRebindReferences)
{
    const QJsonArray cases = local_state_vectors().value(QStringLiteral("removal_refs")).toArray();
    ASSERT_GE(cases.size(), 5);
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(c.value(QStringLiteral("name")).toString().toStdString());
        auto secrets = std::make_shared<vorlen::test::InMemorySecureStore>();
        QList<QStringList> handed;
        vf::relay_test::RelayRuntimeHarness h;
        h.impl().secure_store = secrets.get();
        h.impl().clean_up_secrets = [&handed](const QList<QString> &refs, const QString &reason) {
            EXPECT_EQ(reason, QStringLiteral("cloud-queue-committed-clear"));
            handed.append(QStringList(refs.begin(), refs.end()));
        };
        DesktopTransferQueueRecord parent;
        parent.queue_id = QStringLiteral("relay:cloud-receive-parent:v");
        parent.product = vorlen::desktop::DesktopTransferQueueProduct::relay;
        parent.direction = vorlen::desktop::DesktopTransferQueueDirection::receive;
        parent.state = S::cancelled;
        parent.workspace_id = QStringLiteral("private");
        parent.created_at = 1'700'000'000;
        parent.updated_at = 1'700'000'000;
        parent.completed_at = 1'700'000'100;
        parent.secret_ref = c.value(QStringLiteral("secret_ref")).toString();
        parent.payload_json = c.value(QStringLiteral("payload_json")).toString();
        ASSERT_TRUE(secrets->write_text(parent.secret_ref, c.value(QStringLiteral("key_text")).toString(), nullptr));
        ASSERT_TRUE(h.impl().upsert_relay_queue_record(parent, false, false));
        h.service->apply_persisted_queue_removal(parent);
        QStringList expected;
        for (const QJsonValue &ref : c.value(QStringLiteral("refs")).toArray())
            expected << ref.toString();
        ASSERT_EQ(handed.size(), 1);
        EXPECT_EQ(handed.front(), expected);
        EXPECT_EQ(h.impl().relay_queue_record_by_id(parent.queue_id), nullptr);
        h.impl().secure_store = nullptr;
    }
}

TEST(AgentCloudLocalStateVectors, OnlyAJsonTrueRevocationMarkerKeepsAFinishedSendFromBeingForgotten)
{
    const QJsonArray cases = local_state_vectors().value(QStringLiteral("revoke_pending")).toArray();
    ASSERT_GE(cases.size(), 5);
    vf::relay_test::RelayRuntimeHarness h;
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(c.value(QStringLiteral("name")).toString().toStdString());
        DesktopTransferQueueRecord parent;
        parent.queue_id = QStringLiteral("relay:cloud-parent:v");
        parent.transfer_id = QStringLiteral("v");
        parent.state = S::cancelled;
        parent.payload_json = c.value(QStringLiteral("payload_json")).toString();
        EXPECT_EQ(h.impl().can_forget_cloud_parent(parent, {parent}), c.value(QStringLiteral("can_forget")).toBool());
    }
}

} // namespace agent_cloud_send_test

namespace agent_cloud_send_test {

// Another writer holds the database while the forget runs: nothing is removed, and the answer
// says so with the store's text and may be tried again.
TEST(AgentSavedCloudLinks, AForgetTheStoreCannotCommitRemovesNothingAndMayBeRetried)
{
    vorlen::desktop::state_store::set_busy_timeout_ms_for_testing(50);
    const auto restore_timeout = qScopeGuard(
        [] { vorlen::desktop::state_store::set_busy_timeout_ms_for_testing(vorlen::desktop::state_store::kBusyTimeoutMs); });
    auto secrets = std::make_shared<vorlen::test::InMemorySecureStore>();
    vorlen::desktop::agent_detail::AgentRelayRuntimeService::Dependencies dependencies;
    dependencies.secure_store = secrets.get();
    dependencies.active_account_id = [] { return kOwner; };
    vf::relay_test::RelayRuntimeHarness h(std::move(dependencies));
    h.session.signed_in = true;

    // One finished, admitted send of this account, sealed as the send road seals it.
    vorlen::desktop::relay::RelayBundleSafeState safe;
    safe.schema_version = 2;
    safe.bundle_id = QStringLiteral("5d1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7");
    DesktopTransferQueueRecord parent;
    parent.queue_id = QStringLiteral("relay:cloud-parent:") + safe.bundle_id;
    parent.product = vorlen::desktop::DesktopTransferQueueProduct::relay;
    parent.direction = vorlen::desktop::DesktopTransferQueueDirection::send;
    parent.state = S::completed;
    parent.workspace_id = QStringLiteral("private");
    parent.transfer_id = safe.bundle_id;
    parent.batch_id = safe.bundle_id;
    parent.secret_ref = QStringLiteral("vf_relay_bundle:") + safe.bundle_id;
    parent.created_at = 1'700'000'000;
    parent.updated_at = 1'700'000'000;
    parent.completed_at = 1'700'000'100;
    parent.payload_json = compact_json(QJsonObject{
        {QStringLiteral("bundle"), true}, {QStringLiteral("cloud_parent_draft"), true},
        {QStringLiteral("cloud_admitted"), true},
        {QStringLiteral("cloud_api_origin"), QStringLiteral("https://cloud.example.test")},
        {QStringLiteral("bundle_safe_state"), vorlen::desktop::relay::relay_bundle_safe_state_to_json(safe)}});
    const QByteArray key(32, 'q');
    ASSERT_TRUE(store_bundle_local_state(
        &parent, key,
        QJsonObject{{QStringLiteral("owner_identity"), kOwner},
                    {QStringLiteral("locator"), vorlen::desktop::relay::relay_base64url_encode(QByteArray(16, 'l'))},
                    {QStringLiteral("job_key"), vorlen::desktop::relay::relay_base64url_encode(QByteArray(32, 'j'))},
                    {QStringLiteral("cloud_create_body"), QJsonObject{{QStringLiteral("friendly_name"), QStringLiteral("Kept")}}}}));
    ASSERT_TRUE(secrets->write_text(parent.secret_ref, vorlen::desktop::agent_detail::bundle_local_state_key_text(key), nullptr));
    ASSERT_TRUE(h.impl().upsert_relay_queue_record(parent, true, false));
    const QJsonObject forget{{QStringLiteral("transfer_ids"), QJsonArray{parent.transfer_id}}};
    const auto ask = [&](const QString &method, const QJsonObject &params) {
        QJsonObject answer;
        h.service->handle_ipc(QJsonObject{{QStringLiteral("id"), QStringLiteral("f")},
                                          {QStringLiteral("method"), method},
                                          {QStringLiteral("params"), params}},
                              [&answer](const QJsonObject &response) { answer = response; });
        return answer;
    };
    ASSERT_EQ(link_ids(ask(QStringLiteral("cloudLinks.list"), {})), QStringList{parent.transfer_id});

    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(h.store.database_path().toUtf8().constData(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const QJsonObject refused = ask(QStringLiteral("cloudLinks.forget"), forget);
    EXPECT_EQ(error_code(refused), QStringLiteral("link_forget_failed"));
    const QJsonObject error = refused.value(QStringLiteral("error")).toObject();
    EXPECT_TRUE(error.value(QStringLiteral("retryable")).toBool());
    EXPECT_FALSE(error.value(QStringLiteral("message")).toString().isEmpty());
    EXPECT_TRUE(h.store.transfer_queue_record(parent.queue_id).has_value());
    EXPECT_NE(h.impl().relay_queue_record_by_id(parent.queue_id), nullptr);
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    const QJsonObject forgot = ask(QStringLiteral("cloudLinks.forget"), forget);
    ASSERT_TRUE(forgot.value(QStringLiteral("ok")).toBool()) << error_code(forgot).toStdString();
    EXPECT_FALSE(h.store.transfer_queue_record(parent.queue_id).has_value());
    EXPECT_EQ(h.impl().relay_queue_record_by_id(parent.queue_id), nullptr);
}

} // namespace agent_cloud_send_test

namespace agent_cloud_send_test {

using vorlen::desktop::DesktopTransferQueueDirection;

// The answer's "ok" to "relay.beginReceive", and the receive error the runtime holds afterwards.
std::pair<bool, QString> begin_receive(CloudSender &side, const QJsonObject &params)
{
    std::optional<bool> ok;
    side.h->service->handle_ipc(QJsonObject{{QStringLiteral("id"), QStringLiteral("receive-1")},
                                            {QStringLiteral("method"), QStringLiteral("relay.beginReceive")},
                                            {QStringLiteral("params"), params}},
                                [&ok](const QJsonObject &response) {
                                    ok = response.value(QStringLiteral("result")).toObject().value(
                                        QStringLiteral("ok")).toBool();
                                });
    EXPECT_TRUE(vf::test_support::wait_until([&] { return ok.has_value(); }, 30000));
    return {ok.value_or(false), side.h->impl().state.receive_error};
}

// Sends `p` and waits for its seal; the link as the sender's own row shows it.
QString sent_link(CloudSender &side, const QJsonObject &p)
{
    const auto [ok, error] = side.begin_send(p);
    EXPECT_TRUE(ok) << error.toStdString();
    EXPECT_TRUE(vf::test_support::wait_until(
        [&] { return side.parent_row() && side.parent_row()->state == S::completed; }, 60000))
        << side.dump();
    side.h->impl().refresh_relay_state();
    for (const auto &listed : side.h->impl().state.transfers)
        if (listed.direction == vorlen::desktop::relay::RelayTransferDirection::send)
            return listed.share_url.toString(QUrl::FullyEncoded);
    return {};
}

std::vector<DesktopTransferQueueRecord> receive_rows(CloudSender &side)
{
    std::vector<DesktopTransferQueueRecord> rows;
    for (const DesktopTransferQueueRecord &row : side.h->store.transfer_queue_records())
        if (row.direction == DesktopTransferQueueDirection::receive)
            rows.push_back(row);
    return rows;
}

QStringList entries_of(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

QByteArray bytes_of(const QString &path)
{
    QFile in(path);
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

// The agent restores its rows before the saved session is back, and a finished send then
// changes no more: nothing but the retry shows its row, with its link, once signed in.
TEST(AgentCloudSend, ASendRestoredBeforeItsSessionShowsItsLinkOnceSignedIn)
{
    QObject timers;
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    const QString link = sent_link(sender, sender.params({sender.file_json(QStringLiteral("a.bin"), 5)}));
    ASSERT_FALSE(link.isEmpty());
    sender.start(false);
    auto &impl = sender.h->impl();
    impl.timer_context = &timers;
    impl.refresh_relay_state();
    const auto shown = [&]() -> std::optional<QString> {
        for (const auto &listed : impl.state.transfers)
            if (listed.direction == vorlen::desktop::relay::RelayTransferDirection::send)
                return listed.share_url.toString(QUrl::FullyEncoded);
        return std::nullopt;
    };
    EXPECT_FALSE(shown().has_value());
    EXPECT_TRUE(impl.presentation_retry_armed);

    // Still signed out: the retry reads nothing and waits again.
    impl.retry_bundle_presentations();
    EXPECT_FALSE(shown().has_value());
    EXPECT_TRUE(impl.presentation_retry_armed);

    sender.h->session.signed_in = true;
    impl.retry_bundle_presentations();
    EXPECT_EQ(shown().value_or(QString()), link);
    EXPECT_FALSE(impl.presentation_retry_armed);
    impl.timer_context = nullptr;
}

TEST(AgentCloudReceive, ALinkIsSetUpAsOneParentWithItsFilesAndTheFilesArePlaced)
{
    CloudSender side;
    ASSERT_TRUE(side.host.started());
    const QJsonArray files{side.file_json(QStringLiteral("a.bin"), 1048576 + 17),
                           side.file_json(QStringLiteral("b.bin"), 5)};
    const QString link = sent_link(side, side.params(files));
    ASSERT_FALSE(link.isEmpty());
    const QString transfer_id = side.parent_row()->transfer_id;

    QTemporaryDir into;
    // A name the folder holds already is not taken over.
    {
        QFile taken(QDir(into.path()).filePath(QStringLiteral("b.bin")));
        ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
        taken.write("mine");
    }
    const QStringList secrets_before = side.secrets->keys();
    const auto [ok, error] = begin_receive(
        side, QJsonObject{{QStringLiteral("download_link"), QStringLiteral("  ") + link + QStringLiteral(" ")},
                          {QStringLiteral("output_path"), into.path()}});
    ASSERT_TRUE(ok) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());

    const auto rows = receive_rows(side);
    ASSERT_EQ(rows.size(), 3u);
    const DesktopTransferQueueRecord &parent = rows.front().queue_id.startsWith(QStringLiteral("relay:cloud-receive-parent:"))
        ? rows.front()
        : *std::find_if(rows.begin(), rows.end(), [](const auto &r) {
              return r.queue_id.startsWith(QStringLiteral("relay:cloud-receive-parent:"));
          });
    EXPECT_EQ(parent.queue_id, QStringLiteral("relay:cloud-receive-parent:") + transfer_id);
    EXPECT_EQ(parent.display_name, QStringLiteral("2 files"));
    EXPECT_EQ(parent.state, S::running);
    EXPECT_EQ(parent.batch_id, transfer_id);
    const auto key_text = side.secrets->read_text(parent.secret_ref, nullptr);
    ASSERT_TRUE(key_text.has_value());
    QString rebuild_error;
    const auto preview = cloud_recipient_preview_from_parent_draft(parent, *key_text, &rebuild_error);
    ASSERT_TRUE(preview.has_value()) << rebuild_error.toStdString();
    EXPECT_EQ(preview->transfer_id, transfer_id);
    const auto local = bundle_local_state_from_record(parent, *key_text);
    ASSERT_TRUE(local.has_value());
    const QString staging = local->value(QStringLiteral("staging_path")).toString();
    EXPECT_EQ(staging, QDir(into.path()).filePath(QStringLiteral(".vorlenfile-cloud-") + transfer_id));
    EXPECT_TRUE(QFileInfo(staging).isDir());
    EXPECT_FALSE(local->value(QStringLiteral("staging_directory_identity")).toString().isEmpty());
    // Neither the locator, the key nor the password in any clear payload.
    const QString job_key = local->value(QStringLiteral("job_key")).toString();
    ASSERT_EQ(job_key.size(), 43);
    QStringList outputs;
    QSet<QString> child_refs;
    for (const DesktopTransferQueueRecord &row : rows) {
        EXPECT_FALSE(row.payload_json.contains(job_key)) << row.queue_id.toStdString();
        EXPECT_FALSE(row.payload_json.contains(preview->locator)) << row.queue_id.toStdString();
        if (row.queue_id == parent.queue_id)
            continue;
        // Saved queued; the scheduler may have launched it already.
        EXPECT_TRUE(row.state == S::queued || row.state == S::running) << int(row.state);
        EXPECT_EQ(row.batch_id, transfer_id);
        EXPECT_TRUE(row.queue_id.startsWith(QStringLiteral("relay:cloud-receive:%1:").arg(transfer_id)));
        const QJsonObject payload = json_object_from_compact(row.payload_json);
        EXPECT_EQ(payload.value(QStringLiteral("transport_mode")).toString(), QStringLiteral("cloud_backed"));
        EXPECT_EQ(payload.value(QStringLiteral("funding")).toString(), QStringLiteral("recipient"));
        EXPECT_EQ(payload.value(QStringLiteral("cloud_parent_transfer_id")).toString(), transfer_id);
        const auto envelope = vorlen::desktop_agent::CloudRelayQueueAdapter::envelope_from_payload(
            payload, vorlen::native::CloudCheckpointDirection::receive, nullptr, true);
        ASSERT_TRUE(envelope.has_value()) << row.payload_json.toStdString();
        EXPECT_EQ(envelope->partial_path, QDir(staging).filePath(envelope->file_id + QStringLiteral(".part")));
        EXPECT_EQ(payload.value(QStringLiteral("output_path")).toString(), envelope->output_path);
        EXPECT_TRUE(envelope->owner_identity.startsWith(QStringLiteral("recipient:")));
        outputs.append(envelope->output_path);
        child_refs.insert(row.secret_ref);
    }
    EXPECT_EQ(outputs, (QStringList{QDir(into.path()).filePath(QStringLiteral("a.bin")),
                                    QDir(into.path()).filePath(QStringLiteral("b (2).bin"))}));
    // One checkpoint secret per file and the parent's key: the only secrets the set-up added.
    QSet<QString> added;
    for (const QString &key : side.secrets->keys())
        if (!secrets_before.contains(key))
            added.insert(key);
    for (const QString &ref : child_refs)
        EXPECT_TRUE(std::any_of(added.begin(), added.end(), [&ref](const QString &k) { return k.startsWith(ref); }))
            << ref.toStdString();
    EXPECT_TRUE(added.contains(parent.secret_ref));

    // The same link again, while this one is in Transfers, is refused and changes nothing.
    const auto again = begin_receive(
        side, QJsonObject{{QStringLiteral("download_link"), link}, {QStringLiteral("output_path"), into.path()}});
    EXPECT_FALSE(again.first);
    EXPECT_EQ(again.second, QStringLiteral("This Cloud download is already in Transfers."));

    // The files download through the cloud transport into the staging folder and are placed.
    ASSERT_TRUE(vf::test_support::wait_until([&] {
        int completed = 0;
        for (const DesktopTransferQueueRecord &row : receive_rows(side))
            completed += row.queue_id != parent.queue_id && row.state == S::completed;
        return completed == 2;
    }, 60000)) << side.dump();
    EXPECT_EQ(vf::test_support::sha256_of(bytes_of(outputs.at(0))),
              vf::test_support::sha256_of(bytes_of(files.at(0)[u"local_path"].toString())));
    EXPECT_EQ(bytes_of(outputs.at(1)), bytes_of(files.at(1)[u"local_path"].toString()));
    EXPECT_EQ(bytes_of(QDir(into.path()).filePath(QStringLiteral("b.bin"))), QByteArray("mine"));
    EXPECT_TRUE(entries_of(staging).filter(QStringLiteral(".part")).isEmpty()) << entries_of(staging).join(u',').toStdString();
    // One row in the list stands for the whole download.
    side.h->impl().refresh_relay_state();
    int receive_listed = 0;
    for (const auto &listed : side.h->impl().state.transfers)
        receive_listed += listed.direction == vorlen::desktop::relay::RelayTransferDirection::receive;
    EXPECT_EQ(receive_listed, 1);
}

} // namespace agent_cloud_send_test

namespace agent_cloud_send_test {

QString b64url(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Creates a transfer at the service as a hostile sender would: the descriptor sealed with the
// protocol's own rules but none of its checks. Answers the link.
QString hostile_link(CloudSender &side, const QJsonObject &descriptor_files, const QString &transfer_id)
{
    namespace d = vorlen::native::cloud_transfer::detail;
    const QByteArray job_key = vorlen::crypto::relay_random_bytes(32);
    const QString locator = b64url(vorlen::crypto::relay_random_bytes(16));
    const QByteArray nonce = vorlen::crypto::relay_random_bytes(24);
    QJsonObject descriptor = descriptor_files;
    descriptor.insert(QStringLiteral("transport"), QStringLiteral("cloud_backed"));
    descriptor.insert(QStringLiteral("transfer_id"), transfer_id);
    descriptor.insert(QStringLiteral("generation"), 1);
    descriptor.insert(QStringLiteral("frames_per_segment"), 32);
    const QByteArray document_key = d::hkdf(job_key, d::label(vorlen::crypto::labels::kCloudDescriptorKey));
    const QByteArray sealed = nonce
        + vorlen::crypto::xchacha20poly1305_seal(document_key, nonce,
              d::label(vorlen::crypto::labels::kCloudDescriptorAad) + locator.toUtf8(), d::compact(descriptor));
    const QJsonObject body{
        {QStringLiteral("funding"), QStringLiteral("free_account")},
        {QStringLiteral("workspace_id"), QStringLiteral("private_workspace")},
        {QStringLiteral("friendly_name"), QString()},
        {QStringLiteral("password"), QString()},
        {QStringLiteral("retention_seconds"), 604800},
        {QStringLiteral("encrypted_descriptor"), b64url(sealed)},
        {QStringLiteral("version"), 1},
        {QStringLiteral("transport"), QStringLiteral("cloud_backed")},
        {QStringLiteral("cloud_policy_accepted"), true},
        {QStringLiteral("transfer_id"), transfer_id},
        {QStringLiteral("locator_hash"), QString::fromLatin1(vorlen::crypto::sha256(locator.toUtf8()).toHex())},
        {QStringLiteral("recipient_capability_hash"),
            QString::fromLatin1(vorlen::crypto::sha256(
                vorlen::native::cloud_transfer::recipient_capability(job_key, transfer_id)).toHex())},
        {QStringLiteral("frames_per_segment"), 32},
        {QStringLiteral("files"), QJsonArray{QJsonObject{
            {QStringLiteral("file_id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
            {QStringLiteral("logical_bytes"), QStringLiteral("5")}}}},
    };
    const QUrl api = side.resolver->active_session_endpoint().api_base_url;
    const vorlen::native::QtCloudControlAdapter post(side.network, api, {}, true);
    const auto created = post({QStringLiteral("POST"), QStringLiteral("/api/v1/cloud-transfers"),
                               side.session->session_cookie(), {}, body, {}});
    EXPECT_EQ(created.status, 201) << QJsonDocument(created.body).toJson().toStdString();
    const int version = descriptor.value(QStringLiteral("version")).toInt();
    return vorlen::desktop::agent_detail::cloud_link_from_credentials(api, locator, job_key, version)
        .toString(QUrl::FullyEncoded);
}

TEST(AgentCloudReceive, AHostileSendersNamesAndSizesAreRefusedAndLeaveNothingBehind)
{
    CloudSender side;
    ASSERT_TRUE(side.host.started());
    const auto one = [](const QString &name, const QString &size, const QString &file_id) {
        return QJsonObject{{QStringLiteral("version"), 1},
            {QStringLiteral("files"), QJsonArray{QJsonObject{{QStringLiteral("file_id"), file_id},
                {QStringLiteral("name"), name}, {QStringLiteral("size"), size}}}}};
    };
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const auto folder = [&id](const QJsonArray &directories, const QString &parent) {
        return QJsonObject{{QStringLiteral("version"), 2}, {QStringLiteral("directories"), directories},
            {QStringLiteral("files"), QJsonArray{QJsonObject{{QStringLiteral("file_id"), id},
                {QStringLiteral("name"), QStringLiteral("f.bin")}, {QStringLiteral("size"), QStringLiteral("5")},
                {QStringLiteral("parent_id"), parent}}}}};
    };
    const auto dir = [](const QString &id, const QString &parent, const QString &name) {
        return QJsonObject{{QStringLiteral("directory_id"), id}, {QStringLiteral("parent_id"), parent},
                           {QStringLiteral("name"), name}};
    };
    const QString d1 = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString d2 = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QJsonArray deep;
    QString parent;
    for (int level = 0; level < 300; ++level) {
        const QString next = QUuid::createUuid().toString(QUuid::WithoutBraces);
        deep.append(dir(next, parent, QStringLiteral("d")));
        parent = next;
    }
    const QString verification = QStringLiteral("Cloud descriptor verification failed.");
    struct Case
    {
        const char *name;
        QJsonObject descriptor;
    };
    const std::vector<Case> cases{
        {"a parent step", one(QStringLiteral("../x"), QStringLiteral("5"), id)},
        {"a folder path", one(QStringLiteral("a/b"), QStringLiteral("5"), id)},
        {"a dot", one(QStringLiteral("."), QStringLiteral("5"), id)},
        {"a reserved name", one(QStringLiteral("CON"), QStringLiteral("5"), id)},
        {"a control character", one(QStringLiteral("a\x01z"), QStringLiteral("5"), id)},
        {"256 UTF-8 bytes", one(QString(128, QChar(0x00e9)), QStringLiteral("5"), id)},
        {"a negative size", one(QStringLiteral("a.bin"), QStringLiteral("-1"), id)},
        {"a size beyond 2^63", one(QStringLiteral("a.bin"), QStringLiteral("9223372036854775808"), id)},
        {"an empty file id", one(QStringLiteral("a.bin"), QStringLiteral("5"), QString())},
        {"a folder named ..", folder(QJsonArray{dir(d1, QString(), QStringLiteral(".."))}, d1)},
        {"a parent cycle", folder(QJsonArray{dir(d1, d2, QStringLiteral("x")), dir(d2, d1, QStringLiteral("y"))}, d1)},
        {"a tree too deep", folder(deep, parent)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString link = hostile_link(side, c.descriptor, QUuid::createUuid().toString(QUuid::WithoutBraces));
        QTemporaryDir root;
        const QString into = QDir(root.path()).filePath(QStringLiteral("dest"));
        ASSERT_TRUE(QDir().mkpath(into));
        const QStringList secrets_before = side.secrets->keys();
        const auto [ok, error] = begin_receive(
            side, QJsonObject{{QStringLiteral("download_link"), link}, {QStringLiteral("output_path"), into}});
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, verification);
        EXPECT_EQ(entries_of(root.path()), QStringList{QStringLiteral("dest")});
        EXPECT_TRUE(entries_of(into).isEmpty()) << entries_of(into).join(u',').toStdString();
        EXPECT_TRUE(receive_rows(side).empty());
        EXPECT_EQ(side.secrets->keys(), secrets_before);
    }
}

} // namespace agent_cloud_send_test

namespace agent_cloud_send_test {

TEST(AgentCloudReceive, RefusedReceivesCreateNothingAndSayWhy)
{
    CloudSender side;
    ASSERT_TRUE(side.host.started());
    QJsonObject p = side.params({side.file_json(QStringLiteral("a.bin"), 2048), side.file_json(QStringLiteral("b.bin"), 3)});
    p.insert(QStringLiteral("password"), QStringLiteral("open sesame"));
    const QString link = sent_link(side, p);
    ASSERT_FALSE(link.isEmpty());
    const QString transfer_id = side.parent_row()->transfer_id;
    const QString staging_name = QStringLiteral(".vorlenfile-cloud-") + transfer_id;

    enum class Before { nothing, file_there, staging_link, staging_file, staging_hidden_entry };
    struct Case
    {
        const char *name;
        QJsonObject params; // "output_path" is put inside the case's folder, "-" keeps it out
        Before before;
        QString message;
    };
    const QString pw = QStringLiteral("open sesame");
    const auto with = [&link](std::initializer_list<std::pair<QString, QJsonValue>> items) {
        QJsonObject o{{QStringLiteral("download_link"), link}};
        for (const auto &[k, v] : items)
            o.insert(k, v);
        return o;
    };
    const QString invalid = QStringLiteral("Cloud download destination is invalid.");
    const QString choose = QStringLiteral("Choose a destination folder for the cloud download.");
    const QString staging = QStringLiteral("Could not prepare the cloud download destination.");
    const std::vector<Case> cases{
        {"destination_directory present", with({{QStringLiteral("output_path"), QStringLiteral(".")},
            {QStringLiteral("password"), pw}, {QStringLiteral("destination_directory"), QString()}}), Before::nothing, invalid},
        {"blank output path", with({{QStringLiteral("output_path"), QStringLiteral("-  ")}, {QStringLiteral("password"), pw}}),
            Before::nothing, invalid},
        {"no password", with({{QStringLiteral("output_path"), QStringLiteral(".")}}), Before::nothing,
            QStringLiteral("Enter the password for this Cloud link.")},
        {"a wrong password", with({{QStringLiteral("output_path"), QStringLiteral(".")}, {QStringLiteral("password"), QStringLiteral("nope")}}),
            Before::nothing, QStringLiteral("Password was not accepted. Try again.")},
        {"a file path for two files", with({{QStringLiteral("output_path"), QStringLiteral("x.bin")}, {QStringLiteral("password"), pw}}),
            Before::nothing, choose},
        {"an existing file for two files", with({{QStringLiteral("output_path"), QStringLiteral("there.bin")}, {QStringLiteral("password"), pw}}),
            Before::file_there, choose},
        {"a missing folder", with({{QStringLiteral("output_path"), QStringLiteral("missing/")}, {QStringLiteral("password"), pw}}),
            Before::nothing, choose},
        {"staging is a link", with({{QStringLiteral("output_path"), QStringLiteral(".")}, {QStringLiteral("password"), pw}}),
            Before::staging_link, staging},
        {"staging is a file", with({{QStringLiteral("output_path"), QStringLiteral(".")}, {QStringLiteral("password"), pw}}),
            Before::staging_file, staging},
        {"staging holds a hidden entry", with({{QStringLiteral("output_path"), QStringLiteral(".")}, {QStringLiteral("password"), pw}}),
            Before::staging_hidden_entry, staging},
        {"a cloud link that does not parse", QJsonObject{{QStringLiteral("download_link"), QString(link).replace(QStringLiteral("&k="), QStringLiteral("&k=x"))},
            {QStringLiteral("output_path"), QStringLiteral(".")}, {QStringLiteral("password"), pw}}, Before::nothing,
            QStringLiteral("Could not verify the cloud download link.")},
    };
    const QStringList secrets_before = side.secrets->keys();
    side.cleaned.clear();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        const QDir top(root.path());
        ASSERT_TRUE(top.mkdir(QStringLiteral("dest")) && top.mkdir(QStringLiteral("elsewhere")));
        const QString into = top.filePath(QStringLiteral("dest"));
        switch (c.before) {
        case Before::nothing:
            break;
        case Before::file_there: {
            QFile f(QDir(into).filePath(QStringLiteral("there.bin")));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            break;
        }
        case Before::staging_link:
            ASSERT_TRUE(QFile::link(top.filePath(QStringLiteral("elsewhere")), QDir(into).filePath(staging_name)));
            break;
        case Before::staging_file: {
            QFile f(QDir(into).filePath(staging_name));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            break;
        }
        case Before::staging_hidden_entry: {
            ASSERT_TRUE(QDir(into).mkdir(staging_name));
            QFile f(QDir(into).filePath(staging_name + QStringLiteral("/.keep")));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            break;
        }
        }
        const QStringList before = entries_of(into);
        QJsonObject params = c.params;
        const QString output = params.value(QStringLiteral("output_path")).toString();
        if (!output.startsWith(u'-'))
            params.insert(QStringLiteral("output_path"), QDir::cleanPath(QDir(into).filePath(output)));
        else
            params.insert(QStringLiteral("output_path"), output.mid(1));
        const auto [ok, error] = begin_receive(side, params);
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(entries_of(into), before);
        EXPECT_TRUE(entries_of(top.filePath(QStringLiteral("elsewhere"))).isEmpty());
        EXPECT_EQ(entries_of(root.path()), (QStringList{QStringLiteral("dest"), QStringLiteral("elsewhere")}));
        EXPECT_TRUE(receive_rows(side).empty());
        EXPECT_EQ(side.secrets->keys(), secrets_before);
    }

    // An existing real empty staging folder is taken as it is, and the right password receives.
    QTemporaryDir root;
    ASSERT_TRUE(QDir(root.path()).mkdir(staging_name));
    const auto [ok, error] = begin_receive(side, with({{QStringLiteral("output_path"), root.path()}, {QStringLiteral("password"), pw}}));
    ASSERT_TRUE(ok) << error.toStdString();
    EXPECT_EQ(receive_rows(side).size(), 3u);
    ASSERT_TRUE(vf::test_support::wait_until([&] {
        return QFileInfo::exists(QDir(root.path()).filePath(QStringLiteral("a.bin")))
            && QFileInfo::exists(QDir(root.path()).filePath(QStringLiteral("b.bin")));
    }, 60000)) << side.dump();
}

// Two receives of one link whose set-ups overlap: the one whose preview ends while the other
// waits for its receive session is refused, the other goes on.
TEST(AgentCloudReceive, OverlappingReceivesOfOneLinkSetItUpOnce)
{
    CloudSender side;
    ASSERT_TRUE(side.host.started());
    const QString link = sent_link(side, side.params({side.file_json(QStringLiteral("a.bin"), 4096)}));
    ASSERT_FALSE(link.isEmpty());
    QTemporaryDir first;
    QTemporaryDir second;
    side.host.service().hold_cloud(QStringLiteral("receive"));
    std::optional<std::pair<bool, QString>> later;
    QTimer meanwhile;
    meanwhile.setInterval(5);
    QObject::connect(&meanwhile, &QTimer::timeout, [&] {
        // The first is past its preview and held at its receive session.
        if (later || side.h->impl().cloud_receive_setups_in_progress.isEmpty())
            return;
        meanwhile.stop();
        later = begin_receive(side, QJsonObject{{QStringLiteral("download_link"), link},
                                                {QStringLiteral("output_path"), second.path()}});
        side.host.service().release_cloud();
    });
    meanwhile.start();
    const auto [ok, error] = begin_receive(
        side, QJsonObject{{QStringLiteral("download_link"), link}, {QStringLiteral("output_path"), first.path()}});
    ASSERT_TRUE(later.has_value());
    EXPECT_FALSE(later->first);
    EXPECT_EQ(later->second, QStringLiteral("Cloud download admission is already in progress."));
    EXPECT_TRUE(entries_of(second.path()).isEmpty());
    EXPECT_TRUE(ok) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(receive_rows(side).size(), 2u);
    EXPECT_TRUE(side.h->impl().cloud_receive_setups_in_progress.isEmpty());
}

} // namespace agent_cloud_send_test

namespace agent_cloud_send_test {

TEST(AgentCloudReceive, AFolderLinkRebuildsItsTreeAndAFolderWithoutFilesSavesItsParentAlone)
{
    CloudSender side;
    ASSERT_TRUE(side.host.started());
    const TripTree tree;
    const auto &entries = tree.entries;
    QJsonObject p = tree.params(side);
    const QJsonArray files = p.value(QStringLiteral("files")).toArray();
    const QString link = sent_link(side, p);
    ASSERT_FALSE(link.isEmpty());
    const QString transfer_id = side.parent_row()->transfer_id;

    QTemporaryDir into;
    // A folder transfer goes into a folder, never under a file name.
    const auto refused = begin_receive(side, QJsonObject{{QStringLiteral("download_link"), link},
        {QStringLiteral("output_path"), QDir(into.path()).filePath(QStringLiteral("x.bin"))}});
    EXPECT_FALSE(refused.first);
    EXPECT_EQ(refused.second, QStringLiteral("Choose a destination folder for the cloud download."));
    const auto [ok, error] = begin_receive(
        side, QJsonObject{{QStringLiteral("download_link"), link}, {QStringLiteral("output_path"), into.path()}});
    ASSERT_TRUE(ok) << error.toStdString();
    const auto parent = side.h->store.transfer_queue_record(QStringLiteral("relay:cloud-receive-parent:") + transfer_id);
    ASSERT_TRUE(parent.has_value());
    EXPECT_EQ(parent->display_name, QStringLiteral("4 files, 3 folders"));
    const auto local = bundle_local_state_from_record(*parent, *side.secrets->read_text(parent->secret_ref, nullptr));
    ASSERT_TRUE(local.has_value());
    EXPECT_FALSE(local->value(QStringLiteral("directory_ownership")).toObject().isEmpty());
    const auto safe = vorlen::desktop::relay::relay_bundle_safe_state_from_json(
        json_object_from_compact(parent->payload_json).value(QStringLiteral("bundle_safe_state")).toObject());
    ASSERT_TRUE(safe.has_value());
    EXPECT_EQ(safe->schema_version, 2);
    EXPECT_EQ(safe->total_size, 1 + 0 + 1048575 + 1048576);
    // The tree stands before a byte arrives, the empty folder with it.
    EXPECT_TRUE(QFileInfo(QDir(into.path()).filePath(QStringLiteral("Trip/Día uno/nothing here"))).isDir());

    ASSERT_TRUE(vf::test_support::wait_until([&] {
        int completed = 0;
        for (const DesktopTransferQueueRecord &row : receive_rows(side))
            completed += row.queue_id != parent->queue_id && row.state == S::completed;
        return completed == 4;
    }, 60000)) << side.dump();
    for (qsizetype i = 0; i < qsizetype(entries.size()); ++i) {
        SCOPED_TRACE(entries.at(i).placed.toStdString());
        const QString placed = QDir(into.path()).filePath(entries.at(i).placed);
        EXPECT_TRUE(QFileInfo(placed).isFile());
        EXPECT_EQ(bytes_of(placed), bytes_of(files.at(i)[u"local_path"].toString()));
    }
    EXPECT_TRUE(QDir(QDir(into.path()).filePath(QStringLiteral("Trip/Día uno/nothing here"))).isEmpty(
        QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));

    // A folder without files: the parent alone, no file rows.
    QJsonObject none = side.params({});
    none.insert(QStringLiteral("tree_manifest"),
                QJsonObject{{QStringLiteral("version"), 2}, {QStringLiteral("files"), QJsonArray()},
                            {QStringLiteral("directories"),
                             QJsonArray{QJsonObject{{QStringLiteral("directory_id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                                    {QStringLiteral("parent_id"), QString()},
                                                    {QStringLiteral("name"), QStringLiteral("Empty")}}}}});
    const auto [sent, send_error] = side.begin_send(none);
    ASSERT_TRUE(sent) << send_error.toStdString();
    QString empty_link;
    QString empty_id;
    side.h->impl().refresh_relay_state();
    for (const auto &listed : side.h->impl().state.transfers)
        if (listed.direction == vorlen::desktop::relay::RelayTransferDirection::send
            && listed.queue_id != QStringLiteral("relay:cloud-parent:") + transfer_id) {
            empty_link = listed.share_url.toString(QUrl::FullyEncoded);
            empty_id = listed.queue_id.mid(QStringLiteral("relay:cloud-parent:").size());
        }
    ASSERT_FALSE(empty_link.isEmpty());
    QTemporaryDir empty_into;
    const auto rows_before = receive_rows(side).size();
    const auto [received, receive_error] = begin_receive(
        side, QJsonObject{{QStringLiteral("download_link"), empty_link}, {QStringLiteral("output_path"), empty_into.path()}});
    ASSERT_TRUE(received) << receive_error.toStdString();
    EXPECT_EQ(receive_rows(side).size(), rows_before + 1);
    const auto alone = side.h->store.transfer_queue_record(QStringLiteral("relay:cloud-receive-parent:") + empty_id);
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(alone->display_name, QStringLiteral("0 files, 1 folder"));
    EXPECT_TRUE(QFileInfo(QDir(empty_into.path()).filePath(QStringLiteral("Empty"))).isDir());
}

} // namespace agent_cloud_send_test

namespace agent_cloud_send_test {

using vorlen::desktop::DesktopTransferQueueProduct;
using vorlen::desktop_agent::CloudRelayQueueAdapter;
using vorlen::desktop_agent::CloudRelayQueueEnvelope;

CloudRelayQueueEnvelope receive_envelope_of(const vorlen::native::CloudCheckpoint &c)
{
    CloudRelayQueueEnvelope e;
    e.checkpoint_version = c.checkpoint_version;
    e.transfer_id = c.transfer_id;
    e.file_id = c.file_id;
    e.owner_identity = c.owner_identity;
    e.funding = QStringLiteral("recipient");
    e.secret_ref = c.secret_ref;
    e.source_identity = c.source_identity;
    e.partial_path = c.partial_path;
    e.output_path = c.output_path;
    e.logical_size = c.logical_size;
    e.generation = qint64(c.generation);
    e.attempt = qint64(c.attempt);
    e.frames_per_segment = qint64(c.frames_per_segment);
    e.file_ordinal = qint64(c.file_ordinal);
    e.next_committed_segment = qint64(c.next_committed_segment);
    e.server_availability_cursor = c.server_availability_cursor;
    e.commitment_chain = c.commitment_chain;
    e.direction = c.direction;
    e.api_origin = c.api_origin;
    e.edge_origin = c.edge_origin;
    return e;
}

// A finished send's link downloaded on the same runtime, its rows laid out as the receive set-up
// lays them out: the staging folder, the recipient parent with its sealed state, one child per
// file with its checkpoint secret, each file's own receive context from the coordinator.
struct CloudDownload
{
    explicit CloudDownload(CloudSender &sender)
        : sender(sender)
    {
    }

    ::testing::AssertionResult prepare(const QString &link)
    {
        auto &impl = sender.h->impl();
        const QUrl url(link);
        QUrl expected = url;
        expected.setFragment(QString());
        QString code;
        preview = impl.cloud_coordinator->preview_recipient(url, expected, QString(), &error, &code);
        if (!preview)
            return ::testing::AssertionFailure() << "preview: " << error.toStdString();
        bool created = false;
        staging = vorlen::desktop::agent_detail::prepare_cloud_receive_staging(dest.path(), preview->transfer_id, &created);
        const QString identity = vorlen::native::cloud_staging_directory_identity(staging, &error);
        if (!created || identity.isEmpty())
            return ::testing::AssertionFailure() << "staging: " << error.toStdString();
        const QJsonArray files = preview->descriptor.value(QStringLiteral("files")).toArray();
        std::optional<QJsonObject> ownership;
        const bool folder = preview->descriptor.value(QStringLiteral("version")).toInteger() == 2;
        if (folder) {
            QJsonArray manifest_files;
            for (const QJsonValue &value : files) {
                const QJsonObject file = value.toObject();
                manifest_files.append(QJsonObject{{QStringLiteral("child_id"), file.value(QStringLiteral("file_id"))},
                    {QStringLiteral("size"), file.value(QStringLiteral("size"))},
                    {QStringLiteral("file_name"), file.value(QStringLiteral("name"))},
                    {QStringLiteral("parent_id"), file.value(QStringLiteral("parent_id"))}});
            }
            const auto manifest = vorlen::desktop::relay::relay_bundle_manifest_from_json(QJsonObject{
                {QStringLiteral("version"), 2}, {QStringLiteral("files"), manifest_files},
                {QStringLiteral("directories"), preview->descriptor.value(QStringLiteral("directories"))}});
            if (!manifest)
                return ::testing::AssertionFailure() << "manifest";
            const auto made = vorlen::native::relay_prepare_directory_destination(*manifest, dest.path());
            if (!made.ok)
                return ::testing::AssertionFailure() << "folders: " << made.error.toStdString();
            ownership = made.record;
            outputs = made.file_paths;
        } else {
            const auto names = vorlen::desktop::agent_detail::cloud_receive_local_names(files, dest.path(), QString());
            if (!names)
                return ::testing::AssertionFailure() << "names";
            for (const QString &name : *names)
                outputs << QDir(dest.path()).filePath(name);
        }
        QByteArray key(32, Qt::Uninitialized);
        for (char &byte : key)
            byte = char(QRandomGenerator::global()->generate());
        const auto record = cloud_recipient_parent_record(*preview, QStringLiteral("%1 files").arg(files.size()),
                                                          staging, identity, ownership, key);
        if (!record)
            return ::testing::AssertionFailure() << "parent record";
        parent = *record;
        if (!sender.secrets->write_text(parent.secret_ref, vorlen::desktop::agent_detail::bundle_local_state_key_text(key), &error)
            || !impl.upsert_relay_queue_record(parent, true, false))
            return ::testing::AssertionFailure() << "parent saved: " << error.toStdString();
        for (qsizetype i = 0; i < files.size(); ++i) {
            const QString file_id = files.at(i).toObject().value(QStringLiteral("file_id")).toString();
            const auto context = impl.cloud_coordinator->begin_recipient(
                *preview, file_id, QDir(staging).filePath(file_id + QStringLiteral(".part")), outputs.at(i), &error);
            if (!context || !context->checkpoint)
                return ::testing::AssertionFailure() << "context: " << error.toStdString();
            const CloudRelayQueueEnvelope initial = receive_envelope_of(*context->checkpoint);
            vorlen::native::CloudCheckpointSecret secret;
            secret.version = initial.checkpoint_version;
            secret.transfer_id = initial.transfer_id;
            secret.file_id = initial.file_id;
            secret.owner_identity = initial.owner_identity;
            secret.link = preview->locator;
            secret.receiving_session_bearer = context->receive_session_token;
            secret.job_key = context->job_key;
            if (!CloudRelayQueueAdapter::persist_initial(*sender.secrets, initial, secret,
                    [](const vorlen::native::CloudCheckpoint &, QString *) { return true; }, &error))
                return ::testing::AssertionFailure() << "secret: " << error.toStdString();
            QJsonObject payload = CloudRelayQueueAdapter::public_payload(initial);
            payload.insert(QStringLiteral("cloud_parent_transfer_id"), preview->transfer_id);
            payload.insert(QStringLiteral("output_path"), initial.output_path);
            DesktopTransferQueueRecord child;
            child.queue_id = QStringLiteral("relay:cloud-receive:%1:%2").arg(preview->transfer_id).arg(i);
            child.product = DesktopTransferQueueProduct::relay;
            child.direction = DesktopTransferQueueDirection::receive;
            child.state = S::queued;
            child.batch_id = preview->transfer_id;
            child.secret_ref = initial.secret_ref;
            child.payload_json = compact_json(payload);
            if (!impl.upsert_relay_queue_record(child, true, false))
                return ::testing::AssertionFailure() << "child saved";
            children << child;
            outputs[i] = initial.output_path;
        }
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult launch()
    {
        for (const DesktopTransferQueueRecord &child : children)
            if (!sender.h->impl().launch_queued_relay_transfer(child.queue_id))
                return ::testing::AssertionFailure()
                    << sender.h->impl().relay_queue_record_by_id(child.queue_id)->safe_error_message.toStdString();
        return ::testing::AssertionSuccess();
    }

    std::optional<DesktopTransferQueueRecord> parent_row() { return sender.h->store.transfer_queue_record(parent.queue_id); }
    std::optional<QJsonObject> local_state()
    {
        const auto row = parent_row();
        const auto key_text = sender.secrets->read_text(parent.secret_ref, nullptr);
        return row && key_text ? bundle_local_state_from_record(*row, *key_text) : std::nullopt;
    }
    bool children_completed()
    {
        for (const DesktopTransferQueueRecord &child : children) {
            const auto row = sender.h->store.transfer_queue_record(child.queue_id);
            if (!row || row->state != S::completed)
                return false;
        }
        return true;
    }
    QStringList left_in_destination() const
    {
        QStringList found;
        QDirIterator it(dest.path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString name = QDir(dest.path()).relativeFilePath(it.next());
            // The clean-up journal's own private folder stays beside what it removed.
            if (!name.startsWith(QStringLiteral(".vorlenfile-cleanup-")))
                found << name;
        }
        found.sort();
        return found;
    }

    CloudSender &sender;
    QTemporaryDir dest;
    QString error;
    QString staging;
    QStringList outputs;
    std::optional<vorlen::native::CloudRecipientPreview> preview;
    DesktopTransferQueueRecord parent;
    QList<DesktopTransferQueueRecord> children;
};

int route_count(CloudSender &sender, const QString &transfer_id, const char *route)
{
    return int(sender.routes(transfer_id).count(QLatin1String(route)));
}

TEST(AgentCloudReceive, ADownloadProvesItsReceiptConfirmsItOnceCompletesAndRemovesItsStaging)
{
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    const QJsonArray files{sender.file_json(QStringLiteral("a b.bin"), 1048576 + 17),
                           sender.file_json(QStringLiteral("small"), 5)};
    const QString link = sent_link(sender, sender.params(files));
    ASSERT_FALSE(link.isEmpty());
    CloudDownload download(sender);
    ASSERT_TRUE(download.prepare(link));
    const QString transfer_id = download.preview->transfer_id;
    // The saved confirmation waits, so the download is seen confirming its receipt. The wait runs
    // inside the request's own event loop, where the tick below still fires.
    sender.host.service().hold_cloud(QStringLiteral("saved"));
    auto &impl = sender.h->impl();
    bool confirming = false;
    bool released = false;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (released || route_count(sender, transfer_id, "saved") != 1)
            return;
        // A refresh meanwhile meets the finalization in progress and leaves it alone.
        impl.refresh_relay_state();
        for (const auto &listed : impl.state.transfers)
            if (listed.queue_id == download.parent.queue_id)
                confirming = listed.finalizing && listed.activity.phase == QStringLiteral("confirming_download");
        released = true;
        sender.host.service().release_cloud();
    });
    tick.start();
    ASSERT_TRUE(download.launch());
    ASSERT_TRUE(vf::test_support::wait_until([&] { return download.parent_row()->state == S::completed; }, 30000))
        << sender.dump() << QJsonDocument(sender.host.service().cloud_log(transfer_id)).toJson().toStdString();

    EXPECT_TRUE(released && confirming);
    const auto row = *download.parent_row();
    const QJsonObject payload = json_object_from_compact(row.payload_json);
    EXPECT_TRUE(payload.value(QStringLiteral("cloud_staging_cleanup_done")).toBool());
    EXPECT_FALSE(payload.contains(QStringLiteral("cloud_cleanup_pending")));
    EXPECT_TRUE(row.safe_error_message.isEmpty());
    const auto local = download.local_state();
    ASSERT_TRUE(local.has_value());
    QJsonArray expected_ids;
    for (const QJsonValue &file : download.preview->descriptor.value(QStringLiteral("files")).toArray())
        expected_ids.append(file.toObject().value(QStringLiteral("file_id")));
    EXPECT_EQ(local->value(QStringLiteral("receipt_verified_file_ids")).toArray(), expected_ids);
    EXPECT_TRUE(local->value(QStringLiteral("cloud_saved_inventory")).isObject());
    for (qsizetype i = 0; i < files.size(); ++i)
        EXPECT_EQ(sha256_of_file(download.outputs.at(i)),
                  sha256_of_file(files.at(i).toObject().value(QStringLiteral("local_path")).toString()));
    EXPECT_EQ(route_count(sender, transfer_id, "saved"), 1);
    EXPECT_FALSE(QFileInfo::exists(download.staging));
    EXPECT_EQ(download.left_in_destination(), (QStringList{QStringLiteral("a b.bin"), QStringLiteral("small")}));
    // Done: a second clean-up and a later pass change nothing.
    EXPECT_FALSE(impl.cleanup_completed_cloud_recipient_staging(download.parent.queue_id));
    impl.schedule_relay_queue();
    EXPECT_EQ(download.parent_row()->payload_json, row.payload_json);
    EXPECT_EQ(route_count(sender, transfer_id, "saved"), 1);
}

} // namespace agent_cloud_send_test

namespace agent_cloud_send_test {

// Every file of the download is in, but a finalization is already under way for the parent: the
// reports meet it and change nothing, so the test can change the files before the receipt.
::testing::AssertionResult download_held_before_its_receipt(CloudDownload &download)
{
    auto &impl = download.sender.h->impl();
    impl.finishing_cloud_parents.insert(download.parent.queue_id);
    if (!download.launch() || !vf::test_support::wait_until([&] { return download.children_completed(); }, 60000))
        return ::testing::AssertionFailure() << download.sender.dump();
    impl.finishing_cloud_parents.remove(download.parent.queue_id);
    // Earlier files are recorded as they end; the last report found the finalization busy.
    const auto after = download.parent_row();
    const auto local = download.local_state();
    if (!after || after->state != S::running || !after->safe_error_message.isEmpty() || !local
        || local->contains(QStringLiteral("receipt_verified_file_ids"))
        || route_count(download.sender, download.preview->transfer_id, "final_inventory") != 0)
        return ::testing::AssertionFailure() << "a nested finalization changed the parent";
    return ::testing::AssertionSuccess();
}

TEST(AgentCloudReceive, APlacedFileNotAsItsCheckpointSaysHoldsTheReceiptAndIsCheckedAgainEveryFiveSeconds)
{
    enum class Change { replaced_by_a_copy, prefix_changed, removed, made_a_link };
    struct Case
    {
        const char *name;
        Change change;
        QString message;
        bool restorable;
    };
    const std::vector<Case> cases{
        {"replaced by an identical copy", Change::replaced_by_a_copy, QStringLiteral("A cloud download output changed."), false},
        {"changed inside its committed prefix", Change::prefix_changed,
         QStringLiteral("A cloud download output integrity changed."), true},
        {"removed", Change::removed, QStringLiteral("A cloud download output is missing or changed."), true},
        {"a link to the right bytes", Change::made_a_link, QStringLiteral("A cloud download output is missing or changed."), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CloudSender sender;
        ASSERT_TRUE(sender.host.started());
        const QString link = sent_link(sender, sender.params({sender.file_json(QStringLiteral("a.bin"), 1048576 + 17)}));
        CloudDownload download(sender);
        ASSERT_TRUE(download.prepare(link));
        ASSERT_TRUE(download_held_before_its_receipt(download));
        const QString output = download.outputs.at(0);
        const QString aside = QDir(sender.folder.path()).filePath(QStringLiteral("aside.bin"));
        const QByteArray digest = sha256_of_file(output);
        switch (c.change) {
        case Change::replaced_by_a_copy:
            ASSERT_TRUE(QFile::copy(output, aside) && QFile::remove(output) && QFile::rename(aside, output));
            break;
        case Change::prefix_changed: {
            QFile file(output);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            const char first = file.read(1).at(0);
            file.seek(0);
            file.write(QByteArray(1, char(first ^ 0x5a)));
            break;
        }
        case Change::removed:
            ASSERT_TRUE(QFile::rename(output, aside));
            break;
        case Change::made_a_link:
            ASSERT_TRUE(QFile::rename(output, aside) && QFile::link(aside, output));
            break;
        }
        auto &impl = sender.h->impl();
        const QString transfer_id = download.preview->transfer_id;
        impl.schedule_relay_queue();
        auto row = *download.parent_row();
        EXPECT_EQ(row.state, S::running);
        EXPECT_EQ(row.safe_error_message, c.message);
        EXPECT_EQ(row.next_attempt_at, sender.h->clock->wall + 5);
        EXPECT_EQ(route_count(sender, transfer_id, "saved"), 0);
        EXPECT_FALSE(download.local_state()->contains(QStringLiteral("receipt_verified_file_ids")));
        EXPECT_TRUE(QFileInfo::exists(download.staging));

        // Not due yet on the runtime's clock: a pass leaves it as it is.
        impl.schedule_relay_queue();
        EXPECT_EQ(download.parent_row()->updated_at, row.updated_at);
        EXPECT_EQ(download.parent_row()->next_attempt_at, row.next_attempt_at);

        if (c.restorable) {
            switch (c.change) {
            case Change::prefix_changed: {
                QFile file(output);
                ASSERT_TRUE(file.open(QIODevice::ReadWrite));
                const char changed = file.read(1).at(0);
                file.seek(0);
                file.write(QByteArray(1, char(changed ^ 0x5a)));
                break;
            }
            case Change::removed:
                ASSERT_TRUE(QFile::rename(aside, output));
                break;
            case Change::made_a_link:
                ASSERT_TRUE(QFile::remove(output) && QFile::rename(aside, output));
                break;
            case Change::replaced_by_a_copy:
                break;
            }
        }
        sender.h->clock->wall += 5;
        impl.schedule_relay_queue();
        row = *download.parent_row();
        if (c.restorable) {
            EXPECT_EQ(row.state, S::completed) << row.safe_error_message.toStdString();
            EXPECT_EQ(route_count(sender, transfer_id, "saved"), 1);
            EXPECT_EQ(sha256_of_file(output), digest);
            EXPECT_FALSE(QFileInfo::exists(download.staging));
        } else {
            EXPECT_EQ(row.state, S::running);
            EXPECT_EQ(row.safe_error_message, c.message);
            EXPECT_EQ(row.next_attempt_at, sender.h->clock->wall + 5);
            EXPECT_EQ(route_count(sender, transfer_id, "saved"), 0);
            // The copy the user put there is left alone.
            EXPECT_EQ(sha256_of_file(output), digest);
        }
    }
}

} // namespace agent_cloud_send_test

namespace agent_cloud_send_test {

TEST(AgentCloudReceive, ARefusedSavedConfirmationIsSentAgainFromTheStoredInventoryOnceDue)
{
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    const QString link = sent_link(sender, sender.params({sender.file_json(QStringLiteral("a.bin"), 4096)}));
    CloudDownload download(sender);
    ASSERT_TRUE(download.prepare(link));
    const QString transfer_id = download.preview->transfer_id;
    vorlen::devservice::DevCloudFault fault;
    fault.route = QStringLiteral("saved");
    fault.fault.status = 503;
    sender.host.service().add_cloud_fault(fault);
    ASSERT_TRUE(download.launch());
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return !download.parent_row()->safe_error_message.isEmpty(); }, 60000)) << sender.dump();
    auto row = *download.parent_row();
    EXPECT_EQ(row.state, S::running);
    EXPECT_EQ(row.safe_error_message, QStringLiteral("Cloud download is confirming its receipt."));
    EXPECT_EQ(route_count(sender, transfer_id, "saved"), 1);
    const auto stored = download.local_state()->value(QStringLiteral("cloud_saved_inventory")).toObject();
    EXPECT_FALSE(stored.isEmpty());

    // The file was proven once: the retry neither reads it again nor rewrites the sealed state,
    // so a copy put in its place afterwards does not hold the confirmation back.
    EXPECT_EQ(download.local_state()->value(QStringLiteral("receipt_verified_file_ids")).toArray().size(), 1);
    const QString sealed = json_object_from_compact(row.payload_json).value(
        QStringLiteral("bundle_local_state_ciphertext")).toString();
    const QString output = download.outputs.at(0);
    const QString copy = output + QStringLiteral(".copy");
    ASSERT_TRUE(QFile::copy(output, copy) && QFile::remove(output) && QFile::rename(copy, output));

    // Not due on the runtime's clock: the passes leave it.
    for (int pass = 0; pass < 3; ++pass)
        sender.h->impl().schedule_relay_queue();
    EXPECT_EQ(route_count(sender, transfer_id, "saved"), 1);
    sender.h->clock->wall += 5;
    sender.h->impl().schedule_relay_queue();
    row = *download.parent_row();
    EXPECT_EQ(json_object_from_compact(row.payload_json).value(QStringLiteral("bundle_local_state_ciphertext")).toString(),
              sealed);
    EXPECT_EQ(row.state, S::completed) << row.safe_error_message.toStdString();
    EXPECT_TRUE(row.safe_error_message.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(download.staging));
    // The inventory was fetched once and the same confirmation sent twice, the second accepted.
    EXPECT_EQ(route_count(sender, transfer_id, "final_inventory"), 1);
    QStringList bodies;
    QList<int> statuses;
    for (const QJsonValue &entry : sender.host.service().cloud_log(transfer_id))
        if (entry.toObject().value(QStringLiteral("route")).toString() == QLatin1String("saved")) {
            bodies << entry.toObject().value(QStringLiteral("body_sha256")).toString();
            statuses << entry.toObject().value(QStringLiteral("status")).toInt();
        }
    ASSERT_EQ(bodies.size(), 2);
    EXPECT_EQ(bodies.at(0), bodies.at(1));
    EXPECT_EQ(statuses, (QList<int>{503, 200}));
    EXPECT_EQ(download.local_state()->value(QStringLiteral("cloud_saved_inventory")).toObject(), stored);
}

// Revoked at the service once every file is in, before the inventory was fetched or after it
// was stored: the download ends for good, its files stay, its staging and bearer go.
TEST(AgentCloudReceive, ADownloadRevokedAfterItsFilesArrivedEndsFailedInsteadOfConfirmingForEver)
{
    struct Case {
        const char *name;
        bool inventory_stored;
        bool revoked;
    };
    for (const Case &c : {Case{"before the inventory", false, true}, Case{"after the inventory was stored", true, true},
                          Case{"inventory not found, not revoked", false, false}}) {
        SCOPED_TRACE(c.name);
        CloudSender sender;
        ASSERT_TRUE(sender.host.started());
        const QJsonObject file = sender.file_json(QStringLiteral("a.bin"), 4096);
        const QString link = sent_link(sender, sender.params({file}));
        std::optional<DesktopTransferQueueRecord> send_parent;
        for (const DesktopTransferQueueRecord &row : sender.h->store.transfer_queue_records())
            if (row.direction == vorlen::desktop::DesktopTransferQueueDirection::send
                && row.queue_id.startsWith(QStringLiteral("relay:cloud-parent:")))
                send_parent = row;
        ASSERT_TRUE(send_parent.has_value());
        CloudDownload download(sender);
        ASSERT_TRUE(download.prepare(link));
        const QString transfer_id = download.preview->transfer_id;
        auto &impl = sender.h->impl();
        if (c.inventory_stored) {
            vorlen::devservice::DevCloudFault fault;
            fault.route = QStringLiteral("saved");
            fault.fault.status = 503;
            sender.host.service().add_cloud_fault(fault);
            ASSERT_TRUE(download.launch());
            ASSERT_TRUE(vf::test_support::wait_until(
                [&] { return !download.parent_row()->safe_error_message.isEmpty(); }, 60000)) << sender.dump();
            ASSERT_TRUE(download.local_state()->value(QStringLiteral("cloud_saved_inventory")).isObject());
        } else {
            ASSERT_TRUE(download_held_before_its_receipt(download));
        }

        if (!c.revoked) {
            // A not found that is no revocation (a route in the middle of a move) is asked again.
            vorlen::devservice::DevCloudFault not_found;
            not_found.route = QStringLiteral("final_inventory");
            not_found.fault.status = 404;
            sender.host.service().add_cloud_fault(not_found);
            impl.schedule_relay_queue();
            const auto waiting = *download.parent_row();
            EXPECT_EQ(waiting.state, S::running);
            EXPECT_EQ(waiting.safe_error_message, QStringLiteral("Cloud final inventory was rejected."));
            EXPECT_GT(waiting.next_attempt_at, 0);
            EXPECT_TRUE(QFileInfo::exists(download.staging));
            continue;
        }
        const auto key_text = sender.secrets->read_text(send_parent->secret_ref, nullptr);
        ASSERT_TRUE(key_text.has_value());
        QString error;
        const auto admission = cloud_sender_admission_from_parent_draft(*send_parent, *key_text, kOwner, &error, false);
        ASSERT_TRUE(admission.has_value()) << error.toStdString();
        ASSERT_TRUE(impl.cloud_coordinator->revoke_sender(*admission, sender.cookie, &error)) << error.toStdString();
        ASSERT_TRUE(revoked_at_service(sender, transfer_id));

        sender.h->clock->wall += 5;
        impl.schedule_relay_queue();
        const auto row = *download.parent_row();
        EXPECT_EQ(row.state, S::failed) << row.safe_error_message.toStdString();
        EXPECT_EQ(row.safe_error_message, QStringLiteral("This Cloud transfer is no longer available."));
        EXPECT_EQ(row.next_attempt_at, 0);
        EXPECT_TRUE(json_object_from_compact(row.payload_json).value(QStringLiteral("cloud_staging_cleanup_done")).toBool());
        EXPECT_FALSE(QFileInfo::exists(download.staging));
        EXPECT_EQ(download.left_in_destination(), QStringList{QStringLiteral("a.bin")});
        EXPECT_EQ(sha256_of_file(download.outputs.at(0)),
                  sha256_of_file(file.value(QStringLiteral("local_path")).toString()));
        for (const QString &ref : vorlen::native::CloudTransferCoordinator::recipient_token_refs(*download.preview))
            EXPECT_FALSE(sender.secrets->read_text(ref, nullptr).has_value()) << ref.toStdString();

        // Ended: later passes, due or not, ask the service nothing more.
        const int inventories = route_count(sender, transfer_id, "final_inventory");
        const int saves = route_count(sender, transfer_id, "saved");
        for (int pass = 0; pass < 3; ++pass) {
            sender.h->clock->wall += 5;
            impl.schedule_relay_queue();
        }
        EXPECT_EQ(route_count(sender, transfer_id, "final_inventory"), inventories);
        EXPECT_EQ(route_count(sender, transfer_id, "saved"), saves);
        EXPECT_EQ(download.parent_row()->payload_json, row.payload_json);
    }
}

TEST(AgentCloudReceive, AUserPausedDownloadIsLeftAsStoredWhenEveryFileIsIn)
{
    for (const bool elsewhere : {false, true}) {
        SCOPED_TRACE(elsewhere ? "paused by another connection" : "paused through the runtime");
        CloudSender sender;
        ASSERT_TRUE(sender.host.started());
        const QString link = sent_link(sender, sender.params({sender.file_json(QStringLiteral("a.bin"), 4096)}));
        CloudDownload download(sender);
        ASSERT_TRUE(download.prepare(link));
        auto &impl = sender.h->impl();
        // Paused once the file runs: the running file finishes, the parent stays paused.
        impl.finishing_cloud_parents.insert(download.parent.queue_id);
        ASSERT_TRUE(download.launch());
        DesktopTransferQueueRecord paused = *download.parent_row();
        paused.user_paused = true;
        paused.state = S::paused;
        if (elsewhere)
            ASSERT_TRUE(sender.h->store.save_transfer_queue_record(paused));
        else
            ASSERT_TRUE(impl.upsert_relay_queue_record(paused, true, false));
        const DesktopTransferQueueRecord stored = *download.parent_row();
        ASSERT_TRUE(vf::test_support::wait_until([&] { return download.children_completed(); }, 60000))
            << sender.dump();
        impl.finishing_cloud_parents.remove(download.parent.queue_id);
        sender.h->clock->wall += 5;
        impl.schedule_relay_queue();
        const DesktopTransferQueueRecord after = *download.parent_row();
        EXPECT_EQ(after.state, S::paused);
        EXPECT_TRUE(after.user_paused);
        EXPECT_EQ(after.payload_json, stored.payload_json);
        EXPECT_TRUE(impl.relay_queue_record_by_id(download.parent.queue_id)->user_paused);
        EXPECT_EQ(route_count(sender, download.preview->transfer_id, "saved"), 0);
        EXPECT_TRUE(QFileInfo(download.staging).isDir());
    }
}

} // namespace agent_cloud_send_test

namespace agent_cloud_send_test {

QJsonObject folder_params(CloudSender &sender, const QJsonArray &directories, const QJsonArray &files,
                          const QJsonArray &manifest_files)
{
    QJsonObject p = sender.params(files);
    p.insert(QStringLiteral("tree_manifest"),
             QJsonObject{{QStringLiteral("version"), 2}, {QStringLiteral("files"), manifest_files},
                         {QStringLiteral("directories"), directories}});
    return p;
}

QJsonObject directory_entry(const QString &id, const QString &parent, const QString &name)
{
    return QJsonObject{{QStringLiteral("directory_id"), id}, {QStringLiteral("parent_id"), parent},
                       {QStringLiteral("name"), name}};
}

TEST(AgentCloudReceive, AFolderDownloadRebuildsItsTreeAndFailsForGoodWhenAFolderIsReplacedBeforeItsReceipt)
{
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "a folder replaced" : "folders kept");
        CloudSender sender;
        ASSERT_TRUE(sender.host.started());
        const QString root = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString inner = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString empty = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QJsonArray directories{directory_entry(root, QString(), QStringLiteral("Trip")),
                                     directory_entry(inner, root, QStringLiteral("Día uno")),
                                     directory_entry(empty, inner, QStringLiteral("nothing here"))};
        QJsonArray files;
        QJsonArray manifest;
        QList<std::tuple<QString, qint64, QString>> entries{{QStringLiteral("notes.txt"), 1, root},
                                                             {QStringLiteral("empty file"), 0, inner},
                                                             {QStringLiteral("Ökonomie 1.bin"), 1048576, inner},
                                                             {QStringLiteral("just under.bin"), 1048575, root}};
        // Segment edges: exactly one full segment, and one byte into the next.
        if (!replaced)
            entries << std::tuple{QStringLiteral("one segment.bin"), qint64(33554432), inner}
                    << std::tuple{QStringLiteral("one segment and a byte.bin"), qint64(33554433), root};
        for (const auto &[name, size, parent] : entries) {
            files.append(sender.file_json(name, size));
            manifest.append(QJsonObject{{QStringLiteral("child_id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                        {QStringLiteral("size"), QString::number(size)},
                                        {QStringLiteral("file_name"), name}, {QStringLiteral("parent_id"), parent}});
        }
        const QString link = sent_link(sender, folder_params(sender, directories, files, manifest));
        CloudDownload download(sender);
        ASSERT_TRUE(download.prepare(link));
        ASSERT_TRUE(download_held_before_its_receipt(download));
        const QString trip = QDir(download.dest.path()).filePath(QStringLiteral("Trip"));
        if (replaced) {
            // The same names, but not the folders this download made.
            ASSERT_TRUE(QDir().rename(trip, trip + QStringLiteral(" (old)")));
            ASSERT_TRUE(QDir().mkpath(trip + QStringLiteral("/Día uno/nothing here")));
        }
        auto &impl = sender.h->impl();
        impl.schedule_relay_queue();
        auto row = *download.parent_row();
        if (!replaced) {
            EXPECT_EQ(row.state, S::completed) << row.safe_error_message.toStdString();
            for (qsizetype i = 0; i < files.size(); ++i)
                EXPECT_EQ(sha256_of_file(download.outputs.at(i)),
                          sha256_of_file(files.at(i).toObject().value(QStringLiteral("local_path")).toString()));
            QStringList expected{QStringLiteral("Trip"), QStringLiteral("Trip/Día uno"),
                                 QStringLiteral("Trip/Día uno/empty file"), QStringLiteral("Trip/Día uno/nothing here"),
                                 QStringLiteral("Trip/Día uno/Ökonomie 1.bin"), QStringLiteral("Trip/Día uno/one segment.bin"),
                                 QStringLiteral("Trip/just under.bin"), QStringLiteral("Trip/notes.txt"),
                                 QStringLiteral("Trip/one segment and a byte.bin")};
            expected.sort();
            EXPECT_EQ(download.left_in_destination(), expected);
            EXPECT_EQ(route_count(sender, download.preview->transfer_id, "saved"), 1);
            continue;
        }
        EXPECT_EQ(row.state, S::failed);
        EXPECT_EQ(row.safe_error_message, QStringLiteral("The transfer folders could not be verified."));
        // Final: no retry, no confirmation, nothing taken from the folders now there.
        sender.h->clock->wall += 5;
        impl.schedule_relay_queue();
        EXPECT_EQ(download.parent_row()->state, S::failed);
        EXPECT_EQ(route_count(sender, download.preview->transfer_id, "saved"), 0);
        EXPECT_TRUE(QFileInfo(trip + QStringLiteral(" (old)/notes.txt")).isFile());
    }
}

TEST(AgentCloudReceive, AFolderWithoutFilesIsConfirmedAtOnceAndARefusedConfirmationTriedAgainWhenDue)
{
    for (const bool refused_once : {false, true}) {
        SCOPED_TRACE(refused_once ? "refused once" : "accepted");
        CloudSender sender;
        ASSERT_TRUE(sender.host.started());
        const QString root = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString link = sent_link(sender, folder_params(sender,
            {directory_entry(root, QString(), QStringLiteral("Empty")),
             directory_entry(QUuid::createUuid().toString(QUuid::WithoutBraces), root, QStringLiteral("Inner"))},
            {}, {}));
        CloudDownload download(sender);
        ASSERT_TRUE(download.prepare(link));
        EXPECT_TRUE(download.children.isEmpty());
        if (refused_once) {
            vorlen::devservice::DevCloudFault fault;
            fault.route = QStringLiteral("saved");
            fault.fault.status = 503;
            sender.host.service().add_cloud_fault(fault);
        }
        auto &impl = sender.h->impl();
        impl.finish_cloud_directory_parent(download.parent.queue_id);
        const QString transfer_id = download.preview->transfer_id;
        if (refused_once) {
            const auto row = *download.parent_row();
            EXPECT_EQ(row.state, S::running);
            EXPECT_EQ(row.safe_error_message, QStringLiteral("Confirming the folder transfer."));
            // The session it began is kept for the next attempt.
            EXPECT_FALSE(download.local_state()->value(QStringLiteral("receiving_session_bearer")).toString().isEmpty());
            impl.schedule_relay_queue();
            EXPECT_EQ(route_count(sender, transfer_id, "saved"), 1);
            sender.h->clock->wall += 5;
            impl.schedule_relay_queue();
        }
        const auto row = *download.parent_row();
        EXPECT_EQ(row.state, S::completed) << row.safe_error_message.toStdString();
        EXPECT_TRUE(json_object_from_compact(row.payload_json).value(QStringLiteral("cloud_staging_cleanup_done")).toBool());
        EXPECT_EQ(route_count(sender, transfer_id, "saved"), refused_once ? 2 : 1);
        EXPECT_EQ(route_count(sender, transfer_id, "final_inventory"), 1);
        EXPECT_EQ(download.left_in_destination(), (QStringList{QStringLiteral("Empty"), QStringLiteral("Empty/Inner")}));
        // Nothing runs again for a completed folder.
        impl.finish_cloud_directory_parent(download.parent.queue_id);
        EXPECT_EQ(route_count(sender, transfer_id, "saved"), refused_once ? 2 : 1);
    }
}

} // namespace agent_cloud_send_test

namespace agent_cloud_send_test {

TEST(AgentCloudReceive, TheStagingFolderIsNeverRemovedWithSomethingInsideOrWhenItIsNotTheOneTheDownloadMade)
{
    enum class Before { stray_file, replaced_by_another_folder };
    struct Case
    {
        const char *name;
        Before before;
    };
    const std::vector<Case> cases{{"a file left inside", Before::stray_file},
                                  {"replaced by another empty folder", Before::replaced_by_another_folder}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CloudSender sender;
        ASSERT_TRUE(sender.host.started());
        const QString link = sent_link(sender, sender.params({sender.file_json(QStringLiteral("a.bin"), 4096)}));
        CloudDownload download(sender);
        ASSERT_TRUE(download.prepare(link));
        ASSERT_TRUE(download_held_before_its_receipt(download));
        const QString stray = QDir(download.staging).filePath(QStringLiteral("mine.txt"));
        if (c.before == Before::stray_file) {
            QFile file(stray);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("keep me");
        } else {
            // Made while the old one still exists, so it cannot take its inode.
            const QString aside = download.staging + QStringLiteral(".old");
            ASSERT_TRUE(QDir().rename(download.staging, aside) && QDir().mkdir(download.staging) && QDir().rmdir(aside));
        }
        auto &impl = sender.h->impl();
        impl.schedule_relay_queue();
        const auto row = *download.parent_row();
        EXPECT_EQ(row.state, S::completed) << row.safe_error_message.toStdString();
        const QJsonObject payload = json_object_from_compact(row.payload_json);
        EXPECT_TRUE(QFileInfo(download.staging).isDir());
        if (c.before == Before::stray_file) {
            // Done with: the folder stays for what the user put there, and is not tried again.
            EXPECT_TRUE(payload.value(QStringLiteral("cloud_staging_cleanup_done")).toBool());
            EXPECT_FALSE(payload.contains(QStringLiteral("cloud_cleanup_pending")));
            EXPECT_TRUE(QFileInfo(stray).isFile());
        } else {
            // Not its folder: never removed, still owed, and every later pass leaves it too.
            EXPECT_TRUE(payload.value(QStringLiteral("cloud_cleanup_pending")).toBool());
            EXPECT_FALSE(payload.contains(QStringLiteral("cloud_staging_cleanup_done")));
            impl.schedule_relay_queue();
            EXPECT_FALSE(impl.cleanup_completed_cloud_recipient_staging(download.parent.queue_id));
            EXPECT_TRUE(QFileInfo(download.staging).isDir());
            EXPECT_EQ(download.parent_row()->payload_json, row.payload_json);
        }
        EXPECT_EQ(route_count(sender, download.preview->transfer_id, "saved"), 1);
    }
}

} // namespace agent_cloud_send_test

namespace agent_cloud_send_test {

TEST(AgentCloudReceive, APauseStoredWhileTheSavedConfirmationIsAnsweredIsKept)
{
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    const QString link = sent_link(sender, sender.params({sender.file_json(QStringLiteral("a.bin"), 4096)}));
    CloudDownload download(sender);
    ASSERT_TRUE(download.prepare(link));
    const QString transfer_id = download.preview->transfer_id;
    sender.host.service().hold_cloud(QStringLiteral("saved"));
    // Another connection pauses the download while the service holds its answer.
    std::optional<DesktopTransferQueueRecord> paused;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (paused || route_count(sender, transfer_id, "saved") != 1)
            return;
        DesktopTransferQueueRecord row = *download.parent_row();
        row.user_paused = true;
        row.state = S::paused;
        row.updated_at += 1;
        ASSERT_TRUE(sender.h->store.save_transfer_queue_record(row));
        paused = row;
        sender.host.service().release_cloud();
    });
    tick.start();
    ASSERT_TRUE(download.launch());
    ASSERT_TRUE(vf::test_support::wait_until([&] {
        const DesktopTransferQueueRecord *memory = sender.h->impl().relay_queue_record_by_id(download.parent.queue_id);
        return paused && memory != nullptr && memory->user_paused;
    }, 60000)) << sender.dump();
    const auto after = *download.parent_row();
    EXPECT_EQ(after.state, S::paused);
    EXPECT_TRUE(after.user_paused);
    EXPECT_EQ(after.payload_json, paused->payload_json);
    EXPECT_TRUE(QFileInfo(download.staging).isDir());
    // Left as the user stored it by the later passes too.
    sender.h->clock->wall += 5;
    sender.h->impl().schedule_relay_queue();
    EXPECT_EQ(download.parent_row()->payload_json, paused->payload_json);
    EXPECT_EQ(download.parent_row()->state, S::paused);
    EXPECT_EQ(route_count(sender, transfer_id, "saved"), 1);
}

} // namespace agent_cloud_send_test

namespace agent_cloud_send_test {

TEST(AgentCloudReceive, ADownloadRowRemovedWhileItsConfirmationIsAnsweredIsNotWrittenBack)
{
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    const QString link = sent_link(sender, sender.params({sender.file_json(QStringLiteral("a.bin"), 4096)}));
    CloudDownload download(sender);
    ASSERT_TRUE(download.prepare(link));
    const QString transfer_id = download.preview->transfer_id;
    sender.host.service().hold_cloud(QStringLiteral("saved"));
    bool removed = false;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (removed || route_count(sender, transfer_id, "saved") != 1)
            return;
        removed = sender.h->store.remove_transfer_queue_record(download.parent.queue_id);
        sender.host.service().release_cloud();
    });
    tick.start();
    ASSERT_TRUE(download.launch());
    ASSERT_TRUE(vf::test_support::wait_until([&] { return removed && download.children_completed(); }, 60000));
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return !sender.h->impl().finishing_cloud_parents.contains(download.parent.queue_id); }, 30000));
    sender.h->impl().schedule_relay_queue();
    EXPECT_FALSE(download.parent_row().has_value());
    EXPECT_EQ(route_count(sender, transfer_id, "saved"), 1);
}

} // namespace agent_cloud_send_test

namespace agent_cloud_send_test {

TEST(AgentCloudReceive, TheParentFollowsItsFilesUntilAllAreInOrOneNeedsAttention)
{
    using vorlen::desktop::relay::RelayTransferState;
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    const QString link = sent_link(sender, sender.params({sender.file_json(QStringLiteral("a.bin"), 4096),
                                                          sender.file_json(QStringLiteral("b.bin"), 5),
                                                          sender.file_json(QStringLiteral("c.bin"), 7)}));
    CloudDownload download(sender);
    ASSERT_TRUE(download.prepare(link));
    auto &impl = sender.h->impl();
    const auto bundle_child = [&](int i) {
        const auto safe = vorlen::desktop::relay::relay_bundle_safe_state_from_json(
            json_object_from_compact(download.parent_row()->payload_json).value(QStringLiteral("bundle_safe_state")).toObject());
        return safe ? safe->children.at(i) : vorlen::desktop::relay::RelayBundleChildSafeState();
    };
    struct Step
    {
        const char *name;
        int child;
        S record_state;
        RelayTransferState reported;
        RelayTransferState recorded;
        S parent;
        QString message;
    };
    const QString attention = QStringLiteral("One or more Cloud transfer files need attention.");
    const std::vector<Step> steps{
        {"the first file in", 0, S::completed, RelayTransferState::completed, RelayTransferState::completed, S::running, {}},
        {"the second fails and will run again", 1, S::retrying, RelayTransferState::failed,
         RelayTransferState::reconnecting, S::running, {}},
        {"the second fails for good", 1, S::failed, RelayTransferState::failed, RelayTransferState::failed, S::running, {}},
        {"the third still runs", 2, S::running, RelayTransferState::transferring, RelayTransferState::transferring,
         S::running, {}},
        {"the third is cancelled", 2, S::cancelled, RelayTransferState::cancelled, RelayTransferState::cancelled, S::failed,
         attention},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        DesktopTransferQueueRecord child = download.children.at(step.child);
        child.state = step.record_state;
        impl.update_cloud_parent_after_child(child, step.reported);
        const auto parent = *download.parent_row();
        EXPECT_EQ(parent.state, step.parent);
        EXPECT_EQ(parent.safe_error_message, step.message);
        const auto entry = bundle_child(step.child);
        EXPECT_EQ(entry.state, step.recorded);
        if (step.recorded == RelayTransferState::completed) {
            EXPECT_EQ(entry.bytes_transferred, entry.size);
        }
    }
    // A failed parent is not touched again, and nothing was confirmed.
    const auto failed = *download.parent_row();
    impl.update_cloud_parent_after_child(download.children.at(1), RelayTransferState::completed);
    EXPECT_EQ(download.parent_row()->payload_json, failed.payload_json);
    EXPECT_EQ(route_count(sender, download.preview->transfer_id, "saved"), 0);
}

} // namespace agent_cloud_send_test

namespace agent_cloud_send_test {

DesktopTransferQueueRecord vector_record(const QJsonObject &c)
{
    DesktopTransferQueueRecord record;
    record.queue_id = QStringLiteral("relay:cloud-parent:v");
    record.product = vorlen::desktop::DesktopTransferQueueProduct::relay;
    record.transfer_id = c.value(QStringLiteral("transfer_id")).toString();
    record.batch_id = record.transfer_id;
    record.payload_json = c.value(QStringLiteral("payload_json")).toString();
    return record;
}

QByteArray hex_of(const QJsonObject &o, const char *key)
{
    return QByteArray::fromHex(o.value(QLatin1String(key)).toString().toLatin1());
}

// Sender drafts sealed by an independent tool: the admission is rebuilt field for field, and
// every damaged draft is refused with its own text.
TEST(AgentCloudLocalStateVectors, ASenderParentDraftRebuildsExactlyItsAdmission)
{
    const QJsonArray cases = local_state_vectors().value(QStringLiteral("sender_drafts")).toArray();
    ASSERT_GE(cases.size(), 20);
    int admitted = 0;
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(c.value(QStringLiteral("name")).toString().toStdString());
        QString message;
        const auto rebuilt = cloud_sender_admission_from_parent_draft(vector_record(c),
            c.value(QStringLiteral("key_text")).toString(), c.value(QStringLiteral("owner")).toString(), &message, false);
        if (c.contains(QStringLiteral("error"))) {
            EXPECT_FALSE(rebuilt.has_value());
            EXPECT_EQ(message, c.value(QStringLiteral("error")).toString());
            continue;
        }
        ASSERT_TRUE(rebuilt.has_value()) << message.toStdString();
        ++admitted;
        const QJsonObject a = c.value(QStringLiteral("admission")).toObject();
        EXPECT_EQ(rebuilt->owner_identity, a.value(QStringLiteral("owner_identity")).toString());
        EXPECT_EQ(rebuilt->transfer_id, a.value(QStringLiteral("transfer_id")).toString());
        EXPECT_EQ(rebuilt->locator, a.value(QStringLiteral("locator")).toString());
        EXPECT_EQ(rebuilt->job_key, hex_of(a, "job_key"));
        EXPECT_EQ(rebuilt->generation, 1);
        EXPECT_EQ(rebuilt->attempt, 1);
        EXPECT_EQ(rebuilt->frames_per_segment, a.value(QStringLiteral("frames_per_segment")).toInteger());
        EXPECT_EQ(rebuilt->version, a.value(QStringLiteral("version")).toInt());
        EXPECT_EQ(rebuilt->api_origin, QUrl(a.value(QStringLiteral("api_origin")).toString()));
        EXPECT_EQ(rebuilt->edge_origin, QUrl(a.value(QStringLiteral("edge_origin")).toString()));
        EXPECT_EQ(rebuilt->directories, a.value(QStringLiteral("directories")).toArray());
        EXPECT_EQ(rebuilt->create_body, a.value(QStringLiteral("create_body")).toObject());
        EXPECT_EQ(rebuilt->max_concurrent_relay_streams, a.value(QStringLiteral("max_concurrent_relay_streams")).toInt());
        EXPECT_EQ(rebuilt->relay_admission_mode, a.value(QStringLiteral("relay_admission_mode")).toString());
        const QJsonArray files = a.value(QStringLiteral("files")).toArray();
        ASSERT_EQ(rebuilt->files.size(), files.size());
        for (qsizetype i = 0; i < files.size(); ++i) {
            const QJsonObject f = files.at(i).toObject();
            const auto &got = rebuilt->files.at(i);
            EXPECT_EQ(got.file_id, f.value(QStringLiteral("file_id")).toString());
            EXPECT_EQ(got.name, f.value(QStringLiteral("name")).toString());
            EXPECT_EQ(got.path, f.value(QStringLiteral("path")).toString());
            EXPECT_EQ(got.source_identity, f.value(QStringLiteral("source_identity")).toString());
            EXPECT_EQ(QString::number(got.size), f.value(QStringLiteral("size")).toString());
            EXPECT_EQ(got.ordinal, f.value(QStringLiteral("ordinal")).toInt());
            EXPECT_EQ(got.parent_id, f.value(QStringLiteral("parent_id")).toString());
        }
    }
    EXPECT_GE(admitted, 4);
}

// Recipient parents sealed by an independent tool: the preview, its capability included, is
// rebuilt exactly, and the damaged ones are refused with their texts.
TEST(AgentCloudLocalStateVectors, ARecipientParentRebuildsExactlyItsPreview)
{
    const QJsonArray cases = local_state_vectors().value(QStringLiteral("recipient_parents")).toArray();
    ASSERT_GE(cases.size(), 14);
    int previewed = 0;
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(c.value(QStringLiteral("name")).toString().toStdString());
        QString message;
        const auto rebuilt = cloud_recipient_preview_from_parent_draft(
            vector_record(c), c.value(QStringLiteral("key_text")).toString(), &message);
        if (c.contains(QStringLiteral("error"))) {
            EXPECT_FALSE(rebuilt.has_value());
            EXPECT_EQ(message, c.value(QStringLiteral("error")).toString());
            continue;
        }
        ASSERT_TRUE(rebuilt.has_value()) << message.toStdString();
        ++previewed;
        const QJsonObject p = c.value(QStringLiteral("preview")).toObject();
        EXPECT_EQ(rebuilt->transfer_id, p.value(QStringLiteral("transfer_id")).toString());
        EXPECT_EQ(rebuilt->locator, p.value(QStringLiteral("locator")).toString());
        EXPECT_EQ(rebuilt->password, p.value(QStringLiteral("password")).toString());
        EXPECT_EQ(rebuilt->job_key, hex_of(p, "job_key"));
        EXPECT_EQ(rebuilt->recipient_capability, hex_of(p, "recipient_capability"));
        EXPECT_EQ(rebuilt->descriptor, p.value(QStringLiteral("descriptor")).toObject());
        EXPECT_EQ(rebuilt->max_concurrent_relay_streams, p.value(QStringLiteral("max_concurrent_relay_streams")).toInt());
        EXPECT_EQ(rebuilt->api_origin, QUrl(p.value(QStringLiteral("api_origin")).toString()));
        EXPECT_EQ(rebuilt->edge_origin, QUrl(p.value(QStringLiteral("edge_origin")).toString()));
    }
    EXPECT_GE(previewed, 3);
}

} // namespace agent_cloud_send_test

namespace agent_cloud_send_test {

// The local state of a stored download parent, and the parent with `local` sealed in its place.
QJsonObject recipient_local_state(CloudSender &side, const DesktopTransferQueueRecord &parent)
{
    const auto key_text = side.secrets->value(parent.secret_ref);
    const auto local = key_text ? bundle_local_state_from_record(parent, *key_text) : std::nullopt;
    EXPECT_TRUE(local.has_value());
    return local.value_or(QJsonObject());
}

DesktopTransferQueueRecord with_recipient_local_state(CloudSender &side, DesktopTransferQueueRecord parent,
                                                      const QJsonObject &local)
{
    const auto key = vorlen::desktop::agent_detail::bundle_local_state_key_from_text(
        side.secrets->value(parent.secret_ref).value_or(QString()));
    EXPECT_TRUE(key && store_bundle_local_state(&parent, *key, local));
    return parent;
}

// A download whose files wait at their first grant: the sender's link received into `into`.
struct HeldDownload
{
    explicit HeldDownload(CloudSender &side, const QString &into)
    {
        files = QJsonArray{side.file_json(QStringLiteral("a.bin"), 4000), side.file_json(QStringLiteral("b.bin"), 9)};
        const QString link = sent_link(side, side.params(files));
        transfer_id = side.parent_row()->transfer_id;
        side.host.service().hold_cloud(QStringLiteral("download_grant"));
        const auto [ok, error] = begin_receive(
            side, QJsonObject{{QStringLiteral("download_link"), link}, {QStringLiteral("output_path"), into}});
        EXPECT_TRUE(ok) << error.toStdString();
        EXPECT_TRUE(vf::test_support::wait_until(
            [&] { return side.routes(transfer_id).count(QStringLiteral("download_grant")) >= 2; }, 30000));
        // Each lane records its partial's identity in its row from its own thread, and the runtime
        // then saves the row as it holds it: on a loaded machine both can land after the grant
        // requests, under a test that reads the rows and expects them to stay.
        EXPECT_TRUE(vf::test_support::wait_until([&] { return settled(side); }, 30000));
        rows = receive_rows(side);
        for (const DesktopTransferQueueRecord &row : rows)
            if (row.queue_id.startsWith(QStringLiteral("relay:cloud-receive-parent:")))
                parent = row;
            else
                children.push_back(row);
    }
    // Every file's stored row names its partial and the runtime's copy is that row.
    bool settled(CloudSender &side) const
    {
        qsizetype named = 0;
        for (const DesktopTransferQueueRecord &row : receive_rows(side)) {
            if (row.queue_id.startsWith(QStringLiteral("relay:cloud-receive-parent:")))
                continue;
            const auto envelope
                = vorlen::desktop_agent::CloudRelayQueueAdapter::envelope_from_payload(
                    json_object_from_compact(row.payload_json),
                    vorlen::native::CloudCheckpointDirection::receive, nullptr, true);
            const auto checkpoint = envelope
                ? vorlen::desktop_agent::CloudRelayQueueAdapter::checkpoint(*envelope)
                : std::nullopt;
            const DesktopTransferQueueRecord *held
                = side.h->impl().relay_queue_record_by_id(row.queue_id);
            if (!checkpoint || checkpoint->recipient_destination_identity.isEmpty()
                || held == nullptr
                || !vorlen::desktop::desktop_transfer_queue_record_semantically_equal(row, *held)
                || held->updated_at != row.updated_at)
                return false;
            ++named;
        }
        return named == files.size();
    }
    QJsonArray files;
    QString transfer_id;
    std::vector<DesktopTransferQueueRecord> rows;
    DesktopTransferQueueRecord parent;
    std::vector<DesktopTransferQueueRecord> children;
};

TEST(AgentCloudReceive, ARestoredDownloadKeepsItsRouteOrIsPausedWithTheStepThatFailed)
{
    CloudSender side;
    ASSERT_TRUE(side.host.started());
    QTemporaryDir into;
    HeldDownload download(side, into.path());
    ASSERT_EQ(download.children.size(), 2u);
    auto &impl = side.h->impl();
    const DesktopTransferQueueRecord &parent = download.parent;
    const QString key_text = *side.secrets->value(parent.secret_ref);
    const QJsonObject local = recipient_local_state(side, parent);

    // A staged change of route to another origin, its refs as given.
    const auto staged = [&](const QString &token, const QJsonArray &refs) {
        QJsonObject changed = local;
        changed.insert(QStringLiteral("cloud_recipient_rebind_pending"),
                       QJsonObject{{QStringLiteral("token"), token},
                                   {QStringLiteral("api_origin"), QStringLiteral("http://127.0.0.1:9/")},
                                   {QStringLiteral("edge_origin"), QStringLiteral("http://127.0.0.1:9/")},
                                   {QStringLiteral("descriptor"), local.value(QStringLiteral("descriptor"))},
                                   {QStringLiteral("refs"), refs}});
        return with_recipient_local_state(side, parent, changed);
    };
    const auto file_id_of = [&](std::size_t i) {
        return vorlen::desktop_agent::CloudRelayQueueAdapter::envelope_from_payload(
                   json_object_from_compact(download.children.at(i).payload_json),
                   vorlen::native::CloudCheckpointDirection::receive, nullptr, true)
            ->file_id;
    };
    const auto ref = [](const QString &file_id) {
        return QJsonObject{{QStringLiteral("file_id"), file_id},
                           {QStringLiteral("ref"), QStringLiteral("cloud-context:receive-rebind:") + file_id}};
    };
    // The bearer of the children, read back from the first child's secret.
    QString bearer;
    {
        const auto envelope = vorlen::desktop_agent::CloudRelayQueueAdapter::envelope_from_payload(
            json_object_from_compact(download.children.front().payload_json),
            vorlen::native::CloudCheckpointDirection::receive, nullptr, true);
        const auto checkpoint = vorlen::desktop_agent::CloudRelayQueueAdapter::checkpoint(*envelope);
        const auto secret = vorlen::native::CloudCheckpointStore(*side.secrets).load(*checkpoint,
                                                                                     envelope->owner_identity, nullptr);
        ASSERT_TRUE(secret.has_value());
        bearer = secret->receiving_session_bearer;
    }
    ASSERT_FALSE(bearer.isEmpty());

    struct Case
    {
        const char *name;
        std::function<void()> arrange;
        std::function<DesktopTransferQueueRecord()> parent;
        std::function<std::vector<DesktopTransferQueueRecord>()> rows;
        S state;
        QString message; // "-": none
    };
    const auto same_parent = [&] { return parent; };
    const auto all_rows = [&] { return download.rows; };
    const auto nothing = [] {};
    const QString mismatch = QStringLiteral("Cloud download recovery plan does not match its session.");
    const std::vector<Case> cases{
        {"unchanged route", nothing, same_parent, all_rows, S::running, QStringLiteral("-")},
        {"key secret gone", [&] { side.secrets->remove(parent.secret_ref, nullptr); }, same_parent, all_rows,
         S::paused, QStringLiteral("Cloud download credentials are unavailable.")},
        {"key secret unreadable",
         [&] { side.secrets->fail(vorlen::test::InMemorySecureStore::Operation::read, QString()); }, same_parent,
         all_rows, S::paused, QStringLiteral("Cloud download credentials are unavailable.")},
        {"a child whose cloud state does not read", nothing, same_parent,
         [&] {
             auto changed = download.rows;
             for (DesktopTransferQueueRecord &row : changed)
                 if (row.queue_id == download.children.front().queue_id)
                     row.payload_json = QStringLiteral("{\"transport_mode\":\"cloud_backed\",\"cloud\":7}");
             return changed;
         },
         S::paused, QString()},
        {"a child whose checkpoint secret is gone",
         [&] {
             for (const QString &key : side.secrets->keys())
                 if (key.startsWith(download.children.back().secret_ref))
                     side.secrets->remove(key, nullptr);
         },
         same_parent, all_rows, S::paused, QString()},
        {"children whose secrets carry different bearers",
         [&] {
             // The journal holds the bearer as text: the second file's names another session.
             const QString ref = download.children.back().secret_ref;
             QString text = side.secrets->value(ref).value_or(QString());
             ASSERT_TRUE(text.contains(bearer));
             side.secrets->put(ref, text.replace(bearer, QStringLiteral("another-bearer")));
         },
         same_parent, all_rows, S::paused, QStringLiteral("Cloud download checkpoint credentials are incomplete.")},
        {"a child missing", nothing, same_parent,
         [&] {
             auto fewer = download.rows;
             fewer.erase(std::remove_if(fewer.begin(), fewer.end(),
                                        [&](const auto &r) { return r.queue_id == download.children.back().queue_id; }),
                         fewer.end());
             return fewer;
         },
         S::paused, QStringLiteral("Cloud download checkpoint set is incomplete.")},
        {"route check refused",
         [&] {
             vorlen::devservice::DevCloudFault fault;
             fault.route = QStringLiteral("bootstrap");
             fault.fault.status = 503;
             side.host.service().add_cloud_fault(fault);
         },
         same_parent, all_rows, S::paused, QString()},
        {"staged plan of another token", nothing,
         [&] { return staged(QStringLiteral("another-token"), QJsonArray{ref(file_id_of(0)), ref(file_id_of(1))}); },
         all_rows, S::paused, mismatch},
        {"staged plan with a repeated file id", nothing,
         [&] { return staged(bearer, QJsonArray{ref(file_id_of(0)), ref(file_id_of(0))}); }, all_rows, S::paused,
         mismatch},
        {"staged plan missing a file", nothing, [&] { return staged(bearer, QJsonArray{ref(file_id_of(0))}); },
         all_rows, S::paused, mismatch},
    };
    QStringList secrets_before = side.secrets->keys();
    secrets_before.sort();
    side.cleaned.clear();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList keys = side.secrets->keys();
        std::map<QString, QString> saved;
        for (const QString &key : keys)
            saved[key] = *side.secrets->value(key);
        c.arrange();
        DesktopTransferQueueRecord record = c.parent();
        EXPECT_TRUE(impl.restore_cloud_recipient_parent(record, c.rows()));
        side.secrets->clear_faults();
        for (const QString &key : side.secrets->keys())
            if (!saved.count(key))
                side.secrets->remove(key, nullptr);
        for (const auto &[key, value] : saved)
            side.secrets->put(key, value);
        EXPECT_EQ(record.state, c.state) << record.safe_error_message.toStdString();
        if (c.message == QLatin1String("-"))
            EXPECT_TRUE(record.safe_error_message.isEmpty()) << record.safe_error_message.toStdString();
        else if (c.message.isEmpty())
            EXPECT_FALSE(record.safe_error_message.trimmed().isEmpty());
        else
            EXPECT_EQ(record.safe_error_message.toStdString(), c.message.toStdString());
        // Nothing here writes a row or a secret, whatever its outcome.
        EXPECT_EQ(receive_rows(side).size(), download.rows.size());
        for (const DesktopTransferQueueRecord &row : download.rows)
            EXPECT_EQ(side.h->store.transfer_queue_record(row.queue_id)->payload_json.toStdString(),
                      row.payload_json.toStdString());
        QStringList after = side.secrets->keys();
        after.sort();
        EXPECT_EQ(after.join(u' ').toStdString(), secrets_before.join(u' ').toStdString());
        for (const auto &[refs, reason] : side.cleaned)
            ADD_FAILURE() << reason.toStdString() << " " << refs.join(u' ').toStdString();
        side.cleaned.clear();
    }

    // A parent already under restore is left as it is.
    impl.restoring_cloud_recipient_parents.insert(parent.transfer_id);
    DesktopTransferQueueRecord busy = parent;
    busy.safe_error_message = QStringLiteral("kept");
    EXPECT_TRUE(impl.restore_cloud_recipient_parent(busy, download.rows));
    EXPECT_EQ(busy.safe_error_message, QStringLiteral("kept"));
    impl.restoring_cloud_recipient_parents.remove(parent.transfer_id);
    // Without its key reference there is nothing to act on.
    DesktopTransferQueueRecord blank = parent;
    blank.secret_ref = QStringLiteral("  ");
    EXPECT_FALSE(impl.restore_cloud_recipient_parent(blank, download.rows));

    side.host.service().release_cloud();
    ASSERT_TRUE(vf::test_support::wait_until([&] {
        const auto stored = side.h->store.transfer_queue_record(parent.queue_id);
        return stored && stored->state == S::completed;
    }, 60000)) << side.dump();
    (void)key_text;
}

TEST(AgentCloudReceive, AMovedDownloadIsReboundInTwoSavedStepsAndFinishesOnItsNewRoute)
{
    CloudSender side(false, {QStringLiteral("EU"), QStringLiteral("US")});
    ASSERT_TRUE(side.host.started());
    QTemporaryDir into;
    HeldDownload download(side, into.path());
    ASSERT_EQ(download.children.size(), 2u);
    auto &impl = side.h->impl();
    const DesktopTransferQueueRecord parent = download.parent;
    const QJsonObject local = recipient_local_state(side, parent);
    ASSERT_TRUE(side.host.service().move_cloud_transfer(download.transfer_id, QStringLiteral("US")));
    const auto stored_parent = [&] { return *side.h->store.transfer_queue_record(parent.queue_id); };
    const auto pending_of = [&](const DesktopTransferQueueRecord &row) {
        return recipient_local_state(side, row).value(QStringLiteral("cloud_recipient_rebind_pending")).toObject();
    };
    const auto rebind_keys = [&] {
        return side.secrets->keys().filter(QStringLiteral("cloud-context:receive-rebind:"));
    };

    // The staging save meets a database another connection holds: the stored row stands.
    {
        sqlite3 *other = nullptr;
        ASSERT_EQ(sqlite3_open(side.h->store.database_path().toUtf8().constData(), &other),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        DesktopTransferQueueRecord record = parent;
        EXPECT_TRUE(impl.restore_cloud_recipient_parent(record, download.rows));
        ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(other);
        EXPECT_EQ(record.safe_error_message, QString());
        EXPECT_TRUE(pending_of(stored_parent()).isEmpty());
        EXPECT_TRUE(rebind_keys().isEmpty());
    }

    // The plan is staged, then the first rebound secret cannot be written: paused, the plan kept.
    side.cleaned.clear();
    side.secrets->fail(vorlen::test::InMemorySecureStore::Operation::write, QString());
    DesktopTransferQueueRecord record = parent;
    EXPECT_TRUE(impl.restore_cloud_recipient_parent(record, download.rows));
    side.secrets->clear_faults();
    EXPECT_EQ(record.state, S::paused);
    EXPECT_FALSE(record.safe_error_message.trimmed().isEmpty());
    const QJsonObject pending = pending_of(stored_parent());
    ASSERT_EQ(pending.value(QStringLiteral("refs")).toArray().size(), 2);
    EXPECT_NE(pending.value(QStringLiteral("api_origin")).toString(), local.value(QStringLiteral("api_origin")).toString());
    for (const auto &[refs, reason] : side.cleaned) // still staged: no fence
        EXPECT_NE(reason, QStringLiteral("cloud-recipient-rebind-fence"));
    QSet<QString> staged_refs;
    for (const QJsonValue &entry : pending.value(QStringLiteral("refs")).toArray())
        staged_refs.insert(entry.toObject().value(QStringLiteral("ref")).toString());
    for (const DesktopTransferQueueRecord &child : download.children)
        EXPECT_EQ(side.h->store.transfer_queue_record(child.queue_id)->payload_json, child.payload_json);

    // A user pause stored meanwhile wins over the staged plan, which stays for a later start.
    {
        DesktopTransferQueueRecord paused = stored_parent();
        const DesktopTransferQueueRecord before = paused;
        paused.user_paused = true;
        paused.state = S::paused;
        ASSERT_TRUE(side.h->store.compare_and_save_transfer_queue_records({before}, {paused}, nullptr));
        DesktopTransferQueueRecord again = before;
        EXPECT_TRUE(impl.restore_cloud_recipient_parent(again, side.h->store.transfer_queue_records()));
        EXPECT_TRUE(again.user_paused);
        EXPECT_EQ(pending_of(stored_parent()), pending);
        for (const auto &[refs, reason] : side.cleaned)
            EXPECT_NE(reason, QStringLiteral("cloud-recipient-rebind-fence"));
        ASSERT_TRUE(side.h->store.compare_and_save_transfer_queue_records({paused}, {before}, nullptr));
    }

    // The next start resumes the same plan under the same refs and commits it in one save.
    QList<QString> old_refs;
    for (const DesktopTransferQueueRecord &child : download.children)
        old_refs.append(child.secret_ref);
    side.start();
    const DesktopTransferQueueRecord committed = stored_parent();
    EXPECT_EQ(committed.state, S::running) << committed.safe_error_message.toStdString();
    EXPECT_TRUE(committed.safe_error_message.isEmpty()) << committed.safe_error_message.toStdString();
    const QJsonObject committed_local = recipient_local_state(side, committed);
    EXPECT_FALSE(committed_local.contains(QStringLiteral("cloud_recipient_rebind_pending")));
    EXPECT_EQ(committed_local.value(QStringLiteral("api_origin")).toString(),
              pending.value(QStringLiteral("api_origin")).toString());
    EXPECT_EQ(committed_local.value(QStringLiteral("edge_origin")).toString(),
              pending.value(QStringLiteral("edge_origin")).toString());
    QSet<QString> child_refs;
    for (const DesktopTransferQueueRecord &child : download.children) {
        const auto row = side.h->store.transfer_queue_record(child.queue_id);
        ASSERT_TRUE(row.has_value());
        child_refs.insert(row->secret_ref);
        QStringList keys = json_object_from_compact(row->payload_json).keys();
        keys.sort();
        EXPECT_EQ(keys, (QStringList{QStringLiteral("cloud"), QStringLiteral("cloud_parent_transfer_id"),
                                     QStringLiteral("funding"), QStringLiteral("output_path"),
                                     QStringLiteral("transport_mode")}));
        EXPECT_EQ(json_object_from_compact(row->payload_json).value(QStringLiteral("output_path")),
                  json_object_from_compact(child.payload_json).value(QStringLiteral("output_path")));
    }
    EXPECT_EQ(child_refs, staged_refs);
    ASSERT_FALSE(side.cleaned.isEmpty());
    QSet<QString> handed_over;
    for (const auto &[refs, reason] : side.cleaned) {
        EXPECT_NE(reason, QStringLiteral("cloud-recipient-rebind-fence"));
        if (reason == QLatin1String("cloud-recipient-rebind-commit"))
            handed_over.unite(QSet<QString>(refs.begin(), refs.end()));
    }
    EXPECT_EQ(handed_over, QSet<QString>(old_refs.begin(), old_refs.end()));

    // The files come in over the new route, byte for byte, and no rebind secret is left unreferenced.
    side.host.service().release_cloud();
    side.h->impl().schedule_relay_queue();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return stored_parent().state == S::completed; }, 60000))
        << side.dump();
    for (const DesktopTransferQueueRecord &child : download.children) {
        const QString output = json_object_from_compact(child.payload_json).value(QStringLiteral("output_path")).toString();
        const QString name = QFileInfo(output).fileName();
        for (const QJsonValue &file : download.files)
            if (file[u"display_name"].toString() == name) {
                EXPECT_EQ(bytes_of(output), bytes_of(file[u"local_path"].toString())) << name.toStdString();
            }
    }
    for (const QString &key : rebind_keys())
        EXPECT_TRUE(std::any_of(child_refs.begin(), child_refs.end(), [&](const QString &r) { return key.startsWith(r); }))
            << key.toStdString();
    EXPECT_TRUE(entries_of(into.path()).filter(QStringLiteral(".part")).isEmpty());
}

// Rows restore in creation order: files stored before their parent are saved again by the
// ordinary restart handling first, so the parent must rebind them as they are stored then.
TEST(AgentCloudReceive, AMovedDownloadWhoseFilesRestoreBeforeItsParentIsStillRebound)
{
    CloudSender side(false, {QStringLiteral("EU"), QStringLiteral("US")});
    ASSERT_TRUE(side.host.started());
    QTemporaryDir into;
    HeldDownload download(side, into.path());
    ASSERT_EQ(download.children.size(), 2u);
    const DesktopTransferQueueRecord parent = download.parent;
    const QJsonObject local = recipient_local_state(side, parent);
    ASSERT_TRUE(side.host.service().move_cloud_transfer(download.transfer_id, QStringLiteral("US")));
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(side.h->store.database_path().toUtf8().constData(), &db), SQLITE_OK);
        const QByteArray later = QStringLiteral("update transfer_queue set created_at = created_at + 5 "
                                                "where queue_id = '%1'")
                                     .arg(parent.queue_id)
                                     .toUtf8();
        EXPECT_EQ(sqlite3_exec(db, later.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    side.cleaned.clear();
    side.start();

    const DesktopTransferQueueRecord committed = *side.h->store.transfer_queue_record(parent.queue_id);
    EXPECT_EQ(committed.state, S::running) << committed.safe_error_message.toStdString();
    EXPECT_TRUE(committed.safe_error_message.isEmpty()) << committed.safe_error_message.toStdString();
    const QJsonObject committed_local = recipient_local_state(side, committed);
    EXPECT_FALSE(committed_local.contains(QStringLiteral("cloud_recipient_rebind_pending")));
    EXPECT_NE(committed_local.value(QStringLiteral("api_origin")).toString(),
              local.value(QStringLiteral("api_origin")).toString());
    for (const DesktopTransferQueueRecord &child : download.children) {
        const auto row = side.h->store.transfer_queue_record(child.queue_id);
        ASSERT_TRUE(row.has_value());
        EXPECT_TRUE(row->secret_ref.startsWith(QStringLiteral("cloud-context:receive-rebind:")))
            << row->secret_ref.toStdString();
    }
    for (const auto &[refs, reason] : side.cleaned)
        EXPECT_NE(reason, QStringLiteral("cloud-recipient-rebind-fence"));

    side.host.service().release_cloud();
    side.h->impl().schedule_relay_queue();
    ASSERT_TRUE(vf::test_support::wait_until([&] {
        const auto stored = side.h->store.transfer_queue_record(parent.queue_id);
        return stored && stored->state == S::completed;
    }, 60000)) << side.dump();
    for (const DesktopTransferQueueRecord &child : download.children) {
        const QString output = json_object_from_compact(child.payload_json).value(QStringLiteral("output_path")).toString();
        const QString name = QFileInfo(output).fileName();
        for (const QJsonValue &file : download.files)
            if (file[u"display_name"].toString() == name) {
                EXPECT_EQ(bytes_of(output), bytes_of(file[u"local_path"].toString())) << name.toStdString();
            }
    }
}

} // namespace agent_cloud_send_test

namespace agent_cloud_send_test {

// Stands between the runtime and its compare-and-saves of one row set: a rival connection
// changes `rival_id` before the save (the first `rival_writes` times, every time when below 0),
// or the save fails with `failure`. Only saves that bring `target_id` into `target_state` count.
struct RivalWriter
{
    RivalWriter(const QString &database_path, QString target_id, S target_state, QString rival_id, int rival_writes,
                QString failure = QString())
        : target(std::move(target_id)), state(target_state), rival(std::move(rival_id)), writes(rival_writes),
          fail(std::move(failure))
    {
        EXPECT_EQ(sqlite3_open(database_path.toUtf8().constData(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        vorlen::desktop::state_store::set_compare_and_save_hook_for_testing(
            [this](const auto &expected, const auto &replacement, QString *error) {
                const auto writes_target = [&](const auto &rows, bool as_state) {
                    return std::any_of(rows.begin(), rows.end(), [&](const auto &row) {
                        return row.queue_id == target && (row.state == state) == as_state;
                    });
                };
                const bool ours = writes_target(replacement, true) && writes_target(expected, false);
                if (!ours)
                    return true;
                const int call = ++calls;
                if (!fail.isEmpty()) {
                    if (error)
                        *error = fail;
                    return false;
                }
                if (writes < 0 || call <= writes)
                    bump();
                return true;
            });
    }
    ~RivalWriter()
    {
        vorlen::desktop::state_store::set_compare_and_save_hook_for_testing({});
        sqlite3_close(db);
    }
    void bump()
    {
        sqlite3_stmt *statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "update transfer_queue set updated_at = updated_at + 1 where queue_id = ?", -1,
                                     &statement, nullptr),
                  SQLITE_OK);
        const QByteArray id = rival.toUtf8();
        sqlite3_bind_text(statement, 1, id.constData(), int(id.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
        sqlite3_finalize(statement);
        EXPECT_EQ(sqlite3_changes(db), 1);
    }

    sqlite3 *db = nullptr;
    QString target;
    S state;
    QString rival;
    int writes;
    QString fail;
    std::atomic<int> calls{0};
};

// Pause and cancel of a cloud send save parent and files against the rows just read: a rival
// write makes them read again, at most 8 times; any other failure of the save ends them at once.
TEST(AgentCloudSendCancel, APauseOrCancelMeetingARivalWriteReadsAgainAndGivesUpAfterEightTries)
{
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    const QString transfer_id = start_held_send(sender);
    ASSERT_FALSE(transfer_id.isEmpty());
    const SendRows before = send_rows(sender, transfer_id);
    ASSERT_EQ(before.files.size(), 2u);
    auto &impl = sender.h->impl();
    const QString changed = QStringLiteral("Transfer queue changed while applying batch control");
    enum class Op { pause, cancel };
    struct Case
    {
        const char *name;
        Op op;
        int rival_writes;
        QString failure;
        bool ok;
        int saves;
        QString error; // the runtime's error after a refusal
    };
    // The refusals first: each leaves every row as it was, so the next case starts alike.
    const Case cases[] = {
        {"pause, a rival write before every save", Op::pause, -1, {}, false, 8, changed},
        {"cancel, a rival write before every save", Op::cancel, -1, {}, false, 8, changed},
        {"pause, the store fails the save", Op::pause, 0, QStringLiteral("disk I/O error"), false, 1,
         QStringLiteral("disk I/O error")},
        {"cancel, the store fails the save", Op::cancel, 0, QStringLiteral("disk I/O error"), false, 1,
         QStringLiteral("disk I/O error")},
        {"pause, two rival writes", Op::pause, 2, {}, true, 3, {}},
        {"cancel, two rival writes", Op::cancel, 2, {}, true, 3, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const SendRows start = send_rows(sender, transfer_id);
        impl.state.error.clear();
        bool ok = false;
        int saves = 0;
        {
            RivalWriter rival(sender.h->store.database_path(), start.parent.queue_id,
                              c.op == Op::pause ? S::paused : S::cancelled, start.files.front().queue_id,
                              c.rival_writes, c.failure);
            ok = c.op == Op::pause ? impl.pause_cloud_parent_record(start.parent.queue_id)
                                   : sender.h->service->cancel_bundle_queue_record(start.parent.queue_id);
            saves = rival.calls;
        }
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(saves, c.saves);
        const SendRows after = send_rows(sender, transfer_id);
        if (!c.ok) {
            EXPECT_EQ(impl.state.error.toStdString(), c.error.toStdString());
            // Nothing saved: only the rival's own changes are in the store.
            EXPECT_EQ(after.parent.state, start.parent.state);
            EXPECT_EQ(after.parent.payload_json, start.parent.payload_json);
            for (std::size_t i = 0; i < after.files.size(); ++i) {
                EXPECT_EQ(after.files.at(i).state, start.files.at(i).state);
                EXPECT_FALSE(after.files.at(i).user_paused);
            }
            EXPECT_EQ(sender.routes(transfer_id).count(QStringLiteral("revoke")), 0);
            EXPECT_FALSE(impl.relay_queue_record_by_id(start.parent.queue_id)->user_paused);
            continue;
        }
        const S want = c.op == Op::pause ? S::paused : S::cancelled;
        EXPECT_EQ(after.parent.state, want);
        for (const DesktopTransferQueueRecord &file : after.files)
            EXPECT_EQ(file.state, want) << file.queue_id.toStdString();
        // The rival's last change is the row that was saved over, not lost under an older copy.
        EXPECT_GT(after.files.front().updated_at, before.files.front().updated_at);
        EXPECT_EQ(impl.relay_queue_record_by_id(start.parent.queue_id)->state, want);
    }
    // The cancel that went through owes and sends one revocation.
    EXPECT_FALSE(revoke_pending(send_rows(sender, transfer_id).parent));
    EXPECT_EQ(sender.routes(transfer_id).count(QStringLiteral("revoke")), 1);
    EXPECT_TRUE(revoked_at_service(sender, transfer_id));
    sender.host.service().release_cloud();
}

TEST(AgentCloudReceive, ADownloadCancelMeetingARivalWriteReadsAgainAndGivesUpAfterEightTries)
{
    CloudSender side;
    ASSERT_TRUE(side.host.started());
    QTemporaryDir into;
    HeldDownload download(side, into.path());
    ASSERT_EQ(download.children.size(), 2u);
    const QString parent_id = download.parent.queue_id;
    // The rival stands for a lane saving its file's progress while the cancel is being saved.
    const QString file_id = download.children.front().queue_id;
    const auto stored = [&](const QString &id) { return *side.h->store.transfer_queue_record(id); };
    const struct
    {
        const char *name;
        int rival_writes;
        bool ok;
        int saves;
    } cases[] = {
        // The refusal first: it leaves every row as it was.
        {"a rival write before every save", -1, false, 8},
        {"two rival writes", 2, true, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const DesktopTransferQueueRecord before = stored(parent_id);
        bool ok = false;
        int saves = 0;
        {
            RivalWriter rival(side.h->store.database_path(), parent_id, S::cancelled, file_id, c.rival_writes);
            ok = side.h->service->cancel_bundle_queue_record(parent_id);
            saves = rival.calls;
        }
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(saves, c.saves);
        const DesktopTransferQueueRecord after = stored(parent_id);
        if (!c.ok) {
            EXPECT_EQ(after.state, before.state);
            EXPECT_EQ(after.payload_json, before.payload_json);
            for (const DesktopTransferQueueRecord &child : download.children)
                EXPECT_NE(stored(child.queue_id).state, S::cancelled) << child.queue_id.toStdString();
            continue;
        }
        EXPECT_EQ(after.state, S::cancelled);
        for (const DesktopTransferQueueRecord &child : download.children)
            EXPECT_EQ(stored(child.queue_id).state, S::cancelled) << child.queue_id.toStdString();
    }
    // The cancel that went through frees the link, once.
    EXPECT_TRUE(vf::test_support::wait_until([&] {
        return json_object_from_compact(stored(parent_id).payload_json)
            .value(QStringLiteral("cloud_receive_release_done")).toBool();
    }, 30000));
    EXPECT_EQ(side.routes(download.transfer_id).count(QStringLiteral("release")), 1);
    side.host.service().release_cloud();
}

} // namespace agent_cloud_send_test

namespace agent_cloud_send_test {

// A moved download restored once per row, each with a fault at one store or secure-store step
// of its rebind, in the order the steps come: every row ends as its step says, nothing written
// is lost, the staged plan stays for the next start, and the start after the last row commits
// it and the files come in over the new route.
TEST(AgentCloudReceive, AMovedDownloadKeepsItsStagedPlanThroughAFaultAtEveryStoreStep)
{
    CloudSender side(false, {QStringLiteral("EU"), QStringLiteral("US")});
    ASSERT_TRUE(side.host.started());
    QTemporaryDir into;
    HeldDownload download(side, into.path());
    ASSERT_EQ(download.children.size(), 2u);
    auto &impl = side.h->impl();
    const DesktopTransferQueueRecord parent = download.parent;
    const QString key_ref = parent.secret_ref;
    ASSERT_TRUE(side.host.service().move_cloud_transfer(download.transfer_id, QStringLiteral("US")));
    const auto stored_parent = [&] { return *side.h->store.transfer_queue_record(parent.queue_id); };
    const auto pending_of = [&](const DesktopTransferQueueRecord &row) {
        return recipient_local_state(side, row).value(QStringLiteral("cloud_recipient_rebind_pending")).toObject();
    };
    const auto staged_ref = [&](int i) {
        const QJsonArray refs = pending_of(stored_parent()).value(QStringLiteral("refs")).toArray();
        return i < refs.size() ? refs.at(i).toObject().value(QStringLiteral("ref")).toString() : QString();
    };
    // The switches: the n-th read of the parent's key in a row, a write under a staged ref, the
    // first read under a staged ref after the commit, and the two compare-and-saves.
    int key_reads = 0;
    int fail_key_read = 0;
    QString fail_write_under;
    QString fail_read_after_commit_under;
    bool committed = false;
    enum class Save { none, staging, commit };
    Save fail_save = Save::none;
    vorlen::desktop::state_store::set_compare_and_save_hook_for_testing(
        [&](const auto &expected, const auto &replacement, QString *error) {
            const bool parent_save = !replacement.empty() && replacement.back().queue_id == parent.queue_id
                && expected.back().payload_json != replacement.back().payload_json;
            const Save step = !parent_save ? Save::none
                : replacement.size() == 1  ? Save::staging
                : replacement.size() == 3  ? Save::commit
                                           : Save::none;
            if (step == Save::none || step != fail_save) {
                committed = committed || step == Save::commit;
                return true;
            }
            if (error)
                *error = QStringLiteral("disk I/O error");
            return false;
        });
    const auto unhook = qScopeGuard([&] {
        vorlen::desktop::state_store::set_compare_and_save_hook_for_testing({});
        side.secrets->set_before_operation({});
    });

    struct Case
    {
        const char *name;
        std::function<void()> arm;
        S state;
        QString message; // "-": none
        bool staged;     // the plan is stored after the row
        bool commits;
    };
    const QString none = QStringLiteral("-");
    const std::vector<Case> cases{
        {"a file's checkpoint secret cannot be read",
         [&] {
             const QString child_ref = download.children.back().secret_ref;
             side.secrets->set_before_operation([&, child_ref](auto op, const QString &key) {
                 if (op == vorlen::test::InMemorySecureStore::Operation::read && key.startsWith(child_ref)) {
                     side.secrets->set_before_operation({});
                     side.secrets->fail(op, QString());
                 }
             });
         },
         S::paused, QStringLiteral("Cloud checkpoint context is unavailable."), false, false},
        {"the staging save fails", [&] { fail_save = Save::staging; }, S::running, none, false, false},
        {"the new home refuses the renewed session",
         [&] {
             vorlen::devservice::DevCloudFault fault;
             fault.route = QStringLiteral("receive");
             fault.region = QStringLiteral("US");
             fault.fault.status = 503;
             side.host.service().add_cloud_fault(fault);
         },
         S::running, none, true, false},
        {"the plan check cannot read the key before the first file", [&] { fail_key_read = 3; }, S::running, none,
         true, false},
        {"the plan check cannot read the key before the second file", [&] { fail_key_read = 4; }, S::running, none,
         true, false},
        {"the second file's rebound secret cannot be written", [&] { fail_write_under = staged_ref(1); }, S::paused,
         QStringLiteral("Could not store cloud checkpoint context."), true, false},
        {"the plan check cannot read the key before the commit", [&] { fail_key_read = 5; }, S::running, none, true,
         false},
        {"the commit save fails", [&] { fail_save = Save::commit; }, S::running, none, true, false},
        {"the rebound session cannot be activated", [&] { fail_read_after_commit_under = staged_ref(0); },
         S::paused, QStringLiteral("Cloud checkpoint context is unavailable."), false, true},
    };
    // The secure-store switches, put back before each row (the first row sets its own).
    const auto hooks = [&] {
        side.secrets->set_before_operation([&](vorlen::test::InMemorySecureStore::Operation op, const QString &key) {
            using Op = vorlen::test::InMemorySecureStore::Operation;
            if (op == Op::read && key == key_ref && ++key_reads == fail_key_read)
                side.secrets->fail(Op::read, QString());
            if (op == Op::write && !fail_write_under.isEmpty() && key.startsWith(fail_write_under)) {
                fail_write_under.clear();
                side.secrets->fail(Op::write, QString());
            }
            if (op == Op::read && committed && !fail_read_after_commit_under.isEmpty()
                && key.startsWith(fail_read_after_commit_under)) {
                fail_read_after_commit_under.clear();
                side.secrets->fail(Op::read, QString());
            }
        });
    };
    QJsonObject staged_pending;
    QList<QString> old_refs;
    for (const DesktopTransferQueueRecord &child : download.children)
        old_refs.append(child.secret_ref);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hooks();
        key_reads = 0;
        fail_key_read = 0;
        fail_save = Save::none;
        side.cleaned.clear();
        const QStringList secrets_before = side.secrets->keys();
        c.arm();
        DesktopTransferQueueRecord record = stored_parent();
        EXPECT_TRUE(impl.restore_cloud_recipient_parent(record, side.h->store.transfer_queue_records()));
        side.secrets->clear_faults();
        EXPECT_EQ(record.state, c.state) << record.safe_error_message.toStdString();
        if (c.message == none)
            EXPECT_TRUE(record.safe_error_message.isEmpty()) << record.safe_error_message.toStdString();
        else
            EXPECT_EQ(record.safe_error_message.toStdString(), c.message.toStdString());
        // Nothing that was stored is gone, and no staged ref is fenced while its plan is stored.
        for (const QString &key : secrets_before) {
            if (!old_refs.contains(key) || !c.commits) {
                EXPECT_TRUE(side.secrets->value(key).has_value()) << key.toStdString();
            }
        }
        for (const auto &[refs, reason] : side.cleaned) {
            EXPECT_EQ(reason, QStringLiteral("cloud-recipient-rebind-commit"));
            EXPECT_TRUE(c.commits);
        }
        const DesktopTransferQueueRecord stored = stored_parent();
        EXPECT_FALSE(stored.user_paused);
        EXPECT_EQ(stored.state, S::running);
        if (c.commits)
            break;
        EXPECT_EQ(!pending_of(stored).isEmpty(), c.staged);
        if (!staged_pending.isEmpty())
            EXPECT_EQ(pending_of(stored), staged_pending); // the same plan, the same refs
        else if (c.staged)
            staged_pending = pending_of(stored);
        if (!c.staged) {
            EXPECT_TRUE(side.secrets->keys().filter(QStringLiteral("cloud-context:receive-rebind:")).isEmpty());
        }
        for (const DesktopTransferQueueRecord &child : download.children)
            EXPECT_EQ(side.h->store.transfer_queue_record(child.queue_id)->payload_json, child.payload_json);
    }
    ASSERT_EQ(staged_pending.value(QStringLiteral("refs")).toArray().size(), 2);

    // The commit landed with the row that could not activate it: the files carry the staged refs,
    // the old ones were handed over, and the plan is gone from the parent.
    QSet<QString> staged_refs;
    for (const QJsonValue &entry : staged_pending.value(QStringLiteral("refs")).toArray())
        staged_refs.insert(entry.toObject().value(QStringLiteral("ref")).toString());
    QSet<QString> child_refs;
    for (const DesktopTransferQueueRecord &child : download.children)
        child_refs.insert(side.h->store.transfer_queue_record(child.queue_id)->secret_ref);
    EXPECT_EQ(child_refs, staged_refs);
    QSet<QString> handed_over;
    for (const auto &[refs, reason] : side.cleaned)
        handed_over.unite(QSet<QString>(refs.begin(), refs.end()));
    EXPECT_EQ(handed_over, QSet<QString>(old_refs.begin(), old_refs.end()));
    EXPECT_TRUE(pending_of(stored_parent()).isEmpty());

    // The next start renews the session on the route it now has, and the files come in whole.
    side.secrets->set_before_operation({});
    vorlen::desktop::state_store::set_compare_and_save_hook_for_testing({});
    side.start();
    EXPECT_EQ(stored_parent().state, S::running) << stored_parent().safe_error_message.toStdString();
    side.host.service().release_cloud();
    side.h->impl().schedule_relay_queue();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return stored_parent().state == S::completed; }, 60000))
        << side.dump();
    for (const DesktopTransferQueueRecord &child : download.children) {
        const QString output = json_object_from_compact(child.payload_json).value(QStringLiteral("output_path")).toString();
        for (const QJsonValue &file : download.files)
            if (file[u"display_name"].toString() == QFileInfo(output).fileName()) {
                EXPECT_EQ(bytes_of(output), bytes_of(file[u"local_path"].toString())) << output.toStdString();
            }
    }
    for (const QString &key : side.secrets->keys().filter(QStringLiteral("cloud-context:receive-rebind:")))
        EXPECT_TRUE(std::any_of(child_refs.begin(), child_refs.end(), [&](const QString &r) { return key.startsWith(r); }))
            << key.toStdString();
    EXPECT_TRUE(entries_of(into.path()).filter(QStringLiteral(".part")).isEmpty());
}

} // namespace agent_cloud_send_test

namespace agent_cloud_send_test {

// One file of a running folder download is cancelled: only that file's row stops and only its
// own partial goes; the file already placed stays, the other file goes on and is placed, and
// the link is not released for a single file.
TEST(AgentCloudReceive, OneCancelledFileOfAFolderDownloadLosesOnlyItsOwnPartial)
{
    CloudSender side;
    ASSERT_TRUE(side.host.started());
    TripTree tree;
    tree.entries = {{QStringLiteral("notes.txt"), 5, tree.root, QStringLiteral("Trip/notes.txt")},
                    {QStringLiteral("first.bin"), 70000, tree.inner, QStringLiteral("Trip/Día uno/first.bin")},
                    {QStringLiteral("second.bin"), 90000, tree.root, QStringLiteral("Trip/second.bin")}};
    const QJsonObject p = tree.params(side);
    const QJsonArray files = p.value(QStringLiteral("files")).toArray();
    const QString link = sent_link(side, p);
    ASSERT_FALSE(link.isEmpty());
    const QString transfer_id = side.parent_row()->transfer_id;
    const auto envelope_of = [](const DesktopTransferQueueRecord &row) {
        return vorlen::desktop_agent::CloudRelayQueueAdapter::envelope_from_payload(
            json_object_from_compact(row.payload_json),
            row.direction == vorlen::desktop::DesktopTransferQueueDirection::receive
                ? vorlen::native::CloudCheckpointDirection::receive
                : vorlen::native::CloudCheckpointDirection::send,
            nullptr, true);
    };
    // The two larger files wait at their first grant; the small one comes in.
    for (const DesktopTransferQueueRecord &row : side.h->store.transfer_queue_records()) {
        if (row.batch_id != transfer_id || !row.queue_id.startsWith(QStringLiteral("relay:cloud:"))
            || row.display_name == QLatin1String("notes.txt"))
            continue;
        const auto envelope = envelope_of(row);
        ASSERT_TRUE(envelope.has_value());
        vorlen::devservice::DevCloudFault hold;
        hold.route = QStringLiteral("download_grant");
        hold.transfer_id = transfer_id;
        hold.file_id = envelope->file_id;
        hold.times = -1;
        hold.fault.hold_reply = true;
        side.host.service().add_cloud_fault(hold);
    }

    QTemporaryDir into;
    const auto [ok, error] = begin_receive(
        side, QJsonObject{{QStringLiteral("download_link"), link}, {QStringLiteral("output_path"), into.path()}});
    ASSERT_TRUE(ok) << error.toStdString();
    const QString parent_id = QStringLiteral("relay:cloud-receive-parent:") + transfer_id;
    const auto child_named = [&](const QString &name) {
        for (const DesktopTransferQueueRecord &row : receive_rows(side))
            if (row.queue_id != parent_id && row.display_name == name)
                return row;
        return DesktopTransferQueueRecord{};
    };
    const QString notes = QDir(into.path()).filePath(QStringLiteral("Trip/notes.txt"));
    ASSERT_TRUE(vf::test_support::wait_until([&] {
        return child_named(QStringLiteral("notes.txt")).state == S::completed && QFileInfo(notes).isFile()
            && side.routes(transfer_id).count(QStringLiteral("download_grant")) >= 3;
    }, 30000)) << side.dump();
    const DesktopTransferQueueRecord first = child_named(QStringLiteral("first.bin"));
    const DesktopTransferQueueRecord second = child_named(QStringLiteral("second.bin"));
    const auto first_envelope = envelope_of(first);
    const auto second_envelope = envelope_of(second);
    ASSERT_TRUE(first_envelope && second_envelope);
    // Each held file's own partial is there, made before its first grant.
    ASSERT_TRUE(QFileInfo::exists(first_envelope->partial_path));
    ASSERT_TRUE(QFileInfo::exists(second_envelope->partial_path));

    EXPECT_TRUE(side.h->service->cancel_bundle_queue_record(second.queue_id));
    const auto stored = [&](const QString &id) { return *side.h->store.transfer_queue_record(id); };
    EXPECT_EQ(stored(second.queue_id).state, S::cancelled);
    EXPECT_EQ(stored(parent_id).state, S::running);
    EXPECT_NE(stored(first.queue_id).state, S::cancelled);
    const QJsonObject parent_payload = json_object_from_compact(stored(parent_id).payload_json);
    EXPECT_FALSE(parent_payload.value(QStringLiteral("cloud_receive_release_pending")).toBool());
    ASSERT_TRUE(vf::test_support::wait_until([&] {
        return !json_object_from_compact(stored(parent_id).payload_json)
                    .value(QStringLiteral("cloud_cleanup_pending")).toBool();
    }, 30000)) << stored(parent_id).payload_json.toStdString();
    EXPECT_FALSE(QFileInfo::exists(second_envelope->partial_path));
    EXPECT_TRUE(QFileInfo::exists(first_envelope->partial_path));
    EXPECT_TRUE(QFileInfo(QFileInfo(second_envelope->partial_path).path()).isDir()); // staging kept
    EXPECT_EQ(bytes_of(notes), bytes_of(files.at(0)[u"local_path"].toString()));
    EXPECT_EQ(side.routes(transfer_id).count(QStringLiteral("release")), 0);

    // The other file goes on and is placed; the parent then asks for attention for the one left out.
    side.host.service().release_cloud();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return stored(parent_id).state == S::failed; }, 60000))
        << side.dump();
    EXPECT_EQ(stored(parent_id).safe_error_message, QStringLiteral("One or more Cloud transfer files need attention."));
    EXPECT_EQ(stored(first.queue_id).state, S::completed);
    EXPECT_EQ(stored(second.queue_id).state, S::cancelled);
    EXPECT_EQ(bytes_of(QDir(into.path()).filePath(QStringLiteral("Trip/Día uno/first.bin"))),
              bytes_of(files.at(1)[u"local_path"].toString()));
    EXPECT_EQ(bytes_of(notes), bytes_of(files.at(0)[u"local_path"].toString()));
    EXPECT_FALSE(QFileInfo::exists(second_envelope->output_path));
    EXPECT_FALSE(QFileInfo::exists(second_envelope->partial_path));
}

} // namespace agent_cloud_send_test

namespace agent_cloud_send_test {

// Cancelled downloads sealed by an independent tool, each holding a clean-up intent beside the
// token of the session it still frees: only an intent of the parent itself is carried out, and
// carrying it out takes away the intent and its pending flag, nothing else.
TEST(AgentCloudLocalStateVectors, TheCleanUpCarriesOutOnlyAnIntentOfItsOwnParentAndKeepsTheReleaseToken)
{
    const QJsonArray cases = local_state_vectors().value(QStringLiteral("cleanup_intents")).toArray();
    ASSERT_GE(cases.size(), 5);
    int cleaned = 0;
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(c.value(QStringLiteral("name")).toString().toStdString());
        auto secrets = std::make_shared<vorlen::test::InMemorySecureStore>();
        vf::relay_test::RelayRuntimeHarness h;
        h.impl().secure_store = secrets.get();
        const auto unset = qScopeGuard([&] { h.impl().secure_store = nullptr; });
        DesktopTransferQueueRecord parent = vector_record(c);
        parent.queue_id = QStringLiteral("relay:cloud-receive-parent:") + parent.transfer_id;
        parent.direction = vorlen::desktop::DesktopTransferQueueDirection::receive;
        parent.state = S::cancelled;
        parent.workspace_id = QStringLiteral("private");
        parent.secret_ref = c.value(QStringLiteral("secret_ref")).toString();
        parent.created_at = 1'700'000'000;
        parent.updated_at = 1'700'000'000;
        parent.completed_at = 1'700'000'100;
        const QString key_text = c.value(QStringLiteral("key_text")).toString();
        ASSERT_TRUE(secrets->write_text(parent.secret_ref, key_text, nullptr));
        ASSERT_TRUE(h.store.save_transfer_queue_record(parent, nullptr));
        ASSERT_TRUE(h.impl().upsert_relay_queue_record(parent, false, false));

        const bool done = h.impl().retry_pending_cloud_recipient_cleanup(parent.queue_id);
        EXPECT_EQ(done, c.value(QStringLiteral("cleaned")).toBool());
        const auto stored = h.store.transfer_queue_record(parent.queue_id);
        ASSERT_TRUE(stored.has_value());
        if (!c.value(QStringLiteral("cleaned")).toBool()) {
            EXPECT_EQ(stored->payload_json, parent.payload_json);
            continue;
        }
        ++cleaned;
        QStringList keys = json_object_from_compact(stored->payload_json).keys();
        keys.sort();
        QStringList expected_keys;
        for (const QJsonValue &key : c.value(QStringLiteral("after_payload_keys")).toArray())
            expected_keys << key.toString();
        EXPECT_EQ(keys, expected_keys);
        const auto local = bundle_local_state_from_record(*stored, key_text);
        ASSERT_TRUE(local.has_value());
        EXPECT_EQ(*local, c.value(QStringLiteral("after_local_state")).toObject());
        EXPECT_EQ(local->value(QStringLiteral("cloud_receive_release_token")).toString(),
                  c.value(QStringLiteral("release_token")).toString());
        EXPECT_EQ(h.impl().relay_queue_record_by_id(parent.queue_id)->payload_json, stored->payload_json);
    }
    EXPECT_EQ(cleaned, 1);
}

// Staged rebinds sealed by an independent tool: their refs read back by file id with the
// session token, and a plan damaged in any entry gives no refs at all.
TEST(AgentCloudLocalStateVectors, AStagedRebindReadsBackItsRefsOrNoneWhenAnyEntryIsDamaged)
{
    const QJsonArray cases = local_state_vectors().value(QStringLiteral("staged_rebinds")).toArray();
    ASSERT_GE(cases.size(), 8);
    int read = 0;
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(c.value(QStringLiteral("name")).toString().toStdString());
        DesktopTransferQueueRecord parent = vector_record(c);
        parent.direction = vorlen::desktop::DesktopTransferQueueDirection::receive;
        const auto local = bundle_local_state_from_record(parent, c.value(QStringLiteral("key_text")).toString());
        EXPECT_EQ(local.has_value(), c.value(QStringLiteral("opens")).toBool());
        if (!local)
            continue;
        const QJsonObject pending = local->value(QStringLiteral("cloud_recipient_rebind_pending")).toObject();
        QHash<QString, QString> expected;
        for (const QJsonValue &pair : c.value(QStringLiteral("refs")).toArray())
            expected.insert(pair[0].toString(), pair[1].toString());
        EXPECT_EQ(vorlen::desktop::agent_detail::cloud_rebind_staged_refs(pending), expected);
        EXPECT_EQ(pending.value(QStringLiteral("token")).toString(), c.value(QStringLiteral("token")).toString());
        read += !expected.isEmpty();
    }
    EXPECT_EQ(read, 1);
}

// Sender drafts marked for revocation, sealed by an independent tool: the clear keeps each while
// its mark is JSON true, and the revocation's rebuild names the draft's own transfer or refuses
// the damaged draft with its text.
TEST(AgentCloudLocalStateVectors, AMarkedSenderDraftIsKeptAndRevokesOnlyItsOwnTransfer)
{
    const QJsonArray cases = local_state_vectors().value(QStringLiteral("revoke_drafts")).toArray();
    ASSERT_GE(cases.size(), 10);
    int revocable = 0;
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        SCOPED_TRACE(c.value(QStringLiteral("name")).toString().toStdString());
        DesktopTransferQueueRecord parent = vector_record(c);
        parent.direction = vorlen::desktop::DesktopTransferQueueDirection::send;
        parent.state = S::cancelled;
        parent.workspace_id = QStringLiteral("private");
        EXPECT_EQ(vorlen::desktop_agent::CloudRelayQueueAdapter::requires_protocol_state(parent, {parent}),
                  c.value(QStringLiteral("kept_on_clear")).toBool());
        QString message;
        const auto rebuilt = cloud_sender_admission_from_parent_draft(
            parent, c.value(QStringLiteral("key_text")).toString(), c.value(QStringLiteral("owner")).toString(),
            &message, false);
        if (!c.contains(QStringLiteral("revokes_transfer_id"))) {
            EXPECT_FALSE(rebuilt.has_value());
            EXPECT_EQ(message, c.value(QStringLiteral("error")).toString());
            continue;
        }
        ASSERT_TRUE(rebuilt.has_value()) << message.toStdString();
        EXPECT_EQ(rebuilt->transfer_id, c.value(QStringLiteral("revokes_transfer_id")).toString());
        ++revocable;
    }
    EXPECT_EQ(revocable, 4);
}

} // namespace agent_cloud_send_test

namespace agent_cloud_send_test {

// A file whose first destination reached only the secret journal before a crash: the restore
// repairs its row from the journal in one save with its parent; when that save fails the rows
// stay as stored and the next start repairs it.
TEST(AgentCloudReceive, AFirstDestinationOnlyInTheJournalIsRepairedOrLeftAsStoredWhenItsSaveFails)
{
    CloudSender side;
    ASSERT_TRUE(side.host.started());
    QTemporaryDir into;
    HeldDownload download(side, into.path());
    ASSERT_FALSE(download.children.empty());
    auto &impl = side.h->impl();
    const DesktopTransferQueueRecord parent = download.parent;
    const DesktopTransferQueueRecord child = download.children.front();
    const auto cloud_of = [&](const QString &queue_id) {
        return json_object_from_compact(side.h->store.transfer_queue_record(queue_id)->payload_json)
            .value(QStringLiteral("cloud")).toObject();
    };
    const QJsonObject before = cloud_of(child.queue_id);
    const QString destination = before.value(QStringLiteral("recipient_destination_identity")).toString();
    ASSERT_FALSE(destination.isEmpty());
    ASSERT_EQ(before.value(QStringLiteral("next_committed_segment")).toInteger(), 0);
    // The row as it stood before its destination was published.
    DesktopTransferQueueRecord stripped = *side.h->store.transfer_queue_record(child.queue_id);
    {
        QJsonObject payload = json_object_from_compact(stripped.payload_json);
        QJsonObject cloud = payload.value(QStringLiteral("cloud")).toObject();
        cloud.insert(QStringLiteral("recipient_destination_identity"), QString());
        payload.insert(QStringLiteral("cloud"), cloud);
        DesktopTransferQueueRecord expected = stripped;
        stripped.payload_json = compact_json(payload);
        ASSERT_TRUE(side.h->store.compare_and_save_transfer_queue_records({expected}, {stripped}, nullptr));
    }

    struct Case
    {
        const char *name;
        bool fail_save;
        QString destination_after;
    };
    const Case cases[] = {
        {"the repair's save fails", true, QString()},
        {"the repair is saved", false, destination},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int repairs = 0;
        vorlen::desktop::state_store::set_compare_and_save_hook_for_testing(
            [&](const auto &expected, const auto &, QString *error) {
                const bool repair = expected.size() == 2 && expected.front().queue_id == parent.queue_id
                    && expected.back().queue_id == child.queue_id;
                repairs += repair;
                if (!repair || !c.fail_save)
                    return true;
                if (error)
                    *error = QStringLiteral("disk I/O error");
                return false;
            });
        const auto unhook = qScopeGuard([] { vorlen::desktop::state_store::set_compare_and_save_hook_for_testing({}); });
        DesktopTransferQueueRecord record = *side.h->store.transfer_queue_record(parent.queue_id);
        EXPECT_TRUE(impl.restore_cloud_recipient_parent(record, side.h->store.transfer_queue_records()));
        EXPECT_EQ(repairs, 1);
        EXPECT_EQ(record.state, S::running) << record.safe_error_message.toStdString();
        EXPECT_TRUE(record.safe_error_message.isEmpty()) << record.safe_error_message.toStdString();
        EXPECT_EQ(cloud_of(child.queue_id).value(QStringLiteral("recipient_destination_identity")).toString(),
                  c.destination_after);
        EXPECT_EQ(side.h->store.transfer_queue_record(parent.queue_id)->payload_json, parent.payload_json);
    }
    // Repaired, the row is the one the download had published: every other key as it was.
    EXPECT_EQ(cloud_of(child.queue_id), before);
    side.host.service().release_cloud();
}

// A slow set-up stamps its files a second or more before their parent, so a restart restores
// them ahead of it; the parent's repair of a first destination found only in the journal, or
// only in the clean-up record, is what the files then launch from, so each binds its partial.
TEST(AgentCloudReceive, FilesRestoredAheadOfTheirParentLaunchFromTheRowItsRepairSaved)
{
    CloudSender side;
    ASSERT_TRUE(side.host.started());
    QTemporaryDir into;
    HeldDownload download(side, into.path());
    ASSERT_EQ(download.children.size(), 2u);
    const DesktopTransferQueueRecord parent = download.parent;
    using Adapter = vorlen::desktop_agent::CloudRelayQueueAdapter;
    const auto checkpoint_of = [&](const DesktopTransferQueueRecord &row) {
        return *Adapter::checkpoint(*Adapter::envelope_from_payload(json_object_from_compact(row.payload_json),
                                                                     vorlen::native::CloudCheckpointDirection::receive,
                                                                     nullptr, true));
    };
    const auto destination_of = [&](const QString &queue_id) {
        return checkpoint_of(*side.h->store.transfer_queue_record(queue_id)).recipient_destination_identity;
    };
    std::vector<QString> destinations;
    for (const DesktopTransferQueueRecord &child : download.children) {
        destinations.push_back(destination_of(child.queue_id));
        ASSERT_FALSE(destinations.back().isEmpty());
    }
    side.h.reset();
    vorlen::desktop::SqliteDesktopStateStore rows{side.dir.filePath(QStringLiteral("state.sqlite3"))};
    ASSERT_TRUE(rows.open());

    // The first file as a kill after its journal write leaves it; the second as one after its
    // clean-up record, before any checkpoint named the partial.
    vorlen::native::CloudCheckpointStore journal(*side.secrets);
    for (std::size_t i = 0; i < download.children.size(); ++i) {
        const DesktopTransferQueueRecord stored = *rows.transfer_queue_record(download.children.at(i).queue_id);
        const vorlen::native::CloudCheckpoint named = checkpoint_of(stored);
        const auto secret = journal.load(named, named.owner_identity, nullptr);
        ASSERT_TRUE(secret);
        DesktopTransferQueueRecord stripped = stored;
        QJsonObject payload = json_object_from_compact(stripped.payload_json);
        QJsonObject cloud = payload.value(QStringLiteral("cloud")).toObject();
        cloud.insert(QStringLiteral("recipient_destination_identity"), QString());
        payload.insert(QStringLiteral("cloud"), cloud);
        stripped.payload_json = compact_json(payload);
        ASSERT_TRUE(rows.compare_and_save_transfer_queue_records({stored}, {stripped}, nullptr));
        if (i == 0)
            continue;
        const vorlen::native::CloudCheckpoint bare = checkpoint_of(stripped);
        ASSERT_TRUE(side.secrets->remove(bare.secret_ref, nullptr));
        ASSERT_TRUE(journal.save(bare, *secret, [](const auto &, QString *) { return true; }, nullptr));
        ASSERT_TRUE(vorlen::native::cloud_save_cleanup_destination(*side.secrets, bare, named, nullptr));
    }
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(rows.database_path().toUtf8().constData(), &db), SQLITE_OK);
        const QByteArray later = QStringLiteral("update transfer_queue set created_at = created_at + 5 "
                                                "where queue_id = '%1'")
                                     .arg(parent.queue_id)
                                     .toUtf8();
        EXPECT_EQ(sqlite3_exec(db, later.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

    side.start();
    auto &impl = side.h->impl();
    for (std::size_t i = 0; i < download.children.size(); ++i) {
        SCOPED_TRACE(i);
        const QString &queue_id = download.children.at(i).queue_id;
        EXPECT_EQ(destination_of(queue_id), destinations.at(i));
        const DesktopTransferQueueRecord *held = impl.relay_queue_record_by_id(queue_id);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(checkpoint_of(*held).recipient_destination_identity, destinations.at(i));
    }

    side.host.service().release_cloud();
    impl.schedule_relay_queue();
    ASSERT_TRUE(vf::test_support::wait_until([&] {
        const auto stored = side.h->store.transfer_queue_record(parent.queue_id);
        return stored && stored->state == S::completed;
    }, 60000)) << side.dump();
    for (const DesktopTransferQueueRecord &child : download.children) {
        const QString output = json_object_from_compact(child.payload_json).value(QStringLiteral("output_path")).toString();
        for (const QJsonValue &file : download.files)
            if (file[u"display_name"].toString() == QFileInfo(output).fileName()) {
                EXPECT_EQ(bytes_of(output), bytes_of(file[u"local_path"].toString())) << output.toStdString();
            }
    }
}

} // namespace agent_cloud_send_test

namespace agent_cloud_send_test {

// A file whose partial was created but whose destination reached no checkpoint before a crash:
// the restore takes the identity its clean-up record names, so the receive binds that file and
// refuses any other one found there; without a record the row stays as it was.
TEST(AgentCloudReceive, APartialNamedOnlyByItsCleanUpRecordIsBoundAndNoOtherFile)
{
    CloudSender side;
    ASSERT_TRUE(side.host.started());
    QTemporaryDir into;
    HeldDownload download(side, into.path());
    ASSERT_FALSE(download.children.empty());
    auto &impl = side.h->impl();
    const DesktopTransferQueueRecord parent = download.parent;
    const DesktopTransferQueueRecord child = download.children.front();
    using Adapter = vorlen::desktop_agent::CloudRelayQueueAdapter;
    const auto checkpoint_of = [&](const DesktopTransferQueueRecord &row) {
        return *Adapter::checkpoint(*Adapter::envelope_from_payload(json_object_from_compact(row.payload_json),
                                                                     vorlen::native::CloudCheckpointDirection::receive,
                                                                     nullptr, true));
    };
    const vorlen::native::CloudCheckpoint published = checkpoint_of(*side.h->store.transfer_queue_record(child.queue_id));
    const QString destination = published.recipient_destination_identity;
    ASSERT_FALSE(destination.isEmpty());
    ASSERT_EQ(published.next_committed_segment, 0);
    vorlen::native::CloudCheckpointStore journal(*side.secrets);
    const auto secret = journal.load(published, published.owner_identity, nullptr);
    ASSERT_TRUE(secret);

    struct Case
    {
        const char *name;
        QString recorded; // the identity the clean-up record names; empty: no record
        QString destination_after;
        bool partial_named = true; // false: killed after the record, before the file got its name
        bool journaled = false; // the journal names the destination (a first save under way)
    };
    const Case cases[] = {
        {"no clean-up record", QString(), QString()},
        {"a record naming another file", QStringLiteral("dev:1:999999"), QStringLiteral("dev:1:999999")},
        {"a record whose file never got its name", destination, QString(), false},
        {"a journal whose file was taken away", QString(), QString(), false, true},
        {"a journal naming the partial", QString(), destination, true, true},
        {"the record naming the partial", destination, destination},
    };
    const QString partial = published.partial_path;
    const QString aside = partial + QStringLiteral(".aside");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.partial_named) {
            ASSERT_TRUE(QFile::rename(partial, aside));
        }
        const auto put_back = qScopeGuard([&] {
            if (!c.partial_named) {
                EXPECT_TRUE(QFile::rename(aside, partial));
            }
        });
        // The row and its journal as they stood before any checkpoint named the destination.
        DesktopTransferQueueRecord stored = *side.h->store.transfer_queue_record(child.queue_id);
        DesktopTransferQueueRecord stripped = stored;
        QJsonObject payload = json_object_from_compact(stripped.payload_json);
        QJsonObject cloud = payload.value(QStringLiteral("cloud")).toObject();
        cloud.insert(QStringLiteral("recipient_destination_identity"), QString());
        payload.insert(QStringLiteral("cloud"), cloud);
        stripped.payload_json = compact_json(payload);
        ASSERT_TRUE(side.h->store.compare_and_save_transfer_queue_records({stored}, {stripped}, nullptr));
        const vorlen::native::CloudCheckpoint bare = checkpoint_of(stripped);
        ASSERT_TRUE(side.secrets->remove(bare.secret_ref, nullptr));
        ASSERT_TRUE(journal.save(bare, *secret, [](const auto &, QString *) { return true; }, nullptr));
        if (c.journaled) {
            vorlen::native::CloudCheckpoint named = bare;
            named.recipient_destination_identity = destination;
            // Written, the row not yet: as a kill between the two leaves it.
            ASSERT_TRUE(journal.save(named, *secret, [](const auto &, QString *) { return true; }, nullptr, &bare));
        }
        const QString cleanup_ref = vorlen::native::cloud_cleanup_checkpoint_ref(bare.secret_ref);
        (void)side.secrets->remove(cleanup_ref, nullptr);
        if (!c.recorded.isEmpty()) {
            vorlen::native::CloudCheckpoint created = bare;
            created.recipient_destination_identity = c.recorded;
            ASSERT_TRUE(vorlen::native::cloud_save_cleanup_destination(*side.secrets, bare, created, nullptr));
        }

        DesktopTransferQueueRecord record = *side.h->store.transfer_queue_record(parent.queue_id);
        EXPECT_TRUE(impl.restore_cloud_recipient_parent(record, side.h->store.transfer_queue_records()));
        EXPECT_EQ(record.state, S::running) << record.safe_error_message.toStdString();
        const vorlen::native::CloudCheckpoint after = checkpoint_of(*side.h->store.transfer_queue_record(child.queue_id));
        EXPECT_EQ(after.recipient_destination_identity, c.destination_after);
        // Whatever the row holds, its secret is still found through the journal.
        EXPECT_TRUE(journal.load(after, after.owner_identity, nullptr));
    }
    side.host.service().release_cloud();
}

} // namespace agent_cloud_send_test

namespace agent_cloud_send_test {

// The cancel of a download, one file first and then the whole, against the stored rows: a row
// of another transfer refuses it with nothing saved; the intent made for the one file is the one
// the whole cancel extends; a clean-up blocked by the user's own file keeps that file and its
// intent until the file is gone; a cancel of the cancelled download only tries the clean-up again.
TEST(AgentCloudReceive, ADownloadIsCancelledFileByFileIntoOneCleanUpIntent)
{
    CloudSender side;
    ASSERT_TRUE(side.host.started());
    QTemporaryDir into;
    HeldDownload download(side, into.path());
    ASSERT_EQ(download.children.size(), 2u);
    auto &impl = side.h->impl();
    const QString parent_id = download.parent.queue_id;
    const auto stored = [&](const QString &id) { return *side.h->store.transfer_queue_record(id); };
    const auto local_of = [&] { return recipient_local_state(side, stored(parent_id)); };
    const auto intent_of = [&] { return local_of().value(QStringLiteral("cloud_cleanup_intent")).toObject(); };
    const auto envelope_of = [](const DesktopTransferQueueRecord &row) {
        return *vorlen::desktop_agent::CloudRelayQueueAdapter::envelope_from_payload(
            json_object_from_compact(row.payload_json), vorlen::native::CloudCheckpointDirection::receive, nullptr,
            true);
    };
    const DesktopTransferQueueRecord first = download.children.at(0);
    const DesktopTransferQueueRecord second = download.children.at(1);
    const QString first_partial = envelope_of(first).partial_path;
    ASSERT_TRUE(QFileInfo::exists(first_partial));
    const QString staging = QFileInfo(first_partial).path();

    // A file row that names another transfer in its cloud state: nothing is saved, either way.
    {
        DesktopTransferQueueRecord foreign = stored(second.queue_id);
        QJsonObject payload = json_object_from_compact(foreign.payload_json);
        QJsonObject cloud = payload.value(QStringLiteral("cloud")).toObject();
        cloud.insert(QStringLiteral("transfer_id"), QUuid::createUuid().toString(QUuid::WithoutBraces));
        payload.insert(QStringLiteral("cloud"), cloud);
        const DesktopTransferQueueRecord original = foreign;
        foreign.payload_json = compact_json(payload);
        ASSERT_TRUE(side.h->store.compare_and_save_transfer_queue_records({original}, {foreign}, nullptr));
        const std::vector<DesktopTransferQueueRecord> before = receive_rows(side);
        EXPECT_FALSE(impl.cancel_cloud_recipient_queue_record(parent_id, true));
        EXPECT_FALSE(impl.cancel_cloud_recipient_queue_record(second.queue_id, true));
        const std::vector<DesktopTransferQueueRecord> after = receive_rows(side);
        ASSERT_EQ(after.size(), before.size());
        for (std::size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(after.at(i).payload_json, before.at(i).payload_json) << after.at(i).queue_id.toStdString();
            EXPECT_EQ(after.at(i).state, before.at(i).state);
        }
        ASSERT_TRUE(side.h->store.compare_and_save_transfer_queue_records({foreign}, {original}, nullptr));
    }

    // The user puts a file of their own where the first file's partial was.
    ASSERT_TRUE(QFile::remove(first_partial));
    {
        QFile mine(first_partial);
        ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
        mine.write("the user's own");
    }
    EXPECT_TRUE(side.h->service->cancel_bundle_queue_record(first.queue_id));
    EXPECT_EQ(stored(first.queue_id).state, S::cancelled);
    EXPECT_EQ(stored(second.queue_id).state, S::running);
    EXPECT_EQ(stored(parent_id).state, S::running);
    const QJsonObject one = intent_of();
    ASSERT_FALSE(one.isEmpty());
    EXPECT_FALSE(one.value(QStringLiteral("remove_staging_directory")).toBool());
    EXPECT_EQ(one.value(QStringLiteral("parent_ref")).toString(), download.parent.secret_ref);
    ASSERT_EQ(one.value(QStringLiteral("files")).toArray().size(), 1);
    EXPECT_EQ(one.value(QStringLiteral("files"))[0][u"queue_id"].toString(), first.queue_id);
    EXPECT_FALSE(json_object_from_compact(stored(parent_id).payload_json)
                     .value(QStringLiteral("cloud_receive_release_pending")).toBool());

    // The whole download: the same intent, the first file listed once, the staging folder owed.
    EXPECT_TRUE(side.h->service->cancel_bundle_queue_record(parent_id));
    EXPECT_EQ(stored(parent_id).state, S::cancelled);
    EXPECT_EQ(stored(second.queue_id).state, S::cancelled);
    const QJsonObject whole = intent_of();
    EXPECT_EQ(whole.value(QStringLiteral("id")), one.value(QStringLiteral("id")));
    EXPECT_TRUE(whole.value(QStringLiteral("remove_staging_directory")).toBool());
    QStringList listed;
    for (const QJsonValue &entry : whole.value(QStringLiteral("files")).toArray())
        listed << entry[u"queue_id"].toString();
    EXPECT_EQ(listed, (QStringList{first.queue_id, second.queue_id}));
    ASSERT_TRUE(vf::test_support::wait_until([&] {
        return json_object_from_compact(stored(parent_id).payload_json)
            .value(QStringLiteral("cloud_receive_release_done")).toBool();
    }, 30000));
    EXPECT_EQ(side.routes(download.transfer_id).count(QStringLiteral("release")), 1);
    // Blocked by the user's file: kept, and the intent with it.
    EXPECT_EQ(bytes_of(first_partial), QByteArray("the user's own"));
    EXPECT_EQ(intent_of(), whole);

    // Cancelling again only tries the clean-up again: nothing else is written or sent.
    const QString payload_before = stored(parent_id).payload_json;
    EXPECT_TRUE(side.h->service->cancel_bundle_queue_record(parent_id));
    EXPECT_EQ(stored(parent_id).payload_json, payload_before);
    EXPECT_EQ(side.routes(download.transfer_id).count(QStringLiteral("release")), 1);

    // The user's file gone, the next try removes what the download made and ends the intent.
    ASSERT_TRUE(QFile::remove(first_partial));
    ASSERT_TRUE(vf::test_support::wait_until([&] {
        (void)impl.retry_pending_cloud_recipient_cleanup(parent_id);
        return !json_object_from_compact(stored(parent_id).payload_json)
                    .value(QStringLiteral("cloud_cleanup_pending")).toBool();
    }, 30000));
    EXPECT_TRUE(intent_of().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(staging));
    EXPECT_TRUE(entries_of(into.path()).filter(QStringLiteral(".part")).isEmpty());
    side.host.service().release_cloud();
}

} // namespace agent_cloud_send_test
