/*
 * Plays sender and recipient of a cloud transfer over HTTP, so that a test can drive each request
 * and inspect each answer. make_transfer creates the keys, descriptor and link that the body
 * builders, encryption and decryption then work from. JSON requests go through call and call_raw,
 * while object uploads and downloads use raw, a small HTTP client on a bare socket. A sender
 * creates the transfer, sends its segments in index order and seals it; a recipient presents the
 * capability, then reads the inventory page by page. The progress objects passed in carry the
 * position and hash chains between calls, and admission_edges_ remembers where segments are
 * confirmed.
 */
#include "support/cloud_scripted_peer.h"

#include "native_client/serialized_http_client.h"
#include "native_relay/cloud/cloud_checkpoint.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QMap>
#include <QTcpSocket>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QUuid>

namespace vorlen::test {

namespace cloud = native::cloud_transfer;

namespace {

// Starts with a slash, so resolving it against an origin replaces whatever path the origin had,
// and ends without one, so callers that append an id or action put the slash in themselves.
const QString kCollection = QStringLiteral("/api/v1/cloud-transfers");

// The bytes come from the operating system's generator, as they serve as keys, locators, nonces
// and session tokens. The array may start uninitialized only because the loop writes each byte,
// with a value from 0 to 255.
QByteArray random_bytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    for (char &c : bytes)
        c = static_cast<char>(QRandomGenerator::system()->bounded(256));
    return bytes;
}

// URL-safe alphabet without padding, so the text can stand in a link fragment, a header or JSON
// without escaping. For example, 32 bytes become 43 characters, where padded Base64 would give 44.
QString b64(const QByteArray &bytes)
{
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Gives 64 lowercase hex characters. Callers must mind what they pass: the hash of some bytes
// differs from the hash of their Base64 text, and both kinds occur below.
QString sha256_hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The query is given without its question mark and must already be encoded, since it is joined as
// it stands: "/a" with "x=1" gives "/a?x=1", and an empty query leaves the path without a trailing
// "?".
QString with_query(const QString &path, const QString &query)
{
    return query.isEmpty() ? path : path + QLatin1Char('?') + query;
}

} // namespace

// Compares without regard to case, because the names are kept here as the HTTP client delivered
// them. The first match wins, and a missing header gives the same empty result as a header with an
// empty value.
QByteArray CloudPeerReply::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

CloudScriptedPeer::CloudScriptedPeer()
    : http_(std::make_unique<native::SerializedHttpClient>())
{
}

// Defaulted here rather than inline, where the include above makes native::SerializedHttpClient a
// complete type, as deleting the client requires.
CloudScriptedPeer::~CloudScriptedPeer() = default;

// Builds everything both sides need without any network traffic. Returns nothing when the
// descriptor is not valid, cannot be encrypted, or the finished link does not parse back, so a
// transfer that is returned has passed all three steps. The id, key and locator are random, so two
// calls with the same files give unrelated transfers.
std::optional<CloudPeerTransfer> CloudScriptedPeer::make_transfer(const QList<CloudPeerFile> &files,
    const QUrl &link_origin, const QJsonArray &directories, int frames_per_segment)
{
    CloudPeerTransfer t;
    t.transfer_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    t.job_key = random_bytes(cloud::kJobKeyBytes);
    t.locator = b64(random_bytes(cloud::kLocatorBytes));
    // Directories decide the format: without them the descriptor is version 1 and has neither
    // "directories" nor "parent_id"; with at least one it is version 2, and each file entry names
    // its parent. Later steps read t.version instead of looking at the directories again.
    t.version = directories.isEmpty() ? 1 : 2;
    t.frames_per_segment = frames_per_segment;
    QJsonArray entries;
    for (const CloudPeerFile &file : files) {
        // A caller may fix the file id, and otherwise gets a fresh UUID. The size is written as a
        // decimal string, for example "1048576", and has to stay one: seal_body and receive_page
        // read it with toString(), which would turn a JSON number into an empty string and so into
        // size 0.
        QJsonObject entry { { QStringLiteral("file_id"),
                                file.file_id.isEmpty()
                                    ? QUuid::createUuid().toString(QUuid::WithoutBraces)
                                    : file.file_id },
            { QStringLiteral("name"), file.name },
            { QStringLiteral("size"), QString::number(file.size) } };
        if (t.version == 2)
            entry.insert(QStringLiteral("parent_id"), file.parent_id);
        entries.append(entry);
    }
    QJsonObject descriptor { { QStringLiteral("version"), t.version },
        { QStringLiteral("transport"), QStringLiteral("cloud_backed") },
        { QStringLiteral("transfer_id"), t.transfer_id }, { QStringLiteral("generation"), 1 },
        { QStringLiteral("frames_per_segment"), frames_per_segment },
        { QStringLiteral("files"), entries } };
    if (t.version == 2)
        descriptor.insert(QStringLiteral("directories"), directories);
    const auto canonical = cloud::validate_descriptor(descriptor);
    if (!canonical)
        return std::nullopt;
    // From here on the validated form is used, not the object assembled above, so that encryption,
    // the request bodies and the segment code all work from the same descriptor.
    t.descriptor = *canonical;
    const QByteArray sealed = cloud::encrypt_descriptor(
        t.descriptor, t.job_key, t.locator, random_bytes(cloud::kSealNonceBytes));
    if (sealed.isEmpty())
        return std::nullopt;
    t.encrypted_descriptor = b64(sealed);
    // The locator hash is taken over the Base64 text that also stands in the link, whereas the
    // capability hash below is taken over the raw bytes and not over recipient_capability_text.
    // Swapping either input changes the hash that create_body registers.
    t.locator_hash = sha256_hex(t.locator.toUtf8());
    t.recipient_capability = cloud::recipient_capability(t.job_key, t.transfer_id);
    t.recipient_capability_text = b64(t.recipient_capability);
    t.recipient_capability_hash = sha256_hex(t.recipient_capability);
    QUrl link = link_origin;
    link.setPath(QStringLiteral("/dl"));
    // Locator and job key go into the fragment, which HTTP clients do not send to the server, so
    // opening the link does not put the key into a request. With version 2 the fragment begins
    // "cloud=v2&j=".
    link.setFragment(
        QStringLiteral("cloud=v%1&j=%2&k=%3").arg(t.version).arg(t.locator, b64(t.job_key)));
    t.link = link;
    // Parses the link back as a recipient would, so a link origin that yields an unacceptable link
    // fails here and not later in a test.
    if (!cloud::parse_cloud_link(link, link_origin.resolved(QUrl(QStringLiteral("/dl"))), 2, true)
             .valid)
        return std::nullopt;
    return t;
}

QString CloudScriptedPeer::make_session_token()
{
    return b64(random_bytes(32));
}

QJsonObject CloudScriptedPeer::create_body(
    const CloudPeerTransfer &transfer, const QJsonObject &choices)
{
    // The caller's choices go in first and the fixed fields are inserted over them, so a choice
    // with the same key, such as "files", is replaced. A test that wants a wrong value in one of
    // these fields has to change the returned object instead.
    QJsonObject body = choices;
    QJsonArray files;
    for (const QJsonValue &value : transfer.descriptor.value(QStringLiteral("files")).toArray()) {
        const QJsonObject file = value.toObject();
        // Only the id and the size of a file appear in the clear; its name travels inside the
        // encrypted descriptor. The size is copied as the decimal string the descriptor holds.
        files.append(
            QJsonObject { { QStringLiteral("file_id"), file.value(QStringLiteral("file_id")) },
                { QStringLiteral("logical_bytes"), file.value(QStringLiteral("size")) } });
    }
    body.insert(QStringLiteral("encrypted_descriptor"), transfer.encrypted_descriptor);
    body.insert(QStringLiteral("version"), 1);
    body.insert(QStringLiteral("transport"), QStringLiteral("cloud_backed"));
    body.insert(QStringLiteral("cloud_policy_accepted"), true);
    body.insert(QStringLiteral("transfer_id"), transfer.transfer_id);
    body.insert(QStringLiteral("locator_hash"), transfer.locator_hash);
    body.insert(QStringLiteral("recipient_capability_hash"), transfer.recipient_capability_hash);
    body.insert(QStringLiteral("frames_per_segment"), transfer.frames_per_segment);
    body.insert(QStringLiteral("files"), files);
    return body;
}

// Builds the final manifest from the descriptor and encrypts it. A new random nonce goes into each
// call, so sealing the same transfer twice gives different ciphertext and a different
// final_commitment_hash. A test that repeats a seal request unchanged must therefore keep the
// first body and send it again.
std::optional<QJsonObject> CloudScriptedPeer::seal_body(
    const CloudPeerTransfer &transfer, const QHash<QString, QString> &commitments)
{
    QJsonArray files;
    for (const QJsonValue &value : transfer.descriptor.value(QStringLiteral("files")).toArray()) {
        const QJsonObject file = value.toObject();
        const QString file_id = file.value(QStringLiteral("file_id")).toString();
        const auto geometry
            = cloud::segment_geometry(file.value(QStringLiteral("size")).toString().toULongLong(),
                quint64(transfer.frames_per_segment));
        if (!geometry)
            return std::nullopt;
        // The segment count is computed from the descriptor's size and frames_per_segment, not
        // from what was sent. A file missing from `commitments` gets 64 "0" characters, so a
        // caller that cares about the commitment must supply one for each file id.
        files.append(QJsonObject { { QStringLiteral("file_id"), file_id },
            { QStringLiteral("segment_count"), QString::number(geometry->segment_count) },
            { QStringLiteral("commitment"), commitments.value(file_id, QString(64, u'0')) } });
    }
    QJsonObject manifest { { QStringLiteral("version"), transfer.version },
        { QStringLiteral("transport"), QStringLiteral("cloud_backed") },
        { QStringLiteral("transfer_id"), transfer.transfer_id },
        { QStringLiteral("generation"), 1 }, { QStringLiteral("files"), files } };
    if (transfer.version == 2)
        manifest.insert(QStringLiteral("directories"),
            transfer.descriptor.value(QStringLiteral("directories")));
    const QByteArray sealed = cloud::encrypt_final_manifest(manifest, transfer.descriptor,
        transfer.job_key, transfer.locator, random_bytes(cloud::kSealNonceBytes));
    if (sealed.isEmpty())
        return std::nullopt;
    // The hash covers the encrypted bytes before they are Base64-encoded, so a recipient has to
    // decode the manifest before comparing.
    return QJsonObject { { QStringLiteral("generation"), 1 },
        { QStringLiteral("encrypted_final_manifest"), b64(sealed) },
        { QStringLiteral("final_commitment_hash"), sha256_hex(sealed) } };
}

// The password is always present, as an empty string when there is none, while the session token
// is left out entirely when empty. The descriptor and release requests rely on that: release
// carries its token as a bearer credential and not in the body.
QJsonObject CloudScriptedPeer::recipient_body(
    const CloudPeerTransfer &transfer, const QString &password, const QString &session_token)
{
    QJsonObject body { { QStringLiteral("locator_hash"), transfer.locator_hash },
        { QStringLiteral("recipient_capability"), transfer.recipient_capability_text },
        { QStringLiteral("password"), password } };
    if (!session_token.isEmpty())
        body.insert(QStringLiteral("session_token"), session_token);
    return body;
}

// Sends the bytes exactly as given, so a test can also post something that is not JSON. GET and
// DELETE ignore the body, and any other method name is sent as a POST. An empty cookie or bearer
// leaves its header out, which is how a request without credentials is made.
CloudPeerReply CloudScriptedPeer::call_raw(const QUrl &origin, const QByteArray &method,
    const QString &path, const CloudPeerCredentials &credentials, const QByteArray &body,
    const QByteArray &content_type)
{
    QNetworkRequest request(origin.resolved(QUrl(path)));
    // A redirect comes back to the test as its own 3xx status instead of being followed, which
    // would hide it and repeat the request elsewhere.
    request.setAttribute(
        QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("Accept", "application/json");
    if (!credentials.cookie.isEmpty())
        request.setRawHeader("Cookie", "vf_sid=" + credentials.cookie.toUtf8());
    if (!credentials.bearer.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + credentials.bearer.toUtf8());
    if (method == "POST" && !content_type.isEmpty())
        request.setRawHeader("Content-Type", content_type);
    native::SerializedHttpResponse response;
    if (method == "GET")
        response = http_->get(request, 10000, -1);
    else if (method == "DELETE")
        response = http_->remove(request, 10000, -1);
    else
        response = http_->post(request, body, 10000, -1);
    CloudPeerReply reply;
    reply.status = response.http_status;
    // Both forms are kept because an answer that is not a JSON object parses to an empty object;
    // the raw bytes then still show what arrived, and the error texts below quote them.
    reply.raw = response.body;
    reply.body = QJsonDocument::fromJson(response.body).object();
    reply.headers = response.headers;
    return reply;
}

// No body and an empty object are different requests: std::nullopt sends zero bytes, an empty
// QJsonObject sends "{}".
CloudPeerReply CloudScriptedPeer::call(const QUrl &origin, const QByteArray &method,
    const QString &path, const CloudPeerCredentials &credentials,
    const std::optional<QJsonObject> &body, const QByteArray &content_type)
{
    return call_raw(origin, method, path, credentials,
        body ? QJsonDocument(*body).toJson(QJsonDocument::Compact) : QByteArray(), content_type);
}

CloudPeerReply CloudScriptedPeer::options(
    const QUrl &origin, const QString &cookie, const QString &query)
{
    return call(
        origin, "GET", with_query(kCollection + QStringLiteral("/options"), query), { cookie, {} });
}

// Besides sending the request, keeps the edge origin named in a 200 or 201 answer, so that
// send_segment can confirm segments whose grant names no edge. It is stored under the transfer id
// of the request body, so a body without that id would file it under an empty key.
CloudPeerReply CloudScriptedPeer::create(
    const QUrl &origin, const QString &cookie, const QJsonObject &body)
{
    CloudPeerReply reply = call(origin, "POST", kCollection, { cookie, {} }, body);
    const QString edge = reply.body.value(QStringLiteral("edge_origin")).toString();
    if ((reply.status == 200 || reply.status == 201) && !edge.isEmpty())
        remember_edge_origin(body.value(QStringLiteral("transfer_id")).toString(), QUrl(edge));
    return reply;
}

// A later origin for the same transfer replaces the earlier one. A test that did not call create
// on this peer can supply the origin here before it sends segments.
void CloudScriptedPeer::remember_edge_origin(const QString &transfer_id, const QUrl &edge_origin)
{
    admission_edges_.insert(transfer_id, edge_origin);
}

// Gives an empty URL for an unknown transfer, which confirm answers with an empty reply instead of
// a request.
QUrl CloudScriptedPeer::admission_edge_origin(const QString &transfer_id) const
{
    return admission_edges_.value(transfer_id);
}

CloudPeerReply CloudScriptedPeer::seal(
    const QUrl &origin, const QString &cookie, const QString &transfer_id, const QJsonObject &body)
{
    return call(origin, "POST",
        kCollection + QLatin1Char('/') + transfer_id + QStringLiteral("/seal"), { cookie, {} },
        body);
}

CloudPeerReply CloudScriptedPeer::revoke(
    const QUrl &origin, const QString &cookie, const QString &transfer_id, const QString &query)
{
    return call(origin, "DELETE", with_query(kCollection + QLatin1Char('/') + transfer_id, query),
        { cookie, {} });
}

// Addressed by the locator hash rather than the transfer id, and without credentials: the link
// holds the locator but not the transfer id, so this is what a recipient can ask first.
CloudPeerReply CloudScriptedPeer::bootstrap(const QUrl &origin, const QString &locator_hash)
{
    return call(origin, "GET",
        kCollection + QLatin1Char('/') + locator_hash + QStringLiteral("/bootstrap"));
}

CloudPeerReply CloudScriptedPeer::descriptor(
    const QUrl &origin, const CloudPeerTransfer &transfer, const QString &password)
{
    return call(origin, "POST",
        kCollection + QLatin1Char('/') + transfer.transfer_id + QStringLiteral("/descriptor"), {},
        recipient_body(transfer, password));
}

// Sends the session token in the body, with no bearer. The later recipient calls, such as release,
// final_inventory and saved, present the token as the bearer, so a test passes the same token to
// all of them.
CloudPeerReply CloudScriptedPeer::receive(const QUrl &origin, const CloudPeerTransfer &transfer,
    const QString &session_token, const QString &password)
{
    return call(origin, "POST",
        kCollection + QLatin1Char('/') + transfer.transfer_id + QStringLiteral("/receive"), {},
        recipient_body(transfer, password, session_token));
}

CloudPeerReply CloudScriptedPeer::release(const QUrl &origin, const CloudPeerTransfer &transfer,
    const QString &session_token, const QString &password)
{
    return call(origin, "POST",
        kCollection + QLatin1Char('/') + transfer.transfer_id + QStringLiteral("/receive/release"),
        { {}, session_token }, recipient_body(transfer, password));
}

CloudPeerReply CloudScriptedPeer::final_inventory(
    const QUrl &origin, const QString &transfer_id, const QString &session_token)
{
    return call(origin, "GET",
        kCollection + QLatin1Char('/') + transfer_id + QStringLiteral("/inventory"),
        { {}, session_token });
}

// States "verified" and "saved" as true without checking anything itself; comparing the received
// data with the manifest is up to the caller before this call.
CloudPeerReply CloudScriptedPeer::saved(const QUrl &origin, const QString &transfer_id,
    const QString &session_token, const QString &final_commitment_hash)
{
    return call(origin, "POST",
        kCollection + QLatin1Char('/') + transfer_id + QStringLiteral("/saved"),
        { {}, session_token },
        QJsonObject { { QStringLiteral("final_commitment_hash"), final_commitment_hash },
            { QStringLiteral("verified"), true }, { QStringLiteral("saved"), true } });
}

CloudPeerReply CloudScriptedPeer::list(
    const QUrl &origin, const QString &cookie, const QString &query)
{
    return call(origin, "GET", with_query(kCollection, query), { cookie, {} });
}

CloudPeerReply CloudScriptedPeer::get(
    const QUrl &origin, const QString &cookie, const QString &transfer_id, const QString &query)
{
    return call(origin, "GET", with_query(kCollection + QLatin1Char('/') + transfer_id, query),
        { cookie, {} });
}

CloudPeerReply CloudScriptedPeer::rename(const QUrl &origin, const QString &cookie,
    const QString &transfer_id, const QString &friendly_name)
{
    return call(origin, "POST",
        kCollection + QLatin1Char('/') + transfer_id + QStringLiteral("/name"), { cookie, {} },
        QJsonObject { { QStringLiteral("friendly_name"), friendly_name } });
}

CloudPeerReply CloudScriptedPeer::extend(
    const QUrl &origin, const QString &cookie, const QString &transfer_id, qint64 expires_at)
{
    return call(origin, "POST",
        kCollection + QLatin1Char('/') + transfer_id + QStringLiteral("/expiry"), { cookie, {} },
        QJsonObject { { QStringLiteral("expires_at"), expires_at } });
}

// Only the name asked for is lowered, because raw stores the received names in lower case already.
// Headers filled in any other way must keep to that, or they are not found.
QByteArray CloudPeerRaw::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key == name.toLower())
            return value;
    }
    return {};
}

