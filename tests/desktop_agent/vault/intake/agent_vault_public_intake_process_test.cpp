// A sender's agent, not signed in, reaches someone else's Vault Intake by its link over the
// real socket: the manifest loads anonymously, bad links are refused before any request, and
// uploads run as intake uploads sealed to the intake's key.
#include "devservice/core/dev_service_host.h"
#include "support/agent_log_scan.h"
#include "support/relay_agent_process.h"
#include "support/vault_devservice_seed.h"

#include "desktop_client/secure_store/desktop_vault_transfer_sealing.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/transfers/desktop_transfer_secret_ref.h"
#include "desktop_client/vault/vault_crypto.h"
#include "desktop_client/vault/vault_encrypted_metadata.h"
#include "support/tree_digests.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

namespace agent_vault_public_intake_process_test {

using vorlen::desktop::testing::RelayAgentProcess;
using vorlen::desktop::vault::testing::SeedAccount;
using vorlen::desktop::vault::testing::SeedVault;
using vorlen::desktop::vault::testing::VaultDevServiceSeed;
namespace ipc = vorlen::desktop::ipc;

// An absent or non-object "vault" gives an empty object, so a lookup in it yields an empty string
// or 0 instead of failing. A missing field and an empty message therefore look the same to the
// checks that use this.
QJsonObject vault_of(const ipc::RpcResponse &response)
{
    return response.result.value(QStringLiteral("vault")).toObject();
}

// Success needs three things at once: a readable reply, an RPC that did not fail, and "ok" inside
// the result. A polite refusal and a dead agent both come out false here, so a test that wants a
// refusal has to check more than this.
bool result_ok(const ipc::RpcResponse &response)
{
    return response.valid && response.ok && response.result.value(QStringLiteral("ok")).toBool();
}

// The profile's vault secrets that belong to transfers: the sealing key is the profile's own
// and stays with it.
QStringList transfer_secrets(const RelayAgentProcess &agent)
{
    QStringList keys = agent.secret_keys(QStringLiteral("vf_vault_"));
    // A profile that has no sealing key yet is fine: removeAll then removes nothing. An empty list
    // means no transfer secret is left, whether or not the key exists.
    keys.removeAll(vorlen::desktop::desktop_vault_transfer_seal_key_ref());
    return keys;
}

// Bad links come first and must leave the service's request list empty, then two good forms of the
// same link must resolve to one intake, and last a verification is reopened that was never begun.
TEST(AgentVaultPublicIntakeProcessTest, ASenderWhoIsNotSignedInLoadsAnIntakeByItsLink)
{
    vorlen::devservice::DevServiceHost host;
    ASSERT_TRUE(host.started());
    VaultDevServiceSeed seed(host);
    SeedAccount owner = seed.account(QStringLiteral("petra"));
    ASSERT_TRUE(seed.first_personal_vault(owner, QStringLiteral("Petra home")));
    vorlen::desktop::vault::VaultIntakeSettings settings;
    // Verification is required here and yet both loads below succeed without it, so asking for the
    // manifest does not wait for the browser check.
    settings.require_human_verification = true;
    auto intake = seed.intake_vault(owner, QStringLiteral("Scans"), settings, QString());
    ASSERT_TRUE(intake) << seed.last_error().toStdString();
    const QString token = seed.intake_token(*intake);
    // An empty token would turn the first good link below into the empty link, which is one of the
    // refused cases.
    ASSERT_FALSE(token.isEmpty());

    RelayAgentProcess agent(QStringLiteral("vault-public-intake"), RelayAgentProcess::service_config(host.service()));
    QString error;
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    const auto load = [&](const QString &link) {
        return agent.request(QStringLiteral("vault.loadPublicVaultIntake"),
                             QJsonObject{{QStringLiteral("vault_intake_link"), link}});
    };

    // The test agent's configuration allows plain http off loopback, so a remote http link is
    // refused only in the service's own tests.
    host.service().clear_requests();
    // The cases in turn: nothing at all, a path with no token after it, "vault-intake" as the last
    // segment, a token that is just two encoded spaces, and two well-formed paths under schemes
    // that are not http or https.
    for (const QString &link : {QString(), QStringLiteral("vault-intake/"), QStringLiteral("https://h/x/vault-intake"),
                                QStringLiteral("https://h/vault-intake/%20%20"), QStringLiteral("ftp://h/vault-intake/t"),
                                QStringLiteral("javascript://h/vault-intake/t")}) {
        const ipc::RpcResponse refused = load(link);
        // Checked apart from the result because result_ok is false for a broken connection too;
        // the refusal has to be a real answer from the agent.
        ASSERT_TRUE(refused.valid) << link.toStdString();
        EXPECT_FALSE(result_ok(refused)) << link.toStdString();
        EXPECT_EQ(vault_of(refused).value(QStringLiteral("public_vault_intake_error")).toString(),
                  QStringLiteral("Enter a valid Vault Intake link."))
            << link.toStdString();
    }
    // The list was cleared after the seeding and the agent's start, so even one entry here would
    // come from a refused link.
    EXPECT_TRUE(host.service().requests().isEmpty()) << "refused before any request";

    // Dropping path and query leaves scheme, host and port, which is the form the agent is
    // expected to report as its API base.
    const QString origin = host.base_url().adjusted(QUrl::RemovePath | QUrl::RemoveQuery).toString();
    // A bare token works without a host, so the agent falls back on its configured service. The
    // long form has a language prefix and an extra segment: origin/de/vault-intake/T/x must be
    // read as token T.
    for (const QString &link : {token, origin + QStringLiteral("/de/vault-intake/") + token + QStringLiteral("/x")}) {
        const ipc::RpcResponse loaded = load(link);
        ASSERT_TRUE(result_ok(loaded)) << link.toStdString() << " "
                                       << vault_of(loaded).value(QStringLiteral("public_vault_intake_error")).toString().toStdString();
        const QJsonObject v = vault_of(loaded);
        EXPECT_EQ(v.value(QStringLiteral("public_vault_intake_manifest")).toObject().value(QStringLiteral("vault_id")).toString(),
                  intake->vault_id);
        // Both inputs must end in the same canonical link, origin/vault-intake/T, with the
        // language prefix and the trailing "/x" gone.
        EXPECT_EQ(v.value(QStringLiteral("public_vault_intake_url")).toString(), origin + QStringLiteral("/vault-intake/") + token);
        EXPECT_EQ(v.value(QStringLiteral("public_vault_intake_api_base_url")).toString(), origin);
    }
    const auto manifest_calls = host.service().requests_to(QStringLiteral("/api/v1/vault-intake/") + token);
    // One call for each of the two good links: the second load asks the service again although it
    // names the same intake.
    EXPECT_EQ(manifest_calls.size(), 2);
    // A Cookie header would mean that the request carried a session, and the sender has none.
    for (const auto &call : manifest_calls)
        EXPECT_TRUE(call.header_values("Cookie").isEmpty());

    // Loading alone starts no verification, even for an intake that requires one, so there is
    // nothing to open again.
    const ipc::RpcResponse reopen = agent.request(QStringLiteral("vault.reopenPublicVaultIntakeVerification"));
    EXPECT_FALSE(result_ok(reopen));
    EXPECT_EQ(vault_of(reopen).value(QStringLiteral("public_vault_intake_error")).toString(),
              QStringLiteral("No browser verification is waiting."));

    ASSERT_TRUE(agent.stop(&error)) << error.toStdString();
}

// The agent's log lines about vault listings and sender notes, for failure messages.
std::string sender_note_log_lines(const RelayAgentProcess &agent)
{
    QStringList lines;
    for (const QString &line : agent.fixture().log_text().split(QLatin1Char('\n'))) {
        // Warnings are kept whatever they are about, since the cause of a missing note may be
        // logged under another topic. The tag is matched without its closing bracket, so longer
        // tags with the same start match too.
        if (line.contains(QLatin1String("sender_note")) || line.contains(QLatin1String("desktop_agent vault "))
            || line.contains(QLatin1String("[WARN")))
            lines.append(line);
    }
    return ("\n" + agent.profile() + " log:\n" + lines.join(QLatin1Char('\n'))).toStdString();
}

// A snapshot without a queue gives an empty array. A waiter that compares the size with a positive
// count then keeps waiting, while a check for no rows passes.
QJsonArray vault_rows(const QJsonObject &snapshot)
{
    return snapshot.value(QStringLiteral("transfer_queue")).toObject().value(QStringLiteral("vault_records")).toArray();
}

bool write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // An empty array writes 0 bytes and 0 equals its size, so creating an empty file counts as
    // success. The file is closed when the function returns, so the agent can read it right after.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The same valid request is first refused for want of a loaded intake. Then come refusals that
// must stay local, then three real batches, whose traffic, stored objects, leftover secrets and
// logs are checked in that order.
TEST(AgentVaultPublicIntakeProcessTest, AnAnonymousSenderUploadsFilesAndAFolderSealedToTheIntake)
{
    // The limit of each single wait, not of the whole test.
    constexpr int kWaitMs = 60000;
    vorlen::devservice::DevServiceHost host;
    ASSERT_TRUE(host.started());
    VaultDevServiceSeed seed(host);
    SeedAccount owner = seed.account(QStringLiteral("petra"));
    ASSERT_TRUE(seed.first_personal_vault(owner, QStringLiteral("Petra home")));
    vorlen::desktop::vault::VaultIntakeSettings settings;
    // With the check off, an upload goes straight to its prepare call; the waiting state is
    // covered by the test that serves the intake off loopback.
    settings.require_human_verification = false;
    settings.require_sender_note = true;
    settings.require_access_code = true;
    settings.allow_directory_uploads = true;
    // The valid selection fits: 1000 + 480 + 6 = 1486 bytes. The limit is set low so that a few
    // repeats of the small files are enough to pass it.
    settings.max_upload_size_bytes = 4096;
    auto intake = seed.intake_vault(owner, QStringLiteral("Scans"), settings, QStringLiteral("open-sesame"));
    ASSERT_TRUE(intake) << seed.last_error().toStdString();
    const QString token = seed.intake_token(*intake);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QDir root(dir.path());
    // The folders "b" and "Z" stay empty, and "a" holds just another folder, so the upload has to
    // carry directories that no file would bring along. The capital Z shows how siblings are
    // sorted.
    ASSERT_TRUE(root.mkpath(QStringLiteral("tree/b")) && root.mkpath(QStringLiteral("tree/a/c"))
                && root.mkpath(QStringLiteral("tree/Z")));
    const QByteArray first(1000, 'x');
    const QByteArray second = QByteArray("second file ").repeated(40);
    const QByteArray nested("nested");
    ASSERT_TRUE(write_file(root.filePath(QStringLiteral("one.txt")), first));
    ASSERT_TRUE(write_file(root.filePath(QStringLiteral("two.bin")), second));
    ASSERT_TRUE(write_file(root.filePath(QStringLiteral("tree/a/c/deep.txt")), nested));
    // Kept outside "tree", so the folder upload never meets it and its refusal is tested by
    // itself.
    ASSERT_TRUE(write_file(root.filePath(QStringLiteral("empty.txt")), QByteArray()));
    // The link points at a real file outside the folder. Were it followed, the folder batch would
    // send 1000 bytes more and count two files instead of one.
    ASSERT_TRUE(QFile::link(root.filePath(QStringLiteral("one.txt")), root.filePath(QStringLiteral("tree/link.txt"))));

    RelayAgentProcess agent(QStringLiteral("vault-public-intake-upload"),
                            RelayAgentProcess::service_config(host.service()));
    QString error;
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    const auto upload = [&](const QJsonObject &params) {
        return agent.request(QStringLiteral("vault.queuePublicVaultIntakeUpload"), params);
    };
    // The field also carries the notice of a successful upload, such as the count of skipped
    // items, so a text in it does not by itself mean failure.
    const auto message = [](const ipc::RpcResponse &response) {
        return vault_of(response).value(QStringLiteral("public_vault_intake_error")).toString();
    };
    const QJsonArray files{root.filePath(QStringLiteral("one.txt")), root.filePath(QStringLiteral("two.bin"))};
    // The note has spaces around it on purpose, and the access code is the one the intake was made
    // with. The refusals and the real uploads below are mostly variations of this object.
    const QJsonObject good{{QStringLiteral("file_paths"), files},
                           {QStringLiteral("folder_path"), root.filePath(QStringLiteral("tree"))},
                           {QStringLiteral("sender_note"), QStringLiteral("  scans of May  ")},
                           {QStringLiteral("access_code"), QStringLiteral("open-sesame")}};

    // This must run before the load: the request is complete, so the missing intake is the one
    // reason left to refuse it.
    const ipc::RpcResponse unloaded = upload(good);
    EXPECT_FALSE(result_ok(unloaded));
    EXPECT_EQ(message(unloaded), QStringLiteral("Load a Vault Intake link first."));
    // One load serves all uploads below. They name no link, so the agent works on the intake it
    // loaded last.
    ASSERT_TRUE(result_ok(agent.request(QStringLiteral("vault.loadPublicVaultIntake"),
                                        QJsonObject{{QStringLiteral("vault_intake_link"), token}})));

    // Cleared after the manifest load, so what the list holds from here on was caused by uploads.
    host.service().clear_requests();
    struct Refusal
    {
        QJsonObject params;
        QString text;
    };
    // Changes one key on a copy, so each case built this way has a single thing wrong and "good"
    // stays intact for the real uploads.
    const auto with = [&good](const QString &key, const QJsonValue &value) {
        QJsonObject params = good;
        params.insert(key, value);
        return params;
    };
    // A note of spaces counts as none, and 1001 characters is one over the limit. The size case
    // lists one.txt four times: 4 x 1000 + 480 + 6 from the folder is 4486, over 4096, while the
    // distinct files would fit, so repeats count each time. Two cases send the wrong code "c" and
    // still expect the message about files, as the code cannot be judged without a request.
    const std::vector<Refusal> refusals{
        {with(QStringLiteral("sender_note"), QStringLiteral("   ")), QStringLiteral("Sender note is required.")},
        {with(QStringLiteral("access_code"), QString()), QStringLiteral("Access code is required.")},
        {with(QStringLiteral("sender_note"), QString(1001, QLatin1Char('n'))),
         QStringLiteral("Sender note must be 1000 characters or fewer.")},
        {QJsonObject{{QStringLiteral("file_paths"), QJsonArray{root.filePath(QStringLiteral("empty.txt"))}},
                     {QStringLiteral("sender_note"), QStringLiteral("n")},
                     {QStringLiteral("access_code"), QStringLiteral("c")}},
         QStringLiteral("Empty files are not supported.")},
        {QJsonObject{{QStringLiteral("sender_note"), QStringLiteral("n")}, {QStringLiteral("access_code"), QStringLiteral("c")}},
         QStringLiteral("Select files or a folder.")},
        {with(QStringLiteral("file_paths"), QJsonArray{root.filePath(QStringLiteral("one.txt")),
                                                       root.filePath(QStringLiteral("two.bin")),
                                                       root.filePath(QStringLiteral("one.txt")),
                                                       root.filePath(QStringLiteral("one.txt")),
                                                       root.filePath(QStringLiteral("one.txt"))}),
         QStringLiteral("Selected files exceed this Vault Intake size limit.")},
    };
    for (const Refusal &refusal : refusals) {
        const ipc::RpcResponse refused = upload(refusal.params);
        EXPECT_FALSE(result_ok(refused)) << refusal.text.toStdString();
        EXPECT_EQ(message(refused), refusal.text);
    }
    // With no request made, the texts above must come from the agent's own checks and not from the
    // service.
    EXPECT_TRUE(host.service().requests().isEmpty()) << "refused before any request";
    // A refused upload must not leave a note, code or token behind in the keyring.
    EXPECT_TRUE(transfer_secrets(agent).isEmpty());

    // One batch at a time: the folder (its link left out), then each file on its own.
    const auto completed = [&agent](int count) {
        // Waits for exactly this many rows, all completed. Rows of earlier batches stay in the
        // queue, so the count is a running total: 1 after the folder, then 2, then 3.
        return agent.wait_for_snapshot(
            [count](const QJsonObject &snapshot) {
                const QJsonArray rows = vault_rows(snapshot);
                // A size that differs means the new row is not there yet; without this test the
                // rows of the previous batch would satisfy the wait too early.
                if (rows.size() != count)
                    return false;
                for (const QJsonValue &row : rows) {
                    if (row.toObject().value(QStringLiteral("state")).toString() != QStringLiteral("completed"))
                        return false;
                }
                return true;
            },
            kWaitMs);
    };
    QJsonObject folder_only = good;
    folder_only.remove(QStringLiteral("file_paths"));
    const ipc::RpcResponse queued = upload(folder_only);
    ASSERT_TRUE(result_ok(queued)) << message(queued).toStdString();
    // deep.txt is the one queued file and link.txt the one skipped item. The notice comes in the
    // error field although the result is ok.
    EXPECT_EQ(message(queued), QStringLiteral("Queued 1 Vault Intake file(s); skipped 1 item(s)."));
    // Waiting for the batch to finish keeps the prepare calls below in a known order, with the
    // folder's first.
    ASSERT_TRUE(completed(1));
    for (int i = 0; i < files.size(); ++i) {
        QJsonObject single = good;
        single.remove(QStringLiteral("folder_path"));
        single.insert(QStringLiteral("file_paths"), QJsonArray{files.at(i)});
        // The note and the code are sent again with each batch, as "single" starts from the
        // complete request.
        const ipc::RpcResponse sent = upload(single);
        ASSERT_TRUE(result_ok(sent)) << message(sent).toStdString();
        EXPECT_TRUE(message(sent).isEmpty());
        // The folder's row is already there, so file 0 makes 2 rows and file 1 makes 3.
        ASSERT_TRUE(completed(i + 2));
    }

    // One prepare call per batch, the folder's parents first: root, Z, a, b, a/c.
    QList<QJsonObject> prepares;
    // The list still holds everything since it was cleared ahead of the refusals, so the Cookie
    // check covers each call of all three batches.
    for (const auto &call : host.service().requests()) {
        EXPECT_TRUE(call.header_values("Cookie").isEmpty()) << call.path.toStdString();
        if (call.path.endsWith(QStringLiteral("/prepare-upload")))
            prepares.append(QJsonDocument::fromJson(call.body).object());
    }
    ASSERT_EQ(prepares.size(), 3);
    const QJsonObject body = prepares.front();
    EXPECT_FALSE(QJsonDocument(body).toJson().contains("scans of May  "));
    const QJsonArray directories = body.value(QStringLiteral("directories")).toArray();
    // The root itself counts: tree, Z, a, b and a/c. Z and b are sent although they hold no file.
    ASSERT_EQ(directories.size(), 5);
    QStringList order;
    for (const QJsonValue &directory : directories) {
        const QJsonObject d = directory.toObject();
        const auto metadata =
            vorlen::desktop::vault::encrypted_metadata_from_json(d.value(QStringLiteral("encrypted_metadata")).toObject());
        // The names travel encrypted. Opening them with the intake's own root directory key, under
        // the object id given in the same entry, shows that the sender sealed them to this intake.
        const auto opened = vorlen::desktop::vault::decrypt_vault_object_metadata(
            intake->root_dir_key, metadata, intake->vault_id, QString(), QStringLiteral("folder"), intake->intake,
            vorlen::desktop::vault::VaultObjectUuid(d.value(QStringLiteral("client_object_id")).toString()));
        // When an entry does not open, its error takes the place of the name, so the failed
        // comparison below prints the reason.
        order.append(opened.ok ? opened.metadata.value(QStringLiteral("name")).toString() : opened.error);
    }
    // Level by level, and within a level by character code, so "Z" comes before "a". Going down
    // each branch first would give tree, Z, a, c, b instead.
    EXPECT_EQ(order, (QStringList{QStringLiteral("tree"), QStringLiteral("Z"), QStringLiteral("a"), QStringLiteral("b"),
                                  QStringLiteral("c")}));

    // The owner's side: three finished intake files, sizes as sent.
    QList<qint64> sizes;
    for (const QJsonValue &object : host.service().vault_state(intake->vault_id).value(QStringLiteral("objects")).toArray()) {
        const QJsonObject o = object.toObject();
        // The state lists folders as well, and they have no byte size to compare.
        if (o.value(QStringLiteral("type")).toString() != QStringLiteral("file"))
            continue;
        EXPECT_TRUE(o.value(QStringLiteral("is_vault_intake_upload")).toBool());
        const QJsonArray revisions = o.value(QStringLiteral("revisions")).toArray();
        // An object without a revision gets -1, which no real file has, so it fails the comparison
        // instead of being passed over.
        sizes.append(revisions.isEmpty() ? -1 : revisions.last().toObject().value(QStringLiteral("plain_byte_size")).toInteger());
    }
    // The files landed as 6, 1000 and 480 bytes. Sorting makes the check independent of that
    // order: 6, 480, 1000.
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (QList<qint64>{nested.size(), second.size(), first.size()}));
    // Polled, because a row may show as completed before its secrets have been removed from the
    // keyring.
    EXPECT_TRUE(agent.wait_for([&] { return transfer_secrets(agent).isEmpty(); }, kWaitMs))
        << transfer_secrets(agent).join(QLatin1Char(' ')).toStdString();

