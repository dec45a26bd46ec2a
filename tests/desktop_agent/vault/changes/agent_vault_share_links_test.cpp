// Share links of version 2 against the devservice: creation from the client's own secrets,
// revocation, and the URL the owner rebuilds, checked against independent vectors and by
// opening what was shared as a guest would.
#include "../agent_vault_test_support.h"

#include "client_side_crypto/vault_encryption.h"
#include "desktop_client/vault/vault_crypto.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>

namespace vorlen::desktop::agent_detail::agent_vault_share_links_test {

using devservice::DevFault;
using vault_testing::VaultAgent;

// Gives the error text out of a vault reply. A reply without one yields an empty string, so
// comparing with a concrete message also fails when no error was reported at all.
QString text(const QJsonObject &response)
{
    return VaultAgent::vault_of(response).value(QStringLiteral("error")).toString();
}

// Decodes standard, padded base64. Input that does not decode to exactly 32 bytes is not reported
// here: the copy is skipped and the key stays zero-filled, so a damaged value shows up only in the
// comparison the caller makes.
vault::Key32 key_of(const QString &b64)
{
    const QByteArray raw = QByteArray::fromBase64(b64.toLatin1());
    vault::Key32 key{};
    if (raw.size() == 32)
        std::copy(raw.begin(), raw.end(), key.begin());
    return key;
}

QString b64_of(const vault::Key32 &key)
{
    return vault::vault_key_to_base64(key);
}

class AgentVaultShareLinksTest : public vault_testing::SeededVaultTest
{
protected:
    // Brings an agent to the point where links can be created and resolved: workspaces loaded,
    // keys unlocked as ada, browser loaded. The steps build on each other, and the first one that
    // fails returns false, which is why callers wrap the call in ASSERT_TRUE. It may also be
    // called on an agent that has already refreshed its workspaces.
    bool open(VaultAgent &a)
    {
        if (!VaultAgent::ok(a.call(QStringLiteral("vault.refreshWorkspaces"))) || !a.settle())
            return false;
        if (!VaultAgent::ok(a.call(QStringLiteral("vault.unlock"), vault_testing::setup_unlock_params(ada))))
            return false;
        // A successful unlock reply does not yet mean that the browser has loaded, so the state is
        // polled for it. The settle that follows matters to tests that queue faults: a background
        // request still under way could take a fault meant for a later one.
        return vf::test_support::wait_until([&] { return a.state().browser_loaded; }, 30000) && a.settle()
               && VaultAgent::ok(a.call(QStringLiteral("vault.browse")));
    }

    // Returns the bare result object with ok, share_url and error, not a vault state reply. Its
    // error is therefore read directly, and neither VaultAgent::ok nor text() is used on it.
    static QJsonObject resolve(VaultAgent &a, const QString &link_id)
    {
        return a.call(QStringLiteral("vault.resolveShareLink"), QJsonObject{{QStringLiteral("share_link_id"), link_id}})
            .value(QStringLiteral("result"))
            .toObject();
    }

    // The object id is inserted after the extra parameters, so it replaces any object_id that
    // those might carry.
    QJsonObject create(VaultAgent &a, const QString &object_id, const QJsonObject &extra = {})
    {
        QJsonObject params = extra;
        params.insert(QStringLiteral("object_id"), object_id);
        return a.call(QStringLiteral("vault.createShareLink"), params);
    }

    // Reads the link as the service stores it, including the wrapped guest key and the items that
    // a guest needs. It returns the first link for the target, so it suits targets with one link;
    // a target that may have several has to be looked up by link id. No match gives an empty
    // object.
    QJsonObject stored_link(const QString &target)
    {
        for (const QJsonValue &link :
             host.service().vault_state(v.vault_id).value(QStringLiteral("share_links")).toArray()) {
            if (link.toObject().value(QStringLiteral("target_object_id")).toString() == target)
                return link.toObject();
        }
        return {};
    }

    // The counterpart of stored_link on the agent's side: the first listed link for the target, or
    // an empty id when there is none.
    static QString listed_id(const AgentVaultState &state, const QString &target)
    {
        for (const vault::VaultShareLink &link : state.share_links) {
            if (link.target_object_id == target)
                return link.id;
        }
        return {};
    }

    QString prepare_path() const { return QStringLiteral("/api/v1/vaults/%1/prepare-download").arg(v.vault_id); }
    // Creating a link and loading the list both go to this path. Tests that count requests or
    // queue faults on it have to keep the two apart by clearing the recorded requests first and by
    // the order of their calls.
    QString links_path() const { return QStringLiteral("/api/v1/vaults/%1/share-links").arg(v.vault_id); }

