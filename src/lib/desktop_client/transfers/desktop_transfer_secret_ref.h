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

} // namespace vorlen::desktop