    // Taken while the agent still runs; the file is read after the stop, so lines written on the
    // way out are searched too.
    const QString log_path = agent.fixture().log_file();
    ASSERT_TRUE(agent.stop(&error)) << error.toStdString();
    // Neither the note, the code, the token nor a name reaches the log in clear.
    QFile log(log_path);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    // The note is searched without its outer spaces, so both the typed and the trimmed form would
    // be found.
    for (const QByteArray &secret : {QByteArray("scans of May"), QByteArray("open-sesame"), token.toUtf8(),
                                     QByteArray("deep.txt"), QByteArray("two.bin")})
        EXPECT_FALSE(text.contains(secret)) << secret.toStdString();
    // Every log of the profile, the vaults' names, ids, the path and the sessions included.
    vf::test_support::expect_logs_hold_nothing_in_clear(
        agent.fixture().log_dir(),
        {QStringLiteral("Petra home"), QStringLiteral("Scans"), intake->vault_id, owner.password, dir.path()},
        host.service());
}

// The sender's upload must stop at the browser check, resume once the challenge is marked
// verified, and then be readable by the owner through an agent of its own.
TEST(AgentVaultPublicIntakeProcessTest, ASenderOffLoopbackPassesTheBrowserVerificationBeforeUploading)
{
    constexpr int kWaitMs = 60000;
    const QHostAddress address = vorlen::devservice::DevServiceHost::non_loopback_ipv4();
    // The skip leaves the test at once, so nothing below runs with a null address.
    if (address.isNull())
        GTEST_SKIP() << "this machine has no non-loopback IPv4 address to serve the intake from";
    vorlen::devservice::DevServiceHost host({QStringLiteral("EU")}, address);
    ASSERT_TRUE(host.started()) << address.toString().toStdString();
    VaultDevServiceSeed seed(host);
    SeedAccount owner = seed.account(QStringLiteral("petra"));
    ASSERT_TRUE(seed.first_personal_vault(owner, QStringLiteral("Petra home"))) << seed.last_error().toStdString();
    vorlen::desktop::vault::VaultIntakeSettings settings;
    // This is the setting that parks the upload; the waiting state checked below depends on it.
    settings.require_human_verification = true;
    settings.require_sender_note = true;
    settings.require_access_code = true;
    settings.allow_directory_uploads = true;
    auto intake = seed.intake_vault(owner, QStringLiteral("Scans"), settings, QStringLiteral("open-sesame"));
    ASSERT_TRUE(intake) << seed.last_error().toStdString();
    const QString token = seed.intake_token(*intake);
    // Whatever a placeholder would be, the service takes none: only a verified session opens it.
    host.service().vault_intake_human_check(QString());

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QDir root(dir.path());
    ASSERT_TRUE(root.mkpath(QStringLiteral("tree/sub")));
    // The three sizes differ, 1500, 630 and 12 bytes, so each file can be told apart by its size
    // alone at the service.
    const QByteArray first(1500, 'f');
    const QByteArray second = QByteArray("second ").repeated(90);
    const QByteArray nested("nested bytes");
    ASSERT_TRUE(write_file(root.filePath(QStringLiteral("one.txt")), first));
    ASSERT_TRUE(write_file(root.filePath(QStringLiteral("two.bin")), second));
    ASSERT_TRUE(write_file(root.filePath(QStringLiteral("tree/sub/deep.txt")), nested));

    // The test configuration allows plain http off loopback; the host stays a remote one.
    RelayAgentProcess agent(QStringLiteral("vault-public-intake-remote"),
                            RelayAgentProcess::service_config(host.service()));
    QString error;
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    const ipc::RpcResponse loaded = agent.request(QStringLiteral("vault.loadPublicVaultIntake"),
                                                  QJsonObject{{QStringLiteral("vault_intake_link"), token}});
    ASSERT_TRUE(result_ok(loaded)) << vault_of(loaded).value(QStringLiteral("public_vault_intake_error")).toString().toStdString();
    // The agent must keep the real address. A loopback address here would put the sender back in
    // the case this test is meant to leave.
    EXPECT_EQ(QUrl(vault_of(loaded).value(QStringLiteral("public_vault_intake_api_base_url")).toString()).host(),
              address.toString());
    // The value before the upload; what matters later is that it rises by one, not what it starts
    // from.
    const int opened_before = vault_of(loaded).value(QStringLiteral("public_vault_intake_browser_open_token")).toInt();

    // Dropping the manifest call leaves the upload's own traffic, which the checks on prepare
    // calls and cookies go through.
    host.service().clear_requests();
    const ipc::RpcResponse queued = agent.request(
        QStringLiteral("vault.queuePublicVaultIntakeUpload"),
        QJsonObject{{QStringLiteral("file_paths"),
                     QJsonArray{root.filePath(QStringLiteral("one.txt")), root.filePath(QStringLiteral("two.bin"))}},
                    {QStringLiteral("folder_path"), root.filePath(QStringLiteral("tree"))},
                    {QStringLiteral("sender_note"), QStringLiteral("remote scans")},
                    {QStringLiteral("access_code"), QStringLiteral("open-sesame")}});
    // Just the reply's validity is required here. How the upload stands is read from the snapshot,
    // where the wait for the browser shows up.
    ASSERT_TRUE(queued.valid);
    ASSERT_TRUE(agent.wait_for_snapshot(
        [](const QJsonObject &snapshot) {
            return snapshot.value(QStringLiteral("vault")).toObject().value(QStringLiteral("public_vault_intake_verification_pending")).toBool();
        },
        kWaitMs))
        << vault_of(queued).value(QStringLiteral("public_vault_intake_error")).toString().toStdString();
    const QJsonObject waiting = agent.snapshot().value(QStringLiteral("vault")).toObject();
    EXPECT_EQ(waiting.value(QStringLiteral("public_vault_intake_error")).toString(),
              QStringLiteral("Complete browser verification to continue this upload."));
    // Exactly one step up: the sender's browser is asked for once for this upload, even though the
    // agent goes on polling.
    EXPECT_EQ(waiting.value(QStringLiteral("public_vault_intake_browser_open_token")).toInt(), opened_before + 1);
    const QUrl challenge_url(waiting.value(QStringLiteral("public_vault_intake_challenge_url")).toString());
    ASSERT_EQ(challenge_url.host(), address.toString());
    // The id is the last path segment, so a path /x/y/ID gives ID. A trailing slash would give an
    // empty string, which the next check catches.
    const QString challenge_id = challenge_url.path().section(QLatin1Char('/'), -1);
    ASSERT_FALSE(challenge_id.isEmpty());
    // Taken while the challenge is still open. A prepare call at this point would mean that the
    // upload went ahead of the verification.
    EXPECT_TRUE(host.service().requests_to(QStringLiteral("/api/v1/vault-intake/%1/prepare-upload").arg(token)).isEmpty())
        << "nothing is prepared before the verification";

    // The browser's part: the challenge is passed once the agent has polled three times.
    const QString status_path =
        QStringLiteral("/api/v1/vault-intake/%1/verification-challenges/%2/status").arg(token, challenge_id);
    // Three polls show that the agent keeps asking while the challenge is open instead of giving
    // up after the first answer.
    ASSERT_TRUE(agent.wait_for([&] { return host.service().requests_to(status_path).size() >= 3; }, kWaitMs));
    ASSERT_TRUE(host.service().vault_intake_challenges(challenge_id, QStringLiteral("verified")));
    ASSERT_TRUE(agent.wait_for_snapshot(
        [](const QJsonObject &snapshot) {
            const QJsonArray rows = vault_rows(snapshot);
            // One row for each file: one.txt, two.bin and deep.txt from inside the folder.
            if (rows.size() != 3)
                return false;
            for (const QJsonValue &row : rows) {
                const QString state = row.toObject().value(QStringLiteral("state")).toString();
                // A failed row ends the wait as well, so the loop below reports its error message
                // right away instead of the test running into the time limit.
                if (state != QStringLiteral("completed") && state != QStringLiteral("failed"))
                    return false;
            }
            return true;
        },
        kWaitMs));
    for (const QJsonValue &row : vault_rows(agent.snapshot()))
        EXPECT_EQ(row.toObject().value(QStringLiteral("state")).toString(), QStringLiteral("completed"))
            << row.toObject().value(QStringLiteral("safe_error_message")).toString().toStdString();
    EXPECT_FALSE(agent.snapshot().value(QStringLiteral("vault")).toObject().value(QStringLiteral("public_vault_intake_verification_pending")).toBool());

    // No sender call carries a cookie, and each prepare rides on the verified session alone.
    int prepares = 0;
    for (const auto &call : host.service().requests()) {
        EXPECT_TRUE(call.header_values("Cookie").isEmpty()) << call.path.toStdString();
        if (!call.path.endsWith(QStringLiteral("/prepare-upload")))
            continue;
        ++prepares;
        const QJsonObject body = QJsonDocument::fromJson(call.body).object();
        // This is the field of a Turnstile answer. The agent has to leave it out and send the
        // token of the verified session instead.
        EXPECT_FALSE(body.contains(QStringLiteral("cf-turnstile-response"))) << "no placeholder off loopback";
        EXPECT_FALSE(body.value(QStringLiteral("upload_prepare_token")).toString().isEmpty());
    }
    // The number of batches is not fixed here, but there must be one, or the loop above would have
    // checked no prepare call at all.
    EXPECT_GE(prepares, 1);

    QList<qint64> sizes;
    for (const QJsonValue &object : host.service().vault_state(intake->vault_id).value(QStringLiteral("objects")).toArray()) {
        const QJsonObject o = object.toObject();
        if (o.value(QStringLiteral("type")).toString() != QStringLiteral("file"))
            continue;
        EXPECT_TRUE(o.value(QStringLiteral("is_vault_intake_upload")).toBool());
        const QJsonArray revisions = o.value(QStringLiteral("revisions")).toArray();
        sizes.append(revisions.isEmpty() ? -1 : revisions.last().toObject().value(QStringLiteral("plain_byte_size")).toInteger());
    }
    std::sort(sizes.begin(), sizes.end());
    // In ascending order 12, 630 and 1500 bytes: the wait for the browser neither lost nor doubled
    // a file.
    EXPECT_EQ(sizes, (QList<qint64>{nested.size(), second.size(), first.size()}));
    ASSERT_TRUE(agent.stop(&error)) << error.toStdString();

    // The owner's own agent lists the uploads, reads the note and saves the files back.
    RelayAgentProcess owner_agent(QStringLiteral("vault-public-intake-remote-owner"),
                                  RelayAgentProcess::service_config(host.service()));
    ASSERT_TRUE(owner_agent.start(&error)) << error.toStdString();
    // Two different secrets are in play: this one signs in to the service, while owner.password
    // unlocks the vault further down.
    ASSERT_TRUE(owner_agent.sign_in(host.service(), owner.username, QStringLiteral("sign-in password of ") + owner.username,
                                    &error))
        << error.toStdString();
    ASSERT_TRUE(result_ok(owner_agent.request(QStringLiteral("vault.refreshWorkspaces"))));
    QString intake_workspace;
    // The workspace is found by its vault id, since the owner has a personal vault too. The
    // predicate stores the workspace id as a side effect, and the steps after it depend on that.
    ASSERT_TRUE(owner_agent.wait_for_snapshot(
        [&](const QJsonObject &s) {
            for (const QJsonValue &w : s.value(QStringLiteral("vault")).toObject().value(QStringLiteral("workspaces")).toArray())
                if (w.toObject().value(QStringLiteral("vault_id")).toString() == intake->vault_id)
                    intake_workspace = w.toObject().value(QStringLiteral("workspace_id")).toString();
            return !intake_workspace.isEmpty();
        },
        kWaitMs));
    ASSERT_TRUE(owner_agent.request(QStringLiteral("vault.selectWorkspace"), {{QStringLiteral("workspace_id"), intake_workspace}}).ok);
    // Comes after the selection, so that the intake's vault is the one being unlocked and listed.
    ASSERT_TRUE(result_ok(owner_agent.request(QStringLiteral("vault.unlock"), {{QStringLiteral("secret"), owner.password}})));
    QHash<QString, QString> listed;
    ASSERT_TRUE(owner_agent.wait_for_snapshot(
        [&](const QJsonObject &s) {
            const QJsonObject v = s.value(QStringLiteral("vault")).toObject();
            // The predicate runs on several snapshots; without clearing, names from an earlier
            // listing would stay and could make up the count of 3.
            listed.clear();
            for (const QJsonValue &entry : v.value(QStringLiteral("browser")).toObject().value(QStringLiteral("entries")).toArray())
                listed.insert(entry.toObject().value(QStringLiteral("name")).toString(),
                              entry.toObject().value(QStringLiteral("object_id")).toString());
            // Three entries at the top level: tree, one.txt and two.bin. deep.txt lies in tree/sub
            // and is not listed here. Checking the selected workspace keeps another vault's
            // listing from being taken for this one.
            return v.value(QStringLiteral("selected_workspace_id")).toString() == intake_workspace
                   && v.value(QStringLiteral("browser_loaded")).toBool() && listed.size() == 3;
        },
        kWaitMs))
        << QStringList(listed.keys()).join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(listed.contains(QStringLiteral("tree")));
    const ipc::RpcResponse note = owner_agent.request(QStringLiteral("vault.loadIntakeSenderNote"),
                                                      {{QStringLiteral("object_id"), listed.value(QStringLiteral("one.txt"))}});
    ASSERT_TRUE(result_ok(note)) << note.local_error.toStdString() << " "
                                 << QJsonDocument(note.result).toJson(QJsonDocument::Compact).toStdString()
                                 << sender_note_log_lines(owner_agent);
    // The note is accepted at the top of the result or inside its "vault" object, whichever the
    // reply uses.
    const QString shown_note = note.result.contains(QStringLiteral("intake_sender_note"))
        ? note.result.value(QStringLiteral("intake_sender_note")).toString()
        : vault_of(note).value(QStringLiteral("intake_sender_note")).toString();
    EXPECT_EQ(shown_note, QStringLiteral("remote scans"));
    const std::vector<std::pair<QString, QByteArray>> sent{{QStringLiteral("one.txt"), first}, {QStringLiteral("two.bin"), second}};
    for (const auto &[name, bytes] : sent) {
        ASSERT_TRUE(listed.contains(name)) << name.toStdString();
        // The prefix keeps the download off the sent file in the same directory, so a match cannot
        // come from the original still lying there.
        const QString output = root.filePath(QStringLiteral("back-") + name);
        // This just queues the download; a good reply does not mean that the file is on disk yet.
        ASSERT_TRUE(result_ok(owner_agent.request(
            QStringLiteral("vault.queueDownloadFile"),
            {{QStringLiteral("object_id"), listed.value(name)}, {QStringLiteral("output_path"), output}})));
        ASSERT_TRUE(owner_agent.wait_for(
            // Named in the capture: clang 14 cannot capture a structured binding.
            [&, &bytes = bytes] {
                // Reads the whole file afresh on each try. A missing or half-written file does not
                // match and is simply tried again, until the digests agree or the time is up.
                QFile file(output);
                return file.open(QIODevice::ReadOnly)
                       && vf::test_support::sha256_of(file.readAll())
                              == vf::test_support::sha256_of(bytes);
            },
            kWaitMs))
            << name.toStdString();
    }
    ASSERT_TRUE(owner_agent.stop(&error)) << error.toStdString();
}

