/*
 * Times a batch of small uploads against a running service and gives the seconds and the number
 * finished. The entry function builds the request bodies first, then starts worker threads that
 * claim upload indexes from one shared atomic counter until none are left. Each worker takes the
 * ids, the token and the block URL out of the prepare reply and puts them in the requests that
 * follow, so the four steps of an upload cannot be reordered. A failing worker records its text
 * under a mutex and stops, and one recorded failure turns the whole result into nullopt.
 */
#pragma once

// The least time a service takes for one-block uploads: each upload's four requests (prepare,
// the block PUT, complete, finalize) sent in turn by a few threads, each over keep-alive
// connections of its own, with every body made before the clock starts. Plain sockets and no
// parsing beyond what the next request needs, so the figure is the service's, not a client's.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QString>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vf::bench {

// One HTTP/1.1 keep-alive connection to a loopback port, blocking.
class KeepAliveConnection
{
public:
    explicit KeepAliveConnection(quint16 port) : port_(port) { }
    ~KeepAliveConnection() { close_socket(); }
    KeepAliveConnection(const KeepAliveConnection &) = delete;
    KeepAliveConnection &operator=(const KeepAliveConnection &) = delete;

    // The status (0 when the exchange failed) and the body in `body`.
    int send(const QByteArray &head, const QByteArray &payload, QByteArray *body)
    {
        // A failed write or a reply without a usable status closes the socket and leads to a
        // second attempt, which sends head and payload whole again. Any positive status, 500 as
        // much as 200, is returned at once for the caller to judge.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd_ < 0 && !open_socket())
                return 0;
            if (write_all(head) && write_all(payload)) {
                const int status = read_reply(body);
                if (status > 0)
                    return status;
            }
            // A connection the service closed while idle is opened again once.
            close_socket();
        }
        return 0;
    }

