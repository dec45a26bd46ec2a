/*
 * Turns a bundle's recorded state, its file snapshots and an optional folder manifest into the
 * JSON secrets needed to send it. The inputs are cross-checked first, then one pass over the files
 * builds the manifest entries, sources and grants in the same order, and only after that are the
 * job key and locator generated and the manifest encrypted with them. Every failure returns early
 * with an error text and before the secrets are filled in.
 */
#include "native_relay/transport/relay_bundle_preparation.h"

#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_bundle_manifest.h"

#include <QCoreApplication>
#include <QJsonArray>

#include <limits>
#include <optional>

namespace vorlen::native {

using desktop::relay::RelayBundleManifest;

namespace {

constexpr qsizetype kSecretBytes = 32;

// Leaves ok untouched, so failure rests on the default in the result type. The text must be marked
// with the same "Zazuv" context for the lookup to find its translation.
RelayBundlePreparationResult bundle_failed(const char *text)
{
    RelayBundlePreparationResult result;
    result.error = QCoreApplication::translate("Zazuv", text);
    return result;
}

const char kCredentialsFailed[] = QT_TRANSLATE_NOOP("Zazuv", "Could not prepare Zazuv bundle credentials.");

} // namespace

RelayBundlePreparationResult RelayBundlePreparation::prepare_sender(
    const desktop::relay::RelayBundleSafeState &safe_state,
    const QList<desktop::relay::RelayFileSnapshot> &files, const Verify &verify,
    const QJsonObject &directory_manifest)
{
    const bool folder_send = !directory_manifest.isEmpty();
    std::optional<RelayBundleManifest> tree;
    if (folder_send)
        tree = desktop::relay::relay_bundle_manifest_from_json(directory_manifest);
    // A folder with no files passes if its manifest parses, while an empty plain selection does
    // not. The equal counts required here let the loop index children and tree files by i.
    if (safe_state.bundle_id.isEmpty() || (files.isEmpty() && !tree)
        || (folder_send && (!tree || tree->version != 2 || tree->files.size() != files.size()))
        || files.size() != safe_state.children.size() || !verify)
        return bundle_failed(QT_TRANSLATE_NOOP("Zazuv", "Zazuv bundle metadata is incomplete."));

    RelayBundleManifest manifest;
    // Only the directories are taken over; file entries are rebuilt below with child ids from the
    // saved state.
    if (tree) {
        manifest.version = 2;
        manifest.directories = tree->directories;
    }
    RelayBundlePreparationResult result;
    QJsonArray sources;
    QJsonArray grants;
    qint64 total = 0;
    for (qsizetype i = 0; i < files.size(); ++i) {
        desktop::relay::RelayFileSnapshot file = files.at(i);
        // The verifier writes its own message into result.error, so result is returned directly.
        if (!verify(file, result.error)) {
            result.ok = false;
            return result;
        }
        const auto &child = safe_state.children.at(i);
        if (child.ordinal != i || child.child_id.isEmpty() || child.size != file.size)
            return bundle_failed(QT_TRANSLATE_NOOP("Zazuv", "Zazuv bundle child metadata is invalid."));
        // Matching is by position, so the same files in another order are rejected too.
        if (tree && (tree->files.at(i).size != file.size || tree->files.at(i).file_name != file.display_name))
            return bundle_failed(QT_TRANSLATE_NOOP("Zazuv", "The selected folder inventory changed. Select it again."));
        manifest.files.append({child.child_id, file.size, file.display_name,
            tree ? tree->files.at(i).parent_id : QString()});
        sources.append(desktop::relay::relay_file_snapshot_to_json(file));
        const QByteArray grant = desktop::relay::relay_bundle_generate_capability();
        // Subtracting avoids overflow in the test itself: with total at max - 5, a size of 6 is
        // refused before the addition.
        if (file.size < 0 || grant.size() != kSecretBytes
            || file.size > std::numeric_limits<qint64>::max() - total)
            return bundle_failed(kCredentialsFailed);
        grants.append(desktop::relay::relay_base64url_encode(grant));
        total += file.size;
    }
    if (total != safe_state.total_size)
        return bundle_failed(QT_TRANSLATE_NOOP("Zazuv", "Zazuv bundle size changed. Select the files again."));

    const QByteArray job_key = desktop::relay::relay_bundle_generate_job_key();
    const QString locator = desktop::relay::relay_bundle_generate_locator();
    // Both capabilities derive from the job key, so it must be generated first.
    const QByteArray finalize = desktop::relay::relay_bundle_finalize_capability(job_key);
    const QByteArray cancel = desktop::relay::relay_bundle_cancel_capability(job_key);
    const QByteArray sealed = desktop::relay::relay_bundle_encrypt_manifest(manifest, job_key, locator);
    if (job_key.size() != kSecretBytes || finalize.size() != kSecretBytes
        || cancel.size() != kSecretBytes || locator.isEmpty() || sealed.isEmpty())
        return bundle_failed(kCredentialsFailed);

    result.ok = true;
    // Drops any text the verifier left while succeeding.
    result.error.clear();
    result.secrets = QJsonObject{
        {QStringLiteral("version"), 1},
        {QStringLiteral("manifest_version"), manifest.version},
        {QStringLiteral("locator"), locator},
        {QStringLiteral("job_key"), desktop::relay::relay_base64url_encode(job_key)},
        {QStringLiteral("finalize_capability"), desktop::relay::relay_base64url_encode(finalize)},
        {QStringLiteral("cancel_capability"), desktop::relay::relay_base64url_encode(cancel)},
        {QStringLiteral("sources"), sources},
        {QStringLiteral("uploader_grants"), grants},
        {QStringLiteral("manifest_ciphertext"), desktop::relay::relay_base64url_encode(sealed)},
    };
    return result;
}

} // namespace vorlen::native
