// The cloud road of "relay.beginSend" on a relay runtime signed in on the devservice: the draft
// parent and its admission, one child per file, the uploads and the seal, the refusals that
// store nothing, and the rebuild of the coordinator's admission from the stored parent.

#include "../relay/agent_relay_devservice_session.h"
#include "../relay/agent_relay_runtime_harness.h"

#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/desktop_agent_relay_cloud_checkpoints.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "devservice/core/dev_service.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"
#include "native_relay/governor/transfer_resources.h"
#include "native_relay/send/local_relay_source.h"
#include "support/in_memory_secure_store.h"
#include "support/wait_until.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <functional>

#include <gtest/gtest.h>

namespace agent_cloud_send_test {

using vorlen::desktop::DesktopTransferQueueRecord;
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
    explicit CloudSender(bool stored_session = false)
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

    // A runtime over the same state file, secrets and session: the agent after a restart.
    void start()
    {
        h.reset();
        vorlen::desktop::agent_detail::AgentRelayRuntimeService::Dependencies dependencies;
        dependencies.secure_store = secrets.get();
        dependencies.endpoint_resolver = resolver.get();
        dependencies.session_client = session.get();
        dependencies.secure_store_timeout_ms = 5000;
        dependencies.transfer_resources = std::make_shared<vorlen::native::TransferResources>();
        dependencies.active_account_id = [this] { return owner; };
        h = std::make_unique<vf::relay_test::RelayRuntimeHarness>(
            std::move(dependencies), dir.filePath(QStringLiteral("state.sqlite3")));
        h->session.secure_store_service = QStringLiteral("vorlenfile-test");
        h->session.signed_in = true;
        h->impl().schedule_follow_up_timer.setInterval(20);
        h->impl().initialize();
    }

    QJsonObject file_json(const QString &name, qint64 size)
    {
        const QString path = folder.filePath(name);
        QByteArray bytes(size, Qt::Uninitialized);
        for (qint64 at = 0; at < size; ++at)
            bytes[at] = char(QRandomGenerator::global()->generate());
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
    EXPECT_EQ(row.bundle_child_details.size(), 2);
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
    sender.h->clock->steady += 2000;
    impl.poll_cloud_background_parents();
    ASSERT_NE(sender.parent_row()->state, S::completed);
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

TEST(AgentCloudSend, AFolderTreeIsSentAsTheWindowSendsIt)
{
    CloudSender sender;
    ASSERT_TRUE(sender.host.started());
    const QString root = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString inner = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString empty = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QJsonArray directories{
        QJsonObject{{QStringLiteral("directory_id"), root}, {QStringLiteral("parent_id"), QString()},
                    {QStringLiteral("name"), QStringLiteral("Trip")}},
        QJsonObject{{QStringLiteral("directory_id"), inner}, {QStringLiteral("parent_id"), root},
                    {QStringLiteral("name"), QStringLiteral("Día uno")}},
        QJsonObject{{QStringLiteral("directory_id"), empty}, {QStringLiteral("parent_id"), inner},
                    {QStringLiteral("name"), QStringLiteral("nothing here")}},
    };
    struct Entry
    {
        QString name;
        qint64 size;
        QString parent;
    };
    const std::vector<Entry> entries{{QStringLiteral("notes.txt"), 1, root},
                                     {QStringLiteral("empty file"), 0, inner},
                                     {QStringLiteral("Ökonomie 1.bin"), 1048575, inner},
                                     {QStringLiteral("b.bin"), 1048576, root}};
    QJsonArray files;
    QJsonArray manifest_files;
    for (const Entry &entry : entries) {
        files.append(sender.file_json(entry.name, entry.size));
        manifest_files.append(QJsonObject{{QStringLiteral("child_id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                          {QStringLiteral("size"), QString::number(entry.size)},
                                          {QStringLiteral("file_name"), entry.name},
                                          {QStringLiteral("parent_id"), entry.parent}});
    }
    QJsonObject p = sender.params(files);
    p.insert(QStringLiteral("tree_manifest"),
             QJsonObject{{QStringLiteral("version"), 2}, {QStringLiteral("files"), manifest_files},
                         {QStringLiteral("directories"), directories}});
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