QJsonObject CloudPeerRaw::json() const
{
    return QJsonDocument::fromJson(body).object();
}

// One HTTP/1.1 exchange over plain TCP, without TLS whatever the URL's scheme, and the URL must
// name its port. Writing the request by hand allows what a full client would prevent: breaking an
// upload off in the middle, and seeing the headers and body bytes just as they arrived. With a
// sink the body goes there piece by piece and out.body stays empty. One deadline covers
// connecting, sending and receiving together.
CloudPeerRaw CloudScriptedPeer::raw(const QUrl &url, const QByteArray &method,
    const QList<std::pair<QByteArray, QByteArray>> &headers, const QByteArray &body, qint64 cut_after,
    int timeout_ms, const std::function<void(const QByteArray &)> &sink)
{
    CloudPeerRaw out;
    QTcpSocket socket;
    // Limits what Qt reads ahead to 1 MiB. Without a limit the socket would go on buffering a
    // large object while the sink is still busy.
    if (sink)
        socket.setReadBufferSize(1 << 20);
    QDeadlineTimer deadline(timeout_ms);
    socket.connectToHost(url.host(), static_cast<quint16>(url.port()));
    if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime())))
        return out;
    QByteArray head = method + ' ' + url.path(QUrl::FullyEncoded).toLatin1();
    if (url.hasQuery())
        head += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    head += " HTTP/1.1\r\nHost: " + url.authority().toLatin1() + "\r\n";
    for (const auto &[name, value] : headers)
        head += name + ": " + value + "\r\n";
    // The length announced is that of the whole body even when cut_after sends less. With 100
    // bytes and cut_after 40 the peer is promised 100, gets at most 40 and then loses the
    // connection, as in an interrupted upload. A PUT or POST without a body still announces 0.
    if (!body.isEmpty() || method == "PUT" || method == "POST")
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    head += "\r\n";
    socket.write(head);
    const qint64 sending = cut_after >= 0 ? std::min<qint64>(cut_after, body.size()) : body.size();
    for (qint64 at = 0; at < sending;) {
        const qint64 piece = std::min<qint64>(sending - at, 1 << 20);
        socket.write(body.constData() + at, piece);
        at += piece;
        // Waits for each piece of up to 1 MiB to leave before queuing the next, so a large body is
        // not copied into the socket's buffer as a whole. The loop also ends when the peer closes
        // early, and an answer it sent before closing can still be read below.
        while (socket.bytesToWrite() > 0 && socket.state() == QAbstractSocket::ConnectedState) {
            if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime())))
                break;
        }
    }
    // Any cut_after from 0 up ends the exchange here without reading an answer, even when it is
    // larger than the body and all of it was sent. Only a negative value leads on to the response.
    if (cut_after >= 0) {
        socket.abort();
        return out;
    }
    // `buffer` holds the head and, without a sink, the body after it. body_at stays -1 until the
    // head is complete, and length stays -1 while no usable Content-Length is known. `sunk` counts
    // the body bytes already given to the sink, since those are cut from the buffer.
    QByteArray buffer;
    qint64 length = -1;
    qsizetype body_at = -1;
    qint64 sunk = 0;
    while (true) {
        if (sink && body_at >= 0 && buffer.size() > body_at) {
            sink(buffer.mid(body_at));
            sunk += buffer.size() - body_at;
            buffer = buffer.left(body_at);
        }
        if (sink && body_at >= 0 && length >= 0 && sunk >= length)
            break;
        if (body_at < 0) {
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            if (end >= 0) {
                const QList<QByteArray> lines = buffer.left(end).split('\n');
                const int status = lines.value(0).split(' ').value(1).toInt();
                // An interim "100 Continue" comes before the real answer, so its head is dropped
                // together with the four bytes of the blank line, and the search starts again on
                // what follows.
                if (status == 100) {
                    buffer.remove(0, end + 4);
                    continue;
                }
                out.status = status;
                for (qsizetype i = 1; i < lines.size(); ++i) {
                    // Splitting at "\n" leaves a "\r" at the end of each line, which trimming
                    // removes. Lines without a colon, or with nothing before it, are skipped.
                    const QByteArray line = lines.at(i).trimmed();
                    const qsizetype colon = line.indexOf(':');
                    if (colon > 0)
                        out.headers.append({ line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed() });
                }
                bool ok = false;
                length = out.header("content-length").toLongLong(&ok);
                // Without a valid Content-Length the end of the body is unknown, so reading goes
                // on until the peer closes or the deadline passes, and the result is not marked
                // complete.
                if (!ok)
                    length = -1;
                body_at = end + 4;
            }
        }
        // What arrived goes to the sink before waiting for more, so it sees a held body's bytes.
        if (sink && body_at >= 0 && buffer.size() > body_at) {
            sink(buffer.mid(body_at));
            sunk += buffer.size() - body_at;
            buffer = buffer.left(body_at);
        }
        if (sink && body_at >= 0 && length >= 0 && sunk >= length)
            break;
        if (body_at >= 0 && length >= 0 && buffer.size() - body_at >= length)
            break;
        // A closed connection ends the loop only once its last bytes have been read, as a peer may
        // send its answer and close at once.
        if (socket.state() != QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0)
            break;
        // Qt takes a wait of -1 as no limit, so the remaining time is held at zero or above.
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0))))
            break;
        // Bounded reads, so a sink keeps memory flat whatever the object's size.
        buffer += socket.read(sink ? (1 << 20) : socket.bytesAvailable());
        // Checked after each read as well, so a peer that keeps sending a few bytes at a time
        // cannot stretch the exchange past the timeout.
        if (deadline.hasExpired())
            break;
    }
    if (body_at >= 0 && sink) {
        // Bytes read just before the deadline ended the loop have not reached the sink yet and are
        // handed over here, before the total is compared.
        if (buffer.size() > body_at) {
            sink(buffer.mid(body_at));
            sunk += buffer.size() - body_at;
        }
        out.complete = length >= 0 && sunk == length;
    } else if (body_at >= 0) {
        out.body = buffer.mid(body_at, length >= 0 ? length : -1);
        // Tells a whole body from one that was broken off: 60 of 100 announced bytes leave this
        // false although the status may be 200. Callers that need the whole object must check it,
        // as receive_page does.
        out.complete = length >= 0 && out.body.size() == length;
    }
    return out;
}

