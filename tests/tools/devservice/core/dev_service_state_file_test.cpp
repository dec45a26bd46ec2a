/*
 * Starts a service over a temporary folder, fills it through HTTP, ends it, and starts another
 * over the same folder to see what state.json brought back. The fixture's first_run does the
 * filling and leaves ids, a session cookie and snapshots that the tests compare with later runs.
 * State passes from one run to the next through the folder alone, so a test lets one host go
 * before it starts the next. The refusal tests write a damaged file first and read the service's
 * reason through `why`.
 */
#include "tools/devservice/cloud/dev_service_cloud_data_test_support.h"
#include "tools/devservice/vault/dev_service_vault_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace vorlen::devservice::test {
namespace {

// The permission bits that must be clear on an owner-only file. A file of mode 0644 masked with
// this leaves ReadGroup and ReadOther and fails the comparison with an empty set, while 0600
// leaves nothing. The owner's own bits are not in the mask, so they do not matter to the check.
constexpr QFileDevice::Permissions kGroupOrOther = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup
    | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;

// A service over a kept data folder, as `--data-dir F --keep-state` runs it; `why` gets the
// refusal of a file that did not load.
std::unique_ptr<DevServiceHost> kept_service(const QString &folder, QString *why = nullptr)
{
    // The callback returns false to stop the start, which the caller sees as started() being
    // false. It copies `folder` but holds `why` as a plain pointer, so the string is declared
    // before the host in each test that passes one.
    return std::make_unique<DevServiceHost>(QStringList { QStringLiteral("EU"), QStringLiteral("US") },
        QHostAddress::LocalHost, [folder, why](DevService &service) {
            // The folder is set before the state is loaded from it. A folder that is refused here
            // leaves `why` untouched, so an empty `why` proves nothing without started().
            if (!service.set_data_dir(folder))
                return false;
            // An empty string means that the state was loaded, or that there was none yet, as on a
            // first run. Other text is the refusal, and it ends the start.
            const QString refused = service.keep_state();
            if (why)
                *why = refused;
            return refused.isEmpty();
        });
}

QByteArray file_bytes(const QString &path)
{
    // A file that is missing or cannot be opened gives the same empty array as an empty file.
    // Where that difference matters, the test checks the file's existence or its bytes first.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A vault request as the desktop client sends it, with a session cookie.
Answer vault_call(DevServiceHost &host, const QByteArray &method, const QString &path, const QByteArray &cookie,
    const std::optional<QJsonObject> &body = std::nullopt, const QString &generation = {})
{
    // A new manager for each call shares no cookie jar and no open connection with earlier calls,
    // so the request is signed in by `cookie` and nothing else.
    QNetworkAccessManager nam;
    Options options;
    // Reads and the creation of a vault leave this empty. Making a folder passes the vault's
    // current authorization generation, which first_run reads from the service just before.
    options.generation = generation;
    return vault_request(nam, host.base_url(QStringLiteral("EU")), method, path, cookie, body, options);
}

QJsonObject cloud_choices()
{
    return { { "funding", "free_account" }, { "workspace_id", "private_workspace" }, { "friendly_name", "Holiday" },
        { "password", "" }, { "retention_seconds", 7 * kDay } };
}

QJsonObject folder_body(const QString &parent, char seed)
{
    // One seed yields the metadata envelope and the name token, and that same token goes into the
    // search index, so the three describe one name. The client id is random, so two bodies with
    // the same seed are still two different objects.
    return { { "parent_object_id", parent }, { "client_object_id", QUuid::createUuid().toString(QUuid::WithoutBraces) },
        { "encrypted_metadata", envelope(1, seed) }, { "name_lookup_token_b64", name_token(seed) },
        { "name_lookup_token_version", 1 }, { "search_index", search_index(parent, { name_token(seed) }) } };
}

// The password sign-in a person does: a check page, then the form.
QByteArray sign_in(Caller &caller, const QString &login, const QString &password)
{
    // The challenge comes first because its id is a field of the form sent below, and its page is
    // opened in between, as a browser would do.
    const Reply challenge = caller.call("POST", QStringLiteral("/api/v1/desktop-login-challenges"));
    EXPECT_EQ(challenge.status, 201);
    caller.call("GET", challenge.body.value("challenge_url").toString());
    const QByteArray form = "username=" + QUrl::toPercentEncoding(login) + "&password=" + QUrl::toPercentEncoding(password)
        + "&remember_me=true&desktop_login_challenge_id="
        + challenge.body.value("desktop_login_challenge_id").toString().toUtf8();
    const Reply signed_in = caller.call("POST", QStringLiteral("/api/v1/desktop-login"), form, "application/x-www-form-urlencoded");
    // The first Set-Cookie header gives the session. Its text is cut at the first ';' and loses
    // seven characters, which is the cookie's name with its equals sign: a six-letter name in
    // "abcdef=TOKEN; Path=/" leaves TOKEN. A cookie name of another length needs another number
    // here.
    for (const auto &[name, value] : signed_in.headers) {
        if (name.compare("Set-Cookie", Qt::CaseInsensitive) == 0)
            return value.split(';').front().mid(7);
    }
    // No cookie means that the sign-in did not succeed; callers test for an empty result instead
    // of a status.
    return {};
}

// Gives each test a temporary folder of its own and the values that first_run collects. Hosts are
// locals of the test bodies, so they are gone before the fixture removes the folder beneath them.
class KeptStateTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(data.isValid()); }

