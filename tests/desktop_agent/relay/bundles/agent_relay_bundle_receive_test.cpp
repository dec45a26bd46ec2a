// Bundle receives launched by the relay runtime: children received one after the other over
// the devservice broker and committed through partial, marker and proof, the bundle finalized
// with the service, failed children tried again, and the launch's refusals on stored rows.
// Bundles are published as a sender would with the lower libraries (REST client, bundle links,
// the relay upload transport), not through the agent's own bundle send.

#include "../agent_relay_devservice_fixture.h"

#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_bundle_commit_marker.h"
#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_http_client.h"
#include "desktop_client/relay/relay_transfer.h"
#include "devservice/relay/dev_relay_broker.h"
#include "devservice/core/dev_service_host.h"
#include "native_relay/files/relay_commit_proof.h"
#include "native_relay/receive/relay_directory_destination.h"
#include "native_relay/transport/relay_transport.h"
#include "support/random_bytes.h"
#include "support/wait_until.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QUuid>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>

namespace agent_relay_bundle_receive_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::relay;
using vorlen::desktop::agent_detail::compact_json;
using vorlen::desktop::agent_detail::json_object_from_compact;
using vf::test_support::wait_until;
using Record = DesktopTransferQueueRecord;
using QueueState = DesktopTransferQueueState;

const QString kQueueId = QStringLiteral("relay:receive:bundle-1");

QString new_id()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

