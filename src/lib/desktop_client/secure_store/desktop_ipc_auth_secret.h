#pragma once

#include <QByteArray>
#include <QString>

namespace vorlen::desktop {

class SecureStore;

// Secure-store key of the IPC authentication secret.
QString desktop_ipc_auth_secret_ref();

// Reads the 32-byte IPC secret, creating it when it is missing or damaged, so whichever of
// the agent and the desktop app starts first provisions it and the other finds it. Returns
// an empty array with `error` set on failure; a failed read creates nothing.
[[nodiscard]] QByteArray load_or_create_desktop_ipc_auth_secret(SecureStore *store,
                                                                QString *error);

} // namespace vorlen::desktop