// Takes the plaintext of the whole file and cuts the segment out of it by index; an index the
// layout does not have gives no result. The layout is computed from the plaintext's size, while
// receive_page uses the size in the descriptor, so the two must agree or the recipient cannot
// decrypt.
std::optional<CloudPeerSegment> CloudScriptedPeer::encrypt_segment(
    const CloudPeerTransfer &transfer, int file_ordinal, const QByteArray &plaintext, quint64 segment_index)
{
    const QJsonObject file = transfer.descriptor.value(QStringLiteral("files")).toArray().at(file_ordinal).toObject();
    const quint64 size = static_cast<quint64>(plaintext.size());
    const auto layout = cloud::segment_layout(size, quint64(transfer.frames_per_segment), segment_index);
    if (!layout)
        return std::nullopt;
    // receive_page builds its identity from the same values, including both constants. They have
    // to change together, as a segment is decrypted under the identity it was encrypted with.
    const cloud::SegmentIdentity identity { transfer.transfer_id, file.value(QStringLiteral("file_id")).toString(), 1,
        segment_index, 1 };
    CloudPeerSegment segment;
    segment.ciphertext.resize(static_cast<qsizetype>(layout->ciphertext_size));
    const QByteArrayView piece(plaintext.constData() + layout->plaintext_offset, qsizetype(layout->plaintext_size));
    if (!cloud::encrypt_segment_frames_into(transfer.job_key, identity, size, quint64(transfer.frames_per_segment), 0,
            layout->frame_count, piece, std::span<char>(segment.ciphertext.data(), segment.ciphertext.size())))
        return std::nullopt;
    // One digest is hex text over the ciphertext, used in requests and in the commitment chain;
    // the other is raw bytes over the plaintext piece.
    segment.sha512 = QString::fromLatin1(cloud::sha512_digest(segment.ciphertext).toHex());
    segment.plaintext_sha512 = cloud::sha512_digest(piece);
    return segment;
}

