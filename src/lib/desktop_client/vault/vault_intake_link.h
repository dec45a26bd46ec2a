#pragma once

#include <QString>
#include <QUrl>

namespace vorlen::desktop::vault {

// The token a public Vault Intake address names its intake by: the part after the first
// "vault-intake" part that is not the last, percent-decoded as UTF-8 and trimmed; empty when
// there is none. The token is the link's one capability.
QString vault_intake_token_from_url(const QUrl &url);

// A literal loopback host: "localhost" in any case, "::1", or a four-part IPv4 literal in
// 127.0.0.0/8. Names that merely begin with "127." are not.
bool vault_intake_host_is_loopback(const QString &host);

} // namespace vorlen::desktop::vault
