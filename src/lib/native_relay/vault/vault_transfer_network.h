#pragma once

class QNetworkAccessManager;

namespace vorlen::desktop::vault {

// The calling thread's network manager for vault transfer calls, kept for the thread's life so
// that one transfer after another on a lane reuses its connections to the service. Every
// request sets its own cookie and refuses redirects (`build_session_request`), so nothing one
// transfer's calls leave in the manager reaches another's. Null on the application's main
// thread, which nothing ends before the application: the caller makes one for its own use.
[[nodiscard]] QNetworkAccessManager *vault_transfer_thread_network();

} // namespace vorlen::desktop::vault
