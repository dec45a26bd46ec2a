// The sending side's checks of cloud data-plane replies against any bytes: the first byte picks
// the check and its flags, the rest is the reply body. Never a crash or a throw, and nothing
// accepted that breaks the rules the transport then relies on.

#include "core/desktop_url_rule.h"
#include "native_relay/cloud/cloud_transport_replies.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace vorlen::native::cloud_replies;

namespace {

// Runs one reply check per input and, when the check accepts, asserts through require what the
// accepted result must hold; a refusal is held to its status code instead. The grant path chains
// two checks, because the direct upload is checked against the grant that the first one filled in.
// Identity, clock, ciphertext size and digest are fixed here, so the outcome depends on the input
// bytes alone.
constexpr qint64 kNow = 1900000000;
constexpr qint64 kCiphertext = 1048604;

const SendIdentity &identity()
{
    static const SendIdentity id{QStringLiteral("0b5f3c1e-8a7d-4c2b-9e61-3f0a2d4c5b6e"),
                                 QStringLiteral("7c2e9a41-5d3b-4f6a-8b1c-0e9d8f7a6b5c"), 3, 2, 1};
    return id;
}

void require(bool condition)
{
    if (!condition)
        std::abort();
}

void grant_and_upload(const QJsonObject &reply, bool loopback, bool payload_uploaded)
{
    UploadGrant grant;
    Failure failure;
    if (!check_upload_grant(reply, QUrl(QStringLiteral("https://edge.example.net")), loopback,
                            &grant, &failure)) {
        require(failure.status == 400);
        return;
    }
    require(valid_origin(grant.edge_origin, loopback));
    require(!grant.grant_id.isEmpty() && !grant.grant_token.isEmpty());
    DirectUpload upload;
    if (!check_direct_upload(grant, kCiphertext, payload_uploaded, loopback, kNow, &upload,
                             &failure)) {
        require(failure.status == 400);
        return;
    }
    require(vorlen::desktop::desktop_url_is_allowed(upload.url, false));
    require(upload.url.userInfo().isEmpty() && !upload.url.hasFragment());
    require(upload.headers.size() == 2);
    require(upload.upload_expires_at > 0 && upload.grant_expires_at > 0);
    // The expiry that counts is the grant's once the payload is uploaded and the upload's before
    // that. With kNow at 1900000000, an expiry of 1900000009 leaves 9 and must read as expired,
    // while 1900000010 leaves 10 and must not.
    const qint64 expiry = payload_uploaded ? upload.grant_expires_at : upload.upload_expires_at;
    require(upload.expired == (expiry - kNow <= 9));
}

void receipt(const QJsonObject &reply)
{
    CommitReceipt result;
    Failure failure;
    const QByteArray sha(128, 'a');
    if (!check_commit_receipt(reply, identity(), 4, kCiphertext, sha, &result, &failure)) {
        require(failure.status == 400);
        return;
    }
    require(reply.value(QLatin1String("sha512")).toString() == QString::fromLatin1(sha));
    require(result.integrity_ms >= 0);
}

void progress(const QJsonObject &reply, quint64 segment_index)
{
    UploadProgressPage page;
    Failure failure;
    if (!check_upload_progress_page(reply, identity(), segment_index, 200, &page, &failure)) {
        // A refused page may carry status 200 as well as 400, unlike the other two checks.
        require(failure.status == 200 || failure.status == 400);
        return;
    }
    // The window's end is exclusive: for segment_index 3 and window_end 5, statuses may name only
    // 3 and 4.
    require(page.window_begin == segment_index && page.window_end > segment_index);
    require(page.statuses.size() <= std::size_t(k_upload_progress_page_limit));
    for (const auto &[index, status] : page.statuses)
        require(index >= segment_index && index < page.window_end);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::uint8_t selector = data[0];
    const QByteArray body(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    // Broken text or a JSON array becomes an empty object, so the checks still run on it.
    const QJsonObject reply = QJsonDocument::fromJson(body).object();
    switch (selector % 3) {
    case 0:
        // The flags share the byte with the choice of case: 0x30 is 48, 48 % 3 is 0, so that byte
        // lands here with both flags set.
        grant_and_upload(reply, (selector & 0x10) != 0, (selector & 0x20) != 0);
        break;
    case 1:
        receipt(reply);
        (void)upload_was_staged(reply);
        break;
    default:
        progress(reply, (selector >> 4) % 8);
        (void)upload_progress_query(selector & 3, (selector >> 2) & 3);
        break;
    }
    return 0;
}