QByteArray sha(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

QByteArray file_digest(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return sha(file.readAll());
}

// One file of a bundle as its sender lays it out.
struct FileSpec
{
    FileSpec(QString file_name, qint64 file_size, QString parent = {})
        : name(std::move(file_name)), size(file_size), parent_id(std::move(parent))
    {
    }
    QString name;
    qint64 size = 0;
    QString parent_id; // a folder bundle: the folder's id, empty for the top
};

struct Published
{
    QString bundle_id;
    QString locator;
    QByteArray job_key;
    QUrl link;
    QUrl transfer_url;
    RelayBundleManifest manifest;
    QList<QByteArray> contents; // per manifest file
    QList<StartRelaySendRequest> sends; // per manifest file; empty files have none
};

class AgentRelayBundleReceive : public vf::relay_test::DevserviceRelayRuntimeTest
{
public:
    void SetUp() override
    {
        DevserviceRelayRuntimeTest::SetUp();
        if (HasFatalFailure())
            return;
        auto &impl = h.impl();
        impl.clock = relay_system_transfer_clock();
        RelayClientConfig receive_config = impl.relay_config_for_receive();
        // The receive takes the transport's own path (see the runtime end to end test).
        receive_config.transfer_resources.reset();
        ASSERT_TRUE(impl.ensure_relay_runtime(impl.receive_runtime, receive_config));
        destination = files.filePath(QStringLiteral("inbox"));
        ASSERT_TRUE(QDir().mkpath(destination));
    }

    void TearDown() override
    {
        if (h.impl().send_runtime.client) {
            for (const auto &snapshot : h.impl().send_runtime.client->list_transfers())
                (void)h.impl().send_runtime.client->cancel_transfer(snapshot.transfer_id);
        }
    }

    RelayClientConfig sender_config() const
    {
        RelayClientConfig c;
        c.relay_http_base_url = host.base_url();
        c.session_cookie = cookie;
        c.allow_local_http = true;
        c.relay_domains = {host.base_url().host()};
        c.reserve_encrypted_resume_state = [](const QString &) { return true; };
        return c;
    }

    // Registers the bundle with the service and seals its manifest, as a sender would.
    Published publish(const QList<FileSpec> &specs, const QList<RelayBundleManifestDirectory> &directories = {})
    {
        Published p;
        p.bundle_id = new_id();
        p.locator = relay_bundle_generate_locator();
        p.job_key = relay_bundle_generate_job_key();
        p.manifest.version = directories.isEmpty() && std::all_of(specs.begin(), specs.end(),
                                 [](const FileSpec &s) { return s.parent_id.isEmpty(); })
            ? 1
            : 2;
        // The manifest names folders by UUIDs; the cases name them shortly.
        QHash<QString, QString> ids;
        const auto id_of = [&ids](const QString &name) {
            if (name.isEmpty())
                return QString();
            if (!ids.contains(name))
                ids.insert(name, new_id());
            return ids.value(name);
        };
        for (RelayBundleManifestDirectory directory : directories) {
            directory.directory_id = id_of(directory.directory_id);
            directory.parent_id = id_of(directory.parent_id);
            p.manifest.directories.append(directory);
        }
        CreateRelayBundleRequest request;
        request.bundle_id = p.bundle_id;
        request.workspace_id = QStringLiteral("private");
        request.locator_hash = sha(p.locator.toUtf8());
        request.finalize_capability_hash = sha(relay_bundle_finalize_capability(p.job_key));
        request.cancel_capability_hash = sha(relay_bundle_cancel_capability(p.job_key));
        QList<QByteArray> grants;
        for (qsizetype i = 0; i < specs.size(); ++i) {
            RelayBundleManifestFile file;
            file.child_id = new_id();
            file.size = specs[i].size;
            file.file_name = specs[i].name;
            file.parent_id = id_of(specs[i].parent_id);
            p.manifest.files.append(file);
            const QByteArray bytes = vf::test_support::random_bytes(specs[i].size);
            p.contents.append(bytes);
            grants.append(relay_bundle_generate_capability());
            if (file.size > 0) {
                request.children.append({int(i), file.child_id, file.size, sha(grants.last()),
                    sha(relay_bundle_child_receiver_capability(p.job_key, file.child_id))});
                request.total_size += file.size;
            }
        }
        request.manifest_ciphertext = relay_bundle_encrypt_manifest(p.manifest, p.job_key, p.locator);
        RelayHttpClient client(sender_config());
        const CreateRelayBundleResult created = client.create_bundle(request);
        EXPECT_TRUE(created.ok) << created.error.toStdString();
        p.transfer_url = created.transfer_url;
        p.link = relay_bundle_share_url(host.base_url(), p.locator, p.job_key, p.manifest.version);

        for (qsizetype i = 0; i < specs.size(); ++i) {
            const RelayBundleManifestFile &file = p.manifest.files[i];
            StartRelaySendRequest send;
            if (file.size > 0) {
                const QString source = files.filePath(QStringLiteral("source-%1.bin").arg(i));
                QFile out(source);
                EXPECT_TRUE(out.open(QIODevice::WriteOnly));
                EXPECT_EQ(out.write(p.contents[i]), file.size);
                out.close();
                RelayFileSnapshot snapshot;
                snapshot.local_path = source;
                snapshot.display_name = file.file_name;
                snapshot.size = file.size;
                send.files = {snapshot};
                send.workspace_id = QStringLiteral("private");
                send.use_client_encryption = true;
                send.existing_transfer_id = file.child_id;
                for (const CreateRelayBundleChildResult &child : created.children) {
                    if (child.child_transfer_id == file.child_id) {
                        send.relay_session_token = child.relay_session_token;
                        send.relay_token_expires_at = child.relay_token_expires_at;
                    }
                }
                send.transfer_url = created.transfer_url;
                send.bundle_id = p.bundle_id;
                send.bundle_child_id = file.child_id;
                send.bundle_uploader_grant = grants[i];
                send.content_key = relay_bundle_child_content_key(p.job_key, file.child_id, file.child_id);
                send.encryption_attempt_id = file.child_id;
            }
            p.sends.append(send);
        }
        return p;
    }

    // Starts the sender of every file that has bytes.
    void start_senders(const Published &p)
    {
        auto &impl = h.impl();
        ASSERT_TRUE(impl.ensure_relay_session_cookie());
        ASSERT_TRUE(impl.ensure_relay_runtime(impl.send_runtime, impl.relay_config_for_send()));
        for (const StartRelaySendRequest &send : p.sends) {
            if (!send.files.isEmpty())
                senders.append(impl.send_runtime.client->start_send(send));
        }
        // Every child's sender is at the broker before its receiver may come.
        ASSERT_TRUE(wait_until([&] {
            for (const StartRelaySendRequest &send : p.sends) {
                if (!send.files.isEmpty()
                    && !host.service().relay_transfer(send.bundle_child_id).value(QStringLiteral("sender_attached")).toBool())
                    return false;
            }
            return true;
        }, 30000));
    }

    // The parent row the receive set-up admits: its safe state in the payload, its secrets in
    // the sealed local state, the staging folder and, for a folder bundle, the folder tree.
    Record receive_record(const Published &p, const QString &folder)
    {
        const QString staging = QDir(folder).filePath(QStringLiteral(".vorlenfile-relay-") + p.bundle_id);
        EXPECT_TRUE(QDir().mkpath(staging));
        QStringList finals;
        QJsonObject ownership;
        if (p.manifest.version == 2) {
            const auto tree = vorlen::native::relay_prepare_directory_destination(p.manifest, folder);
            EXPECT_TRUE(tree.ok) << tree.error.toStdString();
            finals = tree.file_paths;
            ownership = tree.record;
        } else {
            for (const RelayBundleManifestFile &file : p.manifest.files)
                finals.append(QDir(folder).filePath(file.file_name));
        }
        RelayBundleSafeState safe;
        safe.schema_version = p.manifest.version;
        safe.bundle_id = p.bundle_id;
        safe.workspace_id = QStringLiteral("private");
        safe.max_concurrent_relay_streams = streams;
        safe.direction = RelayTransferDirection::receive;
        QJsonArray local_children;
        for (qsizetype i = 0; i < p.manifest.files.size(); ++i) {
            const RelayBundleManifestFile &file = p.manifest.files[i];
            RelayBundleChildSafeState child;
            child.ordinal = qint32(i);
            child.child_id = file.child_id;
            child.size = file.size;
            child.state = RelayTransferState::queued;
            safe.children.append(child);
            safe.total_size += file.size;
            local_children.append(QJsonObject{{QStringLiteral("child_id"), file.child_id},
                {QStringLiteral("name"), file.file_name},
                {QStringLiteral("final_path"), finals.value(i)},
                {QStringLiteral("partial_path"), QDir(staging).filePath(file.child_id + QStringLiteral(".part"))},
                {QStringLiteral("commit_marker_path"),
                    QDir(staging).filePath(file.child_id + QStringLiteral(".committed"))}});
        }
        Record record;
        record.queue_id = kQueueId;
        record.product = DesktopTransferQueueProduct::relay;
        record.direction = DesktopTransferQueueDirection::receive;
        record.state = QueueState::queued;
        record.workspace_id = QStringLiteral("private");
        record.transfer_id = p.bundle_id;
        record.secret_ref = QStringLiteral("vf_relay_bundle_receive:") + new_id();
        record.payload_json = compact_json(QJsonObject{{QStringLiteral("bundle"), true},
            {QStringLiteral("bundle_safe_state"), relay_bundle_safe_state_to_json(safe)}});
        local_state = QJsonObject{{QStringLiteral("version"), 1},
            {QStringLiteral("bundle_link"), p.link.toString()},
            {QStringLiteral("api_base_url"), host.base_url().toString()},
            {QStringLiteral("locator"), p.locator},
            {QStringLiteral("job_key"), relay_base64url_encode(p.job_key)},
            {QStringLiteral("transfer_url"), p.transfer_url.toString()},
            {QStringLiteral("staging_path"), staging},
            {QStringLiteral("children"), local_children}};
        if (!ownership.isEmpty())
            vorlen::native::relay_set_directory_ownership(&local_state, ownership);
        seal(record);
        return record;
    }

    void seal(Record &record)
    {
        const QByteArray key = relay_bundle_generate_local_state_key();
        EXPECT_TRUE(vorlen::desktop::agent_detail::store_bundle_local_state(&record, key, local_state));
        secrets.put(record.secret_ref, vorlen::desktop::agent_detail::bundle_local_state_key_text(key));
    }

    [[nodiscard]] const Record *parent() const { return h.impl().relay_queue_record_by_id(kQueueId); }

    [[nodiscard]] std::optional<RelayBundleSafeState> safe_state() const
    {
        const Record *row = parent();
        if (row == nullptr)
            return std::nullopt;
        return relay_bundle_safe_state_from_json(
            json_object_from_compact(row->payload_json).value(QStringLiteral("bundle_safe_state")).toObject());
    }

    [[nodiscard]] RelayTransferState child_state(int index) const
    {
        const auto safe = safe_state();
        return safe && index < safe->children.size() ? safe->children[index].state : RelayTransferState::failed;
    }

    [[nodiscard]] bool all_children_completed() const
    {
        const auto safe = safe_state();
        if (!safe)
            return false;
        return std::all_of(safe->children.begin(), safe->children.end(),
            [](const RelayBundleChildSafeState &c) { return c.state == RelayTransferState::completed; });
    }

    [[nodiscard]] std::string describe()
    {
        std::string text;
        if (const Record *row = parent())
            text += "row state " + std::to_string(int(row->state)) + " " + row->safe_error_message.toStdString() + " "
                + row->payload_json.left(1500).toStdString() + "\n";
        for (const auto &snapshot : h.impl().receive_runtime.client->list_transfers())
            text += "receive " + snapshot.transfer_id.toStdString() + " " + std::to_string(int(snapshot.state)) + " "
                + std::to_string(snapshot.bytes_sent) + " " + snapshot.safe_error_message.toStdString() + "\n";
        if (h.impl().send_runtime.client) {
            for (const auto &snapshot : h.impl().send_runtime.client->list_transfers())
                text += "send " + snapshot.transfer_id.toStdString() + " " + std::to_string(int(snapshot.state)) + " "
                    + std::to_string(snapshot.bytes_sent) + " " + snapshot.safe_error_message.toStdString() + "\n";
        }
        text += QJsonDocument(host.service().relay_log()).toJson(QJsonDocument::Compact).right(3000).toStdString();
        return text;
    }

    // Runs scheduler passes, as the runtime's timer would, until `done` holds.
    [[nodiscard]] bool drive(const std::function<bool()> &done, int timeout_ms = 60000)
    {
        return wait_until([&] {
            h.impl().refresh_relay_state();
            if (done())
                return true;
            h.impl().schedule_relay_queue();
            return done();
        }, timeout_ms);
    }

    // Lets the children's transfers report, without any launch, until `done` holds.
    [[nodiscard]] bool settle(const std::function<bool()> &done, int timeout_ms = 60000)
    {
        return wait_until([&] {
            h.impl().refresh_relay_state();
            return done();
        }, timeout_ms);
    }

    // Every entry under the folder whose name is a bundle's commit bookkeeping.
    [[nodiscard]] static QStringList leftovers(const QString &folder)
    {
        QStringList found;
        QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
            QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString name = QFileInfo(path).fileName();
            if (name.endsWith(QStringLiteral(".part")) || name.endsWith(QStringLiteral(".committed"))
                || name.endsWith(QStringLiteral(".sha256")) || name.startsWith(QStringLiteral(".vorlenfile-relay-")))
                found.append(path);
        }
        return found;
    }

    [[nodiscard]] QJsonObject retry(const QString &transfer_id, const QString &child_id)
    {
        QJsonObject answer;
        h.impl().handle_ipc(QJsonObject{{QStringLiteral("id"), QStringLiteral("r1")},
                                {QStringLiteral("method"), QStringLiteral("relay.retryBundleChild")},
                                {QStringLiteral("params"),
                                    QJsonObject{{QStringLiteral("transfer_id"), transfer_id},
                                        {QStringLiteral("child_id"), child_id}}}},
            [&answer](QJsonObject reply) { answer = reply; });
        return answer;
    }

    static bool answered_ok(const QJsonObject &answer)
    {
        return answer.value(QStringLiteral("result")).toObject().value(QStringLiteral("ok")).toBool();
    }

    QString destination;
    QJsonObject local_state;
    QList<std::shared_ptr<RelayTransfer>> senders;
    int streams = 1; // the receive row's limit of children at once
};

