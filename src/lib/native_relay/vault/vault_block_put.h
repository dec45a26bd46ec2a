#pragma once

#include "desktop_client/vault/vault_upload_session.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>

namespace vorlen::desktop::vault {

struct VaultBlockPutResult
{
    bool ok = false;
    bool timed_out = false;
    int http_status = 0;
    QString error;
    bool from_storage = false; // the body went out from the caller's storage, kept alive for it
};

// One block body PUT to its storage target on the calling thread, over a connection that only
// block requests share (`vault_block_exchange`): no cookie, no redirect followed, no client
// header. Only addresses the URL rule allows
// are asked; the service's reply body never reaches the error text. The wait ends within about
// 10 ms of a raised flag. `body` goes out from where it lies, never copied whole; with
// `storage` set, it is a view into memory that `storage` keeps alive until the call returns.
VaultBlockPutResult vault_put_block(const VaultUploadTarget &target, const QByteArray &body,
    int timeout_ms, bool allow_local_http, const std::atomic_bool *cancel,
    const std::atomic_bool *pause, const QString &transfer_id,
    std::shared_ptr<const void> storage = {});

// A header the block store asked for, as it would go on the wire: a token name that is not one
// the client owns (framing, connection, host, cookie) and a value without CR, LF or NUL.
bool vault_block_header_is_sendable(const QByteArray &name, const QByteArray &value);

// The fixed sentence for a failure without an HTTP status; never Qt's own text, which can
// carry the signed address.
QString vault_block_network_error_text(int network_error);

} // namespace vorlen::desktop::vault
