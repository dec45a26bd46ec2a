#include "native_relay/vault/vault_block_get.h"

#include "core/desktop_diagnostics.h"
#include "core/desktop_url_rule.h"
#include "native_relay/vault/vault_block_put.h"
#include "native_relay/vault/vault_reply_loop.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

namespace vorlen::desktop::vault {

namespace {

constexpr qint64 kErrorBodyBytes = 4096;
constexpr qint64 kScratchBytes = 65536;

bool good_status(int status)
{
    return status >= 200 && status <= 299;
}

int reply_status(const QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// What one bounded reply left behind.
struct BoundedReply
{
    QByteArray response_body;
    bool timed_out = false;
    QString error;
    bool headers_checked = false;
    qint64 written = 0;
};

void wait_for_bounded_block_reply(QNetworkReply *reply, qint64 expected_bytes, int timeout_ms,
    const std::atomic_bool *cancel, const std::atomic_bool *pause, std::span<char> destination,
    BoundedReply &state)
{
    reply->setReadBufferSize(kScratchBytes);
    native::VaultReplyLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QTimer poll;
    poll.setInterval(10);
    const auto record = [&](const QString &text) {
        if (!state.error.isEmpty())
            return;
        state.error = text;
        if (!reply->isFinished())
            reply->abort();
        loop.quit();
    };
    const auto check_headers = [&] {
        if (state.headers_checked || !good_status(reply_status(reply)))
            return;
        state.headers_checked = true;
        QList<QByteArray> values;
        for (const auto &[name, value] : reply->rawHeaderPairs()) {
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
                values.append(value.trimmed());
        }
        if (values.isEmpty())
            return;
        const QByteArray &text = values.front();
        bool digits = values.size() == 1 && !text.isEmpty() && text.size() <= 19
            && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        bool parsed = false;
        const qint64 announced = digits ? text.toLongLong(&parsed, 10) : -1;
        if (!digits || !parsed) {
            record(QStringLiteral("Vault block response Content-Length was invalid."));
            return;
        }
        if (announced != expected_bytes) {
            record(QStringLiteral("Vault block response Content-Length did not match the expected block size."));
            return;
        }
        if (destination.empty())
            state.response_body.reserve(std::max<qint64>(expected_bytes, state.response_body.size()));
    };
    const auto read_step = [&] {
        if (!state.error.isEmpty())
            return;
        const int status = reply_status(reply);
        if (status == 0)
            return;
        if (good_status(status) && !destination.empty()) {
            while (reply->bytesAvailable() > 0) {
                const qint64 left = static_cast<qint64>(destination.size()) - state.written;
                if (reply->bytesAvailable() > left) {
                    record(QStringLiteral("Vault block response exceeded the expected block size."));
                    return;
                }
                const qint64 n = reply->read(destination.data() + state.written, reply->bytesAvailable());
                if (n <= 0)
                    return;
                state.written += n;
            }
            return;
        }
        const qint64 limit_bytes = good_status(status) ? expected_bytes : kErrorBodyBytes;
        QByteArray scratch(kScratchBytes, Qt::Uninitialized);
        while (reply->bytesAvailable() > 0) {
            const qint64 want = std::min<qint64>(
                {reply->bytesAvailable(), limit_bytes - state.response_body.size() + 1, kScratchBytes});
            const qint64 n = reply->read(scratch.data(), want);
            if (n <= 0)
                return;
            const qint64 fits = std::min<qint64>(n, limit_bytes - state.response_body.size());
            state.response_body.append(scratch.constData(), fits);
            if (n > fits) {
                if (good_status(status)) {
                    record(QStringLiteral("Vault block response exceeded the expected block size."));
                } else {
                    // An error body is cut here; nothing more of it is needed.
                    if (!reply->isFinished())
                        reply->abort();
                    loop.quit();
                }
                return;
            }
        }
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, loop.context(), check_headers);
    QObject::connect(reply, &QNetworkReply::readyRead, loop.context(), [&] {
        check_headers();
        read_step();
    });
    QObject::connect(reply, &QNetworkReply::finished, loop.context(), [&] {
        check_headers();
        read_step();
        loop.quit();
    });
    QObject::connect(&limit, &QTimer::timeout, loop.context(), [&] {
        state.timed_out = true;
        if (!reply->isFinished())
            reply->abort();
        loop.quit();
    });
    QObject::connect(&poll, &QTimer::timeout, loop.context(), [&] {
        if ((cancel && cancel->load()) || (pause && pause->load())) {
            if (!reply->isFinished())
                reply->abort();
            loop.quit();
        }
    });
    if (cancel || pause)
        poll.start();
    limit.start(std::max(timeout_ms, 0));
    if (!reply->isFinished() && state.error.isEmpty())
        loop.exec();
    check_headers();
    read_step();
    if (!reply->isFinished())
        reply->abort();
}

// The service's own words stay out of the result; they go to a debug line only.
QString error_body_for_log(const QNetworkReply *reply, const QByteArray &body)
{
    if (body.isEmpty())
        return QString();
    const QString type = QString::fromLatin1(reply->rawHeader("Content-Type")).trimmed();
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
        if (block.plain_byte_size < 0 || block.cipher_byte_size < 0
            || static_cast<std::uint64_t>(block.plain_byte_size) > storage
            || static_cast<std::uint64_t>(block.cipher_byte_size)
                > storage - static_cast<std::uint64_t>(block.plain_byte_size))
            throw std::runtime_error("Vault block exceeded its committed storage.");
        destination = memory->storage(static_cast<std::uint64_t>(block.plain_byte_size),
            static_cast<std::uint64_t>(block.cipher_byte_size));
    }
    // Qt's other backends would read wherever the address points.
    if (!block.url.isValid() || !desktop_url_is_allowed(block.url, input.allow_local_http)) {
        result.error = QStringLiteral("Download URL was invalid.");
        return result;
    }
    if (block.cipher_byte_size < 16 || block.cipher_byte_size > kVaultLargestCipherBlock
        || (!destination.empty() && static_cast<qint64>(destination.size()) != block.cipher_byte_size)) {
        result.error = QStringLiteral("Vault block size was outside the supported range.");
        return result;
    }

    BoundedReply state;
    int status = 0;
    int network_error = 0;
    {
        QNetworkAccessManager network;
        network.setCookieJar(nullptr);
        network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        QNetworkRequest request(block.url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
            QNetworkRequest::ManualRedirectPolicy);
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        // Asked for gzip, Qt would inflate the body and undo the size checks.
        request.setRawHeader("Accept-Encoding", "identity");
        QElapsedTimer elapsed;
        elapsed.start();
        std::unique_ptr<QNetworkReply> reply(network.get(request));
        wait_for_bounded_block_reply(reply.get(), block.cipher_byte_size, input.timeout_ms,
            &stop->cancelled, &stop->paused, destination, state);
        status = reply_status(reply.get());
        network_error = static_cast<int>(reply->error());
        if (state.error.isEmpty() && !state.timed_out && network_error == QNetworkReply::NoError
            && good_status(status)) {
            const qint64 received = destination.empty() ? state.response_body.size() : state.written;
            if (received != block.cipher_byte_size)
                state.error = QStringLiteral("Vault block response did not match the expected block size.");
        }
        result.ok = state.error.isEmpty() && good_status(status)
            && network_error == QNetworkReply::NoError && !state.timed_out;
        VF_LOG_INFO("desktop_vault_transfer get_block transfer_fp={} endpoint={} status={} "
                    "network_error={} timed_out={} elapsed_ms={}",
            diagnostic_fingerprint(input.transfer_id, 12), diagnostic_endpoint(block.url), status,
            network_error, state.timed_out, elapsed.elapsed());
        if (!result.ok) {
            if (!state.error.isEmpty())
                result.error = state.error;
            else if (state.timed_out)
                result.error = QStringLiteral("Network timeout after %1 ms.").arg(input.timeout_ms);
            else if (good_status(status))
                result.error = QStringLiteral("Connection closed");
            else if (status == 0)
                result.error = vault_block_network_error_text(network_error);
            else
                result.error = QStringLiteral("GET failed %1.").arg(status);
            if (status != 0 && !good_status(status)) {
                const QString text = error_body_for_log(reply.get(), state.response_body);
                if (!text.isEmpty())
                    VF_LOG_DEBUG("desktop_vault_transfer get_block_body transfer_fp={} status={} body={}",
                        diagnostic_fingerprint(input.transfer_id, 12), status, text);
            }
        }
    }
    result.retryable = status == 0 || state.timed_out || status == 401 || status == 403
        || status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599)
        || (good_status(status)
            && state.error == QLatin1String("Vault block response did not match the expected block size."));
    if (stop_raised(stop.get(), pool_cancel)) {
        result = VaultDownloadedBlock {};
        result.stopped = true;
        return result;
    }
    if (result.ok) {
        result.buffer = destination.empty()
            ? native::VaultBlockBuffer::owning(memory, std::move(state.response_body))
            : native::VaultBlockBuffer::over_storage(memory,
                static_cast<std::uint64_t>(block.plain_byte_size),
                static_cast<std::uint64_t>(block.cipher_byte_size));
    }
    return result;
}

} // namespace vorlen::desktop::vault
