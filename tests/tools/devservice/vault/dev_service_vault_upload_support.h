#pragma once

#include "tools/devservice/vault/dev_service_vault_test_support.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

// Upload sessions as the transfer worker drives them, with raw block requests, so the block
// store's lengths and headers are checked exactly.
namespace vorlen::devservice::test {

// Plain bytes in a full block, 32 MiB. It is 64-bit, so products such as index * kBlock are
// computed in 64 bits and offsets past 2 GiB do not overflow.
inline constexpr qint64 kBlock = 33554432;

// One block store exchange over a raw socket, so lengths, headers and cut bodies are exact.
struct Raw
{
    int status = 0;
    QByteArray head;
    QByteArray body;
    // -1 until a Content-Length header is seen, which keeps a missing header apart from a length
    // of 0.
    qint64 content_length = -1;
    bool closed = false; // the server ended the connection
};

// Works without an event loop: the waitForReadyRead calls send the queued request as well as
// collect the reply. A stop_after_body_bytes of 0 or more replaces the announced length as the
// point to stop reading.
inline Raw raw_exchange(QTcpSocket &socket, const QByteArray &request, qint64 stop_after_body_bytes = -1)
{
    Raw raw;
    socket.write(request);
    QByteArray buffer;
    qsizetype end = -1;
    while ((end = buffer.indexOf("\r\n\r\n")) < 0) {
        // Returns false after ten silent seconds as well as on a disconnect. Status then stays 0
        // and head stays empty, even if part of a head had arrived.
        if (!socket.waitForReadyRead(10000)) {
            raw.closed = true;
            return raw;
        }
        buffer += socket.readAll();
    }
    raw.head = buffer.left(end);
    // The read that completes the head may already carry body bytes; they are kept here and count
    // towards want below.
    raw.body = buffer.mid(end + 4);
    // The status code follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
    raw.status = raw.head.mid(9, 3).toInt();
    // Splitting at the line feed leaves a carriage return on each line, which trimmed() removes
    // before the number is parsed. The header name with its colon is 15 characters long.
    for (const QByteArray &line : raw.head.split('\n')) {
        if (line.toLower().startsWith("content-length:"))
            raw.content_length = line.mid(15).trimmed().toLongLong();
    }
    // With neither a stop nor a Content-Length, want is -1 and the loop is skipped. A single read
    // can bring more than want, so the body may end up longer than the stop asked for.
    const qint64 want = stop_after_body_bytes >= 0 ? stop_after_body_bytes : raw.content_length;
    while (raw.body.size() < want) {
        if (!socket.waitForReadyRead(10000)) {
            raw.closed = true;
            break;
        }
        raw.body += socket.readAll();
    }
    return raw;
}

inline QByteArray random_bytes(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // Seeded with the size, so each run gets the same bytes, and two files of equal size have
    // equal content.
    QRandomGenerator generator(static_cast<quint32>(size));
    char *const bytes_out = bytes.data();
    for (qint64 i = 0; i < size; ++i)
        bytes_out[i] = static_cast<char>(generator.generate() & 0xff);
    return bytes;
}

// The tag is 32 bytes because that is the output size of HMAC-SHA-256; its content is just the
// repeated seed.
inline QJsonObject v1_format(char seed)
{
    return { { "format_id", "vorlenfile-vault" }, { "format_version", 1 },
        { "chunk_nonce_scheme", "fixed-zero32-be64-index-v1" }, { "manifest_auth_algorithm", "HMAC-SHA-256" },
        { "manifest_auth_tag_b64", b64(32, seed) } };
}

// A vault of ann's with folder A under the root; files are planned as the transfer worker plans them.
class VaultUploadTest : public VaultServiceTest
{
protected:
    void SetUp() override
    {
        VaultServiceTest::SetUp();
        vault = create_vault(ann, create_vault_body("Uploads", true));
        a = create_folder(ann, vault, vault.root, 'a');
    }

    QString path(const char *route) const { return "/api/v1/vaults/" + vault.id + "/" + route; }

