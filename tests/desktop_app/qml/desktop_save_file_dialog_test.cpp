/*
 * Drives the save dialog wrapper through a real QFileDialog and checks which signals come out, in
 * which order, and what the wrapper's properties hold afterwards. The fixture gives each case two
 * real folders and a wrapper that already proposes a file in the first one. A case opens the
 * dialog, attaches a SignalLog at the point from which signals matter, acts on the widget from
 * openDialog() as a user would, and compares the whole list of names, so an extra or repeated
 * signal fails as well.
 */
#include "desktop_app/qml/desktop_save_file_dialog.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QPointer>
#include <QTemporaryDir>
#include <QWindow>

#include <gtest/gtest.h>

namespace desktop_save_file_dialog_test {

// Every signal of the wrapper, in the order it came.
class SignalLog
{
public:
    // Recording starts here: signals from earlier calls are not in the list, which is why many
    // cases build the log after open().
    explicit SignalLog(DesktopSaveFileDialog &dialog)
    {
        // Makes one slot for each signal name. It keeps just the pointer, which is enough because
        // the names passed in are string literals.
        const auto add = [this](const char *name) { return [this, name] { names.append(name); }; };
        QObject::connect(&dialog, &DesktopSaveFileDialog::accepted, add("accepted"));
        QObject::connect(&dialog, &DesktopSaveFileDialog::rejected, add("rejected"));
        QObject::connect(&dialog, &DesktopSaveFileDialog::currentFolderChanged,
                         add("currentFolderChanged"));
        QObject::connect(&dialog, &DesktopSaveFileDialog::selectedFileChanged,
                         add("selectedFileChanged"));
        QObject::connect(&dialog, &DesktopSaveFileDialog::visibleChanged, add("visibleChanged"));
    }
    QStringList names;
};

// Runs the deletions queued by deleteLater() for all objects at once, without needing a running
// event loop.
void flush_deletions()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class DesktopSaveFileDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("a")));
        ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("b")));
        // canonicalPath() resolves symbolic links, so URL comparisons don't hang on how the
        // temporary root is spelled. It is empty for a path that doesn't exist, hence the mkpath()
        // calls first.
        folder_a = QUrl::fromLocalFile(QDir(root.filePath(QStringLiteral("a"))).canonicalPath());
        folder_b = QUrl::fromLocalFile(QDir(root.filePath(QStringLiteral("b"))).canonicalPath());
        // The widget dialog itself, so the test can drive it on any platform.
        dialog.setOptions(int(QFileDialog::DontUseNativeDialog));
        dialog.setCurrentFolder(folder_a);
        // A proposed name only; no such file is created.
        dialog.setSelectedFile(QUrl::fromLocalFile(folder_a.toLocalFile() + "/notes.txt"));
    }

    // Declared before the dialog, so the folders are removed after the dialog is gone.
    QTemporaryDir root;
    QUrl folder_a;
    QUrl folder_b;
    DesktopSaveFileDialog dialog;
};