    // What a guest holding the URL gets out of the stored link: each item's relative path and
    // the bytes of the file's first block, decrypted with the key unwrapped for the guest.
    QMap<QString, QByteArray> open_as_guest(const QJsonObject &link, const QString &url)
    {
        QMap<QString, QByteArray> files;
        // The path part holds the locator as 64 hex digits, which is 32 bytes. The fragment holds
        // the secret as unpadded base64url: 32 bytes are 256 bits, and at 6 bits a character that
        // takes 43 characters. Clients do not send a fragment to the server, so the secret stays
        // with whoever holds the URL. The start is left open because the base URL varies.
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("/vault-share/([0-9a-f]{64})#k=([A-Za-z0-9_-]{43})$")).match(url);
        EXPECT_TRUE(m.hasMatch()) << url.toStdString();
        // EXPECT_TRUE records the failure but carries on, and ASSERT_TRUE cannot be used in a
        // function that returns a value, hence the explicit return.
        if (!m.hasMatch())
            return files;
        const QByteArray locator_raw = QByteArray::fromHex(m.captured(1).toLatin1());
        const QByteArray secret_raw = QByteArray::fromBase64(
            m.captured(2).toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        vault::Key32 locator{};
        vault::Key32 secret{};
        // Both copies fit because the pattern has fixed the lengths: 64 hex digits and 43
        // base64url characters each decode to 32 bytes, the size of a Key32.
        std::copy(locator_raw.begin(), locator_raw.end(), locator.begin());
        std::copy(secret_raw.begin(), secret_raw.end(), secret.begin());
        // Ties the URL to this stored link: the hash of the locator in the URL must be the hash
        // kept by the service. A URL that belongs to another link fails here.
        EXPECT_EQ(b64_of(vault::derive_vault_share_public_locator_hash(locator)),
                  link.value(QStringLiteral("public_locator_hash_b64")).toString());
        // The wrapping key comes from the two values in the URL alone. The vault key takes no
        // part, so this succeeds only if the URL is enough to open the share.
        const vault::Key32 guest_key = vault::unwrap_vault_key_b64(
            vault::derive_vault_share_guest_wrap_key(secret, locator),
            link.value(QStringLiteral("guest_key_wrapped_b64")).toString());
        // The encrypted blocks are fetched with ada's own client, not as a guest. What is shown to
        // work for a guest is the chain of keys, not guest access to the downloads.
        vault::VaultClient owner(seed.config(ada));
        for (const QJsonValue &value : link.value(QStringLiteral("items")).toArray()) {
            const QJsonObject item = value.toObject();
            const QByteArray sealed =
                QByteArray::fromBase64(item.value(QStringLiteral("public_metadata_wrapped_b64")).toString().toLatin1());
            const vorlen::vault::Bytes opened = vorlen::vault::unwrap_secret_xchacha20poly1305(
                guest_key, vorlen::vault::Bytes(sealed.begin(), sealed.end()));
            const QJsonObject metadata =
                QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char *>(opened.data()),
                                                   static_cast<qsizetype>(opened.size())))
                    .object();
            const QString object_id = item.value(QStringLiteral("object_id")).toString();
            // The item's object id is readable outside the sealed metadata. Comparing it with the
            // id inside shows that the name and path really belong to the file whose blocks are
            // fetched below.
            EXPECT_EQ(metadata.value(QStringLiteral("object_uuid")).toString(), object_id);
            EXPECT_EQ(metadata.value(QStringLiteral("format_id")).toString(), QStringLiteral("vorlenfile-vault"));
            // Each file key is wrapped again for the share under the guest key, so it opens
            // without the vault key.
            const vault::Key32 file_key = vault::unwrap_vault_key_b64(
                guest_key, item.value(QStringLiteral("fek_wrapped_for_share_b64")).toString());
            vault::VaultPrepareDownloadRequest request;
            request.object_id = object_id;
            const vault::VaultPrepareDownloadResult prepared = owner.prepare_download(v.vault_id, request);
            EXPECT_TRUE(prepared.ok) << prepared.error.toStdString();
            // Skipping the file avoids reading the front of an empty block list. Its path is then
            // missing from the result, so the caller's comparison of the whole map fails as well.
            if (!prepared.ok || prepared.blocks.empty())
                continue;
            const auto block = vault::testing::VaultDevServiceSeed::block_request("GET", prepared.blocks.front().url, {}, {});
            // Only block 0 is decrypted, so the callers compare with the full contents of files
            // small enough to fit into one block. The object id and the block index must be those
            // of the fetched block.
            const vault::VaultFileChunkDecryptResult plain = vault::decrypt_vault_file_chunk(
                file_key, object_id, 0, block.body, vault::VaultBlockCiphertextSize{prepared.blocks.front().cipher_byte_size});
            EXPECT_TRUE(plain.ok) << plain.error.toStdString();
            files.insert(metadata.value(QStringLiteral("relative_path")).toString(), plain.data);
        }
        return files;
    }
};

