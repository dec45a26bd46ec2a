#pragma once

#include "desktop_client/vault_sync/vault_sync_filesystem.h"
#include "desktop_client/vault_sync/vault_sync_filesystem_testing.h"
#include "support/qt_gtest_printers.h"
#include "support/tree_digests.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace vault_sync_filesystem_test {

using namespace vorlen::desktop::vault_sync;
using Descriptor = VaultSyncScopedFileDescriptor;

// Where the scratch folders live: tmpfs, and the build tree's own file system.
inline QString scratch_base(const std::string &name)
{
    if (name == "shm")
        return QStringLiteral("/dev/shm");
    return QStringLiteral(VF_VAULT_SYNC_FS_SCRATCH);
}

inline dev_t device_of(const QString &path)
{
    struct stat st
    {
    };
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_dev : dev_t(-1);
}

// The rename script stays set only for the test that set it.
class ScopedRenameScript
{
public:
    explicit ScopedRenameScript(VaultSyncNativeRenameScript script)
    {
        set_vault_sync_native_rename_script_for_tests(std::move(script));
    }
    ~ScopedRenameScript() { set_vault_sync_native_rename_script_for_tests({}); }
    ScopedRenameScript(const ScopedRenameScript &) = delete;
    ScopedRenameScript &operator=(const ScopedRenameScript &) = delete;
};

// Every native rename fails with the error number, counted, and the system is never asked.
inline VaultSyncNativeRenameScript failing_renames(int error_number, int *calls)
{
    VaultSyncNativeRenameScript script;
    script.before_rename = [error_number, calls](const VaultSyncNativeRenameCall &) {
        ++*calls;
        return error_number;
    };
    return script;
}

// Another program moving a folder or file while we work.
inline void move_behind_our_back(const QString &from, const QString &to)
{
    ASSERT_EQ(::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()), 0);
}

// A sync root in a canonical scratch folder on the file system the parameter names.
class VaultSyncFolderTest : public ::testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        const QString base = scratch_base(GetParam());
        if (!QFileInfo(base).isDir())
            GTEST_SKIP() << "no " << base.toStdString();
        if (GetParam() != "shm" && device_of(base) == device_of(QStringLiteral("/dev/shm")))
            GTEST_SKIP() << "the build tree lies on tmpfs too";
        scratch_
            = std::make_unique<QTemporaryDir>(base + QStringLiteral("/vf-vault-sync-fs-XXXXXX"));
        ASSERT_TRUE(scratch_->isValid());
        scratch_path_ = QFileInfo(scratch_->path()).canonicalFilePath();
        ASSERT_FALSE(scratch_path_.isEmpty());
        root_ = scratch_path_ + QStringLiteral("/root");
        ASSERT_TRUE(QDir().mkpath(root_));
    }

    void TearDown() override { set_vault_sync_native_rename_script_for_tests({}); }

    QString path(const QString &relative) const { return root_ + QLatin1Char('/') + relative; }
    QString trash(const QString &relative) const
    {
        return root_ + QStringLiteral("/.vorlenfile-sync/trash/") + relative;
    }

    void write(const QString &relative, const QByteArray &bytes) const
    {
        const QString full = path(relative);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(full).absolutePath()));
        QFile file(full);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }
    void mkdir(const QString &relative) const { ASSERT_TRUE(QDir().mkpath(path(relative))); }
    void link(const QString &target, const QString &relative) const
    {
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(),
                      QFile::encodeName(path(relative)).constData()),
            0);
    }
    QByteArray read(const QString &relative) const
    {
        QFile file(path(relative));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    bool exists(const QString &relative) const
    {
        struct stat st
        {
        };
        return ::lstat(QFile::encodeName(path(relative)).constData(), &st) == 0;
    }
    std::optional<VaultSyncNativePathIdentity> identity(const QString &relative) const
    {
        return vault_sync_native_path_identity(path(relative));
    }

    // The content of every file in the scratch folder, wherever it lies: nothing may vanish.
    std::vector<QByteArray> ledger() const
    {
        std::vector<QByteArray> digests;
        QDirIterator it(scratch_path_,
            QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
            QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            struct stat st
            {
            };
            if (::lstat(QFile::encodeName(file).constData(), &st) != 0)
                digests.push_back("unreadable:" + QFile::encodeName(file));
            else if (S_ISLNK(st.st_mode))
                digests.push_back("link:" + QFile::encodeName(QFileInfo(file).symLinkTarget()));
            else if (!S_ISREG(st.st_mode))
                digests.push_back("special"); // reading a pipe would block
            else
                digests.push_back(vf::test_support::sha256_of_file(file).toHex());
        }
        std::sort(digests.begin(), digests.end());
        return digests;
    }

    std::unique_ptr<QTemporaryDir> scratch_;
    QString scratch_path_;
    QString root_;
};

inline std::string scratch_name(const ::testing::TestParamInfo<std::string> &info)
{
    return info.param;
}

} // namespace vault_sync_filesystem_test