namespace {
// For transfer T, file F, index 3 and "authorize" this gives
// "/api/v1/cloud-transfers/T/segments/F/3/authorize".
QString segment_path(const QString &transfer_id, const QString &file_id, quint64 index, const char *action)
{
    return kCollection + QStringLiteral("/%1/segments/%2/%3/").arg(transfer_id, file_id).arg(index)
        + QLatin1String(action);
}
QJsonObject digest_body(const QString &sha512, qint64 attempt)
{
    return { { QStringLiteral("generation"), 1 }, { QStringLiteral("attempt"), attempt },
        { QStringLiteral("sha512"), sha512 } };
}
} // namespace

CloudPeerReply CloudScriptedPeer::authorize(const QUrl &api, const QString &cookie, const QString &transfer_id,
    const QString &file_id, quint64 index, const QString &sha512, qint64 attempt)
{
    return call(api, "POST", segment_path(transfer_id, file_id, index, "authorize"), { cookie, {} },
        digest_body(sha512, attempt));
}

CloudPeerReply CloudScriptedPeer::uploaded(const QUrl &api, const QString &cookie, const QString &transfer_id,
    const QString &file_id, quint64 index, const QString &sha512)
{
    return call(api, "POST", segment_path(transfer_id, file_id, index, "uploaded"), { cookie, {} },
        digest_body(sha512, 1));
}

