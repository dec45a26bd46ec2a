#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>
#include <utility>

namespace vorlen::native {
class SerializedHttpClient;
}

// A cloud-transfer sender and recipient driven request by request, built from the client's own
// protocol code (descriptors, final manifests, capabilities) so the service is exercised with
// real documents. Every call is one blocking request; redirects are never followed, so a test
// can walk the service through any sequence, wrong ones included.
namespace vorlen::test {

struct CloudPeerFile
{
    QString file_id; // made when empty
    QString name;
    qint64 size = 0;
    QString parent_id; // version 2 only
};

// Everything a sender makes before it creates a transfer.
struct CloudPeerTransfer
{
    QString transfer_id;
    QByteArray job_key; // 32 bytes
    QString locator; // 22 characters
    int version = 1;
    int frames_per_segment = 32;
    QJsonObject descriptor; // canonical
    QString encrypted_descriptor; // unpadded base64url
    QString locator_hash;
    QByteArray recipient_capability;
    QString recipient_capability_text; // unpadded base64url
    QString recipient_capability_hash;
    QUrl link; // <origin>/dl#cloud=v<version>&j=<locator>&k=<job key>
};

struct CloudPeerReply
{
    int status = 0;
    QJsonObject body;
    QByteArray raw;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray header(const QByteArray &name) const;
};

// What a request carries besides its route: at most one of each, by design of the test.
struct CloudPeerCredentials
{
    QString cookie; // the session cookie's value
    QString bearer; // a receive session token
};

class CloudScriptedPeer
{
public:
    CloudScriptedPeer();
    ~CloudScriptedPeer();
    CloudScriptedPeer(const CloudScriptedPeer &) = delete;
    CloudScriptedPeer &operator=(const CloudScriptedPeer &) = delete;

    // A transfer of `files` (version 1), or with `directories` (version 2; files may then be
    // empty). Nothing when the client's protocol code refuses the descriptor.
    static std::optional<CloudPeerTransfer> make_transfer(const QList<CloudPeerFile> &files,
        const QUrl &link_origin, const QJsonArray &directories = {}, int frames_per_segment = 32);
    // A fresh receive session token: 32 random bytes, unpadded base64url.
    static QString make_session_token();
    // The create body: `choices` (funding, workspace_id, friendly_name, password,
    // retention_seconds and the optional keys) with the bound keys and both hashes.
    static QJsonObject create_body(const CloudPeerTransfer &transfer, const QJsonObject &choices);
    // The seal body of the final manifest with each file's commitment (file id -> 64 hex; a file
    // left out gets the initial commitment).
    static std::optional<QJsonObject> seal_body(
        const CloudPeerTransfer &transfer, const QHash<QString, QString> &commitments = {});
    // {locator_hash, recipient_capability, password}, and the token when given.
    static QJsonObject recipient_body(const CloudPeerTransfer &transfer, const QString &password,
        const QString &session_token = QString());

    // One request. `path` carries its query; a body is sent as compact JSON with
    // "Content-Type: application/json" unless `content_type` says otherwise.
    CloudPeerReply call(const QUrl &origin, const QByteArray &method, const QString &path,
        const CloudPeerCredentials &credentials = {}, const std::optional<QJsonObject> &body = {},
        const QByteArray &content_type = "application/json");
    CloudPeerReply call_raw(const QUrl &origin, const QByteArray &method, const QString &path,
        const CloudPeerCredentials &credentials, const QByteArray &body,
        const QByteArray &content_type);

    // The control routes, as a client sends them.
    CloudPeerReply options(const QUrl &origin, const QString &cookie, const QString &query = {});
    CloudPeerReply create(const QUrl &origin, const QString &cookie, const QJsonObject &body);
    CloudPeerReply seal(const QUrl &origin, const QString &cookie, const QString &transfer_id,
        const QJsonObject &body);
    CloudPeerReply revoke(const QUrl &origin, const QString &cookie, const QString &transfer_id,
        const QString &query = {});
    CloudPeerReply bootstrap(const QUrl &origin, const QString &locator_hash);
    CloudPeerReply descriptor(
        const QUrl &origin, const CloudPeerTransfer &transfer, const QString &password = {});
    CloudPeerReply receive(const QUrl &origin, const CloudPeerTransfer &transfer,
        const QString &session_token, const QString &password = {});
    CloudPeerReply release(const QUrl &origin, const CloudPeerTransfer &transfer,
        const QString &session_token, const QString &password = {});
    CloudPeerReply final_inventory(
        const QUrl &origin, const QString &transfer_id, const QString &session_token);
    CloudPeerReply saved(const QUrl &origin, const QString &transfer_id,
        const QString &session_token, const QString &final_commitment_hash);
    CloudPeerReply list(const QUrl &origin, const QString &cookie, const QString &query = {});
    CloudPeerReply get(const QUrl &origin, const QString &cookie, const QString &transfer_id,
        const QString &query = {});
    CloudPeerReply rename(const QUrl &origin, const QString &cookie, const QString &transfer_id,
        const QString &friendly_name);
    CloudPeerReply extend(
        const QUrl &origin, const QString &cookie, const QString &transfer_id, qint64 expires_at);

private:
    std::unique_ptr<native::SerializedHttpClient> http_;
};

} // namespace vorlen::test