    // A subfolder that the fixture does not create. The first run makes it, so the permission bits
    // checked later are the ones the service chose.
    QString folder() const { return data.filePath(QStringLiteral("service")); }
    QString state_path() const { return folder() + QStringLiteral("/state.json"); }

    // A first run: an account signed in with its password, a vault with a folder, and a cloud
    // transfer with one committed segment, then a clean stop.
    void first_run()
    {
        // The host is local, so leaving this function by any path stops the service and leaves its
        // state in the folder. A failed ASSERT returns from this function but not from the test,
        // which is why callers look at HasFatalFailure() next.
        auto host = kept_service(folder());
        ASSERT_TRUE(host->started());
        DevService &service = host->service();
        DevAccount ann;
        ann.username = QStringLiteral("ann");
        ann.email = QStringLiteral("ann@example.test");
        ann.password = QStringLiteral("correct horse");
        service.add_account(ann);
        Caller eu { host->base_url(QStringLiteral("EU")) };
        cookie = sign_in(eu, QStringLiteral("ann"), QStringLiteral("correct horse"));
        ASSERT_FALSE(cookie.isEmpty());

        const Answer made = vault_call(*host, "POST", QStringLiteral("/api/v1/vaults"), cookie, create_vault_body("Kept", true));
        ASSERT_EQ(made.status, 201) << made.raw.toStdString();
        vault_id = made.object().value("id").toString();
        root_id = made.object().value("root_object_id").toString();
        // Read after the vault exists and before the folder is made, since the folder request has
        // to carry the generation that the vault has at that moment.
        const QString generation = service.vault_state(vault_id).value("authorization_generation").toString();
        const Answer folder_made = vault_call(*host, "POST", "/api/v1/vaults/" + vault_id + "/folders", cookie,
            folder_body(root_id, 'f'), generation);
        ASSERT_EQ(folder_made.status, 201) << folder_made.raw.toStdString();

        const QUrl api = host->base_url(QStringLiteral("EU"));
        // One file of 1000 bytes, matched below by 1000 bytes of random content, so segment 0 is
        // the one segment to send.
        auto made_transfer = CloudScriptedPeer::make_transfer({ { {}, QStringLiteral("kept.bin"), 1000, {} } }, api);
        ASSERT_TRUE(made_transfer.has_value());
        transfer = *made_transfer;
        const CloudPeerReply created = peer.create(api, QString::fromUtf8(cookie),
            CloudScriptedPeer::create_body(transfer, cloud_choices()));
        ASSERT_EQ(created.status, 201) << created.raw.constData();
        const QString file = transfer.descriptor.value("files").toArray().at(0).toObject().value("file_id").toString();
        const auto segment = CloudScriptedPeer::encrypt_segment(transfer, 0, random_content(1000), 0);
        ASSERT_TRUE(segment.has_value());
        // Upload and confirmation both work from this grant, and the grant is asked for with the
        // SHA-512 of the encrypted segment. The order is therefore fixed: encrypt, authorize, put
        // the ciphertext, confirm.
        const CloudPeerReply grant = peer.authorize(api, QString::fromUtf8(cookie), transfer.transfer_id, file, 0, segment->sha512);
        ASSERT_EQ(grant.status, 200) << grant.raw.constData();
        ASSERT_EQ(CloudScriptedPeer::put_object(grant.body, segment->ciphertext).status, 200);
        ASSERT_EQ(peer.confirm(grant.body).status, 200);

        // The snapshots are taken after the last change and while the host still runs. A change
        // added to this function belongs above this line, or the second run will differ from them.
        answers_before = answers(*host);
        // Each list must hold its one entry here. Otherwise the later comparison between two runs
        // could succeed with both sides empty.
        EXPECT_EQ(answers_before.value("vaults").toArray().size(), 1);
        EXPECT_EQ(answers_before.value("listing").toObject().value("entries").toArray().size(), 1);
        EXPECT_EQ(answers_before.value("history").toArray().size(), 1);
        // The service's own view, read without HTTP, covers details that the answers above do not
        // show.
        vault_before = service.vault_state();
        transfer_before = service.cloud_transfer(transfer.transfer_id);
    }