struct WholeBundleCase
{
    const char *name;
    QList<FileSpec> files;
    QList<RelayBundleManifestDirectory> directories;
    QStringList empty_folders; // relative to the destination
};

class AgentRelayWholeBundles : public AgentRelayBundleReceive,
                               public ::testing::WithParamInterface<WholeBundleCase>
{
};

TEST_P(AgentRelayWholeBundles, EveryFileArrivesAndNoBookkeepingIsLeft)
{
    const WholeBundleCase c = GetParam();
    const Published p = publish(c.files, c.directories);
    start_senders(p);
    ASSERT_TRUE(h.impl().upsert_relay_queue_record(receive_record(p, destination), true, false));

    ASSERT_TRUE(drive([&] { return parent() && parent()->state == QueueState::completed; }, 20000)) << describe();
    const auto tree = vorlen::native::relay_directory_ownership(local_state);
    for (qsizetype i = 0; i < p.manifest.files.size(); ++i) {
        const QString path = local_state.value(QStringLiteral("children")).toArray()[i].toObject().value(
            QStringLiteral("final_path")).toString();
        EXPECT_EQ(file_digest(path), sha(p.contents[i])) << path.toStdString();
    }
    for (const QString &folder : c.empty_folders)
        EXPECT_TRUE(QFileInfo(QDir(destination).filePath(folder)).isDir()) << folder.toStdString();
    EXPECT_TRUE(leftovers(destination).isEmpty()) << leftovers(destination).join(QLatin1Char(' ')).toStdString();
    const auto stored = h.store.transfer_queue_record(kQueueId);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, QueueState::completed);
    EXPECT_TRUE(stored->safe_error_message.isEmpty());
    // Finalization proves itself with its capability alone.
    const auto finalizes = host.service().requests_to(QStringLiteral("/api/v1/relay-bundles/%1/finalize").arg(p.bundle_id));
    ASSERT_EQ(finalizes.size(), 1);
    EXPECT_TRUE(finalizes.front().header_values("cookie").isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, AgentRelayWholeBundles,
    ::testing::Values(
        WholeBundleCase{"Flat",
            {{QStringLiteral("a.txt"), 1}, {QStringLiteral("empty.txt"), 0},
                {QStringLiteral("report one.bin"), 1048577}, {QStringLiteral("Übersicht.bin"), 70000}},
            {}, {}},
        WholeBundleCase{"Folder",
            {{QStringLiteral("top.bin"), 1048576, QString()},
                {QStringLiteral("deep file.bin"), 200001, QStringLiteral("d2")},
                {QStringLiteral("nothing"), 0, QStringLiteral("d1")}},
            {{QStringLiteral("d1"), QString(), QStringLiteral("Fotos")},
                {QStringLiteral("d2"), QStringLiteral("d1"), QStringLiteral("Sommer 2026")},
                {QStringLiteral("d3"), QStringLiteral("d1"), QStringLiteral("leer")}},
            {QStringLiteral("Fotos/leer")}}),
    [](const auto &info) { return std::string(info.param.name); });

