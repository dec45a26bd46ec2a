/*
 * Turns raw build settings into one normalised record, keeps the record of the running build for
 * the life of the process, and writes such a record out as JSON. The three update flags are
 * derived from the normalised update mode.
 */
#include "desktop_client/config/desktop_build_metadata.h"

#include "desktop_client/build_metadata_values.h"

namespace vorlen::desktop {

namespace {

// Trims before testing for emptiness, so a value of spaces alone also gets the fallback. The
// fallback is returned as given, without lower-casing.
QString metadata_normalized_token(const QString &value, const QString &fallback)
{
    const QString token = value.trimmed().toLower();
    return token.isEmpty() ? fallback : token;
}

} // namespace

DesktopBuildMetadata make_desktop_build_metadata(const QString &version,
                                                 std::int64_t version_code,
                                                 const QString &platform, const QString &arch,
                                                 const QString &package_kind,
                                                 const QString &distribution_channel,
                                                 const QString &update_mode,
                                                 const QString &store_id)
{
    DesktopBuildMetadata metadata;
    metadata.version = version.trimmed();
    if (metadata.version.isEmpty())
        metadata.version = QStringLiteral("0.0.0");
    // Zero stands for an unset version code, and negative input is folded into it.
    metadata.version_code = version_code > 0 ? version_code : 0;
    metadata.platform = metadata_normalized_token(platform, QStringLiteral("unknown"));
    metadata.arch = metadata_normalized_token(arch, QStringLiteral("unknown"));
    metadata.package_kind = metadata_normalized_token(package_kind, QStringLiteral("local"));
    metadata.distribution_channel = metadata_normalized_token(distribution_channel, QStringLiteral("local"));
    metadata.update_mode = metadata_normalized_token(update_mode, QStringLiteral("manual"));
    // Unlike the tokens above, the store id keeps its letter case and may stay empty, as there is
    // no fallback.
    metadata.store_id = store_id.trimmed();
    // These comparisons are exact, so they must come after update_mode is normalised: "
    // Self_Hosted " becomes "self_hosted" and sets the first flag. At most one flag is true, and
    // the fallback "manual" leaves all three false.
    metadata.self_hosted_updates = metadata.update_mode == QLatin1String("self_hosted");
    metadata.package_manager_updates = metadata.update_mode == QLatin1String("package_manager");
    metadata.store_managed = metadata.update_mode == QLatin1String("store_managed");
    return metadata;
}

const DesktopBuildMetadata &desktop_build_metadata()
{
    // Built on the first call, once even if threads race for it. The reference stays valid until
    // static objects are destroyed at exit.
    static const DesktopBuildMetadata metadata = make_desktop_build_metadata(
        QStringLiteral(VF_BUILD_VERSION), VF_BUILD_VERSION_CODE, QStringLiteral(VF_BUILD_PLATFORM),
        QStringLiteral(VF_BUILD_ARCH), QStringLiteral(VF_BUILD_PACKAGE_KIND),
        QStringLiteral(VF_BUILD_CHANNEL), QStringLiteral(VF_BUILD_UPDATE_MODE),
        QStringLiteral(VF_BUILD_STORE_ID));
    return metadata;
}

QJsonObject desktop_build_metadata_to_json(const DesktopBuildMetadata &metadata)
{
    // Values are copied as they stand, so a record filled by hand, without
    // make_desktop_build_metadata, is written without trimming or fallbacks, and its flags may
    // disagree with its update_mode.
    return QJsonObject{
        {QStringLiteral("version"), metadata.version},
        {QStringLiteral("version_code"), static_cast<qint64>(metadata.version_code)},
        {QStringLiteral("platform"), metadata.platform},
        {QStringLiteral("arch"), metadata.arch},
        {QStringLiteral("package_kind"), metadata.package_kind},
        {QStringLiteral("distribution_channel"), metadata.distribution_channel},
        {QStringLiteral("update_mode"), metadata.update_mode},
        {QStringLiteral("store_id"), metadata.store_id},
        {QStringLiteral("self_hosted_updates"), metadata.self_hosted_updates},
        {QStringLiteral("package_manager_updates"), metadata.package_manager_updates},
        {QStringLiteral("store_managed"), metadata.store_managed},
    };
}

} // namespace vorlen::desktop