    static QJsonArray plan_blocks(qint64 size, bool with_guid = true)
    {
        QJsonArray blocks;
        // Rounds up, and gives an empty file one block: 0 bytes plan one block of 0 plain and 16
        // cipher bytes, while 33554433 bytes plan two, of 33554432 and 1 plain bytes (33554448 and
        // 17 cipher).
        const qint64 count = size == 0 ? 1 : (size + kBlock - 1) / kBlock;
        for (qint64 i = 0; i < count; ++i) {
            const qint64 plain = std::min(kBlock, size - i * kBlock);
            QJsonObject block { { "block_index", i }, { "plain_byte_size", plain }, { "cipher_byte_size", plain + 16 },
                { "content_type", "application/octet-stream" } };
            if (with_guid)
                block.insert("blob_guid", QString("part-%1").arg(i));
            blocks.append(block);
        }
        return blocks;
    }

    static QJsonObject file_entry(const QString &parent, qint64 size, char seed)
    {
        // block_count is taken from this same array, so count and list agree; a test that wants a
        // mismatch has to overwrite one of them.
        const QJsonArray blocks = plan_blocks(size);
        return { { "parent_object_id", parent }, { "encrypted_metadata", envelope(1, seed) },
            { "name_lookup_token_b64", name_token(seed) }, { "name_lookup_token_version", 1 },
            { "search_index", search_index(parent, { name_token(seed) }) }, { "plain_byte_size", size },
            { "block_size_bytes", kBlock }, { "block_count", blocks.size() }, { "wrapped_file_key_b64", b64(72, 'k') },
            { "key_wrap_version", 1 }, { "blocks", blocks } };
    }

    Answer prepare(const QJsonObject &body) { return write("POST", path("prepare-upload"), ann, body, vault.id); }
    Answer post(const char *route, const QJsonObject &body) { return write("POST", path(route), ann, body, vault.id); }

    // The request line, host and required headers of a PUT to an upload target, without its length.
    static QByteArray put_head(const QJsonObject &target)
    {
        // The head stops after the last header without the blank line, so put() can still add a
        // length and further headers.
        const QUrl url(target.value("url").toString());
        QByteArray head = "PUT " + url.path().toLatin1() + " HTTP/1.1\r\nHost: " + url.authority().toLatin1() + "\r\n";
        const QJsonObject headers = target.value("required_headers").toObject();
        for (auto it = headers.begin(); it != headers.end(); ++it)
            head += it.key().toLatin1() + ": " + it.value().toString().toLatin1() + "\r\n";
        return head;
    }

    // A PUT as the transfer worker sends it: the required headers, the exact length, no cookie.
    Raw put(const QJsonObject &target, const QByteArray &body, const QByteArray &extra_head = {},
        qint64 announced = -1)
    {
        const QUrl url(target.value("url").toString());
        QTcpSocket socket;
        socket.connectToHost(url.host(), static_cast<quint16>(url.port()));
        EXPECT_TRUE(socket.waitForConnected(10000));
        QByteArray head = put_head(target);
        // announced may differ from the real size: 100 with a 40-byte body leaves the server
        // waiting for 60 more bytes. With -1 the actual body size is sent.
        if (announced != -2) // -2: no length at all
            head += "Content-Length: " + QByteArray::number(announced >= 0 ? announced : body.size()) + "\r\n";
        // extra_head must be whole lines, each ending in CRLF, because the blank line that closes
        // the head follows directly.
        head += extra_head + "\r\n";
        return raw_exchange(socket, head + body);
    }

    // With stop_after set, the socket is destroyed on return with the body possibly half read,
    // which acts as a client dropping the download.
    Raw get(const QString &url_text, const QByteArray &extra_head = {}, qint64 stop_after = -1)
    {
        const QUrl url(url_text);
        QTcpSocket socket;
        socket.connectToHost(url.host(), static_cast<quint16>(url.port()));
        EXPECT_TRUE(socket.waitForConnected(10000));
        return raw_exchange(socket,
            "GET " + url.path().toLatin1() + " HTTP/1.1\r\nHost: " + url.authority().toLatin1() + "\r\n" + extra_head + "\r\n",
            stop_after);
    }

    // complete-upload is sent the planned sizes and type of a block, but not the blob_guid that
    // went into prepare.
    static QJsonObject one_block(const QJsonObject &plan_block)
    {
        return without(plan_block, "blob_guid");
    }

