#pragma once

#include "desktop_client/vault/vault_browser.h"
#include "desktop_client/vault/vault_result_header.h"

#include <QJsonObject>
#include <QString>

#include <vector>

namespace vorlen::desktop::vault {

// The body of a private search: blinded tokens the service matches without seeing names.
struct VaultPrivateSearchRequest
{
    int index_version = 1;
    int normalization_version = 1;
    // Sent under the JSON key "operator".
    QString match_operator = QStringLiteral("and");
    std::vector<QString> scope_object_ids;
    std::vector<QString> tokens_b64;
    int page_size = 100;
    QString cursor;
};

// A page of hits, read like a browser listing.
struct VaultPrivateSearchResult : VaultResultHeader
{
    VaultBrowser browser;
    bool private_search = false;
    QString cursor;
    int result_count = 0;
};

// The request body: blanks dropped from the lists, versions and page size at least 1,
// "cursor" only when not blank.
QJsonObject vault_private_search_request_to_json(const VaultPrivateSearchRequest &request);

} // namespace vorlen::desktop::vault
