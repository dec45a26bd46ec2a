// The receiving side's checks of cloud data-plane replies against any bytes: the first byte
// picks the check and its flags, the rest is the reply body. Never a crash or a throw, and
// nothing accepted that breaks the rules the transport then relies on.

#include "core/desktop_url_rule.h"
#include "native_relay/cloud/cloud_transfer_protocol.h"
#include "native_relay/cloud/cloud_transport_replies.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace vorlen::native::cloud_replies;

namespace {

// A fixed clock passed to the checks, so the expiry results depend on the input alone and a
// failing input can be replayed.
constexpr qint64 kNow = 1900000000;
constexpr quint64 kMiB = 1048576;

// Segments 0 to 68 hold a full MiB and segment 69 holds the last byte, which gives the layout
// check both a full and a short segment. The 3 and 2 must match the generation and attempt of the
// item in grant().
const ReceiveIdentity &identity()
{
    // 70 segments of one frame, the last of one byte.
    static const ReceiveIdentity id{QStringLiteral("0b5f3c1e-8a7d-4c2b-9e61-3f0a2d4c5b6e"),
                                    QStringLiteral("7c2e9a41-5d3b-4f6a-8b1c-0e9d8f7a6b5c"), 3, 2,
                                    69 * kMiB + 1, 1};
    return id;
}

// Unlike assert, this still aborts when NDEBUG is defined.
void require(bool condition)
{
    if (!condition)
        std::abort();
}

// Merges one page into a buffer that already holds an entry, then checks both outcomes: a refusal
// must give status 400 with a message and leave the buffer as it was, and a success must keep only
// entries that fit the layout.
void inventory(const QJsonObject &reply, qint64 after, quint64 committed)
{
    InventoryBuffer buffer;
    // This planted entry has neither a size nor a hash, so it shows whether a refused page
    // disturbs earlier entries.
    buffer.items[committed + 1] = QJsonObject{{"sequence", 1}};
    const InventoryBuffer before = buffer;
    InventoryPage page;
    Failure failure;
    if (!merge_inventory_page(reply, identity(), after, committed, &buffer, &page, &failure)) {
        require(failure.status == 400 && !failure.message.isEmpty());
        require(buffer.items == before.items && buffer.rewind == before.rewind);
        return;
    }
    require(page.cursor >= after && page.item_count <= k_inventory_page_limit);
    require(buffer.items.size() <= k_inventory_buffer_limit);
    for (const auto &[index, item] : buffer.items) {
        // The planted entry would fail the checks below, so it is skipped while unchanged. The
        // index test must come first: at() throws for a key that the earlier buffer lacks.
        if (index == committed + 1 && item == before.items.at(index))
            continue;
        require(index >= committed);
        // An index past the last segment has no layout, so this also bounds the index from above;
        // with 70 segments, 69 is the highest that passes.
        const auto layout = vorlen::native::cloud_transfer::segment_layout(
            identity().logical_size, identity().frames_per_segment, index);
        require(layout.has_value());
        // A missing or non-numeric size reads as 0 and so fails here.
        require(item.value(QLatin1String("expected_ciphertext_size")).toDouble()
                == double(layout->ciphertext_size));
        require(item.value(QLatin1String("sha512")).toString().size() == 128);
    }
}

void grant(const QJsonObject &reply, bool loopback)
{
    // Generation and attempt repeat those in identity(), so the item itself is consistent and the
    // fuzzed reply decides the result.
    const QJsonObject item{{"generation", 3},
                           {"attempt", 2},
                           {"sha512", QString(128, QLatin1Char('a'))}};
    DownloadGrant result;
    Failure failure;
    if (!check_download_grant(reply, identity(), 1, item, kMiB + 28, loopback, kNow, &result,
                              &failure)) {
        require(failure.status == 400);
        return;
    }
    require(vorlen::desktop::desktop_url_is_allowed(result.url, false));
    require(result.url.userInfo().isEmpty() && !result.url.hasFragment());
    require(signed_headers(result.url).contains(QStringLiteral("if-match")));
    require(!result.object_etag.isEmpty() && result.object_etag.size() <= 128);
    // The header value is the ETag in double quotes: e1 becomes "e1".
    require(result.if_match == '"' + result.object_etag.toLatin1() + '"');
    // A grant must last more than 60 seconds from issue; exactly 60 fails.
    require(result.issued_at + 60 < result.expires_at);
    // An accepted grant can still be flagged as expired: with 9 seconds left it is, with 10 it is
    // not.
    require(result.expired == (result.expires_at - kNow <= 9));
}

// Selector 8 reaches this with flags 2, meaning status 200 and a complete reply. A body of 29,
// then "e1" in its quotes, then 29 bytes without a newline meets every condition for acceptance.
void object(const QByteArray &body, std::uint8_t flags)
{
    // The body's first line is the Content-Length, the second the ETag.
    const QList<QByteArray> lines = body.split('\n');
    ObjectAnswer answer;
    answer.status = (flags & 1) != 0 ? 403 : 200;
    answer.complete = (flags & 2) != 0;
    answer.content_range = (flags & 4) != 0;
    answer.network_error = (flags & 8) != 0;
    if (!lines.isEmpty())
        answer.content_length = lines.value(0);
    if (lines.size() > 1)
        answer.etag = lines.value(1);
    // Only the third line counts as the object's body, so a newline inside it shortens the size.
    answer.body_size = lines.size() > 2 ? lines.value(2).size() : 0;
    Failure failure;
    const ObjectVerdict verdict =
        check_object_answer(answer, QStringLiteral("e1"), 29, kNow, kNow + (flags >> 6), &failure);
    if (verdict == ObjectVerdict::accepted)
        require(answer.status == 200 && answer.complete && !answer.content_range
                && !answer.network_error && answer.body_size == 29
                && answer.content_length == QByteArray("29") && answer.etag == QByteArray("\"e1\""));
    if (verdict == ObjectVerdict::renew)
        require(answer.status == 403 && (flags >> 6) >= 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::uint8_t selector = data[0];
    const QByteArray body(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    switch (selector % 3) {
    case 0:
        // Bits 2 to 5 give the cursor, 0 to 15, and bits 6 and 7 the committed count, 0 to 3.
        // Selector 198 is divisible by 3 and gives cursor 1 and count 3, so the planted entry sits
        // at index 4.
        inventory(QJsonDocument::fromJson(body).object(), (selector >> 2) % 16, (selector >> 6));
        break;
    case 1:
        // Bit 4 sets loopback: selector 1 runs the grant check without it, selector 16 with it.
        grant(QJsonDocument::fromJson(body).object(), (selector & 0x10) != 0);
        (void)signed_headers(QUrl(QString::fromUtf8(body)));
        break;
    default:
        object(body, selector >> 2);
        break;
    }
    return 0;
}