// URL and headers are taken from the grant unchanged, and the answer is returned as it is,
// whatever its status. A cut_after of 0 or more breaks the upload off, so the result then carries
// no answer.
CloudPeerRaw CloudScriptedPeer::put_object(const QJsonObject &grant, const QByteArray &ciphertext, qint64 cut_after)
{
    const QJsonObject upload = grant.value(QStringLiteral("upload")).toObject();
    QList<std::pair<QByteArray, QByteArray>> headers;
    const QJsonObject required = upload.value(QStringLiteral("required_headers")).toObject();
    for (auto it = required.constBegin(); it != required.constEnd(); ++it)
        headers.append({ it.key().toLatin1(), it.value().toString().toLatin1() });
    return raw(QUrl(upload.value(QStringLiteral("url")).toString()), "PUT", headers, ciphertext, cut_after);
}

CloudPeerReply CloudScriptedPeer::confirm(const QJsonObject &grant, const QByteArray &body, const QUrl &fallback_edge)
{
    // A grant that names no edge leaves the one the create answer named.
    const QUrl edge = grant.contains(QStringLiteral("edge_origin"))
        ? QUrl(grant.value(QStringLiteral("edge_origin")).toString())
        : fallback_edge;
    // No request is made without a usable host, and the caller gets a default reply. That includes
    // a grant whose "edge_origin" is present but empty: the fallback serves only when the key is
    // missing.
    if (!edge.isValid() || edge.host().isEmpty())
        return CloudPeerReply {};
    return call_raw(edge, "POST", QStringLiteral("/v1/segments/%1/confirm").arg(grant.value(QStringLiteral("grant_id")).toString()),
        { {}, grant.value(QStringLiteral("grant_token")).toString() }, body, "application/json");
}