    // What the same requests answer: who is signed in, the vaults, a folder's listing and the
    // transfer history. Addresses of this run's listeners are left out.
    QJsonObject answers(DevServiceHost &host)
    {
        // Runs unchanged against the first host and the second. It signs in nobody and sends the
        // cookie of first_run, so a 200 from a later host shows that the session itself was kept.
        Caller eu { host.base_url(QStringLiteral("EU")) };
        const Reply me = eu.call("GET", QStringLiteral("/api/v1/me"), {}, {}, cookie);
        EXPECT_EQ(me.status, 200);
        QJsonObject me_body = me.body;
        const Answer vaults = vault_call(host, "GET", QStringLiteral("/api/v1/vault/list"), cookie);
        EXPECT_EQ(vaults.status, 200);
        const Answer listing = vault_call(host, "GET", "/api/v1/vaults/" + vault_id + "/browser?parent_object_id=" + root_id, cookie);
        EXPECT_EQ(listing.status, 200) << listing.raw.toStdString();
        const CloudPeerReply history = peer.list(host.base_url(QStringLiteral("EU")), QString::fromUtf8(cookie));
        EXPECT_EQ(history.status, 200);
        return { { "me", me.status }, { "vaults", vaults.document.array() }, { "listing", listing.object() },
            { "history", history.body.value("items") } };
    }

    QTemporaryDir data;
    CloudScriptedPeer peer;
    // The bare session value as sign_in returns it, without the cookie's name or attributes.
    QByteArray cookie;
    QString vault_id;
    QString root_id;
    CloudPeerTransfer transfer;
    // Filled by the last steps of first_run, and empty in a test that does not call it.
    QJsonObject answers_before;
    QJsonObject vault_before;
    QJsonObject transfer_before;
};

