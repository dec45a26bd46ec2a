#pragma once

#include "desktop_client/vault/vault_result_header.h"
#include "desktop_client/vault/vault_share_link.h"

#include <QString>

#include <vector>

namespace vorlen::desktop::vault {

// One shared file of a link being created; the texts are sent as held, never trimmed.
struct VaultCreateShareLinkItem
{
    QString object_id;
    QString fek_wrapped_for_share_b64; // 72-byte wrapped file key
    QString public_metadata_wrapped_b64;
};

// A new link as the share-link service built it with the client's cryptography.
struct VaultCreateShareLinkRequest
{
    QString target_object_id;
    int share_protocol_version = 2;
    QString public_locator_b64;
    QString management_locator_wrapped_b64;
    QString management_secret_wrapped_b64;
    QString guest_key_wrapped_b64;
    QString public_metadata_wrapped_b64;
    int expires_in_days = 0; // below 1 is sent as 0
    int max_downloads = 0; // below 1 is sent as 0
    std::vector<VaultCreateShareLinkItem> items;
};

struct VaultShareLinkListResult : VaultResultHeader
{
    QString vault_id;
    std::vector<VaultShareLink> items;
};

struct VaultCreateShareLinkResult : VaultResultHeader
{
    QString vault_id;
    VaultShareLink share_link;
};

struct VaultRevokeShareLinkResult : VaultResultHeader
{
    QString vault_id;
    QString share_link_id;
    bool deleted = false;
    QString link_status;
};

} // namespace vorlen::desktop::vault