// The owner's first vault and its intake vault "Scans", which asks for no browser check.
std::optional<SeedVault> scans_intake(VaultDevServiceSeed &seed, SeedAccount &owner)
{
    // Either step may fail, and both show as an empty result; the caller prints the seed's last
    // error to tell why.
    if (!seed.first_personal_vault(owner, QStringLiteral("Petra home")))
        return std::nullopt;
    vorlen::desktop::vault::VaultIntakeSettings settings;
    settings.require_human_verification = false;
    return seed.intake_vault(owner, QStringLiteral("Scans"), settings, QString());
}

// A service with the owner's intake "Scans", and a file of the test's own to send to it.
struct IntakeWithAFile
{
    // The order of the members matters: the seed is built on the host, so the host has to be
    // declared first and is destroyed after it.
    vorlen::devservice::DevServiceHost host;
    VaultDevServiceSeed seed {host};
    // Empty until make() has succeeded. The tests dereference it without a check, relying on the
    // fatal-failure guard around make().
    std::optional<SeedVault> intake;
    // The directory goes away with this object, so the object must outlive the restart, when the
    // agent may read the file again.
    QTemporaryDir dir;
    QString path;

    // A separate step and not a constructor, since a fatal assertion returns from the function and
    // needs a plain void one. It ends just this call, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void make(const QByteArray &bytes)
    {
        ASSERT_TRUE(host.started());
        SeedAccount owner = seed.account(QStringLiteral("petra"));
        intake = scans_intake(seed, owner);
        ASSERT_TRUE(intake) << seed.last_error().toStdString();
        ASSERT_TRUE(dir.isValid());
        path = QDir(dir.path()).filePath(QStringLiteral("report.txt"));
        ASSERT_TRUE(write_file(path, bytes));
    }
};