CloudPeerReply CloudScriptedPeer::upload_progress(
    const QUrl &api, const QString &cookie, const QString &transfer_id, const QString &query)
{
    return call(api, "GET", with_query(kCollection + QLatin1Char('/') + transfer_id + QStringLiteral("/upload-progress"), query),
        { cookie, {} });
}

CloudPeerReply CloudScriptedPeer::inventory(const QUrl &api, const QString &token, const QString &transfer_id,
    const QString &file_id, int limit, qint64 after)
{
    return call(api, "GET",
        kCollection + QStringLiteral("/%1/inventory?file_id=%2&limit=%3&after=%4").arg(transfer_id, file_id).arg(limit).arg(after),
        { {}, token });
}

CloudPeerReply CloudScriptedPeer::download_grant(
    const QUrl &api, const QString &token, const QString &transfer_id, const QString &file_id, quint64 index)
{
    return call_raw(api, "POST", segment_path(transfer_id, file_id, index, "download-grant"), { {}, token }, {},
        "application/json");
}

// Passes on the entity tag the grant demands, so a changed object is refused by the store, and
// asks for no content encoding, because the digest and length checks in receive_page apply to the
// stored bytes.
CloudPeerRaw CloudScriptedPeer::fetch(const QJsonObject &grant)
{
    return raw(QUrl(grant.value(QStringLiteral("url")).toString()), "GET",
        { { "If-Match", grant.value(QStringLiteral("required_headers")).toObject().value(QStringLiteral("if-match")).toString().toLatin1() },
            { "Accept-Encoding", "identity" } });
}

