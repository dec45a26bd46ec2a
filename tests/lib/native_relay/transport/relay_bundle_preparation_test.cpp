#include "native_relay/transport/relay_bundle_preparation.h"

#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_bundle_manifest.h"
#include "support/qt_gtest_printers.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace vorlen::native {
namespace relay_bundle_preparation_test {

using namespace desktop::relay;

const QString kBundle = QStringLiteral("16fd2706-8baf-433b-82eb-8c7fada847da");
const QString kDir = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7");

QString id(int n)
{
    return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
}

RelayBundleSafeState safe_state(const QList<qint64> &sizes)
{
    RelayBundleSafeState state;
    state.bundle_id = kBundle;
    for (qsizetype i = 0; i < sizes.size(); ++i) {
        RelayBundleChildSafeState child;
        child.ordinal = static_cast<qint32>(i);
        child.child_id = id(static_cast<int>(i) + 1);
        child.size = sizes.at(i);
        state.total_size += sizes.at(i);
        state.children.append(child);
    }
    return state;
}

QList<RelayFileSnapshot> files(const QList<qint64> &sizes)
{
    QList<RelayFileSnapshot> list;
    for (qsizetype i = 0; i < sizes.size(); ++i)
        list.append({QStringLiteral("/tmp/f%1").arg(i), QStringLiteral("f%1.txt").arg(i), sizes.at(i), 1, {}, {}});
    return list;
}

const RelayBundlePreparation::Verify kAccept = [](RelayFileSnapshot &, QString &) { return true; };

QJsonObject folder_manifest(const QList<qint64> &sizes)
{
    RelayBundleManifest manifest;
    manifest.version = 2;
    manifest.directories = {{kDir, {}, QStringLiteral("docs")}};
    for (qsizetype i = 0; i < sizes.size(); ++i)
        manifest.files.append({id(90 + static_cast<int>(i)), sizes.at(i), QStringLiteral("f%1.txt").arg(i), kDir});
    return relay_bundle_manifest_to_json(manifest);
}

TEST(RelayBundlePreparation, FlatSendMakesEverySecretAndAManifestThatOpens)
{
    const auto result = RelayBundlePreparation::prepare_sender(safe_state({3, 0}), files({3, 0}), kAccept, {});
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    const QJsonObject s = result.secrets;
    EXPECT_EQ(s.value(QStringLiteral("version")).toInt(), 1);
    EXPECT_EQ(s.value(QStringLiteral("manifest_version")).toInt(), 1);
    EXPECT_EQ(s.value(QStringLiteral("sources")).toArray().size(), 2);
    EXPECT_EQ(s.value(QStringLiteral("sources")).toArray().at(0).toObject(), relay_file_snapshot_to_json(files({3}).at(0)));
    const QJsonArray grants = s.value(QStringLiteral("uploader_grants")).toArray();
    ASSERT_EQ(grants.size(), 2);
    EXPECT_EQ(relay_base64url_decode_strict(grants.at(0).toString()).size(), 32);
    const QByteArray job_key = relay_base64url_decode_strict(s.value(QStringLiteral("job_key")).toString());
    EXPECT_EQ(relay_base64url_decode_strict(s.value(QStringLiteral("finalize_capability")).toString()),
        relay_bundle_finalize_capability(job_key));
    EXPECT_EQ(relay_base64url_decode_strict(s.value(QStringLiteral("cancel_capability")).toString()),
        relay_bundle_cancel_capability(job_key));
    const auto manifest = relay_bundle_decrypt_manifest(
        relay_base64url_decode_strict(s.value(QStringLiteral("manifest_ciphertext")).toString()), job_key,
        s.value(QStringLiteral("locator")).toString(), 2);
    ASSERT_TRUE(manifest);
    ASSERT_EQ(manifest->files.size(), 2);
    EXPECT_EQ(manifest->files.at(0).child_id, id(1));
    EXPECT_EQ(manifest->files.at(1).file_name, QStringLiteral("f1.txt"));

    const auto again = RelayBundlePreparation::prepare_sender(safe_state({3, 0}), files({3, 0}), kAccept, {});
    for (const char *key : {"job_key", "locator", "manifest_ciphertext"})
        EXPECT_NE(again.secrets.value(QLatin1String(key)), s.value(QLatin1String(key))) << key;
    EXPECT_NE(again.secrets.value(QStringLiteral("uploader_grants")), grants);
}

TEST(RelayBundlePreparation, FolderSendKeepsTheTree)
{
    const auto result = RelayBundlePreparation::prepare_sender(safe_state({4}), files({4}), kAccept, folder_manifest({4}));
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.secrets.value(QStringLiteral("manifest_version")).toInt(), 2);
    const QJsonObject &s = result.secrets;
    const auto manifest = relay_bundle_decrypt_manifest(
        relay_base64url_decode_strict(s.value(QStringLiteral("manifest_ciphertext")).toString()),
        relay_base64url_decode_strict(s.value(QStringLiteral("job_key")).toString()),
        s.value(QStringLiteral("locator")).toString(), 2);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->files.at(0).child_id, id(1));
    EXPECT_EQ(manifest->files.at(0).parent_id, kDir);
    EXPECT_EQ(manifest->directories.size(), 1);

    RelayBundleSafeState empty = safe_state({});
    empty.schema_version = 2;
    const auto only_folders = RelayBundlePreparation::prepare_sender(empty, {}, kAccept, folder_manifest({}));
    ASSERT_TRUE(only_folders.ok) << only_folders.error.toStdString();
    EXPECT_TRUE(only_folders.secrets.value(QStringLiteral("sources")).toArray().isEmpty());
}

