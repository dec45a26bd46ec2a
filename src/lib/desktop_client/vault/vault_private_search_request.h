#pragma once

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

// The request body: blanks dropped from the lists, versions and page size at least 1,
// "cursor" only when not blank.
QJsonObject vault_private_search_request_to_json(const VaultPrivateSearchRequest &request);

} // namespace vorlen::desktop::vault
