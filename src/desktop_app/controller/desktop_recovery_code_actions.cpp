/*
 * Copies the account's recovery codes to the clipboard or saves them to a file the user picks, and
 * reports each outcome through one message and error flag. A save spans the event loop: download()
 * stores the text and a generation number, and finish() acts only if that number is still current.
 * cancel() ends a save on every path, wiping the text and raising the generation so that late
 * answers are ignored. It emits nothing, so callers report after it. A fingerprint of the codes
 * tells whether the model still holds the ones the save began with.
 */
#include "desktop_app/controller/desktop_recovery_code_actions.h"

#include "crypto_hash/digest.h"
#include "desktop_app/qml/desktop_save_file_dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QStandardPaths>

#include <algorithm>

namespace {

const QString kSuggestedName = QStringLiteral("vorlenfile-recovery-codes.txt");

} // namespace

DesktopRecoveryCodeActions::DesktopRecoveryCodeActions(vorlen::native::AccountModel *model,
    CopyHook copyHook, SaveHook saveHook, QObject *parent)
    : QObject(parent)
    , m_model(model)
    , m_copyHook(std::move(copyHook))
    , m_saveHook(std::move(saveHook))
{
    // Taken before the signals are connected, so a first change signal with the same codes is
    // recognised as no change.
    m_fingerprint = fingerprint();
    if (model) {
        connect(model, &vorlen::native::AccountModel::changed, this,
            &DesktopRecoveryCodeActions::handleModelChanged);
        connect(model, &vorlen::native::AccountModel::resetOccurred, this,
            &DesktopRecoveryCodeActions::handleReset);
        connect(model, &QObject::destroyed, this, &DesktopRecoveryCodeActions::handleReset);
    }
}

DesktopRecoveryCodeActions::~DesktopRecoveryCodeActions() { cancel(); }

// An empty result means there is no model or no text. A SHA-256 digest is always 32 bytes, so
// empty cannot be mistaken for real codes.
QByteArray DesktopRecoveryCodeActions::fingerprint() const
{
    if (!m_model)
        return {};
    const std::optional<QString> text = vorlen::native::recovery_codes_text(m_model->recoveryCodes());
    if (!text)
        return {};
    return vorlen::crypto::sha256(text->toUtf8());
}

void DesktopRecoveryCodeActions::report(const QString &message, bool error)
{
    m_message = message;
    m_error = error;
    emit changed();
}

void DesktopRecoveryCodeActions::cancel()
{
    // Raised first, so an answer still on its way from a dialog or hook no longer matches. If
    // download() ran as generation 5, this makes it 6 and finish(5, ...) returns at once.
    ++m_generation;
    if (DesktopSaveFileDialog *dialog = m_saveDialog.data()) {
        m_saveDialog.clear();
        // Disconnected before close(), which could otherwise emit rejected and re-enter finish().
        // Deletion is deferred because this may be running inside one of the dialog's own signals.
        disconnect(dialog, nullptr, this, nullptr);
        dialog->close();
        dialog->deleteLater();
    }
    // The pending text is the only copy of the codes this object made; wipe it in place.
    if (!m_pendingText.isEmpty()) {
        QChar *characters = m_pendingText.data();
        std::fill(characters, characters + m_pendingText.size(), QChar(u'\0'));
    }
    m_pendingText = QString();
    m_busy = false;
}

// Leaves m_generation and m_busy alone, so copying while a save dialog is open does not end that
// save. The return value tells whether the copy worked even when no message is reported.
bool DesktopRecoveryCodeActions::copy()
{
    const std::optional<QString> text = m_model
        ? vorlen::native::recovery_codes_text(m_model->recoveryCodes())
        : std::nullopt;
    if (!text) {
        report(tr("No recovery codes are available to copy."), true);
        return false;
    }
    const std::uint64_t generation = m_generation;
    const QByteArray stored = m_fingerprint;
    const QPointer<DesktopRecoveryCodeActions> self(this);
    bool copied = false;
    if (m_copyHook) {
        copied = m_copyHook(*text);
    } else if (qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        if (QClipboard *clipboard = QGuiApplication::clipboard()) {
            clipboard->setText(*text, QClipboard::Clipboard);
            copied = true;
        }
    }
    // The hook may have run the event loop: report only while the state stayed the same.
    if (self && m_generation == generation && m_fingerprint == stored)
        report(copied ? tr("Recovery codes copied.")
                      : tr("Could not copy the recovery codes. Select and copy the text manually."),
            !copied);
    return copied;
}

