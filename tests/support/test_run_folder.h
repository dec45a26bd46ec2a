#pragma once

// One folder per test program run holds every temporary folder the run makes (the program's
// own, its devservice's, its agents'): the run points TMPDIR at it and removes it whole at its
// end, and a run that was killed (a ctest time-out) leaves it to the next run, which removes
// every such folder whose run has ended. A run holds a lock on its folder for its lifetime;
// the lock goes with the process however it ends, so a free lock means the run is over.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace vf::test_support {

inline constexpr char kRunFolderPrefix[] = "vf-test-run-";
inline constexpr char kRunLockName[] = ".run-lock";

// Where what a failed case keeps on purpose goes: outside the run's folder, which goes away.
inline QString kept_files_folder()
{
    const QString outer = qEnvironmentVariable("VF_TEST_OUTER_TMPDIR");
    return outer.isEmpty() ? QDir::tempPath() : outer;
}

// Removes `name` in the folder `parent` whole, by the bytes of its names (a name need not be
// text) and relative to open folders (a tree may be deeper than a path can be long), also where
// a case left a folder below it that its owner cannot read or write.
inline bool remove_tree_at(int parent, const char *name)
{
    struct stat info {};
    if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(info.st_mode))
        return ::unlinkat(parent, name, 0) == 0;
    ::fchmodat(parent, name, (info.st_mode & 07777) | S_IRWXU, 0);
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (DIR *dir = fd >= 0 ? ::fdopendir(fd) : nullptr) {
        std::vector<std::string> names;
        while (const dirent *entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        }
        for (const std::string &child : names)
            remove_tree_at(::dirfd(dir), child.c_str());
        ::closedir(dir);
    } else if (fd >= 0) {
        ::close(fd);
    }
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

inline bool remove_folder_tree(const QString &path)
{
    return remove_tree_at(AT_FDCWD, QFile::encodeName(path).constData());
}

class TestRunFolder
{
public:
    TestRunFolder()
    {
        outer_ = QDir::tempPath();
        had_tmpdir_ = qEnvironmentVariableIsSet("TMPDIR");
        old_tmpdir_ = qgetenv("TMPDIR");
        remove_ended_runs(outer_);
        auto folder = std::make_unique<QTemporaryDir>(outer_ + QLatin1Char('/') + QLatin1String(kRunFolderPrefix)
                                                      + QStringLiteral("XXXXXX"));
        if (!folder->isValid())
            return;
        lock_ = take_run_lock(folder->path());
        if (lock_ < 0)
            return;
        // Open to others as the system's temporary folder is (what is below stays the owner's):
        // a case that checks a path with another user's rights reaches its own folder.
        QFile::setPermissions(folder->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                                  | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
        folder->setAutoRemove(false);
        folder_ = folder->path();
        qputenv("VF_TEST_OUTER_TMPDIR", QFile::encodeName(outer_));
        qputenv("TMPDIR", QFile::encodeName(folder_));
    }

    ~TestRunFolder()
    {
        if (had_tmpdir_)
            qputenv("TMPDIR", old_tmpdir_);
        else
            qunsetenv("TMPDIR");
        if (!folder_.isEmpty()) {
            // What a fixture left behind names the fixture that does not clean up after itself.
            QStringList left = QDir(folder_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
            left.removeAll(QLatin1String(kRunLockName));
            if (!left.isEmpty())
                std::fprintf(stderr, "test run folder: removing what the run left behind: %s\n",
                             qPrintable(left.join(QStringLiteral(", "))));
            remove_folder_tree(folder_);
        }
        if (lock_ >= 0)
            ::close(lock_);
    }

    TestRunFolder(const TestRunFolder &) = delete;
    TestRunFolder &operator=(const TestRunFolder &) = delete;

    // Empty when the run could not make its folder; then TMPDIR is left as it was.
    [[nodiscard]] QString path() const { return folder_; }

    // Folders of runs that have ended, killed ones included; a run still going keeps its lock.
    static int remove_ended_runs(const QString &outer)
    {
        int removed = 0;
        const QFileInfoList runs = QDir(outer).entryInfoList({QLatin1String(kRunFolderPrefix) + QLatin1Char('*')},
                                                             QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
        for (const QFileInfo &run : runs) {
            if (run.isSymLink() || run.ownerId() != ::getuid())
                continue;
            // A folder without its lock yet is a run that is just starting.
            const int fd = ::open(QFile::encodeName(QDir(run.filePath()).filePath(QLatin1String(kRunLockName))).constData(),
                                  O_RDWR | O_CLOEXEC);
            if (fd < 0)
                continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && remove_folder_tree(run.filePath()))
                ++removed;
            ::close(fd);
        }
        return removed;
    }

    // The lock file appears under its own name only once it is held: another run's clean-up
    // that found it free between its creation and its lock would take this run for an ended one.
    static int take_run_lock(const QString &folder)
    {
        const QByteArray taking = QFile::encodeName(QDir(folder).filePath(QLatin1String(kRunLockName) + QStringLiteral(".taking")));
        const int fd = ::open(taking.constData(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0)
            return -1;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0
            || ::rename(taking.constData(), QFile::encodeName(QDir(folder).filePath(QLatin1String(kRunLockName))).constData()) != 0) {
            ::close(fd);
            ::unlink(taking.constData());
            return -1;
        }
        return fd;
    }

private:
    QString outer_;
    bool had_tmpdir_ = false;
    QByteArray old_tmpdir_;
    QString folder_;
    int lock_ = -1;
};

} // namespace vf::test_support