// Loads the intake in an agent started to end at `point` and queues `path` there (a sender
// note too when given), until the agent has ended at the point.
void queue_until_killed(RelayAgentProcess &agent, VaultDevServiceSeed &seed, const SeedVault &intake, const QString &path,
                        const char *point, const QString &sender_note, int wait_ms)
{
    QString error;
    // The start itself must succeed; the agent runs normally until the work queued below brings it
    // to the point.
    ASSERT_TRUE(agent.start(&error, QString::fromLatin1(point))) << error.toStdString();
    ASSERT_TRUE(result_ok(agent.request(QStringLiteral("vault.loadPublicVaultIntake"),
                                        QJsonObject{{QStringLiteral("vault_intake_link"), seed.intake_token(intake)}})));
    QJsonObject params{{QStringLiteral("file_paths"), QJsonArray{path}}};
    if (!sender_note.isEmpty())
        params.insert(QStringLiteral("sender_note"), sender_note);
    // Sent without waiting for the answer, because the agent may end before it gives one.
    agent.send(QStringLiteral("vault.queuePublicVaultIntakeUpload"), params);
    // The outcome is not judged here. If the agent is still running after the wait, the crash
    // check that follows fails the test.
    agent.wait_for([&] { return !agent.running(); }, wait_ms);
    ASSERT_TRUE(agent.wait_for_crash(wait_ms));
}