// The database's own note that a finished row's key may go is drained only when a removal is
// asked for: the completion asks, after its row is stored, so the key does not outlive it.
TEST_F(AgentRelayBundleReceive, AFinishedReceiveAsksForItsKeysRemovalAndStillListsItsFiles)
{
    const Published p
        = publish({{QStringLiteral("kept ä.bin"), 70000}, {QStringLiteral("empty.txt"), 0}});
    start_senders(p);
    const Record admitted = receive_record(p, destination);
    ASSERT_TRUE(h.impl().upsert_relay_queue_record(admitted, true, false));

    auto &impl = h.impl();
    QStringList asked;
    const auto forward = impl.clean_up_secrets;
    impl.clean_up_secrets = [&](QList<QString> refs, const QString &reason) {
        for (const QString &ref : std::as_const(refs)) {
            if (ref != admitted.secret_ref)
                continue;
            // What the maintenance queue would find when it looks at the key.
            const auto stored = h.store.transfer_queue_record(kQueueId);
            bool live = true;
            EXPECT_TRUE(h.store.secure_store_ref_is_live(ref, &live));
            const bool completed = stored && stored->state == QueueState::completed;
            asked.append(QStringLiteral("%1 %2 %3").arg(reason,
                completed ? QStringLiteral("stored-completed") : QStringLiteral("stored-open"),
                live ? QStringLiteral("live") : QStringLiteral("free")));
        }
        forward(refs, reason);
        // The queue may remove the key before the list is published again.
        for (const QString &ref : std::as_const(refs)) {
            QString ignored;
            (void)secrets.remove(ref, &ignored);
        }
    };

    ASSERT_TRUE(drive([&] { return parent() && parent()->state == QueueState::completed; }, 20000))
        << describe();
    EXPECT_EQ(asked.join(u',').toStdString(),
        "relay-bundle-receive-completed stored-completed free");

    // Its files stay listed by name, as the sender's do.
    impl.refresh_relay_state();
    QStringList listed;
    for (const RelayTransferSnapshot &snapshot : impl.state.transfers) {
        if (snapshot.queue_id == kQueueId) {
            for (const QJsonValue &detail : snapshot.bundle_child_details)
                listed.append(detail[QStringLiteral("name")].toString());
        }
    }
    EXPECT_EQ(listed.join(u',').toStdString(), "kept ä.bin,empty.txt");
}

// The pass whose first launch builds the receive client counts the children that launch
// started, and every later pass those still running: never more than the bundle's limit.
TEST_F(AgentRelayBundleReceive, ThePassThatBuildsTheReceiveClientStaysWithinTheBundleLimit)
{
    streams = 2;
    const Published p = publish({{QStringLiteral("a.bin"), 70000}, {QStringLiteral("empty"), 0},
        {QStringLiteral("b.bin"), 70001}, {QStringLiteral("c.bin"), 70002}, {QStringLiteral("d.bin"), 70003}});
    start_senders(p);
    auto &impl = h.impl();
    impl.receive_runtime = {};
    ASSERT_TRUE(impl.upsert_relay_queue_record(receive_record(p, destination), true, false));
    int most_running = 0;
    const auto note_running = [&impl, &most_running] {
        int count = 0;
        for (const auto &snapshot : impl.receive_runtime.client->list_transfers())
            count += relay_is_terminal_state(snapshot.state) ? 0 : 1;
        most_running = std::max(most_running, count);
    };

    impl.schedule_relay_queue();
    ASSERT_TRUE(impl.receive_runtime.client);
    EXPECT_EQ(impl.receive_runtime.client->list_transfers().size(), 2);
    ASSERT_TRUE(drive([&] {
        note_running();
        return parent() && parent()->state == QueueState::completed;
    })) << describe();
    EXPECT_EQ(most_running, 2);
    for (qsizetype i = 0; i < p.manifest.files.size(); ++i)
        EXPECT_EQ(file_digest(local_state.value(QStringLiteral("children")).toArray()[i].toObject().value(
                      QStringLiteral("final_path")).toString()),
            sha(p.contents[i]))
            << i;
    // The broker saw at most two of the bundle's receivers at once, refused attempts included.
    int peak = 0;
    for (const QJsonValue &entry : host.service().relay_log()) {
        if (entry[QStringLiteral("bundle_id")].toString() == p.bundle_id
            && entry[QStringLiteral("side")].toString() == QStringLiteral("receiver"))
            peak = entry[QStringLiteral("peak_streams")].toInt();
    }
    EXPECT_EQ(peak, 2);
}