// Sends the segment at progress->next_committed_segment and advances by one. In the foreground
// that is authorize, PUT and confirm at the edge; in the background the confirmation is replaced
// by `uploaded`, which must answer "staged". skip_put leaves out authorize, PUT and confirm, so
// with background set only the report is made. `progress` and `error` must not be null, and
// `error` is written only on failure.
bool CloudScriptedPeer::send_segment(const QUrl &api, const QString &cookie, const CloudPeerTransfer &transfer,
    int file_ordinal, const QByteArray &plaintext, bool background, CloudPeerSendProgress *progress, QString *error,
    bool skip_put)
{
    const auto fail = [error](const QString &why) {
        *error = why;
        return false;
    };
    const QString file_id = transfer.descriptor.value(QStringLiteral("files")).toArray().at(file_ordinal).toObject().value(QStringLiteral("file_id")).toString();
    const quint64 index = progress->next_committed_segment;
    const auto segment = encrypt_segment(transfer, file_ordinal, plaintext, index);
    if (!segment)
        return fail(QStringLiteral("no such segment"));
    if (!skip_put) {
        const CloudPeerReply granted = authorize(api, cookie, transfer.transfer_id, file_id, index, segment->sha512);
        if (granted.status != 200)
            return fail(QStringLiteral("authorize %1 %2").arg(granted.status).arg(QString::fromUtf8(granted.raw)));
        const CloudPeerRaw put = put_object(granted.body, segment->ciphertext);
        // 412, a failed precondition, is let through like 200. In the foreground the receipt must
        // then still name this segment's digest and index.
        if (put.status != 200 && put.status != 412)
            return fail(QStringLiteral("put %1 %2").arg(put.status).arg(QString::fromUtf8(put.body)));
        if (!background) {
            const CloudPeerReply receipt = confirm(granted.body, "{}", admission_edge_origin(transfer.transfer_id));
            const QString status = receipt.body.value(QStringLiteral("status")).toString();
            // A 200 is not enough: the receipt must report the segment as committed, now or
            // earlier, and repeat the digest and index that were sent, so a receipt for another
            // segment is not taken for this one.
            if (receipt.status != 200 || (status != QLatin1String("committed") && status != QLatin1String("already_committed"))
                || receipt.body.value(QStringLiteral("sha512")).toString() != segment->sha512
                || receipt.body.value(QStringLiteral("segment_index")).toInteger() != qint64(index))
                return fail(QStringLiteral("confirm %1 %2").arg(receipt.status).arg(QString::fromUtf8(receipt.raw)));
        }
    }
    if (background) {
        const CloudPeerReply staged = uploaded(api, cookie, transfer.transfer_id, file_id, index, segment->sha512);
        if (staged.status != 200 || staged.body.value(QStringLiteral("status")).toString() != QLatin1String("staged"))
            return fail(QStringLiteral("uploaded %1 %2").arg(staged.status).arg(QString::fromUtf8(staged.raw)));
    }
    // Progress is touched only from here on, so after a refused request the same segment can be
    // sent again with the same index.
    const QString previous = progress->commitment_chain.isEmpty() ? native::cloud_checkpoint_initial_commitment()
                                                                   : progress->commitment_chain;
    // Each link takes in the previous one along with the file's ordinal, the index and the
    // ciphertext digest, so the segments must be chained in index order. receive_page feeds in the
    // same values, which lets a test compare both ends.
    progress->commitment_chain = native::cloud_checkpoint_next_commitment_digest(
        transfer.job_key, previous, quint64(file_ordinal), index, segment->sha512.toLatin1());
    if (progress->commitment_chain.isEmpty())
        return fail(QStringLiteral("commitment chain"));
    progress->digests.insert(index, segment->sha512);
    progress->next_committed_segment = index + 1;
    return true;
}

// Continues where `progress` stands: with three segments and next_committed_segment at 1 it sends
// segments 1 and 2, and with all of them committed it returns true without a request. On failure
// the progress keeps the segments already sent, so a later call can go on from there.
bool CloudScriptedPeer::send_file(const QUrl &api, const QString &cookie, const CloudPeerTransfer &transfer,
    int file_ordinal, const QByteArray &plaintext, bool background, CloudPeerSendProgress *progress, QString *error)
{
    const auto geometry = cloud::segment_geometry(quint64(plaintext.size()), quint64(transfer.frames_per_segment));
    if (!geometry) {
        *error = QStringLiteral("geometry");
        return false;
    }
    if (progress->commitment_chain.isEmpty())
        progress->commitment_chain = native::cloud_checkpoint_initial_commitment();
    while (progress->next_committed_segment < geometry->segment_count) {
        if (!send_segment(api, cookie, transfer, file_ordinal, plaintext, background, progress, error))
            return false;
    }
    return true;
}