// Started again, the agent ends its one row completed and the intake holds that file once.
void expect_landed_once_after_restart(RelayAgentProcess &agent, vorlen::devservice::DevServiceHost &host,
                                      const SeedVault &intake, qint64 size, int wait_ms)
{
    QString error;
    // Started without a point this time, so the agent runs through. No link is loaded and nothing
    // is queued: the saved row alone has to bring the upload to its end.
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    ASSERT_TRUE(agent.wait_for_snapshot(
        [](const QJsonObject &snapshot) {
            const QJsonArray rows = vault_rows(snapshot);
            return rows.size() == 1
                && rows.at(0).toObject().value(QStringLiteral("state")).toString() == QStringLiteral("completed");
        },
        wait_ms));
    int landed = 0;
    for (const QJsonValue &object : host.service().vault_state(intake.vault_id).value(QStringLiteral("objects")).toArray()) {
        const QJsonObject o = object.toObject();
        if (o.value(QStringLiteral("type")).toString() != QStringLiteral("file"))
            continue;
        ++landed;
        const QJsonArray revisions = o.value(QStringLiteral("revisions")).toArray();
        // A single revision shows that the resumed upload did not add a second version to the
        // object; the count at the end rules out a second object.
        ASSERT_EQ(revisions.size(), 1);
        EXPECT_EQ(revisions.at(0).toObject().value(QStringLiteral("plain_byte_size")).toInteger(), size);
    }
    EXPECT_EQ(landed, 1);
}

