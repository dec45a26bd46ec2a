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

// A Vault Intake link read into the page it names, the origin its API lives on and its token.
// Valid only with a token.
struct ParsedVaultIntakeLink
{
    QUrl public_url;
    QUrl api_base_url;
    QString token;
};

// Reads what a sender pasted: a full address, a host-relative path (on `base_url`), a host and
// path without a scheme (completed with "https://") or a bare token (on `base_url`). An API
// origin the URL rule refuses makes the link invalid: the note, the code and the files would
// travel in clear.
ParsedVaultIntakeLink parse_vault_intake_link(const QString &link, const QUrl &base_url, bool allow_local_http);

} // namespace vorlen::desktop::vault