TEST_F(KeptStateTest, ASecondRunAnswersAsTheFirstDid)
{
    first_run();
    // Without this the test would go on with empty ids and report failures that only follow from
    // the first one.
    if (HasFatalFailure())
        return;
    // Written owner-only, in an owner-only folder, and no temporary file is left.
    ASSERT_TRUE(QFileInfo::exists(state_path()));
    EXPECT_EQ(QFile::permissions(state_path()) & kGroupOrOther, QFileDevice::Permissions {});
    EXPECT_EQ(QFile::permissions(folder()) & kGroupOrOther, QFileDevice::Permissions {});
    EXPECT_FALSE(QFileInfo::exists(state_path() + QStringLiteral(".tmp")));
    const QByteArray written = file_bytes(state_path());
    ASSERT_FALSE(written.isEmpty());
    // One id from the cloud part and one from the vault part show that both reached the file
    // before a second run is asked to read it.
    EXPECT_TRUE(written.contains(transfer.transfer_id.toUtf8()));
    EXPECT_TRUE(written.contains(vault_id.toUtf8()));

    auto second = kept_service(folder());
    ASSERT_TRUE(second->started());
    EXPECT_EQ(answers(*second), answers_before);
    EXPECT_EQ(second->service().vault_state(), vault_before);
    const QJsonObject transfer_after = second->service().cloud_transfer(transfer.transfer_id);
    // The files and the record of the transfer have to match. The rest of the object is not
    // compared, so it may differ from run to run.
    EXPECT_EQ(transfer_after.value("files"), transfer_before.value("files"));
    EXPECT_EQ(transfer_after.value("record"), transfer_before.value("record"));
    // The password still signs in.
    Caller eu { second->base_url(QStringLiteral("EU")) };
    // first_run signed in with the username, so this also covers the e-mail as a login. It opens a
    // second session, which the counts below rely on.
    EXPECT_FALSE(sign_in(eu, QStringLiteral("ann@example.test"), QStringLiteral("correct horse")).isEmpty());
    // Loading restores exactly what was saved: written again, not a byte differs.
    const QByteArray before_sign_in = written;
    // The second host has to end before the third starts, so that the third loads a file that
    // includes the new session.
    second.reset();
    auto third = kept_service(folder());
    ASSERT_TRUE(third->started());
    ASSERT_TRUE(third->service().save_state());
    const QByteArray again = file_bytes(state_path());
    third.reset();
    // The second sign-in added one session; everything else is as it was.
    QJsonObject first_state = QJsonDocument::fromJson(before_sign_in).object();
    QJsonObject last_state = QJsonDocument::fromJson(again).object();
    // One session is from first_run and one from the sign-in with the e-mail above.
    EXPECT_EQ(last_state.value("accounts").toObject().value("sessions").toArray().size(), 2);
    // The session lists are known to differ, so they are taken out of both states and everything
    // else must be equal. QJsonObject hands out copies, so the changed section has to be inserted
    // again to take effect.
    for (QJsonObject *state : { &first_state, &last_state }) {
        QJsonObject accounts = state->value("accounts").toObject();
        accounts.remove("sessions");
        state->insert("accounts", accounts);
    }
    EXPECT_EQ(last_state, first_state);
}

TEST_F(KeptStateTest, ReadyAccountsKeepTheirPassword)
{
    QString password;
    {
        // The block ends this host, so the account has to come from the folder when the next host
        // is asked for it.
        auto host = kept_service(folder());
        ASSERT_TRUE(host->started());
        password = host->service().add_ready_account(QStringLiteral("demo"));
        ASSERT_FALSE(password.isEmpty());
    }
    auto host = kept_service(folder());
    ASSERT_TRUE(host->started());
    // Asking for a name that was kept returns its earlier password instead of making a new one, so
    // a restart does not lock out someone who noted it down.
    EXPECT_EQ(host->service().add_ready_account(QStringLiteral("demo")), password);
    // A name not kept is a new account with a password of its own.
    const QString other = host->service().add_ready_account(QStringLiteral("demo2"));
    EXPECT_FALSE(other.isEmpty());
    EXPECT_NE(other, password);
    Caller eu { host->base_url(QStringLiteral("EU")) };
    // Signing in shows that the returned text is the password the account accepts, beyond being
    // equal to the earlier string.
    EXPECT_FALSE(sign_in(eu, QStringLiteral("demo"), password).isEmpty());
}