// The same agent object is killed and started again, so its saved row and its keyring are what
// carry the batch over. The file is 2100 bytes, and that size must arrive.
TEST(AgentVaultPublicIntakeProcessTest, ABatchKilledOnceItsRowsAreSavedLandsOnceAfterARestart)
{
    constexpr int kWaitMs = 60000;
    const QByteArray bytes = QByteArray("kept across the kill ").repeated(100);
    IntakeWithAFile setup;
    ASSERT_NO_FATAL_FAILURE(setup.make(bytes));

    RelayAgentProcess agent(QStringLiteral("vault-public-intake-kill"), RelayAgentProcess::service_config(setup.host.service()));
    QString error;
    ASSERT_NO_FATAL_FAILURE(queue_until_killed(agent, setup.seed, *setup.intake, setup.path, "vault.intake.prepared", QString(), kWaitMs));

    ASSERT_NO_FATAL_FAILURE(expect_landed_once_after_restart(agent, setup.host, *setup.intake, bytes.size(), kWaitMs));
    EXPECT_TRUE(agent.wait_for([&] { return transfer_secrets(agent).isEmpty(); }, kWaitMs));
    ASSERT_TRUE(agent.stop(&error)) << error.toStdString();
}

// Rows kept sealed tokens before this; a row written before sealing names a keyring item. The
// batch's row is put back in that form (the token opened and written as its own item) while
// the agent is down, and must still upload once, its item removed with the row.
TEST(AgentVaultPublicIntakeProcessTest, AnIntakeRowWhoseTokenIsAKeyringItemStillResumesAfterARestart)
{
    constexpr int kWaitMs = 60000;
    namespace desktop = vorlen::desktop;
    const QByteArray bytes = QByteArray("resumed from a keyring item ").repeated(100);
    IntakeWithAFile setup;
    ASSERT_NO_FATAL_FAILURE(setup.make(bytes));

    RelayAgentProcess agent(QStringLiteral("vault-public-intake-old-row"), RelayAgentProcess::service_config(setup.host.service()));
    QString error;
    ASSERT_NO_FATAL_FAILURE(queue_until_killed(agent, setup.seed, *setup.intake, setup.path, "vault.intake.prepared", QString(), kWaitMs));

    // What the batch left: its token sealed in the row, no token item in the keyring.
    const QString service = desktop::desktop_secure_store_service_name(agent.profile());
    // Opens the keyring under the service name derived from the agent's profile, so this process
    // reads and writes the same items as the agent.
    const std::unique_ptr<desktop::SecureStore> store = desktop::make_platform_secure_store(service, 30000);
    ASSERT_TRUE(store);
    EXPECT_TRUE(agent.secret_keys(QStringLiteral("vf_vault_public_upload_token:")).isEmpty());
    // Declared outside the block so that the rows outlive the store, which is closed before the
    // database is edited and the agent is started again.
    std::vector<desktop::DesktopVaultResumeRecord> rows;
    {
        desktop::SqliteDesktopStateStore state(agent.state_database_path());
        ASSERT_TRUE(state.open(&error)) << error.toStdString();
        rows = state.all_vault_resume_records(&error);
    }
    ASSERT_EQ(rows.size(), 1U) << error.toStdString();
    // A reference into the vector above, used until the row is rewritten; "rows" must not be
    // changed before that.
    const desktop::DesktopVaultResumeRecord &row = rows.front();
    ASSERT_TRUE(desktop::desktop_is_sealed_transfer_secret(row.upload_prepare_token_ref));
    // The value opens only as this row's: under another row's reference it is refused.
    desktop::forget_desktop_vault_transfer_seal_keys();
    const auto key = desktop::desktop_vault_transfer_seal_key(*store, service, &error);
    ASSERT_TRUE(key) << error.toStdString();
    // The binding is made from a random transfer id. The value and the key are the right ones, so
    // the foreign id is the one thing that can make this fail.
    EXPECT_FALSE(desktop::open_desktop_vault_transfer_secret(
        *key, desktop::desktop_vault_upload_prepare_token_binding(QUuid::createUuid().toString(QUuid::WithoutBraces)),
        row.upload_prepare_token_ref));
    const std::optional<QString> token = desktop::open_desktop_vault_transfer_secret(
        *key, desktop::desktop_vault_upload_prepare_token_binding(row.transfer_id), row.upload_prepare_token_ref);
    // It must have opened and hold something; an empty token written back as an item could not
    // show that the resume works.
    ASSERT_TRUE(token && !token->isEmpty());

    // The row as it was written before sealing: the token an item of its own, named in the row.
    const QString reference = QStringLiteral("vf_vault_public_upload_token:") + row.transfer_id;
    // The item's name starts with the prefix that transfer_secrets lists, so the wait at the end
    // fails if the agent leaves it behind.
    ASSERT_TRUE(store->write_text(reference, *token, &error)) << error.toStdString();
    {
        // A named connection inside a block of its own: Qt wants the database and query objects
        // gone before the connection is removed, and the end of the block destroys both.
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("old-intake-row"));
        database.setDatabaseName(agent.state_database_path());
        ASSERT_TRUE(database.open());
        QSqlQuery update(database);
        update.prepare(QStringLiteral("update vault_resume_transfers set upload_prepare_token_ref = ? where transfer_id = ?"));
        update.addBindValue(reference);
        update.addBindValue(row.transfer_id);
        // Exactly one changed row is required. With none changed, the agent would resume from the
        // sealed token and the test would pass without touching the older form.
        ASSERT_TRUE(update.exec() && update.numRowsAffected() == 1);
        database.close();
    }
    // Done before the agent starts again, so this process no longer holds a connection to its
    // database.
    QSqlDatabase::removeDatabase(QStringLiteral("old-intake-row"));

    ASSERT_NO_FATAL_FAILURE(expect_landed_once_after_restart(agent, setup.host, *setup.intake, bytes.size(), kWaitMs));
    EXPECT_TRUE(agent.wait_for([&] { return transfer_secrets(agent).isEmpty(); }, kWaitMs))
        << transfer_secrets(agent).join(QLatin1Char(' ')).toStdString();
    ASSERT_TRUE(agent.stop(&error)) << error.toStdString();
    // Each keyring call is a line of the log, which names neither the profile's service nor an
    // item, and holds no token.
    QFile log(agent.fixture().log_file());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    QByteArray keyring_lines;
    // Gathered for the failure message alone, so that a wrong count below shows which keyring
    // calls were logged.
    for (const QByteArray &line : text.split('\n'))
        if (line.contains("secure_store"))
            keyring_lines += line + '\n';
    // A lower bound, as further keyring calls may add lines. The match stops at "service_fp=", and
    // the check below covers the clear service name, the item names and the token.
    EXPECT_GE(text.count("secure_store backend=secret-service op=write service_fp="), 2)
        << keyring_lines.toStdString();
    EXPECT_GE(text.count("secure_store backend=secret-service op=remove service_fp="), 1);
    vf::test_support::expect_logs_hold_nothing_in_clear(agent.fixture().log_dir(),
        {service, *token, reference, desktop::desktop_vault_transfer_seal_key_ref()}, setup.host.service());
}

