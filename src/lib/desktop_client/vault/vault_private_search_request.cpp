/*
 * Builds the JSON body of a private search, sending both text lists through one trimming helper
 * and the three numbers through one lower bound. List order and duplicates are kept.
 */
#include "desktop_client/vault/vault_private_search_request.h"

#include <QJsonArray>

namespace vorlen::desktop::vault {

namespace {

QJsonArray trimmed_non_empty(const std::vector<QString> &texts)
{
    QJsonArray array;
    for (const QString &text : texts) {
        const QString trimmed = text.trimmed();
        if (!trimmed.isEmpty())
            array.append(trimmed);
    }
    return array;
}

// Raises zero and negative numbers to 1. There is no upper bound, so 5000 stays 5000.
int at_least_one(int value)
{
    return value < 2 ? 1 : value;
}

} // namespace

QJsonObject vault_private_search_request_to_json(const VaultPrivateSearchRequest &request)
{
    // Trimmed before the emptiness test, so an operator made only of spaces also turns into "and".
    // Other text is sent on with its case unchanged.
    const QString match_operator = request.match_operator.trimmed();
    QJsonObject body{
        {QStringLiteral("scope_object_ids"), trimmed_non_empty(request.scope_object_ids)},
        {QStringLiteral("index_version"), at_least_one(request.index_version)},
        {QStringLiteral("normalization_version"), at_least_one(request.normalization_version)},
        {QStringLiteral("operator"),
         match_operator.isEmpty() ? QStringLiteral("and") : match_operator},
        {QStringLiteral("tokens_b64"), trimmed_non_empty(request.tokens_b64)},
        {QStringLiteral("page_size"), at_least_one(request.page_size)},
    };
    const QString cursor = request.cursor.trimmed();
    if (!cursor.isEmpty())
        body.insert(QStringLiteral("cursor"), cursor);
    return body;
}

} // namespace vorlen::desktop::vault
