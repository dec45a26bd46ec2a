/*
 * Drives DesktopRecoveryCodeActions through copy and download against a real AccountModel, with
 * hooks standing in for the clipboard and the save dialog. The fixture answers the model's
 * "mfa.recovery" request itself, so codes enter the model through request and apply. A download
 * hands its completion to a hook, the tests call that completion when it suits them, and then
 * check busy, message, isError and the files in a temporary folder. The last test leaves both
 * hooks empty and works the real dialog.
 */
#include "desktop_app/controller/desktop_recovery_code_actions.h"
#include "desktop_app/qml/desktop_save_file_dialog.h"

#include "support/qt_gtest_printers.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using vorlen::native::AccountModel;

class RecoveryCodeActionsTest : public ::testing::Test
{
public:
    // Remembers the id of the latest command the model emits, because an answer passed to apply
    // has to carry the id of the request it belongs to.
    RecoveryCodeActionsTest()
    {
        QObject::connect(&model, &AccountModel::command,
            [this](const QJsonObject &command) { lastId = command.value(QStringLiteral("id")).toString(); });
    }

    // Issues codes the way the service does: as the answer to "mfa.recovery".
    void issue(const QJsonArray &codes)
    {
        // The command signal fires inside request, so lastId already holds this request's id when
        // the next statement builds the answer.
        ASSERT_TRUE(model.request(QStringLiteral("mfa.recovery"), {}));
        model.apply({ { QStringLiteral("id"), lastId }, { QStringLiteral("ok"), true },
            { QStringLiteral("body"), QJsonObject { { QStringLiteral("recovery_codes"), codes } } } });
        ASSERT_EQ(model.recoveryCodes(), codes);
    }

    // A save hook that keeps the completion for the test to call.
    DesktopRecoveryCodeActions::SaveHook keepingHook(bool opened = true)
    {
        // The completion is kept even when opened is false, so a test can tell a refused dialog
        // from one that is waiting. The hook's return value alone says whether the dialog opened.
        return [this, opened](const QString &name, DesktopRecoveryCodeActions::SaveCompletion done) {
            suggested = name;
            completions.append(std::move(done));
            return opened;
        };
    }

    QString path(const char *name) const { return dir.filePath(QString::fromUtf8(name)); }
    static QUrl file(const QString &path) { return QUrl::fromLocalFile(path); }
    // Hidden files are listed too, so a dot-named leftover of a save would also show up.
    QStringList files() const { return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden); }

    // The folder and the model belong to the fixture and therefore outlive the actions objects,
    // which are locals of the tests.
    QTemporaryDir dir;
    AccountModel model;
    QString lastId;
    QString suggested;
    QList<DesktopRecoveryCodeActions::SaveCompletion> completions;
    const QJsonArray codes { QStringLiteral("aaaa-1111"), QStringLiteral("bbbb-2222") };
};

TEST_F(RecoveryCodeActionsTest, CopyReportsEachOutcome)
{
    QString copied;
    bool accept = true;
    // The hook reads accept by reference, so changing that variable later turns the same actions
    // object from success to failure. The empty third argument is fine here because nothing is
    // downloaded.
    DesktopRecoveryCodeActions actions(&model,
        [&](const QString &text) {
            copied = text;
            return accept;
        },
        {});
    EXPECT_FALSE(actions.copy());
    EXPECT_EQ(actions.message(), QStringLiteral("No recovery codes are available to copy."));
    EXPECT_TRUE(actions.isError());

    issue(codes);
    EXPECT_TRUE(actions.message().isEmpty()) << "a model change clears the old message";
    EXPECT_TRUE(actions.copy());
    // A line break follows each code, the last one included: two codes give two complete lines.
    EXPECT_EQ(copied, QStringLiteral("aaaa-1111\nbbbb-2222\n"));
    EXPECT_EQ(actions.message(), QStringLiteral("Recovery codes copied."));
    EXPECT_FALSE(actions.isError());

    accept = false;
    EXPECT_FALSE(actions.copy());
    EXPECT_EQ(actions.message(),
        QStringLiteral("Could not copy the recovery codes. Select and copy the text manually."));
    EXPECT_TRUE(actions.isError());

    // A hook during which the model was reset reports nothing over the reset's clearing.
    DesktopRecoveryCodeActions resetting(&model,
        [&](const QString &) {
            model.reset();
            return true;
        },
        {});
    // The return value still reports what the hook answered, while the message stays empty: the
    // reset inside the hook counts as newer than the copy's result.
    EXPECT_TRUE(resetting.copy());
    EXPECT_TRUE(resetting.message().isEmpty());
    EXPECT_FALSE(resetting.isError());
    // The reset emptied the model, so codes are needed again before the next copy.
    issue(codes);

    // With an empty copy hook the text goes to the application's clipboard, which needs a running
    // QGuiApplication.
    DesktopRecoveryCodeActions clipboard(&model, {}, {});
    EXPECT_TRUE(clipboard.copy());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("aaaa-1111\nbbbb-2222\n"));
}

