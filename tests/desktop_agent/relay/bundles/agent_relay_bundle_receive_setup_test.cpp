// relay.beginBundleReceive against the devservice over real sockets: bundles are published the
// way any sender (or a hostile one) can, through the REST client and the bundle link library,
// and the runtime looks them up, opens their manifest, prepares staging, folders and names and
// admits one parent row through the real worker pool and state database.

#include "../agent_relay_devservice_session.h"
#include "../agent_relay_runtime_harness.h"

#include "client_side_crypto/crypto_labels.h"
#include "client_side_crypto/relay_link_cipher.h"
#include "crypto_hash/digest.h"
#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_http_client.h"
#include "devservice/core/dev_service_host.h"
#include "native_relay/receive/relay_directory_destination.h"
#include "support/in_memory_secure_store.h"
#include "support/qt_gtest_printers.h"
#include "support/wait_until.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <optional>
#include <vector>

namespace agent_relay_bundle_receive_setup_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::relay;
using vf::relay_test::RelayRuntimeHarness;
using vf::test_support::wait_until;
using Record = DesktopTransferQueueRecord;

// WithoutBraces gives the lower-case, hyphenated 36-character form. The service answer tests
// depend on this form: they turn it to upper case or wrap it in braces and expect the result to be
// refused, although it still parses as the same UUID.
QString new_id()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Returns the raw digest bytes, not hex. lookup_path() adds the hex step itself, while the request
// fields of publish() take the bytes as they are.
QByteArray sha(const QByteArray &bytes)
{
    return vorlen::crypto::sha256(bytes);
}

// One file of a manifest as a sender writes it; `child_id` is made when empty.
struct FileSpec
{
    // The tests fill this from braced lists, so the argument order matters: name, size, parent
    // folder id, child id.
    FileSpec(QString file_name, qint64 file_size, QString parent = {}, QString id = {})
        : name(std::move(file_name)), size(file_size), parent_id(std::move(parent)), child_id(std::move(id))
    {
    }
    QString name;
    // Zero is a case of its own: publish() writes such a file to the manifest but asks the service
    // for no child for it.
    qint64 size = 0;
    // An empty id places the file at the top of the destination. It reaches the manifest only in
    // version 2.
    QString parent_id;
    QString child_id;
};

// One folder of a version 2 manifest. An empty parent_id makes it a top folder;
// FileSpec::parent_id and other folders refer to it through its id.
struct DirectorySpec
{
    QString id;
    QString parent_id;
    QString name;
};

// What a sender keeps of a bundle it published.
struct Published
{
    QString link;
    QString bundle_id;
    QString locator;
    // Kept so that lookup_body() can rebuild the service's answer around the very same ciphertext,
    // which opens only with the key in this bundle's link.
    QByteArray sealed_manifest;
    // Holds the child ids that publish() filled in, in manifest order, so an index here is also
    // the ordinal of the child.
    QList<FileSpec> files;
    // What the service was told, which may differ from `files`: empty files are left out, and a
    // test may list children of its own.
    QList<CreateRelayBundleChildRequest> children;
};

// One answer, with the chosen folder and the stored rows as they were when it was given (a
// launch scheduled by the admission runs only afterwards).
struct Answer
{
    // Read from the `result` object of the response; a response without one counts as false.
    bool ok = false;
    // Taken from the runtime's state, not from the response. A request refused because another one
    // runs therefore shows whatever message the state already held.
    QString receive_error;
    bool busy_after = false;
    QStringList tree;
    std::vector<DesktopTransferQueueRecord> rows;
};

// Every path below root, relative, folders marked with a trailing "/".
QStringList tree_of(const QString &root)
{
    QStringList entries;
    // Hidden is needed because the staging folder starts with a dot; without it the tests that
    // check for leftovers could not see one.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        entries << QDir(root).relativeFilePath(info.filePath()) + (info.isDir() ? QStringLiteral("/") : QString());
    }
    // The iterator promises no order, so the list is sorted to compare as a whole. The order goes
    // by character code: "docs (2)/" comes before "docs/" because a space is lower than a slash.
    entries.sort();
    return entries;
}

// The same without the private recovery folder that removing owned folders keeps in the folder
// it worked in.
QStringList tree_without_recovery_of(const QString &root)
{
    QStringList entries = tree_of(root);
    // The test on the start of the relative path also drops everything inside such a folder, but
    // only when it lies directly in `root`.
    entries.removeIf([](const QString &entry) { return entry.startsWith(QStringLiteral(".vorlenfile-cleanup-")); });
    return entries;
}