// Works in two stages for each vector: first every derived key is compared by itself, then a link
// built from the vector is placed in the agent's state and resolved. If only the second stage
// fails, the fault lies in how the URL is put together and not in the derivations.
TEST_F(AgentVaultShareLinksTest, TheOwnerRebuildsTheUrlOfTheIndependentVectorsExactly)
{
    QFile file(QStringLiteral(VF_TEST_SOURCE_DIR "/desktop_agent/vault/data/vault_share_link_vectors.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray cases = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("cases")).toArray();
    // A file that does not parse gives an empty array, and the loop below would then pass without
    // checking anything.
    ASSERT_EQ(cases.size(), 3);
    auto a = agent(QStringLiteral("vectors"));
    ASSERT_TRUE(open(*a));
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        const std::string name = c.value(QStringLiteral("name")).toString().toStdString();
        const auto field = [&c](const char *key) { return c.value(QLatin1String(key)).toString(); };
        const vault::Key32 vault_key = key_of(field("vault_key_b64"));
        const vault::Key32 locator = key_of(field("public_locator_b64"));
        const vault::Key32 secret = key_of(field("fragment_secret_b64"));
        const vault::Key32 hash = vault::derive_vault_share_public_locator_hash(locator);
        EXPECT_EQ(b64_of(hash), field("public_locator_hash_b64")) << name;
        // The two management keys depend on the vault key and the locator's hash, both of which
        // the owner has from the unlock and the listing. The guest key depends on the secret and
        // the locator itself, both of which are in the URL. That is how the owner can rebuild a
        // URL which the service does not store in readable form.
        const vault::Key32 locator_wrap = vault::derive_vault_share_management_locator_wrap_key(vault_key, hash);
        const vault::Key32 secret_wrap = vault::derive_vault_share_management_secret_wrap_key(vault_key, hash);
        const vault::Key32 guest_wrap = vault::derive_vault_share_guest_wrap_key(secret, locator);
        EXPECT_EQ(b64_of(locator_wrap), field("management_locator_wrap_key_b64")) << name;
        EXPECT_EQ(b64_of(secret_wrap), field("management_secret_wrap_key_b64")) << name;
        EXPECT_EQ(b64_of(guest_wrap), field("guest_wrap_key_b64")) << name;
        EXPECT_EQ(vault::unwrap_vault_key_b64(guest_wrap, field("guest_key_wrapped_b64")),
                  key_of(field("guest_key_b64"))) << name;

        vault::VaultShareLink link;
        link.id = QStringLiteral("vector-link");
        link.share_protocol_version = 2;
        link.public_locator_hash_b64 = field("public_locator_hash_b64");
        link.management_locator_wrapped_b64 = field("management_locator_wrapped_b64");
        link.management_secret_wrapped_b64 = field("management_secret_wrapped_b64");
        link.public_base_url = field("public_base_url");
        // The list and the vault key are overwritten directly, so resolution works on the vector
        // and not on the seeded vault. A list refresh between here and resolve would replace the
        // link again.
        a->state().share_links = {link};
        a->state().vault_key = vault_key;
        // The blanks around the id are deliberate: the id has to be trimmed before it is looked
        // up.
        const QJsonObject resolved = resolve(*a, QStringLiteral(" vector-link "));
        EXPECT_TRUE(resolved.value(QStringLiteral("ok")).toBool()) << name << resolved.value(QStringLiteral("error")).toString().toStdString();
        EXPECT_EQ(resolved.value(QStringLiteral("share_url")).toString(), field("share_url")) << name;
    }
}

// Starts from a link that resolves and changes one thing at a time, so each refusal can be put
// down to that change. The early checks also fix the order of the answers: blank id first, then
// locked keys, then the link itself.
TEST_F(AgentVaultShareLinksTest, ResolutionRefusesWhatCannotBeTrusted)
{
    auto a = agent(QStringLiteral("resolve"));
    // A blank id is answered first, whatever else is missing.
    EXPECT_EQ(resolve(*a, QStringLiteral("  ")).value(QStringLiteral("error")).toString(),
              QStringLiteral("Select a share link to recover."));
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(a->settle());
    // The id is unknown too, yet the answer is about the keys: the lock is checked before the list
    // is searched.
    EXPECT_EQ(resolve(*a, QStringLiteral("x")).value(QStringLiteral("error")).toString(),
              QStringLiteral("Unlock key material before recovering share links."));
    ASSERT_TRUE(open(*a));
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.refreshShareLinks"))));
    ASSERT_FALSE(a->state().share_links.empty());
    // This is a copy, not a reference, because the agent's list is replaced again and again below
    // while this link remains the pattern for each case.
    const vault::VaultShareLink good = a->state().share_links.front();
    const QJsonObject first = resolve(*a, good.id);
    ASSERT_TRUE(first.value(QStringLiteral("ok")).toBool()) << first.value(QStringLiteral("error")).toString().toStdString();
    // The whole answers are compared. Resolving recovers the stored locator and secret, so no new
    // random value may enter the URL.
    EXPECT_EQ(resolve(*a, good.id), first) << "the same URL twice";
    // Plain http is accepted here because the host is the loopback address; the table below has
    // the same scheme refused for a remote host.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^http://127\\.0\\.0\\.1:\\d+/vault-share/[0-9a-f]{64}#k=[A-Za-z0-9_-]{43}$"))
                    .match(first.value(QStringLiteral("share_url")).toString()).hasMatch())
        << first.value(QStringLiteral("share_url")).toString().toStdString();

    vault::VaultShareLink other_hash = good;
    other_hash.public_locator_hash_b64 = b64_of(vault::derive_vault_share_public_locator_hash(vault::Key32{}));
    struct Case
    {
        const char *label;
        std::function<void(vault::VaultShareLink &)> change;
        // Null means that some error text must be given but its wording is left open.
        const char *error;
    };
    // Base64 of 31, 32 and 33 bytes is 44 characters each time, because all three round up to 11
    // groups of 4, so a hash of the wrong size is caught only by its decoded length. The case with
    // '-' needs strict decoding: that character belongs to the URL alphabet, and a lenient decoder
    // would skip it.
    const Case cases[] = {
        {"version 1", [](auto &l) { l.share_protocol_version = 1; }, "This share link must be recreated."},
        {"hash of 31 bytes", [](auto &l) { l.public_locator_hash_b64 = QString::fromLatin1(QByteArray(31, 'a').toBase64()); },
         "Vault share locator hash is invalid."},
        {"hash of 33 bytes", [](auto &l) { l.public_locator_hash_b64 = QString::fromLatin1(QByteArray(33, 'a').toBase64()); },
         "Vault share locator hash is invalid."},
        {"hash outside the alphabet", [](auto &l) { l.public_locator_hash_b64.replace(0, 1, QLatin1Char('-')); },
         "Vault share locator hash is invalid."},
        {"a locator of another hash",
         [](auto &l) {
             // A well-formed wrapping, but not made with the key derived from this vault key and
             // hash. The case in which the unwrapping succeeds and only the hash differs is built
             // separately after the loop.
             l.management_locator_wrapped_b64 = vault::wrap_vault_key_b64(
                 vault::Key32{}, vault::Key32{});
         },
         nullptr},
        {"a query", [](auto &l) { l.public_base_url += QStringLiteral("?a=1"); }, "Vault share public base URL is invalid."},
        {"a fragment", [](auto &l) { l.public_base_url += QStringLiteral("#f"); }, "Vault share public base URL is invalid."},
        {"user information", [](auto &l) { l.public_base_url = QStringLiteral("https://me@share.example.test"); },
         "Vault share public base URL is invalid."},
        {"another scheme", [](auto &l) { l.public_base_url = QStringLiteral("ftp://share.example.test"); },
         "Vault share public base URL is invalid."},
        {"http on a remote host", [](auto &l) { l.public_base_url = QStringLiteral("http://share.example.test"); },
         "Vault share public base URL is invalid."},
        {"empty", [](auto &l) { l.public_base_url.clear(); }, "Vault share public base URL is invalid."},
    };
    for (const Case &c : cases) {
        // Every case starts again from the good link, so changes do not add up, and the id stays
        // the same, so the lookup still finds it.
        vault::VaultShareLink changed = good;
        c.change(changed);
        a->state().share_links = {changed};
        const QJsonObject answer = resolve(*a, good.id);
        EXPECT_FALSE(answer.value(QStringLiteral("ok")).toBool()) << c.label;
        const QString expected = c.error ? QString::fromLatin1(c.error) : QString();
        if (c.error) {
            EXPECT_EQ(answer.value(QStringLiteral("error")).toString(), expected) << c.label;
        } else {
            EXPECT_FALSE(answer.value(QStringLiteral("error")).toString().isEmpty()) << c.label;
        }
        // A refusal must not hand out a partly checked URL next to its error.
        EXPECT_FALSE(answer.contains(QStringLiteral("share_url"))) << c.label;
    }
    // The locator unwraps but hashes to another value than the one listed.
    vault::VaultShareLink mismatched = good;
    const vault::Key32 stranger = vault::generate_vault_share_public_locator();
    const vault::Key32 listed_hash = key_of(good.public_locator_hash_b64);
    // The wrapping key is the right one for this vault and the listed hash, so the unwrapping
    // succeeds. Only hashing the recovered locator and comparing it with the listed hash can
    // reveal the swap. Dereferencing vault_key requires the agent to be unlocked at this point.
    mismatched.management_locator_wrapped_b64 = vault::wrap_vault_key_b64(
        vault::derive_vault_share_management_locator_wrap_key(*a->state().vault_key, listed_hash), stranger);
    a->state().share_links = {mismatched};
    EXPECT_EQ(resolve(*a, good.id).value(QStringLiteral("error")).toString(),
              QStringLiteral("Vault share locator verification failed."));
    // A base with a path keeps it, without its trailing slashes.
    vault::VaultShareLink with_path = good;
    // Two trailing slashes, so that removing just one would show: "/files//" has to become
    // "/files/vault-share/" with a single slash between.
    with_path.public_base_url = QStringLiteral("https://share.example.test/files//");
    a->state().share_links = {with_path};
    EXPECT_TRUE(resolve(*a, good.id).value(QStringLiteral("share_url")).toString().startsWith(
        QStringLiteral("https://share.example.test/files/vault-share/")));
    // A good link is put back so that the unknown id is searched for in a list that has an entry.
    a->state().share_links = {good};
    EXPECT_EQ(resolve(*a, QStringLiteral("unknown")).value(QStringLiteral("error")).toString(),
              QStringLiteral("That share link is not available."));
}