TEST_F(RecoveryCodeActionsTest, ADownloadEndsWithTheMessageOfItsOutcome)
{
    // One row for each way a chosen location can end. A cancel is a message but not an error. The
    // last row passes the folder itself as the target, which cannot be opened as a file.
    const struct
    {
        const char *name;
        bool accepted;
        QUrl file;
        const char *message;
        bool error;
    } cases[] = {
        { "saved", true, file(path("codes.txt")), "Recovery codes file saved.", false },
        { "rejected", false, {}, "Save canceled. Your recovery codes are still available.",
            false },
        { "not a local file", true, QUrl(QStringLiteral("https://x.test/codes.txt")),
            "Choose a local file location to save the recovery codes.", true },
        { "unwritable place", true, file(dir.path()),
            "Could not save the recovery codes. Choose another location and try again.", true },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        completions.clear();
        DesktopRecoveryCodeActions actions(&model, {}, keepingHook());
        // The first row issues the codes and later rows reuse them, since neither a finished nor a
        // failed download takes them out of the model.
        if (model.recoveryCodes().isEmpty())
            issue(codes);
        // Created after the codes are issued, so the spy counts only what download itself emits.
        QSignalSpy changed(&actions, &DesktopRecoveryCodeActions::changed);
        actions.download();
        EXPECT_TRUE(actions.busy());
        EXPECT_EQ(suggested, QStringLiteral("vorlenfile-recovery-codes.txt"));
        ASSERT_EQ(completions.size(), 1);
        actions.download();
        ASSERT_EQ(completions.size(), 1) << "a second download while one waits does nothing";
        // Two calls to download, one signal: the refused second call announces no change.
        EXPECT_EQ(changed.size(), 1);

        completions.first()(c.accepted, c.file);
        EXPECT_FALSE(actions.busy());
        EXPECT_EQ(actions.message(), QString::fromUtf8(c.message));
        EXPECT_EQ(actions.isError(), c.error);
        // The completion is called again with a writable target, so only the ended download can be
        // what keeps late.txt from appearing.
        completions.first()(true, file(path("late.txt")));
        EXPECT_FALSE(QFile::exists(path("late.txt"))) << "a second completion is ignored";
    }
    // Read after all rows have run, which also shows that the later outcomes left the saved file
    // alone.
    QFile saved(path("codes.txt"));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), QByteArray("aaaa-1111\nbbbb-2222\n"));
    // Qt reports the current user's rights in the User flags besides the Owner flags, so those are
    // masked out. What remains must be exactly owner read and write: a group or other bit would
    // fail the comparison.
    EXPECT_EQ(saved.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

TEST_F(RecoveryCodeActionsTest, WhatTheModelDoesWhileTheLocationIsChosen)
{
    // Each change happens between download and its completion. All three must end the wait
    // silently, even the one that leaves fresh codes in the model, because the pending save was
    // started for the old ones.
    const struct
    {
        const char *name;
        std::function<void(RecoveryCodeActionsTest &)> change;
    } cases[] = {
        { "codes regenerated",
            [](RecoveryCodeActionsTest &t) {
                t.issue({ QStringLiteral("cccc-3333") });
            } },
        { "codes cleared", [](RecoveryCodeActionsTest &t) { t.model.clearSensitive(); } },
        { "model reset", [](RecoveryCodeActionsTest &t) { t.model.reset(); } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        completions.clear();
        issue(codes);
        DesktopRecoveryCodeActions actions(&model, {}, keepingHook());
        actions.download();
        ASSERT_TRUE(actions.busy());
        EXPECT_TRUE(actions.copy()) << "copy works while a download waits";
        EXPECT_TRUE(actions.busy());

        c.change(*this);
        EXPECT_FALSE(actions.busy());
        EXPECT_TRUE(actions.message().isEmpty());
        EXPECT_FALSE(actions.isError());
        // The dialog's answer arrives after the download was dropped, and must not write codes the
        // model no longer holds.
        completions.first()(true, file(path("stale.txt")));
        EXPECT_FALSE(QFile::exists(path("stale.txt")));
    }
}

TEST_F(RecoveryCodeActionsTest, HooksThatFailOrCompleteInsideTheirCall)
{
    issue(codes);
    {
        // The hook returns false without calling the completion, which ends the download at once
        // with an error.
        DesktopRecoveryCodeActions actions(&model, {}, keepingHook(false));
        actions.download();
        EXPECT_FALSE(actions.busy());
        EXPECT_EQ(actions.message(), QStringLiteral("The save dialog could not open. Try again."));
        EXPECT_TRUE(actions.isError());
    }
    {
        const QUrl target = file(path("inside.txt"));
        // Here the completion runs before the hook returns, so the outcome is settled by the time
        // the return value is seen. Treating that false as a failed dialog would overwrite the
        // success message.
        DesktopRecoveryCodeActions actions(&model, {},
            [&](const QString &, DesktopRecoveryCodeActions::SaveCompletion done) {
                done(true, target);
                return false; // ignored: the download already ended
            });
        actions.download();
        EXPECT_FALSE(actions.busy());
        EXPECT_EQ(actions.message(), QStringLiteral("Recovery codes file saved."));
        EXPECT_TRUE(QFile::exists(target.toLocalFile()));
    }
    {
        completions.clear();
        DesktopRecoveryCodeActions actions(&model, {}, keepingHook());
        // Without codes the download stops before the hook is called, hence no stored completion.
        model.clearSensitive();
        actions.download();
        EXPECT_EQ(actions.message(), QStringLiteral("No recovery codes are available to download."));
        EXPECT_TRUE(completions.isEmpty());
        // Answers the request directly because issue would also compare the model's list with the
        // one sent. The single code contains a line break, and in a text with one code per line it
        // would read as two, "a" and "b". Both actions report that no codes are available.
        model.request(QStringLiteral("mfa.recovery"), {});
        model.apply({ { QStringLiteral("id"), lastId }, { QStringLiteral("ok"), true },
            { QStringLiteral("body"),
                QJsonObject { { QStringLiteral("recovery_codes"),
                    QJsonArray { QStringLiteral("a\nb") } } } } });
        actions.download();
        EXPECT_EQ(actions.message(), QStringLiteral("No recovery codes are available to download."));
        EXPECT_FALSE(actions.copy());
        EXPECT_EQ(actions.message(), QStringLiteral("No recovery codes are available to copy."));
    }
}

TEST_F(RecoveryCodeActionsTest, TheRealSaveDialogAcceptedWritesTheFile)
{
    issue(codes);
    // An empty save hook selects the built-in dialog, created as a child of the actions object,
    // which is how findChild reaches it.
    DesktopRecoveryCodeActions actions(&model, {}, {});
    actions.download();
    ASSERT_TRUE(actions.busy());
    auto *dialog = actions.findChild<DesktopSaveFileDialog *>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->title(), QStringLiteral("Save recovery codes"));
    EXPECT_EQ(dialog->selectedFile().fileName(), QStringLiteral("vorlenfile-recovery-codes.txt"));
    ASSERT_NE(dialog->openDialog(), nullptr);
    const QString target = path("chosen.txt");
    dialog->openDialog()->selectFile(target);
    // QFileDialog declares accept as protected while QDialog has it public. The cast only opens
    // access: the call is virtual and still runs the file dialog's own version.
    static_cast<QDialog *>(dialog->openDialog())->accept();
    EXPECT_FALSE(actions.busy());
    EXPECT_EQ(actions.message(), QStringLiteral("Recovery codes file saved."));
    QFile saved(target);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), QByteArray("aaaa-1111\nbbbb-2222\n"));

    // Destroyed while its dialog is open: the dialog goes and nothing is written.
    auto owned = std::make_unique<DesktopRecoveryCodeActions>(&model, nullptr, nullptr);
    owned->download();
    // The QPointer turns null when the dialog is deleted, so it can be examined after its owner is
    // gone.
    QPointer<QFileDialog> open = owned->findChild<DesktopSaveFileDialog *>()->openDialog();
    ASSERT_FALSE(open.isNull());
    owned.reset();
    // No event loop runs here, so objects released with deleteLater are only destroyed once these
    // events are sent by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(open.isNull() || !open->isVisible());
    // The file from the accepted dialog is the only one in the folder, hidden files included.
    EXPECT_EQ(files(), QStringList { QStringLiteral("chosen.txt") });
}

} // namespace