// Joins a real devservice to the runtime harness. A test publishes a bundle, may queue a faulty or
// held answer for its look-up, calls begin() and then reads the Answer that the callback recorded.
// Answers are appended as they come and handed out in order through answers_taken, so a test that
// reads `answers` directly has to move that counter itself before it uses next_answer() again.
class AgentRelayBundleReceiveSetup : public ::testing::Test
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        ASSERT_TRUE(files.isValid());
        // The account must exist first: its cookie is what connect_to_devservice() uses below and
        // what publish() sends as the sender.
        cookie = vf::relay_test::open_devservice_account(host);
        ASSERT_FALSE(cookie.isEmpty());
        ASSERT_TRUE(vf::relay_test::connect_to_devservice(
            host, h.store, &session_secrets, &network, cookie, config, resolver, session_client));

        // The runtime is given plain pointers to objects this fixture owns, so an object that is
        // replaced during a test must be set here again.
        auto &impl = h.impl();
        impl.endpoint_resolver = resolver.get();
        impl.session_client = session_client.get();
        impl.secure_store = store.get();
        impl.timer_context = &context;
        impl.worker_pool = &pool;
        impl.active_account_id = [] { return QStringLiteral("acct-1"); };
        // Admission gets the same store that the tests hold, which lets admitted_parent() find the
        // key behind a row and lets refusals be checked for keys left behind.
        impl.admission_secure_store_factory = [this]() -> std::shared_ptr<SecureStore> { return store; };
        // Each published snapshot leaves one pair of flags, so a test can check the order of the
        // states the user would be shown, not just the last one.
        impl.publish_snapshot = [this] {
            flags.emplace_back(h.impl().state.download_metadata_busy, h.impl().state.download_metadata_retrying);
            return QJsonObject();
        };
        // A folder below the temporary root, so a comparison of tree_of(files.path()) also notices
        // anything written next to the destination.
        destination = files.filePath(QStringLiteral("dest"));
        ASSERT_TRUE(QDir().mkpath(destination));
    }

    // Runs before the members are destroyed, so the workers are stopped while the stores, folders
    // and service they use still exist.
    void TearDown() override { pool.stop(5000); }

    // Seals any JSON object as a bundle manifest, checked or not, as a hostile sender could.
    static QByteArray seal(const QJsonObject &manifest, const QByteArray &job_key, const QString &locator)
    {
        // The manifest is not sealed with the job key itself but with a key derived from it under
        // the manifest label. The receiver has to derive the same one from the link.
        const QByteArray key = vorlen::desktop::relay::detail::domain_key(job_key,
            QByteArray(vorlen::crypto::labels::kRelayBundleManifest.data(),
                static_cast<qsizetype>(vorlen::crypto::labels::kRelayBundleManifest.size())));
        // A fresh nonce for each call, put in front of the ciphertext so that the receiver can
        // split it off again. The locator goes in as associated data, so a manifest moved to
        // another bundle does not open even if the key were the same.
        const QByteArray nonce = vorlen::crypto::relay_random_bytes(vorlen::crypto::kXChaChaNonceBytes);
        return nonce
            + vorlen::crypto::xchacha20poly1305_seal(key, nonce, vorlen::desktop::relay::detail::manifest_aad(locator),
                QJsonDocument(manifest).toJson(QJsonDocument::Compact));
    }

    // Publishes a bundle through the REST client. Every file with bytes gets its child unless
    // `children` lists them; `raw` replaces the manifest that `version`, `files` and
    // `directories` would make.
    std::optional<Published> publish(int version, QList<FileSpec> manifest_files,
        const QList<DirectorySpec> &directories = {}, std::optional<QJsonObject> raw = std::nullopt,
        std::optional<QList<CreateRelayBundleChildRequest>> children = std::nullopt)
    {
        // Builds the manifest, seals it, registers it with the service and returns what the sender
        // knows. The manifest and the child list are made separately, which is what allows a test
        // to let them contradict each other.
        Published published;
        // The service receives only hashes of capabilities derived from this key; the key itself
        // travels in the link.
        const QByteArray job_key = relay_bundle_generate_job_key();
        published.locator = relay_bundle_generate_locator();
        published.bundle_id = new_id();
        QJsonArray file_array;
        // Taken by reference so that an id made here stays in manifest_files, from which the child
        // requests and published.files are filled below.
        for (FileSpec &file : manifest_files) {
            if (file.child_id.isEmpty())
                file.child_id = new_id();
            // The size is written as a decimal string, since a JSON number held as a double is
            // exact only up to 2^53.
            QJsonObject entry{{QStringLiteral("child_id"), file.child_id},
                {QStringLiteral("size"), QString::number(file.size)}, {QStringLiteral("file_name"), file.name}};
            // Version 1 has no folders, so its entries carry no parent_id, not even an empty one.
            if (version == 2)
                entry.insert(QStringLiteral("parent_id"), file.parent_id);
            file_array.append(entry);
        }
        QJsonObject manifest{{QStringLiteral("version"), version}, {QStringLiteral("files"), file_array}};
        if (version == 2) {
            QJsonArray directory_array;
            for (const DirectorySpec &directory : directories)
                directory_array.append(QJsonObject{{QStringLiteral("directory_id"), directory.id},
                    {QStringLiteral("parent_id"), directory.parent_id}, {QStringLiteral("name"), directory.name}});
            manifest.insert(QStringLiteral("directories"), directory_array);
        }
        published.files = manifest_files;
        // With `raw` set, the manifest built above is dropped, but the files and children stay as
        // given. The service cannot read the sealed content and so cannot notice the difference.
        published.sealed_manifest = seal(raw.value_or(manifest), job_key, published.locator);

        CreateRelayBundleRequest request;
        request.bundle_id = published.bundle_id;
        request.workspace_id = QStringLiteral("private");
        // The hash is taken over the text of the locator. lookup_path() must hash the same bytes,
        // or the look-up would ask for a bundle that was never stored.
        request.locator_hash = sha(published.locator.toUtf8());
        request.manifest_ciphertext = published.sealed_manifest;
        request.finalize_capability_hash = sha(relay_bundle_finalize_capability(job_key));
        request.cancel_capability_hash = sha(relay_bundle_cancel_capability(job_key));
        if (children) {
            request.children = *children;
        } else {
            // The ordinal is the place in the manifest, not in the child list, so empty files
            // leave gaps: sizes 5, 0, 3 and 0 give children with the ordinals 0 and 2.
            for (qsizetype i = 0; i < manifest_files.size(); ++i) {
                const FileSpec &file = manifest_files.at(i);
                if (file.size > 0)
                    request.children.append(CreateRelayBundleChildRequest{static_cast<int>(i), file.child_id, file.size,
                        sha(relay_bundle_generate_capability()), sha(relay_bundle_child_receiver_capability(job_key, file.child_id))});
            }
        }
        // The total follows the children actually sent, also when a test supplied its own list.
        // For sizes 5, 0, 3 and 0 it is 8.
        for (const CreateRelayBundleChildRequest &child : std::as_const(request.children))
            request.total_size += child.file_size;
        published.children = request.children;
        // The sender has its own configuration with the session cookie. The receiving side is
        // expected to look bundles up without one.
        RelayClientConfig sender;
        sender.relay_http_base_url = host.base_url();
        sender.session_cookie = cookie;
        sender.allow_local_http = true;
        RelayHttpClient client(sender);
        const CreateRelayBundleResult created = client.create_bundle(request);
        // An ASSERT cannot be used in a function that returns a value, so a failure is recorded
        // here and the empty result makes the caller's ASSERT_TRUE end the test.
        EXPECT_TRUE(created.ok) << created.error.toStdString();
        if (!created.ok)
            return std::nullopt;
        // The link carries the locator to find the bundle and the job key to open it, which is all
        // a receiver needs.
        published.link = relay_bundle_share_url(host.base_url(), published.locator, job_key, version).toString();
        return published;
    }

    // The service's answer to the look-up of `bundle`, as the devservice would give it.
    QJsonObject lookup_body(const Published &bundle) const
    {
        // Gives a complete and valid answer, so that a test can change one field and know that
        // this change alone caused the refusal.
        QJsonArray children;
        for (const CreateRelayBundleChildRequest &child : bundle.children)
            children.append(QJsonObject{{QStringLiteral("ordinal"), child.ordinal},
                {QStringLiteral("child_transfer_id"), child.child_transfer_id},
                {QStringLiteral("file_size"), QString::number(child.file_size)}});
        return QJsonObject{{QStringLiteral("bundle_id"), bundle.bundle_id},
            {QStringLiteral("transfer_url"),
                QStringLiteral("ws://%1:%2/relay/%3")
                    .arg(host.base_url().host())
                    .arg(host.base_url().port())
                    .arg(bundle.bundle_id)},
            {QStringLiteral("manifest_ciphertext"), relay_base64url_encode(bundle.sealed_manifest)},
            {QStringLiteral("max_concurrent_relay_streams"), 2}, {QStringLiteral("children"), children}};
    }

    static QString lookup_path(const Published &bundle)
    {
        // Only the hash of the locator appears in the path. The same string is used to queue
        // faults and to count requests, so both concern this one bundle.
        return QStringLiteral("/api/v1/relay-bundles/") + QString::fromLatin1(sha(bundle.locator.toUtf8()).toHex());
    }

    // Replaces the service's next answer to the look-up of this bundle. Queued answers are used up
    // one per request; after two queued 503 answers the third request reaches the real handler.
    void queue_answer(const Published &bundle, int status, const QJsonObject &body = {},
        vorlen::devservice::HeaderPairs headers = {})
    {
        vorlen::devservice::DevFault fault;
        fault.status = status;
        fault.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
        headers.append(std::make_pair(QByteArray("Content-Type"), QByteArray("application/json")));
        fault.headers = headers;
        host.service().queue_fault(lookup_path(bundle), fault);
    }

    // Stops the answer before its first byte until release_held() is called. The request is
    // already counted by then, so a test can wait for lookups() to reach 1 and know that the setup
    // is under way.
    void hold_lookup(const Published &bundle)
    {
        vorlen::devservice::DevFault fault;
        fault.hold_after_bytes = 0;
        host.service().queue_fault(lookup_path(bundle), fault);
    }

    // Sends the request the way an IPC client would. The callback may run before this returns,
    // when the request is refused at once, or much later from the event loop, and it therefore
    // holds its own copy of the folder.
    void begin(const QString &link, const QString &folder)
    {
        h.service->handle_ipc(QJsonObject{{QStringLiteral("id"), QStringLiteral("r-%1").arg(calls++)},
                                  {QStringLiteral("method"), QStringLiteral("relay.beginBundleReceive")},
                                  {QStringLiteral("params"),
                                      QJsonObject{{QStringLiteral("download_link"), link},
                                          {QStringLiteral("destination_directory"), folder}}}},
            [this, folder](const QJsonObject &response) {
                Answer answer;
                answer.ok = response.value(QStringLiteral("result")).toObject().value(QStringLiteral("ok")).toBool();
                // State, folder and rows are read inside the callback, because work that the
                // admission scheduled could change them by the time the test gets to look.
                answer.receive_error = h.impl().state.receive_error;
                answer.busy_after = h.impl().state.download_metadata_busy;
                // Trimmed because one test pads the folder with a space, and the runtime accepts
                // that.
                answer.tree = tree_of(folder.trimmed());
                answer.rows = stored_rows();
                answers.push_back(answer);
            });
    }

    // Waits for the oldest answer not yet taken. If an answer came before the call it is returned
    // without waiting; if none comes in time the counter stays where it was.
    [[nodiscard]] std::optional<Answer> next_answer()
    {
        const size_t wanted = answers_taken + 1;
        if (!wait_until([&] { return answers.size() >= wanted; }, 30000))
            return std::nullopt;
        return answers.at(answers_taken++);
    }

    [[nodiscard]] std::vector<Record> stored_rows()
    {
        QString error;
        return h.store.transfer_queue_records(&error);
    }

    // Counts requests, not successes: held and faulted ones are included. The count runs since the
    // last clear_requests(), which the tests with many cases call before each one.
    [[nodiscard]] int lookups(const Published &bundle)
    {
        return static_cast<int>(host.service().requests_to(lookup_path(bundle)).size());
    }

    // The one stored parent row and its opened local state.
    std::optional<std::pair<Record, QJsonObject>> admitted_parent(const Answer &answer)
    {
        // Works on the rows captured with the answer. The row names its key through secret_ref and
        // its local state opens only with that key, so a result here also shows that the admission
        // stored the key and the row together.
        const std::vector<Record> &rows = answer.rows;
        EXPECT_EQ(rows.size(), 1U);
        if (rows.size() != 1)
            return std::nullopt;
        const auto key = store->value(rows.front().secret_ref);
        EXPECT_TRUE(key.has_value());
        if (!key)
            return std::nullopt;
        const auto local_state = vorlen::desktop::agent_detail::bundle_local_state_from_record(rows.front(), *key);
        EXPECT_TRUE(local_state.has_value());
        if (!local_state)
            return std::nullopt;
        return std::make_pair(rows.front(), *local_state);
    }

    // Names as chosen for the receiver's disk, in manifest order and with the empty files
    // included.
    static QStringList local_names(const QJsonObject &local_state)
    {
        QStringList names;
        for (const QJsonValue &child : local_state.value(QStringLiteral("children")).toArray())
            names << child.toObject().value(QStringLiteral("name")).toString();
        return names;
    }

    // Members are destroyed in reverse order, so the service, declared first, outlives the
    // harness, the clients and the pool that use it.
    vorlen::devservice::DevServiceHost host;
    QString cookie;
    RelayRuntimeHarness h;
    QTemporaryDir files;
    QString destination;
    DesktopConfig config;
    std::unique_ptr<DesktopEndpointResolver> resolver;
    // Kept apart from `store`, so the login's secrets do not count when a test expects that a
    // refused receive left no key.
    vorlen::test::InMemorySecureStore session_secrets;
    std::shared_ptr<vorlen::test::InMemorySecureStore> store = std::make_shared<vorlen::test::InMemorySecureStore>();
    QNetworkAccessManager network;
    std::unique_ptr<DesktopSessionClient> session_client;
    QObject context;
    vorlen::desktop::agent_detail::AgentIpcBlockingWorkerPool pool;
    std::vector<Answer> answers;
    // The number of answers a test has dealt with, and at the same time the index of the next one.
    size_t answers_taken = 0;
    // Gives every request its own id: r-0, r-1 and so on.
    int calls = 0;
    // download_metadata_busy and download_metadata_retrying at each published snapshot.
    std::vector<std::pair<bool, bool>> flags;
};