// Here the kill comes earlier than in the two tests before it: secrets are in the keyring, but no
// row refers to them, so there is nothing to resume and just something to clear away.
TEST(AgentVaultPublicIntakeProcessTest, AKillBetweenTheSecretsAndTheRowsLeavesNoSecretAfterTheSweep)
{
    constexpr int kWaitMs = 60000;
    IntakeWithAFile setup;
    ASSERT_NO_FATAL_FAILURE(setup.make(QByteArray("never queued")));

    RelayAgentProcess agent(QStringLiteral("vault-public-intake-sweep"), RelayAgentProcess::service_config(setup.host.service()));
    QString error;
    ASSERT_NO_FATAL_FAILURE(
        queue_until_killed(agent, setup.seed, *setup.intake, setup.path, "vault.intake.secret_written", QStringLiteral("n"), kWaitMs));
    // Without this the empty list after the restart would prove nothing, as there might have been
    // no secret to remove.
    EXPECT_FALSE(transfer_secrets(agent).isEmpty()) << "the kill came after a secret";

    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    // The restart is the one thing done here, so the clearing has to come from the agent's own
    // start. It may take a moment, hence the wait.
    EXPECT_TRUE(agent.wait_for([&] { return transfer_secrets(agent).isEmpty(); }, kWaitMs))
        << transfer_secrets(agent).join(QLatin1Char(' ')).toStdString();
    // The killed batch must not come back as a row either: the sender's upload was never saved, so
    // it is dropped as a whole.
    EXPECT_TRUE(vault_rows(agent.snapshot()).isEmpty());
    ASSERT_TRUE(agent.stop(&error)) << error.toStdString();
}

} // namespace agent_vault_public_intake_process_test
