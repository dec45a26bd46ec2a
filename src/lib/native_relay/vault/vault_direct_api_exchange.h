#pragma once

#include "desktop_client/vault/vault_api_exchange.h"

namespace vorlen::desktop::vault {

// A vault client's JSON call over the calling thread's own HTTP/1.1 connection (the block
// requests' exchange): no hop to a network manager's thread, and off the main thread the
// connection is kept for the thread's next call to the same origin. Nothing is followed or
// decoded: a 3xx is its status, no cookie is kept, and the only cookie sent is the request's
// own header. A header line break or a reply cut short, beyond the limit or broken in its framing
// is a failure with an empty body; a change that is not `repeatable` never goes twice.
[[nodiscard]] VaultApiExchangeReply vault_direct_api_exchange(const VaultApiExchangeRequest &request);

} // namespace vorlen::desktop::vault