TEST_F(AgentRelayBundleReceiveSetup, AFlatBundleGetsStagingSafeNamesAndOneParentRow)
{
    // Opening for writing creates the file, and the temporary closes it at the end of the
    // statement. These three names are then taken on disk before the bundle arrives.
    QFile(QDir(destination).filePath(QStringLiteral("a.txt"))).open(QIODevice::WriteOnly);
    QFile(QDir(destination).filePath(QStringLiteral("b.txt"))).open(QIODevice::WriteOnly);
    QFile(QDir(destination).filePath(QStringLiteral("b (2).txt"))).open(QIODevice::WriteOnly);
    // The names clash with the disk and with each other. "a.txt" is taken and becomes "a (2).txt";
    // "A (2).TXT" would equal that one when case is ignored, so "A.TXT" ends as "A (2) (2).TXT";
    // for "b.txt" the disk also holds "b (2).txt", which leaves "b (3).txt".
    const auto bundle = publish(1,
        {{QStringLiteral("a.txt"), 5}, {QStringLiteral("A.TXT"), 0}, {QStringLiteral("b.txt"), 3},
            {QStringLiteral("empty"), 0}});
    ASSERT_TRUE(bundle);

    // Blanks around the link and the folder must be accepted. The stored bundle_link is later
    // compared with the link without them.
    begin(QStringLiteral("  ") + bundle->link + QStringLiteral(" "), destination + QStringLiteral(" "));
    const auto answer = next_answer();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->ok) << answer->receive_error.toStdString();
    EXPECT_TRUE(answer->receive_error.isEmpty());
    EXPECT_FALSE(answer->busy_after);
    // The setup must be released by the time the answer is given, or the next request would find
    // it still running.
    EXPECT_EQ(h.impl().active_bundle_receive_setup, nullptr);

    const auto parent = admitted_parent(*answer);
    ASSERT_TRUE(parent);
    const auto &[row, local_state] = *parent;
    EXPECT_TRUE(row.queue_id.startsWith(QStringLiteral("relay:")));
    // The prefix "relay:" has 6 characters, so mid(6) is the part that must parse as a UUID.
    EXPECT_FALSE(QUuid(row.queue_id.mid(6)).isNull());
    EXPECT_TRUE(row.secret_ref.startsWith(QStringLiteral("vf_relay_bundle_receive:")));
    // The prefix of the secret reference has 24 characters. The ids behind the two prefixes must
    // differ, so the queue id does not lead to the name of the key.
    EXPECT_NE(row.queue_id.mid(6), row.secret_ref.mid(24));
    EXPECT_EQ(row.product, DesktopTransferQueueProduct::relay);
    EXPECT_EQ(row.direction, DesktopTransferQueueDirection::receive);
    EXPECT_EQ(row.state, DesktopTransferQueueState::queued);
    // The sender's workspace, "private" in publish(), must not appear on the receiver's row.
    EXPECT_TRUE(row.workspace_id.isEmpty());
    EXPECT_EQ(row.display_name, QStringLiteral("4 files"));

    const QJsonObject payload = vorlen::desktop::agent_detail::json_object_from_compact(row.payload_json);
    EXPECT_TRUE(payload.value(QStringLiteral("bundle")).toBool());
    const auto safe_state
        = relay_bundle_safe_state_from_json(payload.value(QStringLiteral("bundle_safe_state")).toObject());
    ASSERT_TRUE(safe_state);
    EXPECT_EQ(safe_state->schema_version, 1);
    EXPECT_EQ(safe_state->bundle_id, bundle->bundle_id);
    EXPECT_EQ(safe_state->direction, RelayTransferDirection::receive);
    // 5 + 0 + 3 + 0 = 8, the same total the sender declared from its two children.
    EXPECT_EQ(safe_state->total_size, 8);
    EXPECT_GE(safe_state->max_concurrent_relay_streams, 1);
    ASSERT_EQ(safe_state->children.size(), 4);
    // The safe state lists all four files with the ordinals 0 to 3, although the service knows
    // only the children 0 and 2. The empty files come from the manifest alone.
    for (qsizetype i = 0; i < 4; ++i) {
        EXPECT_EQ(safe_state->children.at(i).ordinal, i);
        EXPECT_EQ(safe_state->children.at(i).child_id, bundle->files.at(i).child_id);
        EXPECT_EQ(safe_state->children.at(i).size, bundle->files.at(i).size);
        EXPECT_EQ(safe_state->children.at(i).state, RelayTransferState::queued);
    }

    // Taken names move on from the sender's own name: case-equal names never meet.
    EXPECT_EQ(local_names(local_state),
        (QStringList{QStringLiteral("a (2).txt"), QStringLiteral("A (2) (2).TXT"), QStringLiteral("b (3).txt"),
            QStringLiteral("empty")}));
    const QString staging = QDir(destination).filePath(QStringLiteral(".vorlenfile-relay-") + bundle->bundle_id);
    EXPECT_EQ(local_state.value(QStringLiteral("version")).toInt(), 1);
    EXPECT_EQ(local_state.value(QStringLiteral("bundle_link")).toString(), bundle->link);
    // A base URL with and without a final slash means the same service, so the slash is removed on
    // both sides before comparing.
    EXPECT_EQ(QUrl(local_state.value(QStringLiteral("api_base_url")).toString()).adjusted(QUrl::StripTrailingSlash),
        host.base_url().adjusted(QUrl::StripTrailingSlash));
    EXPECT_EQ(local_state.value(QStringLiteral("locator")).toString(), bundle->locator);
    // Decoded strictly, so this fails on a key of the wrong length as well as on text that is not
    // valid base64url.
    EXPECT_EQ(relay_base64url_decode_strict(local_state.value(QStringLiteral("job_key")).toString()).size(), 32);
    EXPECT_TRUE(local_state.value(QStringLiteral("transfer_url")).toString().endsWith(bundle->bundle_id));
    EXPECT_EQ(local_state.value(QStringLiteral("staging_path")).toString(), staging);
    // A flat bundle creates no folders of its own, so there is no ownership to record; the folder
    // bundle in the next test must have such a record.
    EXPECT_FALSE(local_state.contains(QStringLiteral("directory_ownership")));
    const QJsonObject first = local_state.value(QStringLiteral("children")).toArray().at(0).toObject();
    EXPECT_EQ(first.value(QStringLiteral("child_id")).toString(), bundle->files.at(0).child_id);
    EXPECT_EQ(first.value(QStringLiteral("final_path")).toString(), QDir(destination).filePath(QStringLiteral("a (2).txt")));
    // Files in staging are named after the child id, so a name chosen by the sender matters only
    // for final_path.
    EXPECT_EQ(first.value(QStringLiteral("partial_path")).toString(),
        QDir(staging).filePath(bundle->files.at(0).child_id + QStringLiteral(".part")));
    EXPECT_EQ(first.value(QStringLiteral("commit_marker_path")).toString(),
        QDir(staging).filePath(bundle->files.at(0).child_id + QStringLiteral(".committed")));

    // An empty, private staging folder; nothing else was written.
    const QFileInfo staging_info(staging);
    EXPECT_TRUE(staging_info.isDir());
    EXPECT_FALSE(staging_info.isSymLink());
    EXPECT_EQ(staging_info.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteOther), 0);
    // The chosen names exist only in the local state: neither "a (2).txt" nor "b (3).txt" is on
    // disk yet, and the three files that were there are still there.
    EXPECT_EQ(answer->tree,
        (QStringList{QStringLiteral(".vorlenfile-relay-") + bundle->bundle_id + QStringLiteral("/"),
            QStringLiteral("a.txt"), QStringLiteral("b (2).txt"), QStringLiteral("b.txt")}));
    ASSERT_EQ(h.impl().state.relay_queue_records.size(), 1U);
    EXPECT_EQ(h.impl().state.relay_queue_records.front().queue_id, row.queue_id);

    // The look-up went to the link's service without the session cookie.
    const auto requests = host.service().requests_to(lookup_path(*bundle));
    ASSERT_EQ(requests.size(), 1);
    EXPECT_TRUE(requests.front().header_values("Cookie").isEmpty());
}

