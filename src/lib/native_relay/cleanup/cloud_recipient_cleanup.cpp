#include "native_relay/cleanup/cloud_recipient_cleanup.h"

#include "native_relay/cloud/cloud_checkpoint.h"
#include "native_relay/cleanup/owned_directory_cleanup_posix.h"

namespace vorlen::native {
namespace {

bool canonical_folder(const QString &path)
{
    return !path.isEmpty() && !path.contains(QChar(u'\0')) && path.startsWith(u'/')
           && path != QStringLiteral("/") && cloud_checkpoint_canonical_path(path) == path;
}

void fail(QString *error, const char *message)
{
    if (error)
        *error = QString::fromLatin1(message);
}

} // namespace

QString cloud_staging_directory_identity(const QString &directory, QString *error)
{
    if (error)
        error->clear();
    if (!canonical_folder(directory)) {
        fail(error, "Cloud staging directory is invalid.");
        return {};
    }
    const QString identity = detail::posix_directory_identity(directory);
    if (identity.isEmpty())
        fail(error, "Could not verify cloud staging directory ownership.");
    return identity;
}

bool cloud_remove_empty_owned_staging_directory(const QString &directory,
                                                const QString &expected_identity, QString *error,
                                                const QString &anchor)
{
    if (error)
        error->clear();
    if (!canonical_folder(directory) || expected_identity.isEmpty()) {
        fail(error, "Cloud staging directory ownership could not be verified.");
        return false;
    }
    return detail::posix_remove_owned_empty_directory(directory, expected_identity, anchor, error);
}

bool cloud_recover_owned_directory_cleanup(const QString &anchor, QString *error)
{
    if (error)
        error->clear();
    return detail::posix_recover_owned_directory_cleanup(anchor, error);
}

} // namespace vorlen::native