// Fetches one inventory page, downloads and checks each segment it lists, then appends their
// plaintext to `progress`. The caller repeats it with the same progress object until `terminal` is
// set. All downloads of a page are checked before anything is appended, so a failed grant, fetch
// or decryption leaves position and plaintext as they were.
bool CloudScriptedPeer::receive_page(const QUrl &api, const QString &token, const CloudPeerTransfer &transfer,
    int file_ordinal, CloudPeerReceiveProgress *progress, QString *error, int limit)
{
    const auto fail = [error](const QString &why) {
        *error = why;
        return false;
    };
    const QJsonObject file = transfer.descriptor.value(QStringLiteral("files")).toArray().at(file_ordinal).toObject();
    const QString file_id = file.value(QStringLiteral("file_id")).toString();
    const quint64 size = file.value(QStringLiteral("size")).toString().toULongLong();
    if (progress->commitment_chain.isEmpty())
        progress->commitment_chain = native::cloud_checkpoint_initial_commitment();
    // The chain starts from 128 "0" characters, the length of a SHA-512 digest in hex.
    if (progress->prefix_chain.isEmpty())
        progress->prefix_chain = QString(128, u'0');
    const CloudPeerReply page = inventory(api, token, transfer.transfer_id, file_id, limit, progress->after);
    if (page.status != 200)
        return fail(QStringLiteral("inventory %1 %2").arg(page.status).arg(QString::fromUtf8(page.raw)));
    const QJsonArray items = page.body.value(QStringLiteral("items")).toArray();
    // Sorted by index, so the order of items within a page does not matter: 2, 0, 1 is appended as
    // 0, 1, 2.
    QMap<quint64, std::pair<QString, QByteArray>> arrived; // index -> digest, plaintext
    for (const QJsonValue &value : items) {
        const QJsonObject item = value.toObject();
        const quint64 index = quint64(item.value(QStringLiteral("segment_index")).toInteger());
        const QString sha512 = item.value(QStringLiteral("sha512")).toString();
        const CloudPeerReply granted = download_grant(api, token, transfer.transfer_id, file_id, index);
        // The grant must name the digest the inventory listed; otherwise the two answers speak of
        // different objects.
        if (granted.status != 200 || granted.body.value(QStringLiteral("sha512")).toString() != sha512)
            return fail(QStringLiteral("grant %1 %2").arg(granted.status).arg(QString::fromUtf8(granted.raw)));
        const CloudPeerRaw object = fetch(granted.body);
        const QByteArray etag = '"' + granted.body.value(QStringLiteral("object_etag")).toString().toLatin1() + '"';
        const qint64 expected = granted.body.value(QStringLiteral("expected_ciphertext_size")).toInteger();
        // Accepts only the whole, unencoded object the grant describes. The grant holds the tag
        // bare and the header holds it in quotes, so quotes are added above before comparing. A
        // Content-Range would mean a partial answer.
        if (object.status != 200 || !object.complete || object.header("etag") != etag
            || !object.header("content-range").isEmpty() || object.header("content-length") != QByteArray::number(expected)
            || !object.header("content-encoding").isEmpty())
            return fail(QStringLiteral("fetch %1").arg(object.status));
        if (QString::fromLatin1(cloud::sha512_digest(object.body).toHex()) != sha512)
            return fail(QStringLiteral("ciphertext digest"));
        const auto layout = cloud::segment_layout(size, quint64(transfer.frames_per_segment), index);
        const cloud::SegmentIdentity identity { transfer.transfer_id, file_id, 1, index, 1 };
        const auto plaintext = layout ? cloud::decrypt_segment_frames(transfer.job_key, identity, size,
                                            quint64(transfer.frames_per_segment), 0, layout->frame_count, object.body)
                                      : std::nullopt;
        // When there is no layout, plaintext is empty too, so the first test keeps layout from
        // being dereferenced.
        if (!plaintext || quint64(plaintext->size()) != layout->plaintext_size)
            return fail(QStringLiteral("decrypt"));
        arrived.insert(index, { sha512, *plaintext });
    }
    // Written out strictly in order: a later segment waits for the ones before it.
    for (auto it = arrived.begin(); it != arrived.end(); ++it) {
        // A gap fails the page: with next_segment at 0 and items 0 and 2, segment 0 is appended
        // and 2 is then refused. An index that was already appended in an earlier page is refused
        // the same way.
        if (it.key() != progress->next_segment)
            return fail(QStringLiteral("segment %1 before %2").arg(it.key()).arg(progress->next_segment));
        progress->commitment_chain = native::cloud_checkpoint_next_commitment_digest(
            transfer.job_key, progress->commitment_chain, quint64(file_ordinal), it.key(), it->first.toLatin1());
        progress->prefix_chain = native::cloud_checkpoint_prefix_step_digest(
            progress->prefix_chain, cloud::sha512_digest(it->second));
        if (progress->commitment_chain.isEmpty() || progress->prefix_chain.isEmpty())
            return fail(QStringLiteral("chain"));
        progress->plaintext += it->second;
        progress->next_segment += 1;
    }
    const QJsonValue cursor = page.body.value(QStringLiteral("cursor"));
    // The cursor is accepted as a string or as a number. An empty page is no error: it still
    // updates the cursor and `terminal`, and is counted so that a test can see how often it
    // happened.
    progress->after = cursor.isString() ? cursor.toString().toLongLong() : cursor.toInteger();
    progress->terminal = page.body.value(QStringLiteral("terminal")).toBool();
    progress->empty_pages += items.isEmpty() ? 1 : 0;
    return true;
}

} // namespace vorlen::test
