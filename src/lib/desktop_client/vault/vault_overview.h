/*
 * Holds a vault's summary as plain values, pairs it with the shared result header, and declares
 * the writer that turns the values into JSON.
 */
#pragma once

#include "desktop_client/vault/vault_result_header.h"

#include <QJsonObject>
#include <QString>

#include <vector>

namespace vorlen::desktop::vault {

struct VaultSummaryCard
{
    QString label;
    QString value;
    QString description;

    friend bool operator==(const VaultSummaryCard &, const VaultSummaryCard &) = default;
};

// The open vault's summary: counts, cards and storage labels.
struct VaultOverview
{
    QString vault_id;
    QString display_name;
    std::vector<VaultSummaryCard> summary_cards;
    int folder_count = 0;
    int file_count = 0;
    int object_count = 0;
    bool is_vault_intake = false;
    bool is_pending_delete = false;
    bool storage_billing_details_visible = false;
    QString deleting_at;
    QString storage_current_size_label;
    QString storage_workspace_current_size_label;
    QString storage_included_size_label;
    QString storage_overage_size_label;
    QString storage_offering_label;

    // Cards are compared by position, so the same cards in a different order make two overviews
    // unequal.
    friend bool operator==(const VaultOverview &, const VaultOverview &) = default;
};

struct VaultOverviewResult : VaultResultHeader
{
    VaultOverview overview;
};

// Takes the bare overview, so the ok and error fields of a VaultOverviewResult do not appear in
// the output and have to be carried separately.
[[nodiscard]] QJsonObject vault_overview_to_json(const VaultOverview &overview);

} // namespace vorlen::desktop::vault