void DesktopRecoveryCodeActions::download()
{
    if (m_busy)
        return;
    std::optional<QString> text = m_model
        ? vorlen::native::recovery_codes_text(m_model->recoveryCodes())
        : std::nullopt;
    if (!text) {
        report(tr("No recovery codes are available to download."), true);
        return;
    }
    // Refreshed here so that finish() compares against the codes being saved now.
    m_fingerprint = fingerprint();
    if (m_fingerprint.isEmpty()) {
        report(tr("Could not prepare the recovery codes. Try again."), true);
        return;
    }
    // Moved, not copied, so the wipe in cancel() reaches the only copy.
    m_pendingText = std::move(*text);
    text.reset();
    m_busy = true;
    // The busy flag and new generation are in place before report() emits, so a slot that reacts
    // by cancelling or deleting this object is noticed by the check below.
    const std::uint64_t generation = ++m_generation;
    const QPointer<DesktopRecoveryCodeActions> self(this);
    report(QString(), false);
    const auto stillWaiting = [this, self, generation] {
        // self is tested first, because the members may not be read once the object is gone.
        return self && m_busy && m_generation == generation;
    };
    if (!stillWaiting())
        return;

    if (m_saveHook) {
        const bool opened
            = m_saveHook(kSuggestedName, [self, generation](bool accepted, const QUrl &file) {
                  if (self)
                      self->finish(generation, accepted, file);
              });
        // The hook may have answered before returning. finish() has then already ended this save
        // and reported, so its message must not be replaced.
        if (!opened && stillWaiting()) {
            cancel();
            report(tr("The save dialog could not open. Try again."), true);
        }
        return;
    }
    // The dialog requires a QApplication, while copy() manages with a plain QGuiApplication.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
        cancel();
        report(tr("The save dialog is unavailable."), true);
        return;
    }
    auto *dialog = new DesktopSaveFileDialog(this);
    m_saveDialog = dialog;
    dialog->setTitle(tr("Save recovery codes"));
    dialog->setDefaultSuffix(QStringLiteral("txt"));
    dialog->setNameFilters({ tr("Text files (*.txt)") });
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    dialog->setSelectedFile(QUrl::fromLocalFile(QDir(downloads).filePath(kSuggestedName)));
    dialog->setParentWindow(QGuiApplication::focusWindow());
    connect(dialog, &DesktopSaveFileDialog::accepted, this, [this, dialog, generation] {
        finish(generation, true, dialog->selectedFile());
    });
    connect(dialog, &DesktopSaveFileDialog::rejected, this,
        [this, generation] { finish(generation, false, QUrl()); });
    dialog->open();
}

// Both the hook and the dialog end here. The codes are checked before the user's choice, so a
// dialog dismissed after the codes changed clears the message instead of saying they are still
// available.
void DesktopRecoveryCodeActions::finish(std::uint64_t generation, bool accepted, const QUrl &file)
{
    if (!m_busy || generation != m_generation)
        return;
    if (!m_model) {
        cancel();
        report(QString(), false);
        return;
    }
    const QByteArray current = fingerprint();
    if (current.isEmpty()) {
        cancel();
        report(tr("Could not verify the recovery codes. Try again."), true);
        return;
    }
    if (current != m_fingerprint) {
        // The codes changed while the dialog was open; the old ones must not be written.
        cancel();
        report(QString(), false);
        return;
    }
    if (!accepted) {
        cancel();
        report(tr("Save canceled. Your recovery codes are still available."), false);
        return;
    }
    bool saved = false;
    QString saveError;
    // A URL that is not a local file skips the write and leaves saveError empty, which leads to
    // the last message below.
    if (file.isLocalFile())
        saved = vorlen::native::save_recovery_codes_file(file.toLocalFile(), m_pendingText, &saveError);
    // Must follow the write, since it wipes m_pendingText; saved and saveError are locals and
    // survive it.
    cancel();
    if (saved)
        report(tr("Recovery codes file saved."), false);
    else if (!saveError.isEmpty())
        report(saveError, true);
    else
        report(tr("Choose a local file location to save the recovery codes."), true);
}

void DesktopRecoveryCodeActions::handleModelChanged()
{
    const QByteArray current = fingerprint();
    // Changes that leave the codes as they were keep an open save and the current message. Missing
    // codes always cancel, even when there were none before.
    if (!current.isEmpty() && current == m_fingerprint)
        return;
    m_fingerprint = current;
    cancel();
    report(QString(), false);
}

void DesktopRecoveryCodeActions::handleReset()
{
    cancel();
    report(QString(), false);
}
