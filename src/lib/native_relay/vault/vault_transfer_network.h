#pragma once

#include <QNetworkAccessManager>

#include <optional>

namespace vorlen::desktop::vault {

// The calling thread's network manager for vault transfer calls, kept for the thread's life so
// that one transfer after another on a lane reuses its connections to the service. Every
// request sets its own cookie, or none for a Vault Intake upload, and neither loads nor saves
// the manager's cookies nor follows redirects (`build_session_request`), so nothing one
// transfer's calls leave in the manager reaches another's. The application's main thread, which
// nothing ends before the application, keeps none: there the manager is made in `own`.
[[nodiscard]] QNetworkAccessManager *vault_transfer_network(
    std::optional<QNetworkAccessManager> &own);

} // namespace vorlen::desktop::vault
