#include "native_relay/vault/vault_block_get.h"

#include "core/desktop_diagnostics.h"
#include "core/desktop_url_rule.h"
#include "native_relay/vault/vault_block_exchange.h"
#include "native_relay/vault/vault_block_put.h"

#include <QElapsedTimer>
#include <QNetworkReply>

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

namespace vorlen::desktop::vault {

namespace {

bool good_status(int status)
{
    return status >= 200 && status <= 299;
}

// The block's bytes as they come: into its committed storage when it has one, else into a
// buffer of its exact size; a failure's body is kept to its first bytes, for the log only.
struct BlockReply
{
    qint64 expected = 0;
    std::span<char> destination;
    QByteArray body;
    qint64 written = 0;
    int status = 0;

    QString head(int reply_status, const VaultBlockHeaders &headers)
    {
        status = reply_status;
        if (!good_status(status))
            return QString();
        const QList<QByteArray> values = vault_block_header_values(headers, "Content-Length");
        if (values.isEmpty())
            return QString();
        const QByteArray &text = values.front();
        const bool digits = values.size() == 1 && !text.isEmpty() && text.size() <= 19
            && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        bool parsed = false;
        const qint64 announced = digits ? text.toLongLong(&parsed, 10) : -1;
        if (!digits || !parsed)
            return QStringLiteral("Vault block response Content-Length was invalid.");
        if (announced != expected)
            return QStringLiteral("Vault block response Content-Length did not match the expected block size.");
        return QString();
    }

    QString take(const char *data, qint64 size)
    {
        if (!good_status(status))
            return vault_block_keep_failure_body(body, data, size);
        if (size > expected - written)
            return QStringLiteral("Vault block response exceeded the expected block size.");
        if (destination.empty()) {
            if (body.isEmpty())
                body.reserve(expected);
            body.append(data, size);
        } else {
            std::copy_n(data, size, destination.data() + written);
        }
        written += size;
        return QString();
    }
};

// The service's own words stay out of the result; they go to a debug line only.
QString error_body_for_log(const VaultBlockHeaders &headers, const QByteArray &body)
{
    if (body.isEmpty())
        return QString();
    const QList<QByteArray> types = vault_block_header_values(headers, "Content-Type");
    const QString type = types.isEmpty() ? QString() : QString::fromLatin1(types.front());
    if (!type.isEmpty()) {
        const QString media = type.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
        if (!media.startsWith(QLatin1String("text/")) && !media.contains(QLatin1String("json"))
            && !media.contains(QLatin1String("xml")) && !media.contains(QLatin1String("html")))
            return QString();
    }
    return diagnostic_text(QString::fromUtf8(body).trimmed(), 300);
}

bool stop_raised(const native::TransferStageStop *stop, const std::atomic_bool &pool_cancel)
{
    return native::vault_block_stage_stopped(stop, pool_cancel);
}

} // namespace

VaultDownloadedBlock vault_get_block(const VaultBlockGetInput &input,
    const std::shared_ptr<native::VaultBlockMemory> &memory,
    const std::shared_ptr<native::TransferStageStop> &stop, const std::atomic_bool &pool_cancel)
{
    VaultDownloadedBlock result;
    if (stop_raised(stop.get(), pool_cancel)) {
        result.stopped = true;
        return result;
    }
    const VaultDownloadBlock &block = input.block;
    std::span<char> destination;
    const std::uint64_t storage = memory && memory->reservation ? memory->reservation->region.size : 0;
    if (storage > 0) {
        // The ciphertext lands at the region's start, where it is opened in place.
        if (block.plain_byte_size < 0 || block.cipher_byte_size < 0
            || static_cast<std::uint64_t>(block.plain_byte_size) > storage
            || static_cast<std::uint64_t>(block.cipher_byte_size) > storage)
            throw std::runtime_error("Vault block exceeded its committed storage.");
        destination = memory->storage(0, static_cast<std::uint64_t>(block.cipher_byte_size));
    }
    // The block is asked only of a block store address the rule allows.
    if (!block.url.isValid() || !desktop_url_is_allowed(block.url, input.allow_local_http)) {
        result.error = QStringLiteral("Download URL was invalid.");
        return result;
    }
    if (block.cipher_byte_size < 16 || block.cipher_byte_size > kVaultLargestCipherBlock
        || (!destination.empty() && static_cast<qint64>(destination.size()) != block.cipher_byte_size)) {
        result.error = QStringLiteral("Vault block size was outside the supported range.");
        return result;
    }

    BlockReply reply;
    reply.expected = block.cipher_byte_size;
    reply.destination = destination;
    VaultBlockReplyHandlers handlers;
    handlers.head = [&](int status, const VaultBlockHeaders &headers) { return reply.head(status, headers); };
    handlers.body = [&](const char *data, qint64 size) { return reply.take(data, size); };
    VaultBlockExchangeRequest request;
    request.method = "GET";
    request.url = block.url;
    // Compressed, the body would no longer be held to the block's size.
    request.headers = {{QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("identity")}};
    request.timeout_ms = input.timeout_ms;
    request.cancel = &stop->cancelled;
    request.pause = &stop->paused;
    QElapsedTimer elapsed;
    elapsed.start();
    const VaultBlockExchangeResult exchange = vault_block_exchange(request, handlers);
    const int status = exchange.status;
    const int network_error = exchange.network_error;
    const bool timed_out = exchange.timed_out;
    QString error = good_status(status) ? exchange.refusal : QString();
    if (error.isEmpty() && !timed_out && network_error == QNetworkReply::NoError && good_status(status)
        && reply.written != block.cipher_byte_size)
        error = QStringLiteral("Vault block response did not match the expected block size.");
    result.ok = error.isEmpty() && good_status(status) && network_error == QNetworkReply::NoError
        && !timed_out;
    VF_LOG_INFO("desktop_vault_transfer get_block transfer_fp={} endpoint={} status={} "
                "network_error={} timed_out={} elapsed_ms={}",
        diagnostic_fingerprint(input.transfer_id, 12), diagnostic_endpoint(block.url), status,
        network_error, timed_out, elapsed.elapsed());
    if (!result.ok) {
        if (!error.isEmpty())
            result.error = error;
        else if (timed_out)
            result.error = QStringLiteral("Network timeout after %1 ms.").arg(input.timeout_ms);
        else if (good_status(status))
            result.error = QStringLiteral("Connection closed");
        else if (status == 0)
            result.error = vault_block_network_error_text(network_error);
        else
            result.error = QStringLiteral("GET failed %1.").arg(status);
        if (status != 0 && !good_status(status)) {
            const QString text = error_body_for_log(exchange.headers, reply.body);
            if (!text.isEmpty())
                VF_LOG_DEBUG("desktop_vault_transfer get_block_body transfer_fp={} status={} body={}",
                    diagnostic_fingerprint(input.transfer_id, 12), status, text);
        }
    }
    result.retryable = status == 0 || timed_out || status == 401 || status == 403
        || status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599)
        || (good_status(status)
            && error == QLatin1String("Vault block response did not match the expected block size."));
    if (stop_raised(stop.get(), pool_cancel)) {
        result = VaultDownloadedBlock {};
        result.stopped = true;
        return result;
    }
    if (result.ok) {
        result.buffer = destination.empty()
            ? native::VaultBlockBuffer::owning(memory, std::move(reply.body))
            : native::VaultBlockBuffer::over_storage(memory, 0,
                static_cast<std::uint64_t>(block.cipher_byte_size));
    }
    return result;
}

} // namespace vorlen::desktop::vault
