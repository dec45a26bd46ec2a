/*
 * Gives vault tests a service, two accounts with open sessions, and a blocking HTTP round trip
 * that returns status, headers and parsed JSON. Free functions build request bodies from seed
 * characters, vault_request sends one and waits for the reply, and the fixture picks the listener
 * by region and adds the generation header to writes. Requests travel over HTTP, while accounts,
 * generations and stored state are reached directly on the service object in the same process. A
 * derived fixture must call this SetUp first, because its requests need the sessions opened there.
 */
#pragma once

#include "tools/devservice/dev_service_test_support.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

// Raw HTTP against the vault API, with bodies built by hand: the service is checked on its own
// terms, with opaque values of the right sizes instead of real cryptography.
namespace vorlen::devservice::test {

// A reply that is not valid JSON leaves document null, so object() is empty and error() gives an
// empty string; raw still holds the bytes for the failure message.
struct Answer
{
    int status = 0;
    QJsonDocument document;
    QByteArray raw;
    QList<std::pair<QByteArray, QByteArray>> headers;

    [[nodiscard]] QJsonObject object() const { return document.object(); }
    [[nodiscard]] QString error() const { return object().value("error").toString(); }
    [[nodiscard]] QByteArray header(const QByteArray &name) const
    {
        // HTTP header names ignore case, so the match does too. The first match wins, and a
        // missing header looks the same as one with an empty value.
        for (const auto &[key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        }
        return {};
    }
};

// bytes is the size after decoding, not the length of the text: b64(32, 'a') is 32 bytes of 'a',
// written as 44 base64 characters.
inline QString b64(int bytes, char fill)
{
    return QString::fromLatin1(QByteArray(bytes, fill).toBase64());
}

// Equal seeds give equal tokens, so two entries made with one seed carry the same lookup token;
// use different seeds where names must differ.
inline QString name_token(char seed)
{
    return b64(32, seed);
}

// Only the generation and the ciphertext vary. The nonce is the same in every envelope, so it
// cannot tell two of them apart.
inline QJsonObject envelope(int generation, char seed = 'e')
{
    return { { "ciphertext_b64", b64(40, seed) }, { "nonce_b64", b64(12, 'n') },
        { "metadata_wrapped_key_b64", "" }, { "metadata_key_version", 1 },
        { "metadata_generation", generation }, { "metadata_schema_version", 1 },
        { "metadata_aead_alg", 2 }, { "metadata_key_source", 1 }, { "metadata_wrap_algorithm", 0 },
        { "metadata_recipient_key_version", 0 } };
}

// Callers here pass the parent's object id as scope, so it agrees with parent_object_id in the
// same body.
inline QJsonObject search_index(const QString &scope, const QStringList &tokens)
{
    return { { "index_version", 1 }, { "normalization_version", 1 }, { "scope_object_id", scope },
        { "tokens_b64", QJsonArray::fromStringList(tokens) } };
}

inline QJsonObject user_key_group()
{
    return { { "umk_wrap_algorithm", 1 }, { "umk_salt_b64", b64(16, 's') },
        { "wrapped_umk_b64", b64(72, 'u') }, { "wrapped_recovery_umk_b64", b64(72, 'r') },
        { "wrapped_access_private_key_b64", b64(104, 'p') },
        { "access_public_key_b64", b64(1184, 'k') }, { "access_key_algorithm", 2 } };
}

// base is a copy, so the caller's object stays as it was. For a key in both, the value from more
// wins, which lets a test replace one field of a full body.
inline QJsonObject merged(QJsonObject base, const QJsonObject &more)
{
    for (auto it = more.begin(); it != more.end(); ++it)
        base.insert(it.key(), it.value());
    return base;
}

// Removing a key that is not there changes nothing, so a misspelt key gives back the full body.
inline QJsonObject without(QJsonObject base, const QString &key)
{
    base.remove(key);
    return base;
}

inline QJsonObject create_vault_body(const QString &name, bool with_user_keys)
{
    QJsonObject body { { "name", name }, { "display_name", name }, { "is_vault_intake", false },
        { "metadata_privacy_mode", "encrypted_names_v1" }, { "encrypted_names_enabled", true },
        { "encrypted_metadata", envelope(1, 'v') }, { "name_lookup_token_b64", name_token('v') },
        { "root_dir_key_wrap_version", 1 }, { "wrapped_root_dir_key_b64", b64(72, 'd') } };
    return with_user_keys ? merged(body, user_key_group()) : body;
}

struct Options
{
    QString generation; // the generation header; empty: none
    QByteArray release = "desktop/3";
    QByteArray content_type = "application/json";
    QString region = QStringLiteral("EU"); // one store stands behind every region's listener
};

// One vault API request as the desktop client sends it; only the cookie named goes out.
inline Answer vault_request(QNetworkAccessManager &nam, const QUrl &base, const QByteArray &method,
    const QString &path, const QByteArray &cookie, const std::optional<QJsonObject> &body = std::nullopt,
    const Options &options = Options {}, const QByteArray &raw_body = {})
{
    QNetworkRequest request(base.resolved(QUrl(path)));
    // Only the cookie a test names goes out; the manager's own jar stays out of it.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // An empty cookie leaves the header out: the request has no session at all, not a blank
    // session id.
    if (!cookie.isEmpty())
        request.setRawHeader("Cookie", "vf_sid=" + cookie);
    if (!options.release.isEmpty())
        request.setRawHeader("X-VorlenFile-Client-Release", options.release);
    if (!options.generation.isEmpty())
        request.setRawHeader("X-VorlenFile-Vault-Authorization-Generation", options.generation.toLatin1());
    // raw_body carries payloads a QJsonObject cannot express, such as broken JSON; body replaces
    // it when both are given.
    QByteArray payload = raw_body;
    if (body)
        payload = QJsonDocument(*body).toJson(QJsonDocument::Compact);
    // An empty raw_body counts as no body and gets no content type, while an empty JSON object is
    // still sent as {} with one.
    if (body || !raw_body.isEmpty())
        request.setRawHeader("Content-Type", options.content_type);
    QNetworkReply *reply = nam.sendCustomRequest(request, method, payload);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit); // a guard, never the expected path
    // A finished reply does not emit finished again, so entering the loop then would wait out the
    // ten-second timer.
    if (!reply->isFinished())
        loop.exec();
    Answer answer;
    // If the guard fires before any response head came, there is no status attribute and toInt()
    // gives 0, which matches no expected status.
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.raw = reply->readAll();
    answer.document = QJsonDocument::fromJson(answer.raw);
    answer.headers = reply->rawHeaderPairs();
    // The caller owns the reply. Everything needed has been copied into answer, which can outlive
    // it.
    reply->deleteLater();
    return answer;
}

// root is the object id to use as parent for entries at the top level of the vault.
struct MadeVault
{
    QString id;
    QString root;
};

class VaultServiceTest : public DevServiceTest
{
protected:
    void SetUp() override
    {
        DevServiceTest::SetUp();
        // The service takes its time from clock, so storing a new value there moves that time
        // without waiting. It is set before the sessions are opened.
        service().set_clock([this] { return clock.load(); });
        ann = add("ann");
        bob = add("bob");
    }