TEST(RelayBundlePreparation, Refusals)
{
    const QString incomplete = QStringLiteral("Zazuv bundle metadata is incomplete.");
    const QString child_invalid = QStringLiteral("Zazuv bundle child metadata is invalid.");
    QJsonObject v1_tree = folder_manifest({4});
    v1_tree.insert(QStringLiteral("version"), 1);
    RelayBundleSafeState no_id = safe_state({4});
    no_id.bundle_id.clear();
    RelayBundleSafeState wrong_total = safe_state({4});
    wrong_total.total_size = 5;
    RelayBundleSafeState wrong_ordinal = safe_state({4, 1});
    wrong_ordinal.children[1].ordinal = 0;
    const RelayBundlePreparation::Verify grows = [](RelayFileSnapshot &file, QString &) {
        file.size += 1;
        return true;
    };
    const RelayBundlePreparation::Verify refuses = [](RelayFileSnapshot &, QString &error) {
        error = QStringLiteral("The file changed.");
        return false;
    };
    const QJsonObject renamed = [] {
        QJsonObject tree = folder_manifest({4});
        QJsonArray list = tree.value(QStringLiteral("files")).toArray();
        QJsonObject file = list.at(0).toObject();
        file.insert(QStringLiteral("file_name"), QStringLiteral("other.txt"));
        list.replace(0, file);
        tree.insert(QStringLiteral("files"), list);
        return tree;
    }();
    const struct
    {
        const char *name;
        RelayBundleSafeState state;
        QList<RelayFileSnapshot> files;
        RelayBundlePreparation::Verify verify;
        QJsonObject tree;
        QString error;
    } cases[] = {
        {"flat send without files", safe_state({}), {}, kAccept, {}, incomplete},
        {"version-1 tree", safe_state({4}), files({4}), kAccept, v1_tree, incomplete},
        {"tree with other file count", safe_state({4}), files({4}), kAccept, folder_manifest({4, 1}), incomplete},
        {"no bundle id", no_id, files({4}), kAccept, {}, incomplete},
        {"more files than children", safe_state({4}), files({4, 1}), kAccept, {}, incomplete},
        {"no verify", safe_state({4}), files({4}), {}, {}, incomplete},
        {"verify refuses", safe_state({4}), files({4}), refuses, {}, QStringLiteral("The file changed.")},
        {"file grew in verify", safe_state({4}), files({4}), grows, {}, child_invalid},
        {"ordinal out of place", wrong_ordinal, files({4, 1}), kAccept, {}, child_invalid},
        {"tree renamed", safe_state({4}), files({4}), kAccept, renamed,
            QStringLiteral("The selected folder inventory changed. Select it again.")},
        {"size sum changed", wrong_total, files({4}), kAccept, {},
            QStringLiteral("Zazuv bundle size changed. Select the files again.")},
    };
    for (const auto &c : cases) {
        const auto result = RelayBundlePreparation::prepare_sender(c.state, c.files, c.verify, c.tree);
        EXPECT_FALSE(result.ok) << c.name;
        EXPECT_EQ(result.error, c.error) << c.name;
        EXPECT_TRUE(result.secrets.isEmpty()) << c.name;
    }
}

} // namespace relay_bundle_preparation_test
} // namespace vorlen::native