TEST_F(AgentRelayBundleReceiveSetup, AFolderBundleGetsItsTreeAndAnAdmissionThatFailsTakesItAway)
{
    // Takes the name of the bundle's top folder, so the whole tree has to move to "docs (2)".
    QDir(destination).mkdir(QStringLiteral("docs"));
    const QString docs = new_id();
    const QString deep = new_id();
    const QString empty = new_id();
    // "deep" lies inside "docs", and "empty folder" holds no file at all. The latter must still be
    // created, which shows that folders are made from the directory list and not from the paths of
    // the files.
    const QList<DirectorySpec> directories{{docs, QString(), QStringLiteral("docs")},
        {deep, docs, QStringLiteral("deep")}, {empty, docs, QStringLiteral("empty folder")}};
    // One file each at the top, in a folder and in a nested folder. The one in "deep" is empty, so
    // the service has no child for it, yet it needs a final path.
    const QList<FileSpec> manifest_files{{QStringLiteral("top.txt"), 4, QString()},
        {QStringLiteral("note é.txt"), 7, docs}, {QStringLiteral("zero"), 0, deep}};

    const auto bundle = publish(2, manifest_files, directories);
    ASSERT_TRUE(bundle);
    begin(bundle->link, destination);
    auto answer = next_answer();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->ok) << answer->receive_error.toStdString();
    const auto parent = admitted_parent(*answer);
    ASSERT_TRUE(parent);
    const auto &[row, local_state] = *parent;
    const auto safe_state = relay_bundle_safe_state_from_json(vorlen::desktop::agent_detail::json_object_from_compact(
        row.payload_json).value(QStringLiteral("bundle_safe_state")).toObject());
    ASSERT_TRUE(safe_state);
    EXPECT_EQ(safe_state->schema_version, 2);
    EXPECT_EQ(row.display_name, QStringLiteral("3 files"));
    // Only the top folder was renamed. File names are checked within their own folder, so they
    // stay as the sender wrote them.
    EXPECT_EQ(local_names(local_state),
        (QStringList{QStringLiteral("top.txt"), QStringLiteral("note é.txt"), QStringLiteral("zero")}));
    QStringList finals;
    for (const QJsonValue &child : local_state.value(QStringLiteral("children")).toArray())
        finals << QDir(destination).relativeFilePath(child.toObject().value(QStringLiteral("final_path")).toString());
    // The folder already there keeps its name; the bundle's takes the next one.
    EXPECT_EQ(finals,
        (QStringList{QStringLiteral("top.txt"), QStringLiteral("docs (2)/note é.txt"),
            QStringLiteral("docs (2)/deep/zero")}));
    // The record of which folders this receive created is what allows a later removal to spare
    // folders that were already there.
    EXPECT_FALSE(vorlen::native::relay_directory_ownership(local_state).isEmpty());
    const QString staging_entry = QStringLiteral(".vorlenfile-relay-") + bundle->bundle_id + QStringLiteral("/");
    EXPECT_EQ(answer->tree,
        (QStringList{staging_entry, QStringLiteral("docs (2)/"), QStringLiteral("docs (2)/deep/"),
            QStringLiteral("docs (2)/empty folder/"), QStringLiteral("docs/")}));

    // The same bundle again into another folder, where the admission cannot save its row: the
    // staging folder and the whole new tree go again.
    const QString other = files.filePath(QStringLiteral("other"));
    ASSERT_TRUE(QDir().mkpath(other));
    QFile(QDir(other).filePath(QStringLiteral("keep.txt"))).open(QIODevice::WriteOnly);
    // Without a path to the state store the admission fails after staging and tree have been made,
    // which is the point where they have to be taken away again.
    h.session.state_store_path.clear();
    begin(bundle->link, other);
    answer = next_answer();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->receive_error, QStringLiteral("Local state storage is required for Zazuv transfers."));
    // The user's own file survives the clean-up. The recovery folder is filtered out because
    // removing owned folders may leave one.
    EXPECT_EQ(tree_without_recovery_of(other), QStringList{QStringLiteral("keep.txt")});
    // This is the row of the first receive. h.store can still be read, since only the path given
    // to the admission was cleared.
    EXPECT_EQ(answer->rows.size(), 1U);
}