private:
    bool open_socket()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return false;
        // Head and payload leave in separate send calls, so without TCP_NODELAY a small payload
        // could sit waiting for the acknowledgement of the head, and that delay would be counted
        // as the service's.
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            close_socket();
            return false;
        }
        // Bytes left from an earlier connection would otherwise be read as the start of the first
        // reply on this one.
        buffer_.clear();
        return true;
    }

    // Can be called repeatedly: fd_ goes back to -1, which is also what tells send() to open a new
    // socket.
    void close_socket()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    bool write_all(const QByteArray &bytes)
    {
        for (qsizetype done = 0; done < bytes.size();) {
            // The kernel may take fewer bytes than offered, so the loop goes on from `done`.
            // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
            // SIGPIPE, which would end the process.
            const ssize_t n = ::send(fd_, bytes.constData() + done, static_cast<size_t>(bytes.size() - done), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }

    // Blocks until some bytes arrive and adds them to buffer_. False covers both an orderly close
    // by the peer (0) and an error (-1).
    bool fill()
    {
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer_.append(chunk, n);
        return true;
    }

    // Reads one reply, leaving in buffer_ whatever followed it. 0 means the connection ended too
    // early or the status line held no number; send() takes either as a failed attempt.
    int read_reply(QByteArray *body)
    {
        qsizetype end = -1;
        while ((end = buffer_.indexOf("\r\n\r\n")) < 0) {
            if (!fill())
                return 0;
        }
        const QByteArray head = buffer_.left(end);
        buffer_.remove(0, end + 4);
        const QList<QByteArray> lines = head.split('\n');
        // "HTTP/1.1 200 OK" splits into three parts and part 1 is the status. value() gives an
        // empty array when the part is absent, which toInt() turns into 0.
        const QList<QByteArray> status_line = lines.value(0).split(' ');
        const int status = status_line.value(1).toInt();
        qint64 length = 0;
        bool chunked = false;
        bool close_after = false;
        for (const QByteArray &raw : lines) {
            // Splitting on the line feed alone leaves a carriage return on each line, which
            // trimmed() removes. Lower case makes the header names match however the service
            // writes them; the 15 below is the length of "content-length:".
            const QByteArray line = raw.trimmed().toLower();
            if (line.startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
            else if (line.startsWith("transfer-encoding:") && line.contains("chunked"))
                chunked = true;
            else if (line.startsWith("connection:") && line.contains("close"))
                close_after = true;
        }
        body->clear();
        if (chunked) {
            for (;;) {
                qsizetype line_end = -1;
                while ((line_end = buffer_.indexOf("\r\n")) < 0) {
                    if (!fill())
                        return 0;
                }
                // Chunk sizes are hexadecimal: "1a" means 26 bytes of data, and the loop below
                // waits for 28 because a line break follows the data. The closing chunk of size 0
                // takes its own line break out too, so buffer_ is left at the next reply.
                const qint64 size = buffer_.left(line_end).trimmed().toLongLong(nullptr, 16);
                buffer_.remove(0, line_end + 2);
                while (buffer_.size() < size + 2) {
                    if (!fill())
                        return 0;
                }
                body->append(buffer_.left(size));
                buffer_.remove(0, size + 2);
                if (size == 0)
                    break;
            }
        } else {
            while (buffer_.size() < length) {
                if (!fill())
                    return 0;
            }
            *body = buffer_.left(length);
            buffer_.remove(0, length);
        }
        // The body has been taken out by now, so closing loses nothing, and the next send() opens
        // a new socket without spending an attempt on this one.
        if (close_after)
            close_socket();
        return status;
    }

    quint16 port_;
    int fd_ = -1;
    QByteArray buffer_;
};

struct UploadFloorTarget
{
    // Must name its port, since the number is taken from the URL as it stands. The connection goes
    // to the loopback address whatever the host is; the host appears just in the Host header.
    QUrl api_base;
    QByteArray cookie;
    QByteArray authorization_generation;
    QString vault_id;
    QString parent_object_id;
};

inline QString floor_random_b64(int bytes)
{
    // The buffer starts uninitialised and is filled in whole 32-bit words, so `bytes` has to be a
    // multiple of 4, as 12, 32, 64 and 72 are. 32 bytes become 44 characters of base64.
    QByteArray out(bytes, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(out.data()), bytes / 4);
    return QString::fromLatin1(out.toBase64());
}

// An envelope of a sealed name's size: the service stores it, it cannot open it.
inline QJsonObject floor_envelope(int generation)
{
    return { { "ciphertext_b64", floor_random_b64(64) }, { "nonce_b64", floor_random_b64(12) },
        { "metadata_wrapped_key_b64", "" }, { "metadata_key_version", 1 }, { "metadata_generation", generation },
        { "metadata_schema_version", 1 }, { "metadata_aead_alg", 2 }, { "metadata_key_source", 1 },
        { "metadata_wrap_algorithm", 0 }, { "metadata_recipient_key_version", 0 } };
}

struct UploadFloorResult
{
    double seconds = 0;
    int uploads = 0;
};

// `count` uploads of `file_bytes` each into `target`, spread over `workers` threads.
inline std::optional<UploadFloorResult> upload_floor(const UploadFloorTarget &target, int count, int workers,
    qint64 file_bytes, qint64 block_size, QString *error)
{
    const quint16 api_port = static_cast<quint16>(target.api_base.port());
    const QByteArray api_host = target.api_base.host().toLatin1() + ':' + QByteArray::number(api_port);
    const QByteArray vault_path = "/api/v1/vaults/" + target.vault_id.toLatin1() + '/';
    const auto api_head = [&](const char *route, qsizetype length) {
        return "POST " + vault_path + route + " HTTP/1.1\r\nHost: " + api_host
            + "\r\nCookie: vf_sid=" + target.cookie + "\r\nX-VorlenFile-Client-Release: desktop/3"
            + "\r\nX-VorlenFile-Vault-Authorization-Generation: " + target.authorization_generation
            + "\r\nAccept: application/json\r\nContent-Type: application/json\r\nContent-Length: "
            + QByteArray::number(length) + "\r\n\r\n";
    };
    // Each upload is a single block with index 0, so `file_bytes` should not exceed `block_size`.
    // The cipher size is 16 bytes larger, 1048592 for a file of 1048576, and has to equal the
    // length of block_body, which the PUT sends.
    const QJsonObject block { { "block_index", 0 }, { "blob_guid", "part-0" }, { "plain_byte_size", file_bytes },
        { "cipher_byte_size", file_bytes + 16 }, { "content_type", "application/octet-stream" } };
    // The completion names the block by its index and sizes, without the blob_guid that the
    // prepare request gave it.
    QJsonObject completed_block = block;
    completed_block.remove("blob_guid");
    const QByteArray block_body(file_bytes + 16, 'c');

    struct Prepared
    {
        QByteArray prepare;
        QByteArray finalize_tail; // the finalize body after its object id and token
    };
    // One entry for each upload, filled before the threads start and just read by them afterwards,
    // so the workers share it without a lock.
    std::vector<Prepared> bodies(static_cast<std::size_t>(count));
    for (Prepared &p : bodies) {
        const QJsonObject file { { "parent_object_id", target.parent_object_id }, { "encrypted_metadata", floor_envelope(1) },
            { "name_lookup_token_b64", floor_random_b64(32) }, { "name_lookup_token_version", 1 },
            { "search_index", QJsonObject { { "index_version", 1 }, { "normalization_version", 1 },
                                  { "scope_object_id", target.parent_object_id },
                                  { "tokens_b64", QJsonArray { floor_random_b64(32) } } } },
            { "plain_byte_size", file_bytes }, { "block_size_bytes", block_size }, { "block_count", 1 },
            { "wrapped_file_key_b64", floor_random_b64(72) }, { "key_wrap_version", 1 },
            { "blocks", QJsonArray { block } } };
        p.prepare = QJsonDocument(QJsonObject { { "files", QJsonArray { file } } }).toJson(QJsonDocument::Compact);
        const QJsonObject format { { "format_id", "vorlenfile-vault" }, { "format_version", 1 },
            { "chunk_nonce_scheme", "fixed-zero32-be64-index-v1" }, { "manifest_auth_algorithm", "HMAC-SHA-256" },
            { "manifest_auth_tag_b64", floor_random_b64(32) } };
        // Prepare carries an envelope of generation 1; finalize expects that generation and brings
        // an envelope of generation 2 in its place.
        p.finalize_tail = QJsonDocument(QJsonObject { { "expected_metadata_generation", 1 },
                                            { "encrypted_metadata", floor_envelope(2) },
                                            { "encrypted_file_format", format } })
                              .toJson(QJsonDocument::Compact);
    }

    std::atomic<int> next { 0 };
    std::atomic<int> done { 0 };
    std::mutex error_lock;
    QString first_error;
    // Keeps the first failure, as later ones may merely follow from it. Other workers go on
    // claiming uploads after one has stopped.
    const auto fail = [&](const QString &what) {
        const std::lock_guard<std::mutex> held(error_lock);
        if (first_error.isEmpty())
            first_error = what;
    };
    const auto work = [&] {
        KeepAliveConnection api(api_port);
        std::map<quint16, std::unique_ptr<KeepAliveConnection>> blocks;
        QByteArray reply;
        // next++ hands out each index once across the threads, so a faster worker simply does more
        // uploads. With a count of 3 and two workers the counter ends at 5, as each takes one
        // index past the end.
        for (int i = next++; i < count; i = next++) {
            const Prepared &p = bodies[static_cast<std::size_t>(i)];
            int status = api.send(api_head("prepare-upload", p.prepare.size()), p.prepare, &reply);
            if (status != 200)
                return fail(QStringLiteral("prepare-upload: %1 %2").arg(status).arg(QString::fromUtf8(reply.left(200))));
            const QJsonObject prepared = QJsonDocument::fromJson(reply).object();
            const QJsonObject planned = prepared.value("files").toArray().at(0).toObject();
            const QByteArray object_id = planned.value("object_id").toString().toLatin1();
            const QByteArray token = prepared.value("upload_prepare_token").toString().toLatin1();
            const QUrl url(planned.value("uploads").toArray().at(0).toObject().value("url").toString());
            const quint16 block_port = static_cast<quint16>(url.port());
            // The block URL may name another port than the API, so connections are kept by port
            // and reused for later uploads. The reference points into the map, so filling it here
            // stores the new connection.
            auto &connection = blocks[block_port];
            if (!connection)
                connection = std::make_unique<KeepAliveConnection>(block_port);
            // Path and query go out in their encoded form, because decoding an escaped character
            // would change the request line.
            const QByteArray put_head = "PUT " + url.path(QUrl::FullyEncoded).toLatin1()
                + (url.hasQuery() ? '?' + url.query(QUrl::FullyEncoded).toLatin1() : QByteArray()) + " HTTP/1.1\r\nHost: "
                + url.host().toLatin1() + ':' + QByteArray::number(block_port)
                + "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + QByteArray::number(block_body.size())
                + "\r\n\r\n";
            status = connection->send(put_head, block_body, &reply);
            if (status != 200)
                return fail(QStringLiteral("block PUT: %1 %2").arg(status).arg(QString::fromUtf8(reply.left(200))));
            const QByteArray ids = "{\"object_id\":\"" + object_id + "\",\"upload_prepare_token\":\"" + token + "\",";
            const QByteArray complete = ids + "\"blocks\":"
                + QJsonDocument(QJsonArray { completed_block }).toJson(QJsonDocument::Compact) + '}';
            status = api.send(api_head("complete-upload", complete.size()), complete, &reply);
            if (status != 200)
                return fail(QStringLiteral("complete-upload: %1 %2").arg(status).arg(QString::fromUtf8(reply.left(200))));
            // `ids` already opens the object and ends in a comma, so mid(1) drops the opening
            // brace of the tail: {"object_id":"a","upload_prepare_token":"t", joined to
            // "encrypted_file_format":... makes one object.
            const QByteArray finalize = ids + p.finalize_tail.mid(1);
            status = api.send(api_head("finalize-upload", finalize.size()), finalize, &reply);
            if (status != 200)
                return fail(QStringLiteral("finalize-upload: %1 %2").arg(status).arg(QString::fromUtf8(reply.left(200))));
            ++done;
        }
    };
    // Starting the threads and opening their connections falls inside the measured time; building
    // the bodies does not.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
        threads.emplace_back(work);
    for (std::thread &t : threads)
        t.join();
    UploadFloorResult result;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.uploads = done.load();
    // The count is checked as well as the error: with zero workers nothing fails, yet 0 of `count`
    // uploads ended and no figure may be given.
    if (!first_error.isEmpty() || result.uploads != count) {
        if (error)
            *error = first_error.isEmpty() ? QStringLiteral("%1 of %2 uploads ended").arg(result.uploads).arg(count)
                                           : first_error;
        return std::nullopt;
    }
    return result;
}

} // namespace vf::bench
