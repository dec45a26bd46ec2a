/*
 * Provides the one IPC secret that two programs share through the secure store. A valid stored
 * value is returned as it is; a missing or damaged one is replaced by a freshly generated one.
 * With the Secret Service store, creation goes through its conditional calls and the result is
 * read back, while other stores get a plain write.
 */
#include "desktop_client/secure_store/desktop_ipc_auth_secret.h"

#include "desktop_client/secure_store/ipc_auth_secret_codec.h"
#include "desktop_client/secure_store/secret_service_secure_store.h"

#include <optional>

namespace vorlen::desktop {

QString desktop_ipc_auth_secret_ref()
{
    return QStringLiteral("yhg_xdwo_vix.t6");
}

QByteArray load_or_create_desktop_ipc_auth_secret(SecureStore *store, QString *error)
{
    if (!store) {
        if (error)
            *error = QStringLiteral("No secure store configured");
        return {};
    }
    const QString key = desktop_ipc_auth_secret_ref();
    QString read_error;
    const std::optional<QString> stored = store->read_text(key, &read_error);
    if (stored) {
        // An invalid value does not return here: `stored` stays set, which later selects
        // replacement instead of creation.
        const QByteArray secret = ipc::decode_ipc_auth_secret(*stored);
        if (ipc::ipc_auth_secret_is_valid(secret)) {
            if (error)
                error->clear();
            return secret;
        }
    } else if (!read_error.isEmpty()) {
        if (error)
            *error = read_error;
        return {};
    }

    const QByteArray generated = ipc::generate_ipc_auth_secret();
    const QString encoded = ipc::encode_ipc_auth_secret(generated);

    if (auto *platform = dynamic_cast<SecretServiceSecureStore *>(store)) {
        // Both executables may get here at once; the store creates or repairs the item under a
        // lock shared by the two, and the secret is whatever is stored afterwards.
        const bool provisioned = stored
                                     ? platform->replace_ipc_secret_if_unchanged(*stored, encoded,
                                                                                 error)
                                     : platform->create_ipc_secret_if_absent(encoded, error);
        if (!provisioned)
            return {};
        // The other program may have stored its secret first, so `generated` is not returned here;
        // only the value read back is sure to match on both sides.
        const std::optional<QString> reread = platform->read_text(key, error);
        if (reread) {
            const QByteArray secret = ipc::decode_ipc_auth_secret(*reread);
            if (ipc::ipc_auth_secret_is_valid(secret))
                return secret;
        }
        // The read can succeed and still give an invalid value, which leaves no error text of its
        // own.
        if (error && error->isEmpty())
            *error = QStringLiteral("Could not verify the stored IPC authentication key.");
        return {};
    }

    if (!store->write_text(key, encoded, error))
        return {};
    if (error)
        error->clear();
    return generated;
}

} // namespace vorlen::desktop