TEST_F(AgentRelayBundleReceiveSetup, ALookupAskedToWaitIsRetriedWithoutCookieAndCompletes)
{
    const auto bundle = publish(1, {{QStringLiteral("one.bin"), 10}});
    ASSERT_TRUE(bundle);
    // Two refusals that each ask for a wait of one second; the third look-up reaches the real
    // service.
    queue_answer(*bundle, 503, QJsonObject{{QStringLiteral("error"), QStringLiteral("busy")}}, {{"Retry-After", "1"}});
    queue_answer(*bundle, 503, QJsonObject{{QStringLiteral("error"), QStringLiteral("busy")}}, {{"Retry-After", "1"}});

    begin(bundle->link, destination);
    const auto answer = next_answer();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << answer->receive_error.toStdString();
    EXPECT_EQ(lookups(*bundle), 3);
    for (const auto &request : host.service().requests_to(lookup_path(*bundle)))
        EXPECT_TRUE(request.header_values("Cookie").isEmpty());
    // Busy from the start; retrying during each of the two waits only; both clear at the end.
    const std::vector<std::pair<bool, bool>> expected_prefix{{true, false}, {true, true}, {true, true}};
    // Two waits give at least four snapshots: the start, one for each wait and the end. The exact
    // count of retrying snapshots is checked below, so further ones may only be of another kind.
    ASSERT_GE(flags.size(), 4U);
    EXPECT_EQ(std::vector(flags.begin(), flags.begin() + 3), expected_prefix);
    EXPECT_EQ(flags.back(), std::make_pair(false, false));
    // Together with the prefix above this shows that retrying is not announced again once the
    // second wait is over.
    EXPECT_EQ(std::count(flags.begin(), flags.end(), std::make_pair(true, true)), 2);
    EXPECT_EQ(answer->rows.size(), 1U);
}

// A 404, 401 or 403 will not change by asking again, and a requested wait of 70 seconds is too
// long to follow. Each must end after a single look-up with its own message.
TEST_F(AgentRelayBundleReceiveSetup, LookupRefusalsEndAtOnceAndCreateNothing)
{
    struct Case
    {
        const char *name;
        int status;
        vorlen::devservice::HeaderPairs headers;
        const char *error;
    };
    const std::vector<Case> cases{
        {"unknown", 404, {}, "This batch is unavailable. Ask the sender for its current link."},
        {"unauthorized", 401, {}, "Access to this batch was blocked. Try again or contact support if this continues."},
        {"forbidden", 403, {}, "Access to this batch was blocked. Try again or contact support if this continues."},
        {"retry after 70 s", 503, {{"Retry-After", "70"}},
            "Could not open this batch after retrying. Check your connection and try again."},
    };
    const auto bundle = publish(1, {{QStringLiteral("one.bin"), 10}});
    ASSERT_TRUE(bundle);
    // Taken once, after publishing and before the first case. All cases share it, so something
    // left behind by one case would also fail those after it.
    const QStringList before = tree_of(files.path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Makes the expected count of one look-up hold for each case instead of adding up over the
        // loop.
        host.service().clear_requests();
        queue_answer(*bundle, c.status, QJsonObject{{QStringLiteral("error"), QStringLiteral("refused")}}, c.headers);
        begin(bundle->link, destination);
        const auto answer = next_answer();
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->receive_error, QString::fromUtf8(c.error));
        EXPECT_EQ(lookups(*bundle), 1);
        EXPECT_EQ(tree_of(files.path()), before);
    }
    EXPECT_TRUE(stored_rows().empty());
    // No key may stay behind either; one without a row would never be found again through a
    // secret_ref.
    EXPECT_TRUE(store->keys().isEmpty());
}

