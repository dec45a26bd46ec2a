// The vault's block store: encrypted block bodies on disk, reached by capability URLs. Runs on
// the block server's connection threads; the service's lock is held only to look things up and
// to place a whole body.
#include "devservice/core/dev_service_reply.h"
#include "devservice/core/dev_stream_hash.h"
#include "devservice/core/dev_streaming_http_server.h"
#include "devservice/vault/dev_service_vault.h"
#include "devservice/vault/dev_vault_checks.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMutexLocker>
#include <QScopeGuard>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace vorlen::devservice {

namespace {

// The buffer size of both streaming loops, and so the most bytes one read or write moves; it also
// caps the padding a chunked fault adds.
constexpr qint64 kChunkBytes = 1024 * 1024;

// Keeps a Content-Type that error_reply already set, whatever its case, and adds the JSON one only
// when there is none, so the header never goes out twice.
bool respond_error(DevStreamExchange &exchange, int status, const QString &code, const QString &why)
{
    const DevReply reply = error_reply(status, code, QStringLiteral("devservice: %1").arg(why));
    HeaderPairs headers = reply.headers;
    if (std::none_of(headers.begin(), headers.end(), [](const auto &h) { return h.first.compare("Content-Type", Qt::CaseInsensitive) == 0; }))
        headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "application/json"));
    return exchange.respond(status, headers, reply.body);
}

} // namespace