TEST_F(AgentVaultShareLinksTest, AFileAndAFolderAreSharedWithTheirCurrentFilesAndOpenForTheGuest)
{
    // The name holds two characters that are unsafe in a path. Each is replaced by an underscore
    // while the space stays, so the guest sees "a_ b_.txt".
    auto a_txt = seed.upload_file(ada, v, taxes_folder.object_id, QStringLiteral("a: b?.txt"), "first file");
    ASSERT_TRUE(a_txt) << seed.last_error().toStdString();
    auto pending = seed.upload_file(ada, v, taxes_folder.object_id, QStringLiteral("gone.txt"), "pending");
    ASSERT_TRUE(pending) << seed.last_error().toStdString();
    auto a = agent(QStringLiteral("create"));
    ASSERT_TRUE(open(*a));
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.browse"),
                                       QJsonObject{{QStringLiteral("object_id"), taxes_folder.object_id}})));
    QString receipts;
    for (const vault::VaultEntry &entry : a->state().browser.entries) {
        if (entry.name == QLatin1String("Receipts 2025"))
            receipts = entry.object_id;
    }
    ASSERT_FALSE(receipts.isEmpty());
    // The test does not browse into this subfolder, so the file can reach the link only if
    // creation walks the tree below Taxes by itself.
    auto deep = seed.upload_file(ada, v, receipts, QStringLiteral("deep.bin"), "deep bytes");
    ASSERT_TRUE(deep) << seed.last_error().toStdString();
    // The mutation service of this agent trashes one file of the folder.
    // (Pending entries are left out of the link.)
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.deleteEntries"),
                                       QJsonObject{{QStringLiteral("object_ids"), QJsonArray{pending->object_id}}})));
    // Creation accepts only what the browser currently shows, so the view returns to the root,
    // where both the report and the Taxes folder are listed.
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.browse"),
                                       QJsonObject{{QStringLiteral("object_id"), v.root_object_id}})));
    // The report may already be the target of a seeded link. Remembering the earlier ids is what
    // allows the new link to be picked out below.
    QStringList seeded_links;
    for (const vault::VaultShareLink &link : a->state().share_links)
        seeded_links.append(link.id);

    host.service().clear_requests();
    const QJsonObject file_link =
        create(*a, report.object_id, {{QStringLiteral("expires_in_days"), -3}, {QStringLiteral("max_downloads"), 2.5}});
    ASSERT_TRUE(VaultAgent::ok(file_link)) << text(file_link).toStdString();
    EXPECT_EQ(a->internal_methods.last(), QStringLiteral("vault.refreshShareLinks")) << "the reply is the fresh list";
    // The creation request is the first one on this path since the requests were cleared; the
    // reload of the list comes after it.
    const QJsonObject sent =
        QJsonDocument::fromJson(host.service().requests_to(links_path()).front().body).object();
    // Values that make no sense are sent as 0: -3 days is not passed on, and 2.5 downloads is not
    // cut to 2. The default of -1 separates a sent 0 from a missing field, and toInt also returns
    // it for a number that is not whole.
    EXPECT_EQ(sent.value(QStringLiteral("expires_in_days")).toInt(-1), 0);
    EXPECT_EQ(sent.value(QStringLiteral("max_downloads")).toInt(-1), 0);
    EXPECT_EQ(sent.value(QStringLiteral("items")).toArray().size(), 1);
    EXPECT_FALSE(sent.contains(QStringLiteral("fragment_secret")));
    // No request body since the clearing may contain the file's name in plain text; the name
    // leaves the client only in sealed form.
    for (const devservice::DevRequest &request : host.service().requests())
        EXPECT_FALSE(request.body.contains("report")) << request.path.toStdString();
    EXPECT_FALSE(VaultAgent::vault_of(file_link).value(QStringLiteral("share_links")).toArray().isEmpty());
    // The blanks around the id check that creation trims it, as resolution does.
    const QJsonObject folder_link = create(*a, QStringLiteral(" %1 ").arg(taxes_folder.object_id));
    ASSERT_TRUE(VaultAgent::ok(folder_link)) << text(folder_link).toStdString();

    // The URLs open for a guest: the file alone under its name, the folder's current files
    // under safe paths, the pending one left out.
    QString file_link_id;
    for (const vault::VaultShareLink &link : a->state().share_links) {
        if (link.target_object_id == report.object_id && !seeded_links.contains(link.id))
            file_link_id = link.id;
    }
    ASSERT_FALSE(file_link_id.isEmpty());
    const QString folder_link_id = listed_id(a->state(), taxes_folder.object_id);
    ASSERT_FALSE(folder_link_id.isEmpty());
    const QJsonObject file_url = resolve(*a, file_link_id);
    ASSERT_TRUE(file_url.value(QStringLiteral("ok")).toBool());
    QJsonObject stored_file_link;
    for (const QJsonValue &link : host.service().vault_state(v.vault_id).value(QStringLiteral("share_links")).toArray()) {
        if (link.toObject().value(QStringLiteral("id")).toString() == file_link_id)
            stored_file_link = link.toObject();
    }
    // A file shared by itself has its bare name as path, while the items of a shared folder start
    // with that folder's name. Comparing whole maps also proves that nothing extra was shared,
    // such as the trashed gone.txt. The outer parentheses keep the macro from splitting the
    // initialiser at its commas.
    EXPECT_EQ(open_as_guest(stored_file_link, file_url.value(QStringLiteral("share_url")).toString()),
              (QMap<QString, QByteArray>{{QStringLiteral("report.pdf"), QByteArray("contents")}}));
    const QJsonObject folder_url = resolve(*a, folder_link_id);
    ASSERT_TRUE(folder_url.value(QStringLiteral("ok")).toBool());
    // The stored link and the resolved one are both found as the first for this folder. They must
    // be the same link, or the locator check in open_as_guest fails.
    EXPECT_EQ(open_as_guest(stored_link(taxes_folder.object_id), folder_url.value(QStringLiteral("share_url")).toString()),
              (QMap<QString, QByteArray>{{QStringLiteral("Taxes/a_ b_.txt"), QByteArray("first file")},
                                         {QStringLiteral("Taxes/Receipts 2025/deep.bin"), QByteArray("deep bytes")}}));

    // Revoked once, it is listed revoked.
    const QJsonObject revoked = a->call(QStringLiteral("vault.revokeShareLink"),
                                        QJsonObject{{QStringLiteral("share_link_id"), folder_link_id}});
    ASSERT_TRUE(VaultAgent::ok(revoked)) << text(revoked).toStdString();
    // A revoked link stays in the list with its flag set instead of disappearing, so both the id
    // and the flag are checked.
    bool listed_revoked = false;
    for (const vault::VaultShareLink &link : a->state().share_links)
        listed_revoked = listed_revoked || (link.id == folder_link_id && link.is_revoked);
    EXPECT_TRUE(listed_revoked);
    // Revoking is not repeatable: the second attempt is reported as an error and not as a silent
    // success.
    const QJsonObject again = a->call(QStringLiteral("vault.revokeShareLink"),
                                      QJsonObject{{QStringLiteral("share_link_id"), folder_link_id}});
    EXPECT_FALSE(VaultAgent::ok(again));
    EXPECT_EQ(text(again), QStringLiteral("Could not revoke Vault share link."));
}

