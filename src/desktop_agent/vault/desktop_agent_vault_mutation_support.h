#pragma once

#include "desktop_client/vault/vault_browser.h"
#include "desktop_client/vault/vault_crypto.h"

namespace vorlen::desktop::agent_detail::vault_mutation_support {

// Opens every folder's and entry's name and metadata of a listing in place with the
// workspace key. An item whose metadata does not open stays exactly as the service sent it;
// the failure is neither kept nor logged. Any thread; touches nothing but the listing.
void decrypt_browser_metadata(vault::VaultBrowser &browser, const vault::Key32 &key,
                              const vault::VaultIntakeKeyContext &intake);

} // namespace vorlen::desktop::agent_detail::vault_mutation_support