    // Prepares, puts, completes and finalises one file; the prepare reply's file.
    QJsonObject upload(const QString &parent, const QByteArray &content, char seed, QString *token = nullptr)
    {
        const Answer prepared = prepare({ { "files", QJsonArray { file_entry(parent, content.size(), seed) } } });
        EXPECT_EQ(prepared.status, 200) << prepared.raw.toStdString();
        const QJsonObject file = prepared.object().value("files").toArray().at(0).toObject();
        const QString session = prepared.object().value("upload_prepare_token").toString();
        if (token)
            *token = session;
        // Gives the same plan that file_entry() sent, since both derive it from the content size
        // alone.
        const QJsonArray blocks = plan_blocks(content.size());
        for (const QJsonValue &target : file.value("uploads").toArray()) {
            // The plan is looked up by the index named in the target, so the order in which the
            // service lists its targets does not matter.
            const int index = target.toObject().value("block_index").toInt();
            const qint64 plain = blocks.at(index).toObject().value("plain_byte_size").toInteger();
            EXPECT_EQ(put(target.toObject(), cipher_of(content, index, plain)).status, 200);
            // Each block is completed right after its PUT, one per request, before the next block
            // is sent.
            const Answer completed = post("complete-upload",
                { { "object_id", file.value("object_id") }, { "upload_prepare_token", session },
                    { "blocks", QJsonArray { one_block(blocks.at(index).toObject()) } } });
            EXPECT_EQ(completed.status, 200) << completed.raw.toStdString();
        }
        // Finalising names the generation from the prepare reply and sends an envelope one higher:
        // for a reply with 1, it expects 1 and sends 2. The returned file still shows the
        // generation from before this step.
        const int generation = file.value("encrypted_metadata").toObject().value("metadata_generation").toInt();
        const Answer finalized = post("finalize-upload",
            { { "object_id", file.value("object_id") }, { "upload_prepare_token", session },
                { "expected_metadata_generation", generation }, { "encrypted_metadata", envelope(generation + 1, seed) },
                { "encrypted_file_format", v1_format(seed) } });
        EXPECT_EQ(finalized.status, 200) << finalized.raw.toStdString();
        return file;
    }

    // The stand-in for a block's ciphertext: its plain bytes and a 16-byte trailer.
    static QByteArray cipher_of(const QByteArray &content, int index, qint64 plain)
    {
        // The trailer differs per block, 't' for block 0 and 'u' for block 1, so swapped blocks of
        // equal content remain distinguishable. An empty file yields the 16 trailer bytes alone,
        // matching its plan.
        return content.mid(index * kBlock, plain) + QByteArray(16, static_cast<char>('t' + index));
    }

    // Every block of the current revision, fetched page by page.
    QByteArray download(const QString &object_id, int max_blocks, int *pages = nullptr)
    {
        QByteArray content;
        int start = 0;
        int count = 0;
        for (bool more = true; more; ++count) {
            const Answer page = post("prepare-download",
                { { "object_id", object_id }, { "start_block_index", start }, { "max_blocks", max_blocks } });
            EXPECT_EQ(page.status, 200) << page.raw.toStdString();
            // Leaving here skips the loop's increment, so pages counts only the plans that were
            // answered with 200.
            if (page.status != 200)
                break;
            for (const QJsonValue &block : page.object().value("blocks").toArray()) {
                // Compression is offered on purpose: the checks below require the stored bytes to
                // come back unencoded and at their planned length.
                const Raw body = get(block.toObject().value("url").toString(), "Accept-Encoding: gzip, deflate, br\r\n");
                EXPECT_EQ(body.status, 200);
                EXPECT_EQ(body.content_length, block.toObject().value("cipher_byte_size").toInteger());
                EXPECT_TRUE(body.head.contains("Content-Type: application/octet-stream"));
                EXPECT_FALSE(body.head.toLower().contains("content-encoding"));
                // Drops the 16-byte trailer that cipher_of() added, so the joined result can be
                // compared with the uploaded content.
                content += body.body.chopped(16);
            }
            // The service decides where the next page starts. For three blocks and max_blocks 2, a
            // first page of two blocks would continue at index 2, giving two pages.
            start = page.object().value("next_block_index").toInt();
            more = page.object().value("has_more_blocks").toBool();
        }
        if (pages)
            *pages = count;
        return content;
    }

    MadeVault vault;
    QString a;
};


} // namespace vorlen::devservice::test
