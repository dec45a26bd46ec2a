#pragma once

#include <QString>

namespace vorlen::native {

// The secure-store key of the clean-up destination record that belongs to a checkpoint's
// secret: "cloud-cleanup:" and the lower-case hex SHA-256 of the reference's UTF-8 bytes.
// Empty when the digest cannot be made.
[[nodiscard]] QString cloud_cleanup_checkpoint_ref(const QString &secret_ref);

} // namespace vorlen::native