// The first look-up gets a 503 that names no wait. The clock is then moved forward while the retry
// is pending, and the runtime must give up without asking again.
TEST_F(AgentRelayBundleReceiveSetup, AnExpiredBudgetEndsTheRetries)
{
    const auto bundle = publish(1, {{QStringLiteral("one.bin"), 10}});
    ASSERT_TRUE(bundle);
    queue_answer(*bundle, 503, QJsonObject{{QStringLiteral("error"), QStringLiteral("busy")}});
    begin(bundle->link, destination);
    // The clock may move only after the first attempt has failed and the retry is waiting;
    // otherwise the test would not show that a pending retry is dropped.
    ASSERT_TRUE(wait_until([&] { return h.impl().state.download_metadata_retrying; }, 30000));
    // This sets the harness's steady clock, so the time limit passes without the test having to
    // wait for it.
    h.clock->steady.store(60000);
    const auto answer = next_answer();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->receive_error,
        QStringLiteral("Could not open this batch after retrying. Check your connection and try again."));
    EXPECT_EQ(lookups(*bundle), 1);
}

// Each case spoils one field of a valid answer. Faults visible in the answer itself, such as an id
// in another form or a repeated ordinal, give the "service response" message; faults that show
// only against the sealed manifest give the "bundle metadata" one. Neither kind is retried.
TEST_F(AgentRelayBundleReceiveSetup, ServiceAnswersThatCannotBeTrustedAreRefusedOnce)
{
    struct Case
    {
        const char *name;
        std::function<void(QJsonObject &, const Published &)> change;
        // Only a marker: nullptr stands for the "service response" message, any other value for
        // the "bundle metadata" message. The text itself is not compared.
        const char *error;
    };
    const QString unverified = QStringLiteral(
        "Could not verify the Zazuv service response. Try again or contact support if this continues.");
    const QString metadata = QStringLiteral("Zazuv bundle metadata could not be verified.");
    const std::vector<Case> cases{
        {"upper-case bundle id",
            [](QJsonObject &body, const Published &b) { body[QStringLiteral("bundle_id")] = b.bundle_id.toUpper(); },
            nullptr},
        {"braced bundle id",
            [](QJsonObject &body, const Published &b) {
                // QUuid would read the braced text as the same id, so this is refused only if the
                // form is checked and not just the parsed value.
                body[QStringLiteral("bundle_id")] = QLatin1Char('{') + b.bundle_id + QLatin1Char('}');
            },
            nullptr},
        {"socket on another host",
            [](QJsonObject &body, const Published &b) {
                // The transfer socket has to belong to the service that the link names, even
                // though the bundle id at its end is right.
                body[QStringLiteral("transfer_url")] = QStringLiteral("wss://elsewhere.example/relay/") + b.bundle_id;
            },
            nullptr},
        {"duplicate ordinal",
            [](QJsonObject &body, const Published &) {
                // QJsonObject returns arrays by value, so the changed copy has to be written back
                // into the body.
                QJsonArray children = body.value(QStringLiteral("children")).toArray();
                QJsonObject copy = children.at(0).toObject();
                // A new id, so that the ordinal is the only thing the two children have in common.
                copy[QStringLiteral("child_transfer_id")] = new_id();
                children.append(copy);
                body[QStringLiteral("children")] = children;
            },
            nullptr},
        {"child of another size",
            [](QJsonObject &body, const Published &) {
                QJsonArray children = body.value(QStringLiteral("children")).toArray();
                QJsonObject child = children.at(0).toObject();
                // The manifest says 10 for this file. The answer is well formed in itself and only
                // the comparison with the manifest reveals the difference.
                child[QStringLiteral("file_size")] = QStringLiteral("11");
                children[0] = child;
                body[QStringLiteral("children")] = children;
            },
            "metadata"},
        {"child missing",
            [](QJsonObject &body, const Published &) { body[QStringLiteral("children")] = QJsonArray(); },
            "metadata"},
        {"a child for the empty file",
            [](QJsonObject &body, const Published &b) {
                QJsonArray children = body.value(QStringLiteral("children")).toArray();
                // Ordinal and id are right for "empty.bin", the third file. A child of size 0 is
                // already refused as an answer, before the manifest is consulted, hence the other
                // message than for a wrong size.
                children.append(QJsonObject{{QStringLiteral("ordinal"), 2},
                    {QStringLiteral("child_transfer_id"), b.files.at(2).child_id},
                    {QStringLiteral("file_size"), QStringLiteral("0")}});
                body[QStringLiteral("children")] = children;
            },
            nullptr},
        {"another bundle's manifest",
            [](QJsonObject &body, const Published &) {
                // Sealed under a new key for a new locator, so it fails to open with the key from
                // the link, whatever it contains.
                body[QStringLiteral("manifest_ciphertext")] = relay_base64url_encode(seal(
                    QJsonObject{{QStringLiteral("version"), 1}}, relay_bundle_generate_job_key(),
                    relay_bundle_generate_locator()));
            },
            "metadata"},
    };
    const auto bundle = publish(
        1, {{QStringLiteral("one.bin"), 10}, {QStringLiteral("two.bin"), 20}, {QStringLiteral("empty.bin"), 0}});
    ASSERT_TRUE(bundle);
    const QStringList before = tree_of(files.path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host.service().clear_requests();
        // Built anew for each case, so the changes do not add up.
        QJsonObject body = lookup_body(*bundle);
        c.change(body, *bundle);
        queue_answer(*bundle, 200, body);
        begin(bundle->link, destination);
        const auto answer = next_answer();
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->receive_error, c.error == nullptr ? unverified : metadata);
        EXPECT_EQ(lookups(*bundle), 1);
        EXPECT_EQ(tree_of(files.path()), before);
    }
    EXPECT_TRUE(stored_rows().empty());
}

