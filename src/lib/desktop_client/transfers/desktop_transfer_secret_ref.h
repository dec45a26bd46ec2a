#pragma once

#include <QString>
#include <QStringList>

namespace vorlen::desktop {

// The secure-store key prefixes of transfer secrets, in their fixed order. Secrets under
// these prefixes are removed only through the durable clean-up queue; the database's
// clean-up triggers embed the same list.
const QStringList &transfer_secret_prefixes();

// True when `ref` starts (case-sensitive, untrimmed) with one of the transfer prefixes.
bool desktop_is_transfer_secret_ref(const QString &ref);

// A transfer secret kept sealed in its own row instead of as a secure-store item: the column
// holds this prefix and the sealed bytes, so it lives and goes with the row.
inline const QString &desktop_sealed_transfer_secret_prefix()
{
    static const QString prefix = QStringLiteral("vf_sealed_v1:");
    return prefix;
}
inline bool desktop_is_sealed_transfer_secret(const QString &value)
{
    return value.startsWith(desktop_sealed_transfer_secret_prefix(), Qt::CaseSensitive);
}

// A resume row's prepare token column as rows written before sealing held it: the name of a
// secure-store item under one of the prefixes those rows used. Any other unsealed text is a
// damaged column, never a name to read or remove.
bool desktop_is_item_upload_prepare_token_ref(const QString &value);

} // namespace vorlen::desktop