TEST_F(AgentRelayBundleReceive, AnUnconfirmedDeliveryIsConfirmedAgainWithoutItsBytes)
{
    const Published p = publish({{QStringLiteral("one.bin"), 300000}, {QStringLiteral("two.bin"), 5000}});
    const QString first = p.manifest.files[0].child_id;
    // The first finalize hears that the first delivery is still pending, whichever pass sends
    // it: the test's launch below or one of the runtime's own follow-ups, which a slow machine
    // may run first. The service itself then forgets that delivery, so the answers agree.
    const QString finalize_path = QStringLiteral("/api/v1/relay-bundles/%1/finalize").arg(p.bundle_id);
    vorlen::devservice::DevFault pending;
    pending.status = 409;
    pending.headers = {{QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")}};
    pending.body = QJsonDocument(QJsonObject{{QStringLiteral("error"), QStringLiteral("relay_bundle_incomplete")},
        {QStringLiteral("children"),
            QJsonArray{QJsonObject{{QStringLiteral("child_transfer_id"), first}, {QStringLiteral("ordinal"), 0},
                           {QStringLiteral("status"), QStringLiteral("pending")}},
                QJsonObject{{QStringLiteral("child_transfer_id"), p.manifest.files[1].child_id},
                    {QStringLiteral("ordinal"), 1}, {QStringLiteral("status"), QStringLiteral("delivered")}}}}})
                       .toJson(QJsonDocument::Compact);
    host.service().queue_fault(finalize_path, pending);
    start_senders(p);
    ASSERT_TRUE(h.impl().upsert_relay_queue_record(receive_record(p, destination), true, false));
    ASSERT_TRUE(h.impl().launch_queued_relay_transfer(kQueueId));
    ASSERT_TRUE(settle([&] { return child_state(0) == RelayTransferState::completed; }));
    ASSERT_TRUE(h.impl().launch_queued_relay_transfer(kQueueId));
    ASSERT_TRUE(settle([&] {
        return all_children_completed() || !host.service().requests_to(finalize_path).isEmpty();
    }));
    const QString first_path = local_state.value(QStringLiteral("children")).toArray()[0].toObject().value(
        QStringLiteral("final_path")).toString();
    const QDateTime written = QFileInfo(first_path).lastModified();
    ASSERT_EQ(host.service().unconfirm_relay_bundle_child(p.bundle_id, first), 200);

    // The service still waits for the first child: the row waits, its files stay.
    if (host.service().requests_to(finalize_path).isEmpty()) {
        EXPECT_FALSE(h.impl().launch_queued_relay_transfer(kQueueId));
    }
    ASSERT_EQ(host.service().requests_to(finalize_path).size(), 1);
    ASSERT_NE(parent(), nullptr);
    EXPECT_EQ(parent()->state, QueueState::queued);
    EXPECT_EQ(parent()->safe_error_message, QStringLiteral("Files are saved. Confirming delivery with the sender."));
    EXPECT_GE(parent()->next_attempt_at, h.impl().now_seconds() + 4);
    EXPECT_EQ(json_object_from_compact(parent()->payload_json).value(QStringLiteral("bundle_pending_delivery_children")),
        QJsonArray{first});
    EXPECT_EQ(child_state(0), RelayTransferState::queued);
    EXPECT_EQ(child_state(1), RelayTransferState::completed);
    EXPECT_EQ(file_digest(first_path), sha(p.contents[0]));

    // The child comes back from its checkpoint and its proof; the saved file is only read.
    const qsizetype sender_lines = host.service().relay_log(first).size();
    ASSERT_TRUE(h.impl().launch_queued_relay_transfer(kQueueId));
    // The scheduler's passes let the restored child reconnect, then finalize the bundle.
    ASSERT_TRUE(drive([&] { return parent() && parent()->state == QueueState::completed; }, 30000)) << describe();
    int binary_after = 0;
    const QJsonArray log = host.service().relay_log(first);
    for (qsizetype i = sender_lines; i < log.size(); ++i)
        binary_after += log[i].toObject().contains(QStringLiteral("binary")) ? 1 : 0;
    EXPECT_EQ(binary_after, 0) << QJsonDocument(log).toJson().toStdString();
    EXPECT_EQ(file_digest(first_path), sha(p.contents[0]));
    EXPECT_EQ(QFileInfo(first_path).lastModified(), written);
    EXPECT_TRUE(leftovers(destination).isEmpty());
}

// Stored rows the launch refuses: the row fails with its sentence and no saved file changes.
class AgentRelayBundleRefusals;

struct RefusalCase
{
    const char *name;
    // Changes the row, its local state (sealed again afterwards) or the files of child 0.
    std::function<void(AgentRelayBundleRefusals &, Record &, QJsonObject &payload)> arrange;
    QString message;
};

class AgentRelayBundleRefusals : public AgentRelayBundleReceive, public ::testing::WithParamInterface<RefusalCase>
{
public:
    QString child_path(int index, const char *key) const
    {
        return local_state.value(QStringLiteral("children")).toArray()[index].toObject().value(QLatin1String(key)).toString();
    }
    void write(const QString &path, const QByteArray &bytes) const
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // Child `index` saved and committed, with its proof.
    void committed(const Published &p, int index) const
    {
        const auto &file = p.manifest.files[index];
        write(child_path(index, "final_path"), p.contents[index]);
        write(child_path(index, "commit_marker_path"),
            relay_bundle_commit_marker(file.child_id, file.size, RelayBundleCommitMarkerState::committed));
        write(vorlen::native::relay_commit_proof_path(child_path(index, "commit_marker_path")),
            vorlen::native::relay_commit_proof_bytes(file.child_id, file.size, sha(p.contents[index])));
    }
    Published published;
};

QJsonObject safe_with(const QJsonObject &payload, const std::function<void(RelayBundleSafeState &)> &change)
{
    auto safe = relay_bundle_safe_state_from_json(payload.value(QStringLiteral("bundle_safe_state")).toObject());
    change(*safe);
    QJsonObject changed = payload;
    changed.insert(QStringLiteral("bundle_safe_state"), relay_bundle_safe_state_to_json(*safe));
    return changed;
}

TEST_P(AgentRelayBundleRefusals, TheRowFailsWithItsSentenceAndSavedFilesStay)
{
    const RefusalCase c = GetParam();
    published = publish({{QStringLiteral("a.bin"), 1000}, {QStringLiteral("b.bin"), 2000}});
    Record record = receive_record(published, destination);
    QJsonObject payload = json_object_from_compact(record.payload_json);
    c.arrange(*this, record, payload);
    record.payload_json = compact_json(payload);
    if (!record.secret_ref.isEmpty())
        seal(record);
    ASSERT_TRUE(h.impl().upsert_relay_queue_record(record, true, false));
    QMap<QString, QByteArray> before;
    QDirIterator it(destination, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        before.insert(path, file_digest(path));
    }

    EXPECT_FALSE(h.impl().launch_queued_relay_transfer(kQueueId));
    const auto stored = h.store.transfer_queue_record(kQueueId);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, QueueState::failed);
    EXPECT_EQ(stored->safe_error_message, c.message);
    for (auto entry = before.cbegin(); entry != before.cend(); ++entry)
        EXPECT_EQ(file_digest(entry.key()), entry.value()) << entry.key().toStdString();
    EXPECT_TRUE(h.impl().receive_runtime.client->list_transfers().isEmpty());
    EXPECT_TRUE(host.service().requests_to(QStringLiteral("/api/v1/relay-bundles/%1/finalize").arg(published.bundle_id)).isEmpty());
}

const QString kSecretsInvalid = QStringLiteral("Zazuv bundle secrets are invalid.");
const QString kRecoveryInvalid = QStringLiteral("Zazuv delivery recovery state is invalid.");
const QString kProof = QStringLiteral(
    "The saved file is preserved, but its verification proof is missing or invalid. Ask the sender to resend it.");
using F = AgentRelayBundleRefusals;

INSTANTIATE_TEST_SUITE_P(Table, AgentRelayBundleRefusals,
    ::testing::Values(
        RefusalCase{"NoSecret", [](F &, Record &r, QJsonObject &) { r.secret_ref.clear(); },
            QStringLiteral("Zazuv bundle download credentials are missing.")},
        RefusalCase{"LinkKeyDiffers",
            [](F &f, Record &, QJsonObject &) {
                f.local_state.insert(QStringLiteral("bundle_link"),
                    relay_bundle_share_url(f.host.base_url(), f.published.locator, relay_bundle_generate_job_key(), 1)
                        .toString());
            },
            kSecretsInvalid},
        RefusalCase{"LinkVersionDiffers",
            [](F &f, Record &, QJsonObject &) {
                f.local_state.insert(QStringLiteral("bundle_link"),
                    relay_bundle_share_url(f.host.base_url(), f.published.locator, f.published.job_key, 2).toString());
            },
            kSecretsInvalid},
        RefusalCase{"JobKeyInStandardBase64",
            [](F &f, Record &, QJsonObject &) {
                // The right key, but padded in the standard alphabet: read strictly, it is no key.
                f.local_state.insert(QStringLiteral("job_key"), QString::fromLatin1(f.published.job_key.toBase64()));
            },
            kSecretsInvalid},
        RefusalCase{"PendingRepeatsAChild",
            [](F &f, Record &, QJsonObject &payload) {
                const QString id = f.published.manifest.files[0].child_id;
                payload.insert(QStringLiteral("bundle_pending_delivery_children"), QJsonArray{id, id});
            },
            kRecoveryInvalid},
        RefusalCase{"PendingNamesAnUnknownChild",
            [](F &, Record &, QJsonObject &payload) {
                payload.insert(QStringLiteral("bundle_pending_delivery_children"), QJsonArray{QStringLiteral("nobody")});
            },
            kRecoveryInvalid},
        RefusalCase{"PendingIsAnObject",
            [](F &, Record &, QJsonObject &payload) {
                payload.insert(QStringLiteral("bundle_pending_delivery_children"), QJsonObject{});
            },
            kRecoveryInvalid},
        RefusalCase{"FinalOutsideTheDestination",
            [](F &f, Record &, QJsonObject &) {
                QJsonArray children = f.local_state.value(QStringLiteral("children")).toArray();
                QJsonObject first = children[0].toObject();
                first.insert(QStringLiteral("final_path"), f.files.filePath(QStringLiteral("a.bin")));
                children[0] = first;
                f.local_state.insert(QStringLiteral("children"), children);
            },
            QStringLiteral("Zazuv bundle destination is missing.")},
        RefusalCase{"CommittedMarkerBesideALeftoverPartial",
            [](F &f, Record &, QJsonObject &) {
                f.committed(f.published, 0);
                f.write(f.child_path(0, "partial_path"), "left over");
            },
            QStringLiteral("Zazuv bundle file commit is invalid.")},
        RefusalCase{"ProofAbove4096Bytes",
            [](F &f, Record &, QJsonObject &payload) {
                f.committed(f.published, 0);
                f.write(vorlen::native::relay_commit_proof_path(f.child_path(0, "commit_marker_path")), QByteArray(4097, ' '));
                payload.insert(QStringLiteral("bundle_pending_delivery_children"),
                    QJsonArray{f.published.manifest.files[0].child_id});
            },
            kProof},
        RefusalCase{"ProofIsALink",
            [](F &f, Record &, QJsonObject &payload) {
                f.committed(f.published, 0);
                const QString proof = vorlen::native::relay_commit_proof_path(f.child_path(0, "commit_marker_path"));
                ASSERT_TRUE(QFile::rename(proof, f.files.filePath(QStringLiteral("proof"))));
                ASSERT_TRUE(QFile::link(f.files.filePath(QStringLiteral("proof")), proof));
                payload.insert(QStringLiteral("bundle_pending_delivery_children"),
                    QJsonArray{f.published.manifest.files[0].child_id});
            },
            kProof},
        RefusalCase{"ValidProofWithoutCheckpoint",
            [](F &f, Record &, QJsonObject &payload) {
                f.committed(f.published, 0);
                payload.insert(QStringLiteral("bundle_pending_delivery_children"),
                    QJsonArray{f.published.manifest.files[0].child_id});
            },
            QStringLiteral("The saved file is preserved, but its authenticated checkpoint is missing. Ask the "
                           "sender to resend it.")},
        RefusalCase{"OriginWithUserInformation",
            [](F &f, Record &, QJsonObject &) {
                f.committed(f.published, 0);
                f.committed(f.published, 1);
                QUrl origin = f.host.base_url();
                origin.setUserName(QStringLiteral("someone"));
                f.local_state.insert(QStringLiteral("api_base_url"), origin.toString());
            },
            QStringLiteral("Zazuv bundle origin is invalid.")},
        RefusalCase{"OriginOfAnotherScheme",
            [](F &f, Record &, QJsonObject &) {
                f.committed(f.published, 0);
                f.committed(f.published, 1);
                QUrl origin = f.host.base_url();
                origin.setScheme(QStringLiteral("ftp"));
                f.local_state.insert(QStringLiteral("api_base_url"), origin.toString());
            },
            QStringLiteral("Zazuv bundle origin is invalid.")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AgentRelayBundleRefusals, AFileInPlaceIsCommittedAndTheNextChildStartsInTheSameLaunch)
{
    published = publish({{QStringLiteral("a.bin"), 1000}, {QStringLiteral("b.bin"), 2000}});
    Record record = receive_record(published, destination);
    ASSERT_TRUE(h.impl().upsert_relay_queue_record(record, true, false));
    const auto &first = published.manifest.files[0];
    write(child_path(0, "final_path"), published.contents[0]);
    write(child_path(0, "commit_marker_path"),
        relay_bundle_commit_marker(first.child_id, first.size, RelayBundleCommitMarkerState::prepared));

    EXPECT_TRUE(h.impl().launch_queued_relay_transfer(kQueueId)) << h.impl().state.receive_error.toStdString();
    QFile marker(child_path(0, "commit_marker_path"));
    ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
    EXPECT_EQ(marker.readAll(), relay_bundle_commit_marker(first.child_id, first.size, RelayBundleCommitMarkerState::committed));
    const auto stored = h.store.transfer_queue_record(kQueueId);
    ASSERT_TRUE(stored);
    const auto safe = relay_bundle_safe_state_from_json(
        json_object_from_compact(stored->payload_json).value(QStringLiteral("bundle_safe_state")).toObject());
    ASSERT_TRUE(safe);
    EXPECT_EQ(safe->children[0].state, RelayTransferState::completed);
    EXPECT_EQ(safe->children[0].bytes_transferred, 1000);
    // Started: it may already report its progress.
    EXPECT_NE(safe->children[1].state, RelayTransferState::queued);
    EXPECT_NE(safe->children[1].state, RelayTransferState::failed);
    // Without an attempt of its own, a child is asked for under its child id.
    EXPECT_EQ(safe->children[1].attempt_id, published.manifest.files[1].child_id);
    EXPECT_EQ(stored->state, QueueState::queued);
    EXPECT_EQ(stored->transfer_id, published.bundle_id);
    EXPECT_EQ(h.impl().receive_runtime.client->list_transfers().size(), 1);
    EXPECT_EQ(file_digest(child_path(0, "final_path")), sha(published.contents[0]));
}

TEST_F(AgentRelayBundleRefusals, AnEmptyFileNeverReplacesAnExistingOne)
{
    published = publish({{QStringLiteral("a.bin"), 1000}, {QStringLiteral("empty.txt"), 0}});
    Record record = receive_record(published, destination);
    QJsonObject payload = safe_with(json_object_from_compact(record.payload_json),
        [](RelayBundleSafeState &s) { s.children[0].state = RelayTransferState::completed; });
    record.payload_json = compact_json(payload);
    seal(record);
    ASSERT_TRUE(h.impl().upsert_relay_queue_record(record, true, false));
    write(child_path(1, "final_path"), "already here");

    // A file of the empty child's name that the bundle never wrote contradicts its commit.
    EXPECT_FALSE(h.impl().launch_queued_relay_transfer(kQueueId));
    const auto stored = h.store.transfer_queue_record(kQueueId);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, QueueState::failed);
    EXPECT_EQ(stored->safe_error_message, QStringLiteral("Zazuv bundle file commit is invalid."));
    EXPECT_EQ(file_digest(child_path(1, "final_path")), sha("already here"));
    EXPECT_FALSE(QFileInfo::exists(child_path(1, "commit_marker_path")));
}

// relay.retryBundleChild on stored rows: which references find the parent, and what is refused
// without any change.
struct RetryCase
{
    const char *name;
    DesktopTransferQueueDirection direction;
    QString reference; // "%q" the queue id, "%b" the bundle id
    int child; // index of the child named; -1 an empty id, 3 one the bundle does not have
    bool ok;
    const char *payload_flag = nullptr; // set to true in the parent's payload
};

class AgentRelayBundleRetry : public AgentRelayBundleReceive, public ::testing::WithParamInterface<RetryCase>
{
};

TEST_P(AgentRelayBundleRetry, OnlyAFailedChildOfAKnownBundleIsQueuedAgain)
{
    const RetryCase c = GetParam();
    // The pass the retry asks for is held back, so the row is seen as the retry left it.
    h.impl().relay_work_allowed = [] { return false; };
    RelayBundleSafeState safe;
    safe.bundle_id = new_id();
    safe.workspace_id = QStringLiteral("private");
    safe.direction = c.direction == DesktopTransferQueueDirection::send ? RelayTransferDirection::send
                                                                        : RelayTransferDirection::receive;
    const RelayTransferState states[] = {RelayTransferState::failed, RelayTransferState::failed,
        RelayTransferState::completed};
    for (int i = 0; i < 3; ++i) {
        RelayBundleChildSafeState child;
        child.ordinal = i;
        child.child_id = new_id();
        child.size = 10;
        child.state = states[i];
        safe.children.append(child);
        safe.total_size += 10;
    }
    // A row with a resume id is kept under the queue id that id gives.
    const QString queue_id = QStringLiteral("relay:%1:bundle-resume-1")
                                 .arg(c.direction == DesktopTransferQueueDirection::send ? "send" : "receive");
    Record record;
    record.queue_id = queue_id;
    record.product = DesktopTransferQueueProduct::relay;
    record.direction = c.direction;
    record.state = QueueState::failed;
    record.user_paused = true;
    record.safe_error_message = QStringLiteral("One or more Zazuv bundle files need attention.");
    record.completed_at = 1234;
    record.workspace_id = QStringLiteral("private");
    record.transfer_id = safe.bundle_id;
    record.resume_id = QStringLiteral("bundle-resume-1");
    QJsonObject payload{{QStringLiteral("bundle"), true},
        {QStringLiteral("bundle_safe_state"), relay_bundle_safe_state_to_json(safe)}};
    if (c.payload_flag != nullptr)
        payload.insert(QLatin1String(c.payload_flag), true);
    record.payload_json = compact_json(payload);
    ASSERT_TRUE(h.impl().upsert_relay_queue_record(record, true, false));
    const auto before = h.store.transfer_queue_record(queue_id);
    ASSERT_TRUE(before);

    // The failed child's ended transfer is still known to the runtime.
    h.impl().bundle_child_runtimes.insert(QStringLiteral("old-run"), {queue_id, safe.children[0].child_id});
    QString reference = c.reference;
    reference.replace(QStringLiteral("%q"), queue_id).replace(QStringLiteral("%b"), safe.bundle_id);
    const QString child_id = c.child < 0 ? QStringLiteral("  ")
        : c.child < safe.children.size()  ? QStringLiteral(" ") + safe.children[c.child].child_id
                                          : new_id();
    const QJsonObject answer = retry(reference, child_id);
    ASSERT_TRUE(answer.value(QStringLiteral("result")).isObject()) << QJsonDocument(answer).toJson().toStdString();
    EXPECT_EQ(answered_ok(answer), c.ok);
    const auto after = h.store.transfer_queue_record(queue_id);
    ASSERT_TRUE(after);
    EXPECT_EQ(h.impl().bundle_child_runtimes.contains(QStringLiteral("old-run")), !c.ok);
    EXPECT_EQ(h.impl().retired_transfer_ids.contains(QStringLiteral("old-run")), c.ok);
    if (!c.ok) {
        EXPECT_EQ(after->payload_json, before->payload_json);
        EXPECT_EQ(after->state, before->state);
        EXPECT_EQ(after->safe_error_message, before->safe_error_message);
        return;
    }
    const QJsonObject stored = json_object_from_compact(after->payload_json);
    const auto retried = relay_bundle_safe_state_from_json(stored.value(QStringLiteral("bundle_safe_state")).toObject());
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->children[0].state, RelayTransferState::queued);
    EXPECT_EQ(retried->children[1].state, RelayTransferState::failed);
    EXPECT_EQ(retried->children[2].state, RelayTransferState::completed);
    EXPECT_EQ(after->state, QueueState::queued);
    EXPECT_FALSE(after->user_paused);
    EXPECT_TRUE(after->safe_error_message.isEmpty());
    EXPECT_EQ(after->completed_at, 0);
    EXPECT_EQ(stored.value(QStringLiteral("bundle_refresh_required")).toBool(false),
        c.direction == DesktopTransferQueueDirection::send);
}

INSTANTIATE_TEST_SUITE_P(Table, AgentRelayBundleRetry,
    ::testing::Values(RetryCase{"ByQueueId", DesktopTransferQueueDirection::receive, QStringLiteral("%q"), 0, true},
        RetryCase{"ByBundleId", DesktopTransferQueueDirection::receive, QStringLiteral(" %b "), 0, true},
        RetryCase{"ByResumeKey", DesktopTransferQueueDirection::receive, QStringLiteral("relay:receive:bundle-resume-1"), 0, true},
        RetryCase{"CapitalPrefixIsNoResumeKey", DesktopTransferQueueDirection::receive,
            QStringLiteral("RELAY:receive:bundle-resume-1"), 0, false},
        RetryCase{"SendSetsRefreshRequired", DesktopTransferQueueDirection::send, QStringLiteral("%q"), 0, true},
        RetryCase{"EmptyChildId", DesktopTransferQueueDirection::receive, QStringLiteral("%q"), -1, false},
        RetryCase{"ChildNotFailed", DesktopTransferQueueDirection::receive, QStringLiteral("%q"), 2, false},
        RetryCase{"UnknownTransfer", DesktopTransferQueueDirection::receive, QStringLiteral("nobody"), 0, false},
        RetryCase{"UnknownChild", DesktopTransferQueueDirection::receive, QStringLiteral("%q"), 3, false},
        // A bundle being cancelled or cleared takes no new work; cloud parents retry elsewhere.
        RetryCase{"CancelPending", DesktopTransferQueueDirection::send, QStringLiteral("%q"), 0, false,
            "bundle_cancel_pending"},
        RetryCase{"ClearPending", DesktopTransferQueueDirection::receive, QStringLiteral("%q"), 0, false,
            "bundle_clear_pending"},
        RetryCase{"CloudRecipientParent", DesktopTransferQueueDirection::receive, QStringLiteral("%q"), 0, false,
            "cloud_recipient_parent"}),
    [](const auto &info) { return std::string(info.param.name); });

// Live receives against the broker's fault switches: a receiver ahead of its sender and a cancel
// while a child is held mid-stream.
class AgentRelayBundleLive : public AgentRelayBundleReceive
{
public:
    QString child_path(int index, const char *key) const
    {
        return local_state.value(QStringLiteral("children")).toArray()[index].toObject().value(QLatin1String(key)).toString();
    }

    // The broker stops passing the child's data to its receiver after `bytes` wire bytes.
    void hold_receiver_at(const QString &child_id, qint64 bytes)
    {
        vorlen::devservice::DevRelaySocketFault hold;
        hold.transfer_id = child_id;
        hold.side = QStringLiteral("receiver");
        hold.action = QStringLiteral("hold");
        hold.at_wire_byte = bytes;
        host.service().add_relay_fault(hold);
    }

    [[nodiscard]] bool held(const QString &child_id)
    {
        return host.service().relay_transfer(child_id).value(QStringLiteral("faults_consumed")).toArray().contains(
            QStringLiteral("hold"));
    }
};

TEST_F(AgentRelayBundleLive, AReceiverAheadOfItsSenderStakesItsStartAndWaits)
{
    const Published p = publish({{QStringLiteral("late.bin"), 300000}});
    const QString child = p.manifest.files[0].child_id;
    ASSERT_TRUE(h.impl().upsert_relay_queue_record(receive_record(p, destination), true, false));
    ASSERT_TRUE(h.impl().launch_queued_relay_transfer(kQueueId));
    // The receiver is at the broker and its first staking point is taken with no sender yet.
    ASSERT_TRUE(settle([&] {
        return !host.service().relay_transfer(child).value(QStringLiteral("staking_points")).toArray().isEmpty();
    }, 30000)) << describe();
    EXPECT_FALSE(host.service().relay_transfer(child).value(QStringLiteral("sender_attached")).toBool());
    EXPECT_TRUE(host.service().relay_transfer(child).value(QStringLiteral("receiver_attached")).toBool());

    start_senders(p);
    ASSERT_TRUE(drive([&] { return parent() && parent()->state == QueueState::completed; }, 30000)) << describe();
    EXPECT_EQ(file_digest(child_path(0, "final_path")), sha(p.contents[0]));
    EXPECT_TRUE(leftovers(destination).isEmpty());
}

TEST_F(AgentRelayBundleLive, CancellingARunningReceiveKeepsOnlyTheCompletedFiles)
{
    const Published p = publish({{QStringLiteral("done.bin"), 5000, QString()},
                                    {QStringLiteral("held.bin"), 3 * 1048576, QStringLiteral("d1")}},
        {{QStringLiteral("d1"), QString(), QStringLiteral("Neu")}});
    const QString second = p.manifest.files[1].child_id;
    start_senders(p);
    ASSERT_TRUE(h.impl().upsert_relay_queue_record(receive_record(p, destination), true, false));
    hold_receiver_at(second, 1500000);
    ASSERT_TRUE(drive([&] { return held(second) && child_state(0) == RelayTransferState::completed; }, 30000))
        << describe();
    const QString staging = local_state.value(QStringLiteral("staging_path")).toString();
    ASSERT_TRUE(QFileInfo::exists(child_path(1, "partial_path")));

    ASSERT_TRUE(h.impl().cancel_relay_queue_record(kQueueId));
    host.service().release_relay();
    ASSERT_TRUE(drive([&] { return parent() == nullptr; }, 30000)) << describe();
    EXPECT_FALSE(h.store.transfer_queue_record(kQueueId).has_value());
    EXPECT_EQ(file_digest(child_path(0, "final_path")), sha(p.contents[0]));
    EXPECT_FALSE(QFileInfo::exists(child_path(1, "final_path")));
    EXPECT_FALSE(QFileInfo::exists(staging));
    EXPECT_FALSE(QFileInfo::exists(QDir(destination).filePath(QStringLiteral("Neu"))));
    EXPECT_TRUE(leftovers(destination).isEmpty()) << leftovers(destination).join(QLatin1Char(' ')).toStdString();
}

} // namespace agent_relay_bundle_receive_test