// Works in two phases. Under the lock it resolves the capability, runs the checks and copies what
// the transfer needs; then it streams without the lock, so a slow peer holds up no other request.
// Only a PUT goes back for the lock to place its body, and there it repeats the checks that may
// have gone stale.
void DevService::serve_block(const QString &region, DevStreamExchange &exchange)
{
    Q_UNUSED(region);
    {
        CountedLocker lock(*this, block_lock_wait_ns_);
        ++vault_blocks_open_;
    }
    // Runs on every return path. It is declared ahead of the files and buffers, so those are
    // destroyed first: by the time the count drops, this request has closed its file. The
    // notification wakes whoever waits on block_release_ to look at the count again.
    const auto served = qScopeGuard([this] {
        CountedLocker lock(*this, block_lock_wait_ns_);
        --vault_blocks_open_;
        block_release_.notify_all();
    });
    const DevStreamRequest &request = exchange.request();
    Vault::BlockLogEntry entry;
    entry.method = request.method;
    entry.connection = request.connection;
    // The log keeps header names and two flags, never a value, so it can show that a cookie or
    // authorization header was sent without holding its content.
    for (const auto &[name, value] : request.headers) {
        entry.header_names.append(QString::fromLatin1(name));
        entry.cookie = entry.cookie || name.compare("Cookie", Qt::CaseInsensitive) == 0;
        entry.authorization = entry.authorization || name.compare("Authorization", Qt::CaseInsensitive) == 0;
    }
    // Takes the lock itself, so the caller must have let go of it. It runs before the reply is
    // written, so a client that has its answer finds the entry already in the log.
    const auto logged = [this, &entry](int status) {
        CountedLocker lock(*this, block_lock_wait_ns_);
        entry.status = status;
        vault_->block_log.append(entry);
    };
    const auto refuse = [&](int status, const QString &code, const QString &why) {
        logged(status);
        respond_error(exchange, status, code, why);
    };
    if (!request.path.startsWith(QLatin1String("/blocks/")) || !request.query.isEmpty()) {
        refuse(404, QStringLiteral("not_found"), QStringLiteral("no such block"));
        return;
    }
    // "/blocks/" is 8 characters long, so "/blocks/abc" leaves "abc". The token alone grants the
    // access; no account is looked up here.
    const QString capability_token = request.path.mid(8);
    const bool put = request.method == "PUT";

    // Under the lock: what the capability names, the checks and a fault to apply.
    Vault::BlockCapability capability;
    // Copies, not references: the upload or revision may change or vanish once the lock is
    // released, while the transfer still runs.
    Vault::StoredBlock block;
    std::optional<Vault::BlockFault> fault;
    QString final_path;
    std::int64_t bytes_per_second = 0;
    {
        CountedLocker lock(*this, block_lock_wait_ns_);
        Vault &v = *vault_;
        const auto found = v.capabilities.constFind(capability_token);
        if (found == v.capabilities.constEnd()) {
            // Every refusal in this block unlocks first, because refuse logs under the same lock
            // and then writes to the peer.
            lock.unlock();
            refuse(404, QStringLiteral("vault_block_not_found"), QStringLiteral("no such block"));
            return;
        }
        capability = *found;
        // Filled in before the remaining checks, so that their refusals are logged with the block
        // they were about. An unknown token leaves the index at -1 and the grant at 0.
        entry.object_id = capability.object_id;
        entry.block_index = capability.block_index;
        entry.grant = capability.grant;
        if (request.method != capability.method) {
            lock.unlock();
            refuse(405, QStringLiteral("method_not_allowed"), QStringLiteral("this URL takes another method"));
            return;
        }
        // The expiry second itself already counts as expired. The time is checked only here, so a
        // transfer that started in time may finish later.
        if (product_clock() >= capability.expires_at) {
            lock.unlock();
            refuse(403, QStringLiteral("vault_block_url_expired"), QStringLiteral("the block URL has expired"));
            return;
        }
        if (put) {
            // An object id names one open upload at a time, so the version tells whether it is
            // still the upload this URL was made for. The result is used only after the header
            // check, which means a missing header answers 403 even when the upload has ended.
            const auto upload = v.uploads.constFind(capability.object_id);
            const bool open = upload != v.uploads.constEnd() && upload->revision.version == capability.version
                && !upload->revision.ready && capability.block_index < upload->revision.blocks.size();
            for (const auto &[name, value] : std::as_const(capability.required_headers)) {
                // Exactly one matching value is accepted; a header sent twice is refused even if
                // both values agree.
                const QList<QByteArray> values = request.header_values(name);
                if (values.size() != 1 || values.front() != value) {
                    lock.unlock();
                    refuse(403, QStringLiteral("vault_block_header_missing"),
                        QStringLiteral("the block request lacks %1").arg(QString::fromLatin1(name)));
                    return;
                }
            }
            if (!open || upload->revision.blocks.at(capability.block_index).completed) {
                lock.unlock();
                refuse(409, QStringLiteral("vault_block_completed"), QStringLiteral("that block is completed"));
                return;
            }
            block = upload->revision.blocks.at(capability.block_index);
            // The announced length must equal the planned one, so the receiving loop can later
            // judge a body complete by its byte count alone.
            if (request.content_length != block.cipher_byte_size) {
                lock.unlock();
                refuse(400, QStringLiteral("vault_block_size_mismatch"), QStringLiteral("the body is not the planned size"));
                return;
            }
        } else {
            // constFind keeps the whole lookup const, so the object table's stamp does not move
            // and replies kept for that stamp stay usable.
            const auto vault = v.vaults.constFind(capability.vault_id);
            const Vault::Revision *revision = nullptr;
            if (vault != v.vaults.constEnd() && vault->objects.contains(capability.object_id)) {
                for (const Vault::Revision &candidate : vault->objects[capability.object_id].revisions) {
                    if (candidate.version == capability.version)
                        revision = &candidate;
                }
            }
            // An empty path means the body never arrived whole. Bulk-inserted fixtures have no
            // blocks at all, so the index check turns them away before the list is read.
            if (!revision || capability.block_index >= revision->blocks.size()
                || revision->blocks.at(capability.block_index).path.isEmpty()) {
                lock.unlock();
                refuse(404, QStringLiteral("vault_block_not_found"), QStringLiteral("the block is gone"));
                return;
            }
            block = revision->blocks.at(capability.block_index);
        }
        const QByteArray direction = put ? "put" : "get";
        for (auto it = v.block_faults.begin(); it != v.block_faults.end(); ++it) {
            if (it->object_id == capability.object_id && it->block_index == capability.block_index
                && it->direction == direction) {
                // Copied before the count goes down, since the erase ends the iterator. Requests
                // refused above never get here and use up nothing: a fault with times 2 hits the
                // next two matching requests that pass the checks.
                fault = *it;
                if (--it->times <= 0)
                    v.block_faults.erase(it);
                break;
            }
        }
        bytes_per_second = v.block_bytes_per_second;
        // For object "obj", version 3, block 0 the name ends in "obj-3-0". The version keeps a new
        // revision from overwriting the blocks of an older one. Only a PUT uses this path; a GET
        // opens the one stored with its block.
        final_path = QStringLiteral("%1/blocks/%2-%3-%4")
                         .arg(data_dir_, capability.object_id)
                         .arg(capability.version)
                         .arg(capability.block_index);
    }
    // Waits that end early only when the service stops.
    const auto quiet_for = [this](std::int64_t ms) {
        // The wait gives up the mutex while it sleeps. Other requests notify the same condition,
        // so the predicate sends it back to sleep unless the service is stopping. True means the
        // time ran out, false that the caller must give up.
        QMutexLocker lock(&mutex_);
        block_release_.wait_for(mutex_, std::chrono::milliseconds(ms), [&] { return stopping_; });
        return !stopping_;
    };
    // The clock starts before a fault's delay or hold, so that waiting counts towards the rate:
    // after a delay of 1000 ms the first second's worth of bytes goes without a pause.
    QElapsedTimer paced;
    paced.start();
    // Holds the body back to the configured rate.
    const auto pace = [&](std::int64_t moved) {
        if (bytes_per_second <= 0)
            return true;
        // Measured from the start and not per piece, so small errors do not add up. At 100000
        // bytes a second, 50000 bytes are due at 500 ms; if 200 ms have passed, it sleeps 300.
        const std::int64_t due_ms = moved * 1000 / bytes_per_second;
        const std::int64_t ahead = due_ms - paced.elapsed();
        return ahead <= 0 || quiet_for(ahead);
    };
    // A twentieth of a second's bytes, so a paced body moves about every 50 ms: 100000 a second
    // gives pieces of 5000. A rate of 10000 would give 500 and is raised to 1024.
    const std::int64_t piece_bytes = bytes_per_second > 0
        ? std::clamp<std::int64_t>(bytes_per_second / 20, 1024, kChunkBytes)
        : kChunkBytes;
    if (fault && fault->delay_ms > 0 && !quiet_for(fault->delay_ms))
        return;
    // Comes before any transfer, so a PUT is answered without its body being read or stored.
    if (fault && fault->status != 0) {
        if (fault->body) {
            logged(fault->status);
            const QByteArray type = fault->body->startsWith('<') ? "text/html" : "application/json";
            exchange.respond(fault->status, { { "Content-Type", type } }, *fault->body);
            return;
        }
        refuse(fault->status, QStringLiteral("vault_block_fault"), QStringLiteral("a planted fault"));
        return;
    }
    // A hold: the body stops after its bytes until the test releases it.
    const QString release_key = QStringLiteral("%1/%2/%3")
                                    .arg(capability.object_id)
                                    .arg(capability.block_index)
                                    .arg(QString::fromLatin1(put ? "put" : "get"));
    // The epoch and this key's count are read under the same lock the wait uses, so a release
    // cannot slip in between. Only a release after this point ends the hold; an earlier one is not
    // remembered. The parked count lets others see that the transfer has reached its hold, and the
    // key is removed once nobody waits on it.
    const auto wait_for_release = [this, &release_key]() {
        QMutexLocker lock(&mutex_);
        const std::uint64_t epoch = block_release_epoch_;
        const std::uint64_t own = vault_block_releases_.value(release_key);
        ++vault_blocks_parked_[release_key];
        block_release_.wait(mutex_, [&] {
            return stopping_ || block_release_epoch_ != epoch || vault_block_releases_.value(release_key) != own;
        });
        if (--vault_blocks_parked_[release_key] == 0)
            vault_blocks_parked_.remove(release_key);
        return !stopping_;
    };
    // -1 means no hold, while 0 holds before the first byte.
    const std::int64_t hold_after = fault ? fault->hold_after_bytes : -1;

    if (put) {
        // The random name gives racing PUTs of one block a file each. It lies in the same
        // directory as the final path, so the rename later stays within one file system.
        const QString temp_path = QStringLiteral("%1/blocks/incoming-%2").arg(data_dir_, random_token(12));
        QFile file(temp_path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)
            || !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner)) {
            refuse(500, QStringLiteral("internal_error"), QStringLiteral("the block store cannot write"));
            return;
        }
        DevStreamHash hash(DevStreamHash::Sha256);
        QByteArray chunk(kChunkBytes, Qt::Uninitialized);
        std::int64_t received = 0;
        bool held = false;
        while (exchange.body_left() > 0) {
            if (!pace(received))
                break;
            qint64 want = piece_bytes;
            // Trims the read so that it cannot pass the hold point: with a hold at 1500 and pieces
            // of 1024 it asks for 1024, then 476, then 0. Zero means wait; `held` then lifts the
            // limit, or the loop would park again forever.
            if (hold_after >= 0 && !held)
                want = std::min<qint64>(want, std::max<std::int64_t>(0, hold_after - received));
            if (want == 0) {
                held = true;
                if (!wait_for_release())
                    break;
                continue;
            }
            const qint64 n = exchange.read_body(chunk.data(), want);
            if (n <= 0)
                break;
            received += n;
            hash.add(chunk.constData(), n);
            if (file.write(chunk.constData(), n) != n)
                break;
        }
        file.close();
        // The size was matched against the announced length earlier, so a shortfall means that
        // reading stopped early. Status 0 in the log marks a request that got no reply.
        if (received != block.cipher_byte_size) {
            // The peer went away mid-body: nothing is kept, nobody to answer.
            QFile::remove(temp_path);
            logged(0);
            exchange.close_after();
            return;
        }
        // The hash was taken from the bytes as they arrived, so the recorded SHA-256 still
        // describes the undamaged body. The size stays the same as well, leaving only the content
        // to give the fault away.
        if (fault && fault->corrupt && file.open(QIODevice::ReadWrite)) {
            // The store damages what it keeps, so a download sees the fault.
            file.seek(std::max<qint64>(0, file.size() - 1));
            char last = 0;
            file.getChar(&last);
            // Reading the byte moved the position past it, so it has to seek back to overwrite
            // instead of append.
            file.seek(std::max<qint64>(0, file.size() - 1));
            file.putChar(static_cast<char>(last ^ 0x5a));
            file.close();
        }
        if (fault && !fault->redirect_to.isEmpty()) {
            // Sent elsewhere after the whole body: nothing is kept here.
            QFile::remove(temp_path);
            logged(302);
            exchange.respond(302, { { "Location", fault->redirect_to.toUtf8() } }, {});
            return;
        }
        {
            // The head's check is taken again with the placing, as one step under the lock: a
            // block completed (or an upload ended) while this body came in keeps what it has.
            CountedLocker lock(*this, block_lock_wait_ns_);
            const auto upload = vault_->uploads.find(capability.object_id);
            // Asks for the capability again too, since it can be withdrawn while the body is on
            // its way.
            const bool open = upload != vault_->uploads.end() && upload->revision.version == capability.version
                && !upload->revision.ready && capability.block_index < upload->revision.blocks.size()
                && vault_->capabilities.contains(capability_token); // not given up meanwhile
            if (!open || upload->revision.blocks.at(capability.block_index).completed) {
                lock.unlock();
                QFile::remove(temp_path);
                refuse(409, QStringLiteral("vault_block_completed"), QStringLiteral("that block is completed"));
                return;
            }
            // Replaced in one step: a racing PUT of the block never finds the place taken or empty.
            if (std::rename(QFile::encodeName(temp_path).constData(), QFile::encodeName(final_path).constData()) != 0) {
                lock.unlock();
                QFile::remove(temp_path);
                refuse(500, QStringLiteral("internal_error"), QStringLiteral("the block store cannot keep the body"));
                return;
            }
            // The path is set only once the file is in place, so a GET that finds a path finds a
            // body. `completed` stays false here: until complete-upload reports the block, the
            // same URL may send it again and replace it.
            Vault::StoredBlock &stored = upload->revision.blocks[capability.block_index];
            stored.path = final_path;
            stored.sha256 = hash.result();
        }
        // Set only for a body that was kept; every other outcome is logged with -1.
        entry.bytes = received;
        logged(200);
        exchange.respond(200, {}, {});
        return;
    }

    // GET: the stored bytes, streamed, with their exact length whatever the request accepts.
    if (fault && !fault->redirect_to.isEmpty()) {
        logged(302);
        exchange.respond(302, { { "Location", fault->redirect_to.toUtf8() } }, {});
        return;
    }
    // Opened without the lock, so the file may have been removed since the lookup; that is
    // answered like a block that never existed.
    QFile file(block.path);
    if (!file.open(QIODevice::ReadOnly)) {
        refuse(404, QStringLiteral("vault_block_not_found"), QStringLiteral("the block is gone"));
        return;
    }
    const std::int64_t size = file.size();
    std::int64_t to_send = size;
    if (fault && fault->truncate >= 0)
        to_send = std::min<std::int64_t>(size, fault->truncate);
    const std::int64_t delta = fault ? fault->content_length_delta : 0;
    // Taken from the full size and not the truncated one. A size of 1000 with truncate 500 and
    // delta 20 announces 1020 and sends 500, so the client sees the body break off.
    const std::int64_t announced = std::max<std::int64_t>(0, size + delta);
    const QByteArray form = fault ? fault->content_length_form : QByteArray();
    HeaderPairs headers { { "Content-Type", "application/octet-stream" } };
    if (fault && fault->gzip)
        headers.append(std::pair<QByteArray, QByteArray>("Content-Encoding", "gzip"));
    // Logged before the head goes out, so a 200 here does not say that the whole body reached the
    // client.
    logged(200);
    // Without a length (chunked) the delta is bytes added to or cut from the body itself.
    const bool chunked = form == "missing";
    std::int64_t extra = 0;
    if (form.isEmpty()) {
        // Once length and body disagree, the connection cannot carry another reply: the client
        // would take the next head for missing bytes, or leftover bytes for a head.
        if (to_send != announced)
            exchange.close_after();
        if (!exchange.write_head(200, headers, announced))
            return;
        to_send = std::min(to_send, announced);
    } else {
        const QByteArray length = QByteArray::number(static_cast<qint64>(announced));
        if (chunked) {
            headers.append(std::pair<QByteArray, QByteArray>("Transfer-Encoding", "chunked"));
            // The cut comes on top of a truncation: 1000 stored bytes with truncate 500 and delta
            // -100 send 400.
            if (delta < 0)
                to_send = std::max<std::int64_t>(0, to_send + delta);
            else
                extra = delta;
        } else if (form == "doubled") {
            headers.append(std::pair<QByteArray, QByteArray>("Content-Length", length));
            headers.append(std::pair<QByteArray, QByteArray>("Content-Length", length));
        } else if (form == "hex") {
            headers.append(std::pair<QByteArray, QByteArray>(
                "Content-Length", "0x" + QByteArray::number(static_cast<qint64>(announced), 16)));
        } else {
            // Takes "negative" and also any other form not named above.
            headers.append(std::pair<QByteArray, QByteArray>("Content-Length", "-1"));
        }
        if (!exchange.write_head_as_given(200, headers))
            return;
    }
    if (fault && fault->stall_ms > 0) {
        // The head went out; the body never comes.
        quiet_for(fault->stall_ms);
        exchange.close_after();
        return;
    }
    // A fault or a rate needs the loop below, which can stop between pieces and change bytes on
    // the way.
    if (!fault && bytes_per_second <= 0) {
        // The plain case goes file to socket in the kernel.
        if (!exchange.write_file(file.handle(), 0, to_send))
            return;
        if (to_send < announced)
            exchange.close_after();
        return;
    }
    const auto send = [&](const char *data, qint64 n) {
        if (!chunked)
            return exchange.write_body(data, n);
        // Each piece becomes one HTTP chunk, its length in hex: 1024 bytes go as "400", the data
        // and a line end. The length must never be 0, as that would end the body.
        const QByteArray line = QByteArray::number(n, 16) + "\r\n";
        return exchange.write_body(line.constData(), line.size()) && exchange.write_body(data, n)
            && exchange.write_body("\r\n", 2);
    };
    QByteArray chunk(kChunkBytes, Qt::Uninitialized);
    std::int64_t sent = 0;
    bool held = false;
    while (sent < to_send) {
        if (!pace(sent))
            return;
        qint64 want = std::min<std::int64_t>(piece_bytes, to_send - sent);
        if (hold_after >= 0 && !held)
            want = std::min<qint64>(want, std::max<std::int64_t>(0, hold_after - sent));
        if (want == 0) {
            held = true;
            if (!wait_for_release())
                return;
            continue;
        }
        const qint64 n = file.read(chunk.data(), want);
        if (n <= 0)
            break;
        // Only the last stored byte is changed, and only in the buffer, so the file stays whole
        // for the next download. A truncated body stops before that byte and goes out unchanged.
        if (fault && fault->corrupt && sent + n == size)
            chunk[n - 1] = static_cast<char>(chunk[n - 1] ^ 0x5a);
        if (!send(chunk.constData(), n))
            return;
        sent += n;
    }
    if (extra > 0) {
        // Padding is limited to one buffer: a delta of 3 MiB adds 1 MiB.
        const QByteArray more(static_cast<qsizetype>(std::min<std::int64_t>(extra, kChunkBytes)), '\x5a');
        if (!send(more.constData(), more.size()))
            return;
    }
    // The closing chunk makes even a shortened body well formed, so the client cannot tell the cut
    // from the framing, and the connection stays usable.
    if (chunked) {
        exchange.write_body("0\r\n\r\n", 5);
        return;
    }
    // A short body, from a truncation, a larger announced length or a failed read, can be ended
    // only by closing. The odd length forms close every time, because their header does not
    // reliably tell the client where the body ends.
    if (sent < announced || !form.isEmpty())
        exchange.close_after();
}

} // namespace vorlen::devservice