    DevService &service() { return host.service(); }

    // Opens the session directly on the service, with no login request, even for an account with a
    // TOTP secret. The result is the value for the vf_sid cookie.
    QByteArray add(const QString &name, const QByteArray &totp = {}, const QStringList &recovery = {})
    {
        DevAccount account;
        account.username = name;
        account.email = name + "@example.test";
        account.password = name + "-password";
        account.totp_secret = totp;
        account.recovery_codes = recovery;
        service().add_account(account);
        return service().open_session(name).toUtf8();
    }

    // Adds no generation by itself: a test that wants a missing or outdated one calls this with
    // its own Options instead of write().
    Answer send(const QByteArray &method, const QString &path, const QByteArray &cookie,
        const std::optional<QJsonObject> &body = std::nullopt, const Options &options = Options {},
        const QByteArray &raw_body = {})
    {
        return vault_request(nam, host.base_url(options.region), method, path, cookie, body, options, raw_body);
    }

    // A write to an existing vault, with its current generation.
    Answer write(const QByteArray &method, const QString &path, const QByteArray &cookie,
        const QJsonObject &body, const QString &vault_id)
    {
        Options options;
        // Looked up for each write, because a value kept from earlier may no longer be current.
        options.generation = generation_of(vault_id);
        return send(method, path, cookie, body, options);
    }

    QString generation_of(const QString &vault_id)
    {
        return service().vault_authorization_generation(vault_id);
    }

    MadeVault create_vault(const QByteArray &cookie, const QJsonObject &body)
    {
        const Answer made = send("POST", "/api/v1/vaults", cookie, body);
        // EXPECT records the failure and goes on, so after a refused create the returned ids are
        // empty.
        EXPECT_EQ(made.status, 201) << made.raw.toStdString();
        return { made.object().value("id").toString(), made.object().value("root_object_id").toString() };
    }

    QString create_folder(const QByteArray &cookie, const MadeVault &vault, const QString &parent,
        char seed, const QStringList &tokens = {})
    {
        // The client chooses the id and sends it as client_object_id, so it is returned without
        // reading the reply, even if the create failed.
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const Answer made = write("POST", folders_path(vault), cookie,
            folder_body(parent, id, seed, tokens), vault.id);
        EXPECT_EQ(made.status, 201) << made.raw.toStdString();
        return id;
    }

    // With no tokens given, the search index holds just the token made from seed, the same one
    // used for the name lookup.
    static QJsonObject folder_body(const QString &parent, const QString &id, char seed, const QStringList &tokens = {})
    {
        return { { "parent_object_id", parent }, { "client_object_id", id },
            { "encrypted_metadata", envelope(1, seed) }, { "name_lookup_token_b64", name_token(seed) },
            { "name_lookup_token_version", 1 },
            { "search_index", search_index(parent, tokens.isEmpty() ? QStringList { name_token(seed) } : tokens) } };
    }

    static QString folders_path(const MadeVault &vault)
    {
        return "/api/v1/vaults/" + vault.id + "/folders";
    }

    QJsonObject object_state(const QString &vault_id, const QString &object_id)
    {
        for (const QJsonValue &object : service().vault_state(vault_id).value("objects").toArray()) {
            if (object.toObject().value("id").toString() == object_id)
                return object.toObject();
        }
        // An empty object means the id is not in the vault, so a test can check absence with
        // isEmpty().
        return {};
    }

    // A refusal: its status and code, the devservice's own message, and nothing stored changed.
    void expect_refused(const Answer &answer, int status, const QString &code, const QJsonObject &before,
        const char *name)
    {
        EXPECT_EQ(answer.status, status) << name << ": " << answer.raw.toStdString();
        EXPECT_EQ(answer.error(), code) << name;
        EXPECT_TRUE(answer.object().value("message").toString().startsWith("devservice: ")) << name;
        // before must come from vault_state() without an id, taken ahead of the request: the
        // comparison covers the state of all vaults, not just the one addressed.
        EXPECT_EQ(service().vault_state(), before) << name;
    }

    std::atomic<std::int64_t> clock { 1800000000 };
    QNetworkAccessManager nam;
    // ann and bob hold session values, not user names; pass them as the cookie argument.
    QByteArray ann;
    QByteArray bob;
};

} // namespace vorlen::devservice::test