TEST_F(AgentVaultShareLinksTest, CreationRefusesBadTargetsAndHostileDownloadRepliesAndCreatesNothing)
{
    auto a = agent(QStringLiteral("refusals"));
    EXPECT_EQ(text(a->call(QStringLiteral("vault.revokeShareLink"), QJsonObject{{QStringLiteral("share_link_id"), QStringLiteral(" ")}})),
              QStringLiteral("Select a share link to revoke."));
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(a->settle());
    EXPECT_EQ(text(create(*a, report.object_id)), QStringLiteral("Unlock key material before sharing."));
    ASSERT_TRUE(open(*a));
    auto empty_folder = seed.folder(ada, v, QString(), QStringLiteral("Only old things"));
    ASSERT_TRUE(empty_folder);
    auto old = seed.upload_file(ada, v, empty_folder->object_id, QStringLiteral("old.txt"), "old");
    ASSERT_TRUE(old);
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.browse"),
                                       QJsonObject{{QStringLiteral("object_id"), empty_folder->object_id}})));
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.deleteEntries"),
                                       QJsonObject{{QStringLiteral("object_ids"), QJsonArray{old->object_id}}})));
    // This has to run while the folder is still being browsed. Once the root is shown, the trashed
    // file is no longer among the entries, and the answer would be the one for an item that is not
    // shown.
    EXPECT_EQ(text(create(*a, old->object_id)), QStringLiteral("Restore this item before sharing it."));
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.browse"),
                                       QJsonObject{{QStringLiteral("object_id"), v.root_object_id}})));
    EXPECT_EQ(text(create(*a, QStringLiteral("not-shown"))), QStringLiteral("Select a Vault file or folder to share."));
    // The folder itself can be selected, but its only file is in the trash, so the walk ends with
    // nothing to share.
    EXPECT_EQ(text(create(*a, empty_folder->object_id)),
              QStringLiteral("The selected item does not contain any current files to share."));

    // A listing whose file lost its format expectation (made before the keys were open).
    vault::VaultEntry *listed = nullptr;
    // The pointer refers into the agent's own entries so that one flag can be changed in place. It
    // holds only while that list is not rebuilt, so no call that reloads the browser may come
    // before the entry is restored.
    for (vault::VaultEntry &entry : a->state().browser.entries) {
        if (entry.object_id == report.object_id)
            listed = &entry;
    }
    ASSERT_NE(listed, nullptr);
    const vault::VaultEntry kept = *listed;
    listed->has_authenticated_format_expectation = false;
    EXPECT_EQ(text(create(*a, report.object_id)), QStringLiteral("Refresh and unlock every Vault file before sharing it."));
    *listed = kept;

    // The service's real prepare-download reply with one field changed.
    struct Hostile
    {
        const char *label;
        QJsonObject patch;
        const char *error;
    };
    // Each entry is paired with its own message, which shows which check refused it. The
    // substituted tag is valid base64 of 32 bytes, so it is turned down for its value and not for
    // being unreadable.
    const Hostile hostile[] = {
        {"another object", {{QStringLiteral("object_id"), taxes_folder.object_id}},
         "Vault download response did not match the requested object."},
        {"format version 2", {{QStringLiteral("encrypted_file_format"), QJsonObject{{QStringLiteral("format_version"), 2}}}},
         "Vault share download format descriptor is invalid."},
        {"another tag",
         {{QStringLiteral("encrypted_file_format"),
           QJsonObject{{QStringLiteral("manifest_auth_tag_b64"), QString::fromLatin1(QByteArray(32, 'x').toBase64())}}}},
         "Vault V1 encrypted-file format downgrade detected."},
    };
    // Counted before the loop and compared after it, so a link left behind by any of the refused
    // attempts would show.
    const qsizetype links_before =
        host.service().vault_state(v.vault_id).value(QStringLiteral("share_links")).toArray().size();
    for (const Hostile &h : hostile) {
        DevFault fault;
        fault.patch = h.patch;
        host.service().queue_fault(prepare_path(), fault);
        host.service().clear_requests();
        const QJsonObject refused = create(*a, report.object_id);
        EXPECT_FALSE(VaultAgent::ok(refused)) << h.label;
        EXPECT_EQ(text(refused), QString::fromLatin1(h.error)) << h.label;
        // Exactly one request means that the queued fault was used up by this attempt and cannot
        // spill over into the next case.
        EXPECT_EQ(host.service().requests_to(prepare_path()).size(), 1) << h.label;
        // The reply is checked before anything is sent to create the link, so a refusal leaves
        // nothing to undo on the service.
        EXPECT_TRUE(host.service().requests_to(links_path()).isEmpty()) << h.label;
    }
    EXPECT_EQ(host.service().vault_state(v.vault_id).value(QStringLiteral("share_links")).toArray().size(), links_before);
    EXPECT_FALSE(a->state().action_busy);
}

