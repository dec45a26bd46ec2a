#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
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

// One raw HTTP/1.1 exchange on a fresh connection, as a bare client sees it.
struct CloudPeerRaw
{
    int status = 0; // 0: no status line arrived
    QList<std::pair<QByteArray, QByteArray>> headers; // names lower-cased
    QByteArray body;
    bool complete = false; // the whole announced body arrived
    QByteArray header(const QByteArray &name) const;
    QJsonObject json() const;
};

// One encrypted segment of a file, as a sender prepares it.
struct CloudPeerSegment
{
    QByteArray ciphertext;
    QString sha512; // of the ciphertext, lower-case hex
    QByteArray plaintext_sha512; // 64 bytes
};

// What a sender transport would checkpoint for one file.
struct CloudPeerSendProgress
{
    quint64 next_committed_segment = 0;
    QString commitment_chain; // 64 hex characters
    QHash<quint64, QString> digests; // by segment index
};

// What a receiving transport would checkpoint for one file, with the bytes written out.
struct CloudPeerReceiveProgress
{
    qint64 after = 0; // the inventory cursor
    quint64 next_segment = 0;
    QString commitment_chain;
    QString prefix_chain; // 128 hex characters
    QByteArray plaintext;
    bool terminal = false;
    int empty_pages = 0; // pages that brought nothing new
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

    // The data plane. Object requests carry no cookie and no bearer.
    // `headers` are sent as given, with Host and (for a body) Content-Length; `cut_after` >= 0
    // ends the connection after that many body bytes. With a `sink` the reply body goes there
    // piece by piece instead of into the reply.
    static CloudPeerRaw raw(const QUrl &url, const QByteArray &method,
        const QList<std::pair<QByteArray, QByteArray>> &headers, const QByteArray &body = {},
        qint64 cut_after = -1, int timeout_ms = 20000,
        const std::function<void(const QByteArray &)> &sink = {});
    static std::optional<CloudPeerSegment> encrypt_segment(const CloudPeerTransfer &transfer,
        int file_ordinal, const QByteArray &plaintext, quint64 segment_index);
    CloudPeerReply authorize(const QUrl &api, const QString &cookie, const QString &transfer_id,
        const QString &file_id, quint64 index, const QString &sha512, qint64 attempt = 1);
    // The grant's PUT: exactly its required headers.
    static CloudPeerRaw put_object(const QJsonObject &grant, const QByteArray &ciphertext, qint64 cut_after = -1);
    // At the grant's `edge_origin`; a grant without one confirms at `fallback_edge`, the edge
    // origin of the create answer, as a client does.
    CloudPeerReply confirm(const QJsonObject &grant, const QByteArray &body = "{}", const QUrl &fallback_edge = {});
    // The edge origin of the transfer's create answer: remembered from every accepted create this
    // peer sent, or given to a fresh peer as a restarted client has it from its admission.
    void remember_edge_origin(const QString &transfer_id, const QUrl &edge_origin);
    [[nodiscard]] QUrl admission_edge_origin(const QString &transfer_id) const;
    CloudPeerReply uploaded(const QUrl &api, const QString &cookie, const QString &transfer_id,
        const QString &file_id, quint64 index, const QString &sha512);
    CloudPeerReply upload_progress(const QUrl &api, const QString &cookie, const QString &transfer_id,
        const QString &query = {});
    CloudPeerReply inventory(const QUrl &api, const QString &token, const QString &transfer_id,
        const QString &file_id, int limit, qint64 after);
    CloudPeerReply download_grant(const QUrl &api, const QString &token, const QString &transfer_id,
        const QString &file_id, quint64 index);
    // The grant's GET: its If-Match and "Accept-Encoding: identity".
    static CloudPeerRaw fetch(const QJsonObject &grant);

    // A sender's next segment of the file: authorize, PUT, then confirm (or report it uploaded
    // in background mode), advancing the chain. `skip_put` reports a segment the service holds.
    // False with the reason in `error`.
    bool send_segment(const QUrl &api, const QString &cookie, const CloudPeerTransfer &transfer,
        int file_ordinal, const QByteArray &plaintext, bool background, CloudPeerSendProgress *progress,
        QString *error, bool skip_put = false);
    // The whole file, from the progress on.
    bool send_file(const QUrl &api, const QString &cookie, const CloudPeerTransfer &transfer, int file_ordinal,
        const QByteArray &plaintext, bool background, CloudPeerSendProgress *progress, QString *error);
    // One inventory page: every new item granted, fetched, verified (ciphertext and plaintext
    // SHA-512, strictly the next segment), decrypted and appended in order.
    bool receive_page(const QUrl &api, const QString &token, const CloudPeerTransfer &transfer, int file_ordinal,
        CloudPeerReceiveProgress *progress, QString *error, int limit = 64);

private:
    std::unique_ptr<native::SerializedHttpClient> http_;
    QHash<QString, QUrl> admission_edges_; // by transfer id
};

} // namespace vorlen::test