TEST_F(DesktopSaveFileDialogTest, OpensOneConfiguredDialogWithoutBlocking)
{
    dialog.setTitle(QStringLiteral("Save recovery codes"));
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    dialog.setNameFilters({ QStringLiteral("Text files (*.txt)") });
    // Built after the setters, so the single "visibleChanged" at the end stands for both open()
    // calls together.
    SignalLog log(dialog);
    dialog.open();
    QFileDialog *opened = dialog.openDialog();
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(dialog.visible());
    EXPECT_EQ(opened->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(opened->fileMode(), QFileDialog::AnyFile);
    EXPECT_TRUE(opened->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(opened->windowTitle(), QStringLiteral("Save recovery codes"));
    EXPECT_EQ(opened->defaultSuffix(), QStringLiteral("txt"));
    EXPECT_EQ(opened->nameFilters(), QStringList { QStringLiteral("Text files (*.txt)") });
    EXPECT_EQ(opened->directoryUrl(), folder_a);
    // No parent window was set, so the dialog blocks input to the whole application.
    EXPECT_EQ(opened->windowModality(), Qt::ApplicationModal);

    // A second open only raises the first dialog.
    dialog.open();
    EXPECT_EQ(dialog.openDialog(), opened);
    EXPECT_EQ(log.names, QStringList { "visibleChanged" });
}

TEST_F(DesktopSaveFileDialogTest, EmptySuffixAndFiltersLeaveTheDialogDefaults)
{
    dialog.open();
    QFileDialog *opened = dialog.openDialog();
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(opened->defaultSuffix().isEmpty());
    // Compared with a fresh QFileDialog, so Qt's own default filter is not spelled out here.
    EXPECT_EQ(opened->nameFilters(), QFileDialog().nameFilters());
}

TEST_F(DesktopSaveFileDialogTest, ParentWindowMakesItWindowModalAndTransient)
{
    QWindow window;
    // Gives the window its platform window before the dialog is attached to it.
    window.create();
    dialog.setParentWindow(&window);
    dialog.open();
    QFileDialog *opened = dialog.openDialog();
    ASSERT_NE(opened, nullptr);
    ASSERT_NE(opened->windowHandle(), nullptr);
    EXPECT_EQ(opened->windowHandle()->transientParent(), &window);
    EXPECT_EQ(opened->windowModality(), Qt::WindowModal);
}

// After the window is gone the wrapper acts as if none had been set: the pointer reads null, and
// the next dialog is application modal rather than window modal.
TEST_F(DesktopSaveFileDialogTest, DestroyedParentWindowReadsAsNone)
{
    auto window = std::make_unique<QWindow>();
    dialog.setParentWindow(window.get());
    window.reset();
    EXPECT_EQ(dialog.parentWindow(), nullptr);
    dialog.open();
    ASSERT_NE(dialog.openDialog(), nullptr);
    EXPECT_EQ(dialog.openDialog()->windowModality(), Qt::ApplicationModal);
}

TEST_F(DesktopSaveFileDialogTest, CloseWithoutDialogDoesNothing)
{
    SignalLog log(dialog);
    dialog.close();
    EXPECT_TRUE(log.names.isEmpty());
}

// Closing from code is neither an accept nor a cancel, so no "rejected" may appear.
TEST_F(DesktopSaveFileDialogTest, CloseOpenDialogEmitsOnlyVisibleChanged)
{
    dialog.open();
    QPointer<QFileDialog> opened = dialog.openDialog();
    SignalLog log(dialog);
    dialog.close();
    // The deletion may still be queued when close() returns, so it is run before the pointer is
    // checked.
    flush_deletions();
    EXPECT_EQ(log.names, QStringList { "visibleChanged" });
    EXPECT_TRUE(opened.isNull());
    EXPECT_FALSE(dialog.visible());
    EXPECT_EQ(dialog.currentFolder(), folder_a);
}

// Browsing sticks even when the user cancels: the folder becomes b, while the proposed file stays
// the one in a. "visibleChanged" comes before "rejected", so a handler of the latter already finds
// the dialog closed.
TEST_F(DesktopSaveFileDialogTest, CancelAfterBrowsingKeepsTheFolderAndRejects)
{
    const QUrl proposed = dialog.selectedFile();
    dialog.open();
    SignalLog log(dialog);
    dialog.openDialog()->setDirectoryUrl(folder_b);
    dialog.openDialog()->reject();
    EXPECT_EQ(log.names,
              (QStringList { "currentFolderChanged", "visibleChanged", "rejected" }));
    EXPECT_EQ(dialog.currentFolder(), folder_b);
    EXPECT_EQ(dialog.selectedFile(), proposed);
    EXPECT_EQ(dialog.openDialog(), nullptr);
}

TEST_F(DesktopSaveFileDialogTest, AcceptingTheProposedFileChangesNothing)
{
    const QUrl proposed = dialog.selectedFile();
    dialog.open();
    SignalLog log(dialog);
    // done() is protected in QFileDialog but public in QDialog, hence the cast; the call is
    // virtual and still runs QFileDialog's version.
    static_cast<QDialog *>(dialog.openDialog())->done(QDialog::Accepted);
    EXPECT_EQ(log.names, (QStringList { "visibleChanged", "accepted" }));
    EXPECT_EQ(dialog.selectedFile(), proposed);
}

// Both values are announced before "accepted", so a handler of that signal can read the new folder
// and the new file, here b and b/other.txt.
TEST_F(DesktopSaveFileDialogTest, AcceptingAnotherFileInAnotherFolder)
{
    dialog.open();
    SignalLog log(dialog);
    QFileDialog *opened = dialog.openDialog();
    opened->setDirectoryUrl(folder_b);
    opened->selectFile(QStringLiteral("other.txt"));
    static_cast<QDialog *>(opened)->done(QDialog::Accepted);
    EXPECT_EQ(log.names, (QStringList { "currentFolderChanged", "selectedFileChanged",
                                        "visibleChanged", "accepted" }));
    EXPECT_EQ(dialog.currentFolder(), folder_b);
    EXPECT_EQ(dialog.selectedFile(), QUrl::fromLocalFile(folder_b.toLocalFile() + "/other.txt"));
}

// Writing back the current value is silent, which keeps two-way bindings from looping; a real
// change gives one signal for each property, even with no dialog open.
TEST_F(DesktopSaveFileDialogTest, WritesEmitOnlyWhenTheValueChanges)
{
    SignalLog log(dialog);
    dialog.setCurrentFolder(folder_a);
    dialog.setSelectedFile(dialog.selectedFile());
    EXPECT_TRUE(log.names.isEmpty());
    dialog.setCurrentFolder(folder_b);
    dialog.setSelectedFile(QUrl::fromLocalFile(folder_b.toLocalFile() + "/x"));
    EXPECT_EQ(log.names, (QStringList { "currentFolderChanged", "selectedFileChanged" }));
}

TEST_F(DesktopSaveFileDialogTest, DestroyingTheWrapperDeletesItsDialogSilently)
{
    // On the heap, so that the case can destroy it while its dialog is open.
    auto wrapper = std::make_unique<DesktopSaveFileDialog>();
    wrapper->setOptions(int(QFileDialog::DontUseNativeDialog));
    wrapper->open();
    QPointer<QFileDialog> opened = wrapper->openDialog();
    ASSERT_FALSE(opened.isNull());
    SignalLog log(*wrapper);
    wrapper.reset();
    // Checked without flush_deletions(): the dialog has to go together with the wrapper, not
    // later.
    EXPECT_TRUE(opened.isNull());
    EXPECT_TRUE(log.names.isEmpty());
}

} // namespace desktop_save_file_dialog_test
