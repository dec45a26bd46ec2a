// Control-API answers against any bytes: the first byte picks the reader, the rest is the JSON
// the service answered (or a stored token record). Upload-progress pages, create, bootstrap,
// descriptor and receive answers, the final inventory check and the receive-token records
// never crash, leak or throw, and a refused answer records nothing.

#include "native_client/in_memory_native_secure_store.h"
#include "native_relay/cloud/cloud_transfer_coordinator.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstddef>
#include <cstdint>

using namespace vorlen::native;

namespace {

// These ids recur in the descriptor, the admission, the preview and the checkpoint below. Giving
// one of those a different id would have an answer refused for the mismatch before its other
// fields matter.
const QString kTransfer = QStringLiteral("5b1c2d3e-4f50-4a61-8b72-93a4b5c6d7e8");
const QString kFile = QStringLiteral("0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");
// The locator goes into the descriptor's encryption, the admission, the preview and the link of
// target 2, so all four must keep using this one value.
const QString kLocator = QStringLiteral("oKGio6SlpqeoqaqrrK2urw");
const QUrl kApi(QStringLiteral("https://api.example.test"));

// A fixed key of 32 bytes, 0x40 up to 0x5f, so that an input gives the same result on each run.
QByteArray job_key()
{
    QByteArray key;
    for (int i = 0; i < 32; ++i)
        key.append(char(0x40 + i));
    return key;
}

// The size is decimal text, not a JSON number. 3145728 is 3 * 1048576, so at one frame per segment
// the file has three segments, which is the count receive_checkpoint() reports as committed.
QJsonObject descriptor()
{
    return QJsonObject { { "version", 1 }, { "transport", "cloud_backed" },
        { "transfer_id", kTransfer }, { "generation", 1 }, { "frames_per_segment", 1 },
        { "files",
            QJsonArray { QJsonObject {
                { "file_id", kFile }, { "name", "a.bin" }, { "size", "3145728" } } } } };
}

// Builds a sender whose fields agree with each other, leaving the service's answer as the only
// fuzzed part of targets 0 and 1.
CloudSenderAdmission admission()
{
    // Sealed under the same key and locator that the admission carries; with others, the
    // descriptor in the create body could not be opened with a.job_key. The constant 24-byte nonce
    // keeps the body identical between runs.
    const QByteArray sealed = cloud_transfer::encrypt_descriptor(
        descriptor(), job_key(), kLocator, QByteArray(24, '\x10'));
    CloudSenderAdmission a;
    a.owner_identity = QStringLiteral("account:42");
    a.transfer_id = kTransfer;
    a.locator = kLocator;
    a.job_key = job_key();
    a.frames_per_segment = 1;
    a.api_origin = kApi;
    a.create_body = QJsonObject { { "upload_processing_mode", "background_v1" },
        { "encrypted_descriptor",
            QString::fromLatin1(sealed.toBase64(
                QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) } };
    // The size here is a number and must stay equal to the text size in descriptor(); change both
    // together.
    a.files = { { kFile, "a.bin", "/a.bin", "2049:1", 3145728, 0, {} } };
    return a;
}

CloudRecipientPreview preview()
{
    CloudRecipientPreview p;
    p.transfer_id = kTransfer;
    p.locator = kLocator;
    p.job_key = job_key();
    // The capability is derived from p.job_key, so the key has to be assigned before this line.
    p.recipient_capability = cloud_transfer::recipient_capability(p.job_key, kTransfer);
    p.descriptor = descriptor();
    p.api_origin = kApi;
    p.edge_origin = kApi;
    p.max_concurrent_relay_streams = 1;
    return p;
}

// A finished download of kFile: three segments committed out of 3145728 / 1048576 = 3. Target 4
// pairs it with the fuzzed answer, so the final check starts from a local state with nothing left
// to fetch.
CloudCheckpoint receive_checkpoint()
{
    CloudCheckpoint c;
    c.direction = CloudCheckpointDirection::receive;
    c.transfer_id = kTransfer;
    c.file_id = kFile;
    c.generation = 1;
    c.attempt = 1;
    c.frames_per_segment = 1;
    c.logical_size = 3145728;
    c.next_committed_segment = 3;
    c.commitment_chain = QString(64, u'a');
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Without this, data[0] would read past the input and size - 1 would wrap round to a huge
    // length.
    if (size == 0)
        return 0;
    // The remainder runs from 0 to 5, and 5 lands in the default case. A first byte of 8 gives 8 %
    // 6 = 2, the bootstrap target.
    const int target = data[0] % 6;
    const QByteArray bytes(
        reinterpret_cast<const char *>(data + 1), static_cast<qsizetype>(size - 1));
    // Broken JSON and a top-level array both become an empty object here, so the readers also meet
    // answers with every field absent.
    const QJsonObject answer = QJsonDocument::fromJson(bytes).object();
    InMemoryNativeSecureStore store;
    // Makes a control handler that ignores the request and repeats one answer. The outer lambda
    // refers to answer, but the inner one copies it, so the handler holds its own object and does
    // not depend on this frame's variable.
    const auto reply = [&answer](int status) {
        return [answer, status](const CloudControlRequest &) {
            return CloudControlResponse { status, answer };
        };
    };
    QString error;
    switch (target) {
    case 0:
        (void)detail::cloud_upload_progress_page_is_valid(admission(), answer);
        break;
    case 1: {
        CloudTransferCoordinator c(store, reply(201), kApi);
        // An admission that succeeds must leave a concurrency policy behind for its transfer;
        // success without one is trapped.
        if (c.admit_sender(admission(), QStringLiteral("cookie"), &error)
            && !c.sender_concurrency_policy(kTransfer))
            __builtin_trap();
        break;
    }
    case 2: {
        // Every bootstrap hop and the descriptor get the same answer.
        CloudTransferCoordinator c(store, reply(200), kApi);
        // The link is well formed, with the locator and the unpadded base64url key in its
        // fragment, and its address equals the expected page passed below. That leaves the answer
        // to decide the outcome.
        QUrl link(QStringLiteral("https://api.example.test/dl"));
        link.setFragment(
            QStringLiteral("cloud=v1&j=%1&k=%2")
                .arg(kLocator,
                    QString::fromLatin1(job_key().toBase64(
                        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))));
        const auto made = c.preview_recipient(
            link, QUrl(QStringLiteral("https://api.example.test/dl")), {}, &error, nullptr);
        // A preview that is returned must carry a stream limit from 1 to 10, whatever number the
        // answer claimed.
        if (made
            && (made->max_concurrent_relay_streams < 1 || made->max_concurrent_relay_streams > 10))
            __builtin_trap();
        break;
    }
    case 3: {
        CloudTransferCoordinator c(store, reply(200), kApi);
        const auto token = c.begin_recipient_session(preview(), &error);
        // A returned token must be exactly the answer's session_token. If that field is absent or
        // not a string, the right side is empty, so a made-up token is caught.
        if (token && *token != answer.value(QStringLiteral("session_token")).toString())
            __builtin_trap();
        break;
    }
    case 4:
        (void)CloudTransferCoordinator::verify_final_inventory(
            preview(), answer, { { kFile, receive_checkpoint() } }, &error);
        break;
    default: {
        const QList<QString> refs = CloudTransferCoordinator::recipient_token_refs(preview());
        (void)store.write_text(refs.value(data[0] % 2 ? 0 : 1), QString::fromUtf8(bytes), nullptr);
        // The record is written before either call, so the token lookup runs with the fuzzed text
        // already put in the store. The session start then uses the same store, with the same
        // bytes read as JSON for its answer.
        CloudTransferCoordinator c(store, reply(200), kApi);
        (void)c.recipient_session_token(preview(), &error);
        (void)c.begin_recipient_session(preview(), &error);
        break;
    }
    }
    return 0;
}
