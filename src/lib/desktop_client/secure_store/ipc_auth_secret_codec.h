#pragma once

#include <QByteArray>
#include <QString>

// Text form and validity of the 32-byte secret that authenticates the local IPC channel.
// The channel (desktop_ipc) uses these too; they live here because the secret's custody
// in the secure store needs them.
namespace vorlen::desktop::ipc {

inline constexpr int ipc_auth_secret_size = 32;

// 32 bytes from the operating system's random generator.
QByteArray generate_ipc_auth_secret();
// URL-safe base64 without padding: 43 characters for 32 bytes.
QString encode_ipc_auth_secret(const QByteArray &secret);
// Trims, then decodes URL-safe base64 with or without padding, skipping characters outside
// the alphabet; the result may have any length, so check it with ipc_auth_secret_is_valid.
[[nodiscard]] QByteArray decode_ipc_auth_secret(const QString &text);
[[nodiscard]] bool ipc_auth_secret_is_valid(const QByteArray &secret);

} // namespace vorlen::desktop::ipc