// Bundles a hostile sender can publish: the service stores whatever sealed manifest it is
// given. Each is refused and the folder tree the receiver holds stays exactly as it was.
TEST_F(AgentRelayBundleReceiveSetup, AHostileSendersBundlesAreRefusedAndWriteNothing)
{
    const QString metadata = QStringLiteral("Zazuv bundle metadata could not be verified.");
    // These names would leave the folder, mean the folder itself, be reserved or altered by
    // Windows, hold a control character or be too long. The last one has only 128 characters, but
    // each takes two bytes in UTF-8.
    const QStringList hostile_names{QStringLiteral("../x"), QStringLiteral("a/b"), QStringLiteral("."),
        QStringLiteral("x."), QStringLiteral("CON"), QStringLiteral("a\u0001b"),
        QString(128, QChar(0x00e9))};
    // 128 x 2 = 256 bytes, one more than the 255 that common file systems allow for a name. The
    // check guards the test data: a name counted in characters would look short enough.
    ASSERT_EQ(hostile_names.last().toUtf8().size(), 256);
    QDir(destination).mkdir(QStringLiteral("inner"));
    // A file in a subfolder, so that damage below the first level would show in the comparison as
    // well.
    QFile(QDir(destination).filePath(QStringLiteral("inner/kept.txt"))).open(QIODevice::WriteOnly);
    const QStringList before = tree_of(files.path());

    // Runs one bundle and expects the given refusal. An ASSERT in here leaves only the lambda, so
    // the test goes on with the next case, and SCOPED_TRACE tells which one failed.
    const auto refused = [&](const std::optional<Published> &bundle, const QString &error) {
        ASSERT_TRUE(bundle);
        begin(bundle->link, destination);
        const auto answer = next_answer();
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->receive_error, error);
        EXPECT_EQ(tree_of(files.path()), before);
    };
    for (const QString &name : hostile_names) {
        SCOPED_TRACE(name.toStdString());
        // The second file is harmless, so this also shows that one bad name refuses the whole
        // bundle instead of just being skipped.
        refused(publish(1, {{name, 3}, {QStringLiteral("fine.txt"), 4}}), metadata);
    }

    const QString a = new_id();
    const QString b = new_id();
    {
        SCOPED_TRACE("a folder named ..");
        refused(publish(2, {{QStringLiteral("x"), 3, a}}, {{a, QString(), QStringLiteral("..")}}), metadata);
    }
    {
        SCOPED_TRACE("a parent cycle");
        // The parent of `a` is `b` and the parent of `b` is `a`, so neither leads to the top.
        // Following the parents without a limit would never end.
        refused(publish(2, {{QStringLiteral("x"), 3, a}}, {{a, b, QStringLiteral("one")}, {b, a, QStringLiteral("two")}}),
            metadata);
    }
    {
        SCOPED_TRACE("deeper than the limit");
        QList<DirectorySpec> chain;
        QString parent;
        // The loop includes the limit itself and so makes one folder more than allowed, each
        // inside the one before. With a limit of 3 it would run for 0, 1, 2 and 3 and give four
        // levels.
        for (int depth = 0; depth <= kRelayBundleMaxDirectoryDepth; ++depth) {
            chain.append({new_id(), parent, QStringLiteral("d")});
            parent = chain.back().id;
        }
        refused(publish(2, {{QStringLiteral("x"), 3, parent}}, chain), metadata);
    }
    {
        SCOPED_TRACE("a child for an empty file");
        FileSpec empty{QStringLiteral("empty"), 0, QString(), new_id()};
        FileSpec full{QStringLiteral("full"), 5, QString(), new_id()};
        // The manifest says that file 0 is empty, while the service is told of a child with one
        // byte for it. The answer is valid by itself, so this must be caught against the manifest.
        const QList<CreateRelayBundleChildRequest> children{
            {0, empty.child_id, 1, sha("u0"), sha("r0")}, {1, full.child_id, 5, sha("u1"), sha("r1")}};
        refused(publish(1, {empty, full}, {}, std::nullopt, children), metadata);
    }
    {
        SCOPED_TRACE("sizes that overflow");
        // This is 2^62, a valid size for one file. Two of them make 2^63, one more than a qint64
        // can hold, so the sum has to be checked before it is formed.
        const qint64 half = std::numeric_limits<qint64>::max() / 2 + 1;
        FileSpec first{QStringLiteral("first"), half, QString(), new_id()};
        FileSpec second{QStringLiteral("second"), half, QString(), new_id()};
        const QJsonObject raw{{QStringLiteral("version"), 1},
            {QStringLiteral("files"),
                QJsonArray{QJsonObject{{QStringLiteral("child_id"), first.child_id},
                               {QStringLiteral("size"), QString::number(half)},
                               {QStringLiteral("file_name"), first.name}},
                    QJsonObject{{QStringLiteral("child_id"), second.child_id},
                        {QStringLiteral("size"), QString::number(half)}, {QStringLiteral("file_name"), second.name}}}}};
        // The service refuses such sizes itself, so the look-up answer says them.
        auto bundle = publish(1, {{QStringLiteral("decoy"), 1}}, {}, raw);
        ASSERT_TRUE(bundle);
        // The service stored only a decoy of one byte. With the children replaced here,
        // lookup_body() gives sizes that agree with the sealed manifest, so the overflow is the
        // one thing left to refuse.
        bundle->children = {{0, first.child_id, half, {}, {}}, {1, second.child_id, half, {}, {}}};
        queue_answer(*bundle, 200, lookup_body(*bundle));
        refused(bundle, metadata);
    }
    EXPECT_TRUE(stored_rows().empty());
    EXPECT_TRUE(store->keys().isEmpty());
}

// A bad folder or link is answered within the call itself, without a worker or a request to the
// service, and each of them gives the same message.
TEST_F(AgentRelayBundleReceiveSetup, RequestsRefusedBeforeAnyLookup)
{
    const auto bundle = publish(1, {{QStringLiteral("one.bin"), 10}});
    ASSERT_TRUE(bundle);
    const QString a_file = files.filePath(QStringLiteral("plain.txt"));
    QFile(a_file).open(QIODevice::WriteOnly);
    const QString choose = QStringLiteral("Choose a destination folder for the Zazuv bundle.");
    // The first three pair a good link with a file, a missing folder and a blank one. The others
    // pair a good folder with a link whose fragment is incomplete, one with another scheme and an
    // empty one.
    const std::vector<std::pair<QString, QString>> cases{
        {bundle->link, a_file},
        {bundle->link, files.filePath(QStringLiteral("missing"))},
        {bundle->link, QStringLiteral("   ")},
        {QStringLiteral("https://example.test/#bundle=v1"), destination},
        {QString(bundle->link).replace(QStringLiteral("http://"), QStringLiteral("ftp://")), destination},
        {QString(), destination},
    };
    const QStringList before = tree_of(files.path());
    for (const auto &[link, folder] : cases) {
        SCOPED_TRACE((link + QStringLiteral(" -> ") + folder).toStdString());
        begin(link, folder);
        // There is no waiting between begin() and this check, so it holds only if the callback ran
        // before begin() returned.
        ASSERT_EQ(answers.size(), answers_taken + 1);
        // Read directly because the answer is already there; the counter moves along so that the
        // check above fits the next case.
        const Answer answer = answers.at(answers_taken++);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.receive_error, choose);
        EXPECT_EQ(h.impl().active_bundle_receive_setup, nullptr);
    }
    EXPECT_EQ(lookups(*bundle), 0);
    EXPECT_EQ(tree_of(files.path()), before);

    // Where plain http is only for this machine, a link to another host is no link to follow.
    config.allow_local_http = false;
    // The assignment destroys the old resolver, so the runtime's pointer has to be renewed right
    // after it and before the next request.
    resolver = std::make_unique<DesktopEndpointResolver>(config, &h.store);
    h.impl().endpoint_resolver = resolver.get();
    const QString elsewhere = relay_bundle_share_url(QUrl(QStringLiteral("http://bundles.example.test")),
        relay_bundle_generate_locator(), relay_bundle_generate_job_key(), 1).toString();
    // The link itself is well formed, so the refusal below is due to its host and scheme and not
    // to a link that could not be built.
    ASSERT_FALSE(elsewhere.isEmpty());
    begin(elsewhere, destination);
    ASSERT_EQ(answers.size(), answers_taken + 1);
    EXPECT_FALSE(answers.back().ok);
    EXPECT_EQ(answers.back().receive_error, choose);
    EXPECT_EQ(tree_of(files.path()), before);
}