// A state file that does not load is refused with the reason, and stays as it was: the service
// never starts empty over it, nor writes over it when it goes.
TEST_F(KeptStateTest, DamagedOrForeignFilesAreRefusedAndLeftAlone)
{
    // The edits below need the records made here: an account with a session, a vault with a
    // folder, and a transfer with a stored object.
    first_run();
    if (HasFatalFailure())
        return;
    const QByteArray good = file_bytes(state_path());
    const QJsonObject state = QJsonDocument::fromJson(good).object();
    // Each edit works on a fresh copy of the good state, so a case carries its own damage and none
    // from the case before it.
    const auto edited = [&state](const std::function<void(QJsonObject &)> &edit) {
        QJsonObject copy = state;
        edit(copy);
        return QJsonDocument(copy).toJson();
    };
    // Changes one named object inside another. The value read from JSON is a copy, so it is put
    // back after the edit. Calls can be nested, as the cloud cases do to reach `store`.
    const auto in_section = [](QJsonObject &root, const char *section, const std::function<void(QJsonObject &)> &edit) {
        QJsonObject part = root.value(section).toObject();
        edit(part);
        root.insert(section, part);
    };
    // Changes the first entry of a list and puts entry and list back. The list must not be empty,
    // because replace() needs an existing index 0.
    const auto first_of = [](QJsonObject &parent, const char *key, const std::function<void(QJsonObject &)> &edit) {
        QJsonArray list = parent.value(key).toArray();
        QJsonObject first = list.at(0).toObject();
        edit(first);
        list.replace(0, first);
        parent.insert(key, list);
    };
    // `reason` is a part of the expected refusal, not its whole text, and `name` is printed when a
    // check fails.
    struct Case
    {
        const char *name;
        QByteArray bytes;
        const char *reason;
    };
    const QList<Case> cases {
        { "cut short", good.left(good.size() / 2), "is not JSON" },
        { "not an object", "[]", "is not a JSON object" },
        { "another program's file", edited([](QJsonObject &r) { r.insert("format", "something-else"); }), "not a state file of this service" },
        { "a later version", edited([](QJsonObject &r) { r.insert("version", 3); }), "version 3" },
        { "a key this version does not know", edited([](QJsonObject &r) { r.insert("faults", QJsonObject {}); }), "unknown key faults" },
        { "a section missing", edited([](QJsonObject &r) { r.remove("vault"); }), "vault is missing" },
        { "a link to a relay session it does not hold",
            edited([&](QJsonObject &r) {
                // The inserted list replaces the one in the file. Its single entry names a
                // transfer that the relay part does not hold, and the reason has to quote that id.
                in_section(r, "relay", [](QJsonObject &relay) {
                    relay.insert("single_links", QJsonArray { QJsonObject { { "locator_hash", "ab" }, { "transfer_id", "gone" },
                                                     { "encrypted_descriptor", "x" }, { "revision", 1 } } });
                });
            }),
            "names the unknown transfer gone" },
        { "a relay restart point of a session it does not hold",
            edited([&](QJsonObject &r) {
                in_section(r, "relay", [](QJsonObject &relay) {
                    // The other fields are filled with values that agree with each other, such as
                    // an offset of 5 in a size of 10, so that the unknown transfer is what the
                    // refusal names.
                    relay.insert("streams", QJsonArray { QJsonObject { { "transfer_id", "gone" }, { "bundle_id", "" },
                        { "max_streams", 1 }, { "sender_seen", true }, { "size", 10 }, { "name", "a" }, { "encrypted", false },
                        { "attempt_id", "" }, { "first_tag", "" }, { "channel_token", "c" }, { "channel_expires_at", 0 },
                        { "receiver_claimed", true }, { "r_offset", 5 }, { "r_frame", 0 }, { "r_chunk", 0 }, { "r_tag", "" },
                        { "epochs", QJsonArray {} }, { "ever_started", true }, { "complete", false }, { "furthest_frame", 0 },
                        { "furthest_offset", 5 }, { "sender_wire_total", 5 }, { "points", QJsonArray {} } } });
                });
            }),
            "names the unknown transfer gone" },
        { "a value of the wrong type",
            edited([&](QJsonObject &r) { in_section(r, "accounts", [&](QJsonObject &a) { first_of(a, "accounts", [](QJsonObject &o) { o.insert("email_verified", "yes"); }); }); }),
            "email_verified has the wrong type" },
        { "a fraction where a count goes",
            edited([&](QJsonObject &r) { in_section(r, "vault", [](QJsonObject &v) { v.insert("object_seq", 1.5); }); }),
            "object_seq is not a whole number" },
        { "a session of no account",
            edited([&](QJsonObject &r) { in_section(r, "accounts", [&](QJsonObject &a) { first_of(a, "sessions", [](QJsonObject &o) { o.insert("guid", "nobody"); }); }); }),
            "names the unknown account nobody" },
        { "two accounts with one e-mail",
            edited([&](QJsonObject &r) {
                in_section(r, "accounts", [](QJsonObject &a) {
                    QJsonArray list = a.value("accounts").toArray();
                    // The copy gets a guid and a username of its own, which leaves the e-mail as
                    // the value the two accounts share.
                    QJsonObject twin = list.at(0).toObject();
                    twin.insert("global_account_guid", "twin");
                    twin.insert("username", "twin");
                    list.append(twin);
                    a.insert("accounts", list);
                });
            }),
            "belongs to two accounts" },
        { "a vault without its root",
            edited([&](QJsonObject &r) { in_section(r, "vault", [&](QJsonObject &v) { first_of(v, "vaults", [](QJsonObject &o) { o.insert("root_object_id", "gone"); }); }); }),
            "the root gone is not among its objects" },
        { "a folder whose parent is gone",
            edited([&](QJsonObject &r) {
                in_section(r, "vault", [&](QJsonObject &v) {
                    first_of(v, "vaults", [&](QJsonObject &vault) {
                        QJsonArray objects = vault.value("objects").toArray();
                        for (qsizetype i = 0; i < objects.size(); ++i) {
                            QJsonObject o = objects.at(i).toObject();
                            // Objects without a parent are left as they are, so the root check is
                            // not what fails. The folder from first_run has a parent and is moved
                            // to one that does not exist.
                            if (!o.value("parent_id").toString().isEmpty())
                                o.insert("parent_id", "gone");
                            objects.replace(i, o);
                        }
                        vault.insert("objects", objects);
                    });
                });
            }),
            "parent gone is not among its objects" },
        { "a transfer of no account",
            edited([&](QJsonObject &r) { in_section(r, "cloud", [&](QJsonObject &c) { first_of(c, "transfers", [](QJsonObject &o) { o.insert("owner", "nobody"); }); }); }),
            "names the unknown account nobody" },
        { "a cloud object not in its folder",
            edited([&](QJsonObject &r) {
                in_section(r, "cloud", [&](QJsonObject &c) {
                    // The stored object is the ciphertext of a 1000-byte segment, so a recorded
                    // size of 1 cannot match the file on disk.
                    in_section(c, "store", [&](QJsonObject &s) { first_of(s, "objects", [](QJsonObject &o) { o.insert("size", 1); }); });
                });
            }),
            "is missing or not 1 bytes" },
        { "a cloud object outside the store",
            edited([&](QJsonObject &r) {
                in_section(r, "cloud", [&](QJsonObject &c) {
                    // After /objects the two ".." steps lead one level above the start of the
                    // path. The expected reason is about the form of the path, not about a file
                    // that is missing or has the wrong size.
                    in_section(c, "store", [&](QJsonObject &s) { first_of(s, "objects", [](QJsonObject &o) { o.insert("path", "/objects/../../state.json/0"); }); });
                });
            }),
            "is not an object's path" },
    };
    for (const Case &c : cases) {
        {
            // The block closes the file, which puts buffered bytes on disk before the service
            // reads them.
            QFile file(state_path());
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(c.bytes);
        }
        QString why;
        {
            // The refused host is destroyed at the end of this block, before the bytes are
            // compared, so the comparison also covers anything it might write while stopping.
            auto host = kept_service(folder(), &why);
            EXPECT_FALSE(host->started()) << c.name;
        }
        EXPECT_TRUE(why.contains(QLatin1String(c.reason))) << c.name << ": " << why.toStdString();
        // The refusal begins with the path of the state file, so whoever reads it knows which file
        // to look at.
        EXPECT_TRUE(why.startsWith(state_path())) << c.name << ": " << why.toStdString();
        EXPECT_EQ(file_bytes(state_path()), c.bytes) << c.name;
    }
    // The file put back loads again.
    {
        // Loading the first bytes again shows that the refusals came from the contents, and that
        // the refused runs left the rest of the folder, such as the stored object, usable.
        QFile file(state_path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(good);
    }
    auto host = kept_service(folder());
    EXPECT_TRUE(host->started());
}

// A save writes what changed since the last one; one that fails says so and leaves the last good
// file in place.
TEST_F(KeptStateTest, AWriteThatFailsLeavesTheLastGoodFile)
{
    auto host = kept_service(folder());
    ASSERT_TRUE(host->started());
    DevAccount account;
    account.username = QStringLiteral("zed");
    account.email = QStringLiteral("zed@example.test");
    account.password = QStringLiteral("zed-password");
    host->service().add_account(account);
    // This save must succeed, as it makes the good file that the failing save has to leave in
    // place.
    ASSERT_TRUE(host->service().save_state());
    EXPECT_TRUE(file_bytes(state_path()).contains("zed@example.test"));
    // A directory under the name of the temporary file cannot be opened for writing as a file, so
    // the save fails. Unlike removed permissions, this also works when the tests run as root.
    const QString blocked = state_path() + QStringLiteral(".tmp");
    ASSERT_TRUE(QDir().mkpath(blocked));
    account.username = QStringLiteral("amy");
    account.email = QStringLiteral("amy@example.test");
    // There must be something new to write, or the next save would have no reason to touch the
    // file and could not fail.
    host->service().add_account(account);
    EXPECT_FALSE(host->service().save_state());
    EXPECT_TRUE(file_bytes(state_path()).contains("zed@example.test"));
    EXPECT_FALSE(file_bytes(state_path()).contains("amy@example.test"));
    // With the obstacle gone, the same change is saved without being made again. A failed save
    // therefore must not count its changes as written.
    ASSERT_TRUE(QDir(blocked).removeRecursively());
    EXPECT_TRUE(host->service().save_state());
    EXPECT_TRUE(file_bytes(state_path()).contains("amy@example.test"));
}

// A file written from the format's rules alone, by tools/devservice_state_vectors: it loads and
// answers as its records say, and each of its damaged copies is refused for its own reason.
TEST_F(KeptStateTest, AFileWrittenApartFromTheServiceLoadsAndItsDamagedCopiesAreRefused)
{
    // The build defines this macro as a string literal with the path of the vectors file.
    QFile vectors_file(QStringLiteral(VF_DEVSERVICE_STATE_VECTORS));
    ASSERT_TRUE(vectors_file.open(QIODevice::ReadOnly));
    const QJsonObject vectors = QJsonDocument::fromJson(vectors_file.readAll()).object();
    const QJsonObject expect = vectors.value("expect").toObject();
    const auto put = [this](const QJsonObject &state) {
        // No service has run over this folder yet, so the test creates it before it writes the
        // first state.
        EXPECT_TRUE(QDir().mkpath(folder()));
        QFile file(state_path());
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(state).toJson());
    };
    for (const QJsonValue &value : vectors.value("refused").toArray()) {
        const QJsonObject c = value.toObject();
        const std::string name = c.value("name").toString().toStdString();
        put(c.value("state").toObject());
        QString why;
        // The host lives for one round of the loop, so it has stopped before put() writes the next
        // state over the file.
        auto host = kept_service(folder(), &why);
        EXPECT_FALSE(host->started()) << name;
        EXPECT_TRUE(why.contains(c.value("reason").toString())) << name << ": " << why.toStdString();
    }

    // The good state goes in last, over the final damaged one, in a folder that has already seen
    // every refusal.
    put(vectors.value("state").toObject());
    QString why;
    auto host = kept_service(folder(), &why);
    ASSERT_TRUE(host->started()) << why.toStdString();
    // This session was opened by no run of the service. It works only if the session record in the
    // file is read as the format describes.
    const QByteArray kept_cookie = expect.value("cookie").toString().toUtf8();
    Caller eu { host->base_url(QStringLiteral("EU")) };
    const Reply me = eu.call("GET", QStringLiteral("/api/v1/me"), {}, {}, kept_cookie);
    EXPECT_EQ(me.status, 200);
    EXPECT_TRUE(me.raw.contains(expect.value("username").toString().toUtf8())) << me.raw.toStdString();
    EXPECT_FALSE(sign_in(eu, expect.value("username").toString(), expect.value("password").toString()).isEmpty());
    const QJsonArray vaults = vault_call(*host, "GET", QStringLiteral("/api/v1/vault/list"), kept_cookie).document.array();
    ASSERT_EQ(vaults.size(), 1);
    EXPECT_EQ(vaults.at(0).toObject().value("id"), expect.value("vault_id"));
    const Answer listing = vault_call(*host, "GET",
        "/api/v1/vaults/" + expect.value("vault_id").toString() + "/browser?parent_object_id=" + expect.value("root_object_id").toString(),
        kept_cookie);
    ASSERT_EQ(listing.status, 200) << listing.raw.toStdString();
    const QJsonArray entries = listing.object().value("entries").toArray();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries.at(0).toObject().value("id"), expect.value("folder_id")) << listing.raw.toStdString();
    // The peer needs nothing from first_run for this: address and cookie are passed in, and the
    // transfer comes from the file.
    const QJsonArray history = peer.list(host->base_url(QStringLiteral("EU")), QString::fromUtf8(kept_cookie)).body.value("items").toArray();
    ASSERT_EQ(history.size(), 1);
    EXPECT_EQ(history.at(0).toObject().value("transfer_id"), expect.value("transfer_id"));
    EXPECT_EQ(history.at(0).toObject().value("friendly_name"), expect.value("friendly_name"));
}

} // namespace
} // namespace vorlen::devservice::test