// An unlock starts a load of the list by itself: one the user's new link overtakes must not
// land afterwards and take the link out of the list it was just put in.
TEST_F(AgentVaultShareLinksTest, AListLoadedBeforeANewLinkLandingAfterItKeepsTheLink)
{
    auto a = agent(QStringLiteral("overtaken"));
    ASSERT_TRUE(open(*a));
    // Reads the agent's list anew on each call. Sets are used so that the order of the links does
    // not matter and the new one can be found by subtraction.
    const auto ids = [&a] {
        QSet<QString> listed;
        for (const vault::VaultShareLink &link : a->state().share_links)
            listed.insert(link.id);
        return listed;
    };
    const QSet<QString> before = ids();
    // Its answer is made as the request arrives, and only its first bytes go out until released.
    DevFault held;
    held.hold_after_bytes = 8;
    host.service().clear_requests();
    // open() has settled the agent, so the next request to this path is the stale load started
    // below, and that is the one held back. The creation sends to the same path later and is not
    // delayed.
    host.service().queue_fault(links_path(), held);
    // start returns without waiting for the reply, which is what lets a second call run while this
    // one is held.
    const auto stale = a->start(QStringLiteral("vault.refreshShareLinks"));
    // The creation must wait until the service has received the load. Otherwise the held answer
    // might already contain the new link, and the test would prove nothing.
    ASSERT_TRUE(vf::test_support::wait_until([&] { return host.service().requests_to(links_path()).size() >= 1; },
                                             30000));

    const QJsonObject created = create(*a, report.object_id);
    ASSERT_TRUE(VaultAgent::ok(created)) << text(created).toStdString();
    const QSet<QString> added = ids() - before;
    ASSERT_EQ(added.size(), 1);
    const QString link_id = *added.begin();
    // Confirms the order under test: the creation has finished while the older answer is still on
    // its way.
    ASSERT_FALSE(stale->has_value()) << "the older load is still held";

    host.service().release_held();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return stale->has_value(); }, 30000));
    // The overtaken load still ends as a success for its caller; it just must not put its older
    // list over the newer one.
    EXPECT_TRUE(VaultAgent::ok(**stale));
    EXPECT_TRUE(ids().contains(link_id));
    EXPECT_FALSE(a->state().share_links_loading);
    const QJsonObject resolved = resolve(*a, link_id);
    EXPECT_TRUE(resolved.value(QStringLiteral("ok")).toBool())
        << resolved.value(QStringLiteral("error")).toString().toStdString();

    // A load asked for after the new link's lands as usual.
    host.service().clear_requests();
    // Ignoring an overtaken load must not stop later ones: this refresh has to send its own
    // request and its list has to take effect.
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.refreshShareLinks"))));
    EXPECT_EQ(host.service().requests_to(links_path()).size(), 1);
    EXPECT_EQ(ids(), before + QSet<QString>{link_id});
}