TEST_F(AgentRelayBundleReceiveSetup, ALeftoverStagingFolderIsNeitherReusedNorRemoved)
{
    const auto bundle = publish(1, {{QStringLiteral("one.bin"), 10}});
    ASSERT_TRUE(bundle);
    // Has to match the name the runtime derives from the bundle id, or the two folders would not
    // meet and the receive would succeed.
    const QString staging = QDir(destination).filePath(QStringLiteral(".vorlenfile-relay-") + bundle->bundle_id);
    ASSERT_TRUE(QDir().mkpath(staging));
    QFile(QDir(staging).filePath(QStringLiteral("left.part"))).open(QIODevice::WriteOnly);
    const QStringList before = tree_of(files.path());
    begin(bundle->link, destination);
    const auto answer = next_answer();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->receive_error, QStringLiteral("Could not create a new Zazuv bundle staging folder."));
    // The folder and its "left.part" are still there. A setup that failed may remove only what it
    // created itself, and this could belong to an earlier receive.
    EXPECT_EQ(tree_of(files.path()), before);
    EXPECT_TRUE(stored_rows().empty());
}

TEST_F(AgentRelayBundleReceiveSetup, ASecondRequestWhileOneRunsIsRefusedAndLeavesItAlone)
{
    const auto bundle = publish(1, {{QStringLiteral("one.bin"), 10}});
    ASSERT_TRUE(bundle);
    // Keeps the first setup waiting for its answer, which gives the second request something to
    // collide with.
    hold_lookup(*bundle);
    begin(bundle->link, destination);
    ASSERT_TRUE(wait_until([&] { return lookups(*bundle) == 1; }, 30000));
    const auto running = h.impl().active_bundle_receive_setup;
    ASSERT_NE(running, nullptr);

    begin(bundle->link, destination);
    // The refusal comes within the call, while the first request has no answer yet, so it is the
    // first entry in the list.
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_FALSE(answers.at(0).ok);
    // The state belongs to the running setup: the refused request neither writes an error into it
    // nor clears the busy flag.
    EXPECT_TRUE(answers.at(0).receive_error.isEmpty());
    EXPECT_TRUE(answers.at(0).busy_after);
    EXPECT_EQ(h.impl().active_bundle_receive_setup, running);
    // Steps over the refusal, so that next_answer() waits for the first request, whose answer is
    // the second entry.
    answers_taken = 1;

    host.service().release_held();
    const auto answer = next_answer();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << answer->receive_error.toStdString();
    EXPECT_EQ(lookups(*bundle), 1);

    // Nor does one start while a link's metadata is being looked up: both show the same flags.
    h.impl().state.download_metadata_busy = true;
    h.impl().state.receive_error = QStringLiteral("earlier");
    begin(bundle->link, destination);
    ASSERT_EQ(answers.size(), 3U);
    EXPECT_FALSE(answers.at(2).ok);
    EXPECT_EQ(answers.at(2).receive_error, QStringLiteral("earlier"));
    EXPECT_EQ(h.impl().active_bundle_receive_setup, nullptr);
    EXPECT_EQ(lookups(*bundle), 1);
    EXPECT_EQ(answer->rows.size(), 1U);
}

// clear_state() must answer the waiting request at once, although its look-up is still held. When
// the service's answer arrives later it must not create a folder, store a row or give a second
// answer.
TEST_F(AgentRelayBundleReceiveSetup, SigningOutDuringTheLookupStopsItAndTheLateResultRemovesItsFolders)
{
    // A bundle with a folder, so that there is a tree which a late result could wrongly create.
    const QString root = new_id();
    const auto bundle = publish(2, {{QStringLiteral("x"), 3, root}}, {{root, QString(), QStringLiteral("tree")}});
    ASSERT_TRUE(bundle);
    hold_lookup(*bundle);
    begin(bundle->link, destination);
    ASSERT_TRUE(wait_until([&] { return lookups(*bundle) == 1; }, 30000));
    // A weak pointer does not keep the setup alive. It expires when the last holder lets go, which
    // is the only sign that the late attempt has finished, since no further answer is given.
    const std::weak_ptr<vorlen::desktop::agent_detail::AgentRelayRuntimeService::Impl::BundleReceiveSetup> setup
        = h.impl().active_bundle_receive_setup;
    ASSERT_FALSE(setup.expired());

    h.service->clear_state();
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_FALSE(answers.at(0).ok);
    EXPECT_EQ(answers.at(0).receive_error, QStringLiteral("Batch download setup was stopped."));
    EXPECT_FALSE(answers.at(0).busy_after);

    // The held answer arrives after all; its attempt sees the stop before it makes a folder.
    std::atomic<bool> tree_made{false};
    // Installed before the answer is released, so that no folder creation can go unnoticed. It
    // refers to a local variable and is therefore taken out again below, once the setup is gone.
    vorlen::native::detail::set_directory_destination_create_hook([&tree_made](const QString &) { tree_made = true; });
    host.service().release_held();
    ASSERT_TRUE(wait_until([&] { return setup.expired(); }, 30000));
    vorlen::native::detail::set_directory_destination_create_hook({});
    EXPECT_FALSE(tree_made);
    // A recovery folder may remain, so it is left out of the check; the message prints the full
    // tree to show what was found.
    EXPECT_TRUE(tree_without_recovery_of(destination).isEmpty()) << tree_of(destination).join(u',').toStdString();
    EXPECT_EQ(answers.size(), 1U);
    EXPECT_TRUE(stored_rows().empty());
}

} // namespace agent_relay_bundle_receive_setup_test