// A listing is outside input: one that names a folder being walked among its own descendants
// ends the walk, and a child answered as an older version is never offered to the guest.
TEST_F(AgentVaultShareLinksTest, AHostileOrStaleListingSharesOnlyWhatIsCurrent)
{
    // Everything is uploaded before the agent opens the vault, so both top-level folders are
    // already in the listing from which creation picks its target.
    auto album = seed.folder(ada, v, QString(), QStringLiteral("Album"));
    ASSERT_TRUE(album) << seed.last_error().toStdString();
    auto inner = seed.folder(ada, v, album->object_id, QStringLiteral("Inner"));
    ASSERT_TRUE(inner) << seed.last_error().toStdString();
    auto kept = seed.upload_file(ada, v, album->object_id, QStringLiteral("kept.txt"), "kept");
    auto older = seed.upload_file(ada, v, album->object_id, QStringLiteral("older.txt"), "older");
    auto deep = seed.upload_file(ada, v, inner->object_id, QStringLiteral("deep.txt"), "deep");
    auto lone = seed.folder(ada, v, QString(), QStringLiteral("Lone"));
    ASSERT_TRUE(kept && older && deep && lone) << seed.last_error().toStdString();
    auto only = seed.upload_file(ada, v, lone->object_id, QStringLiteral("only.txt"), "only");
    ASSERT_TRUE(only) << seed.last_error().toStdString();
    auto a = agent(QStringLiteral("hostile"));
    ASSERT_TRUE(open(*a));
    const qsizetype links_before =
        host.service().vault_state(v.vault_id).value(QStringLiteral("share_links")).toArray().size();

    struct Cycle
    {
        const char *label;
        QString listed; // the folder whose listing names the shared folder as its child
    };
    // In the first case Album lists itself. In the second the path is Album, Inner, Album, which a
    // check against the direct parent alone would miss.
    const Cycle cycles[] = {
        {"the shared folder among its own children", album->object_id},
        {"the shared folder below its own subfolder", inner->object_id},
    };
    for (const Cycle &c : cycles) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(host.service().vault_listing_faults(v.vault_id, c.listed, QStringLiteral("inject"),
                                                        album->object_id));
        host.service().clear_requests();
        const QJsonObject refused = create(*a, album->object_id);
        EXPECT_FALSE(VaultAgent::ok(refused));
        // A loop makes the whole share fail; the files found up to that point are not shared as a
        // partial result.
        EXPECT_EQ(text(refused), QStringLiteral("Could not inspect the shared folder."));
        EXPECT_TRUE(host.service().requests_to(links_path()).isEmpty());
        EXPECT_TRUE(host.service().requests_to(prepare_path()).isEmpty()) << "no file key unwrapped";
        EXPECT_FALSE(a->state().action_busy);
        // Lifts the listing fault again so that the next case runs with its own fault only.
        ASSERT_TRUE(host.service().vault_listing_faults(v.vault_id, c.listed, QString()));
    }
    EXPECT_EQ(host.service().vault_state(v.vault_id).value(QStringLiteral("share_links")).toArray().size(),
              links_before);

    // An older version listed in the shared tree stays out of the link; the rest is shared.
    ASSERT_TRUE(host.service().vault_listing_faults(v.vault_id, album->object_id, QStringLiteral("not_current"),
                                                    older->object_id));
    host.service().clear_requests();
    // Unlike a loop, an entry that is not current does not stop the share: it is left out and the
    // rest goes through.
    const QJsonObject shared = create(*a, album->object_id);
    ASSERT_TRUE(VaultAgent::ok(shared)) << text(shared).toStdString();
    // Guards the front() below, which must not be called on an empty list of requests.
    ASSERT_FALSE(host.service().requests_to(links_path()).isEmpty());
    QSet<QString> items;
    for (const QJsonValue &item :
         QJsonDocument::fromJson(host.service().requests_to(links_path()).front().body)
             .object()
             .value(QStringLiteral("items"))
             .toArray())
        items.insert(item.toObject().value(QStringLiteral("object_id")).toString());
    // Both the file directly in Album and the one in its subfolder are sent, and older.txt is not.
    // Comparing the exact set would also catch an item that should not be there.
    EXPECT_EQ(items, (QSet<QString>{kept->object_id, deep->object_id}));
    ASSERT_TRUE(host.service().vault_listing_faults(v.vault_id, album->object_id, QString()));

    // A folder whose one file is not current has nothing to share, and sends nothing.
    ASSERT_TRUE(host.service().vault_listing_faults(v.vault_id, lone->object_id, QStringLiteral("not_current"),
                                                    only->object_id));
    host.service().clear_requests();
    const QJsonObject empty = create(*a, lone->object_id);
    EXPECT_FALSE(VaultAgent::ok(empty));
    EXPECT_EQ(text(empty), QStringLiteral("The selected item does not contain any current files to share."));
    EXPECT_TRUE(host.service().requests_to(links_path()).isEmpty());
    // With nothing left after the walk, creation stops before it prepares a download, just as it
    // does after a loop.
    EXPECT_TRUE(host.service().requests_to(prepare_path()).isEmpty());
}

} // namespace vorlen::desktop::agent_detail::agent_vault_share_links_test
