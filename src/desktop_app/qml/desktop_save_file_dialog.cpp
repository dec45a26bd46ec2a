/*
 * Runs a save dialog without blocking and copies its outcome back into properties. The setters
 * only store values; `open` builds a fresh QFileDialog from them, and either `finish` or `close`
 * ends it. Both clear the guarded pointer before emitting, so handlers find the object not visible
 * and can open it again.
 */
#include "desktop_app/qml/desktop_save_file_dialog.h"

#include <QFileDialog>

DesktopSaveFileDialog::DesktopSaveFileDialog(QObject *parent)
    : QObject(parent)
{
}

DesktopSaveFileDialog::~DesktopSaveFileDialog()
{
    // The dialog has no QObject parent, so it is deleted here. Disconnecting first keeps it from
    // calling `finish` on an object being destroyed.
    if (m_dialog) {
        QFileDialog *dialog = m_dialog.data();
        m_dialog.clear();
        dialog->disconnect(this);
        delete dialog;
    }
}

void DesktopSaveFileDialog::setTitle(const QString &title)
{
    if (m_title != title)
        m_title = title;
}

void DesktopSaveFileDialog::setCurrentFolder(const QUrl &folder)
{
    if (m_currentFolder == folder)
        return;
    m_currentFolder = folder;
    emit currentFolderChanged();
}

void DesktopSaveFileDialog::setSelectedFile(const QUrl &file)
{
    if (m_selectedFile == file)
        return;
    m_selectedFile = file;
    emit selectedFileChanged();
}

void DesktopSaveFileDialog::setParentWindow(QWindow *window)
{
    if (m_parentWindow.data() != window)
        m_parentWindow = window;
}

void DesktopSaveFileDialog::setOptions(int options)
{
    if (m_options != options)
        m_options = options;
}

void DesktopSaveFileDialog::setDefaultSuffix(const QString &suffix)
{
    if (m_defaultSuffix != suffix)
        m_defaultSuffix = suffix;
}

void DesktopSaveFileDialog::setNameFilters(const QStringList &filters)
{
    if (m_nameFilters != filters)
        m_nameFilters = filters;
}

bool DesktopSaveFileDialog::visible() const
{
    return m_dialog && m_dialog->isVisible();
}

void DesktopSaveFileDialog::open()
{
    // One dialog at a time: a second call brings the open one forward and ignores property changes
    // made since.
    if (m_dialog) {
        m_dialog->raise();
        m_dialog->activateWindow();
        return;
    }
    auto *dialog = new QFileDialog(nullptr, QString(), QString(), QString());
    m_dialog = dialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Qt wants the options set before the other properties, because they decide whether a native
    // dialog is used.
    dialog->setOptions(QFileDialog::Options(m_options));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setWindowTitle(m_title);
    if (!m_defaultSuffix.isEmpty())
        dialog->setDefaultSuffix(m_defaultSuffix);
    if (!m_nameFilters.isEmpty())
        dialog->setNameFilters(m_nameFilters);
    dialog->setDirectoryUrl(m_currentFolder);
    if (m_selectedFile.isLocalFile())
        dialog->selectFile(m_selectedFile.toLocalFile());
    else
        dialog->selectUrl(m_selectedFile);
    // The transient parent has to be in place before the dialog is shown.
    QWindow *parent = m_parentWindow.data();
    if (parent) {
        // A native window of its own, so the panel can attach to the parent window.
        dialog->winId();
        if (QWindow *handle = dialog->windowHandle())
            handle->setTransientParent(parent);
    }
    connect(dialog, &QDialog::finished, this, &DesktopSaveFileDialog::finish);
    if (parent) {
        dialog->open();
    } else {
        // Nothing to be modal to but the application.
        dialog->setWindowModality(Qt::ApplicationModal);
        dialog->show();
    }
    emit visibleChanged();
}

void DesktopSaveFileDialog::close()
{
    if (!m_dialog)
        return;
    QFileDialog *dialog = m_dialog.data();
    m_dialog.clear();
    // Cut off before closing, so `finish` does not run: closing from code emits neither accepted
    // nor rejected and leaves folder and file as they were.
    dialog->disconnect(this);
    dialog->close();
    emit visibleChanged();
}

void DesktopSaveFileDialog::finish(int result)
{
    QFileDialog *dialog = m_dialog.data();
    m_dialog.clear();
    if (!dialog)
        return;
    // Still readable although closing deletes the dialog, since Qt defers that deletion to the
    // event loop.
    const QUrl folder = dialog->directoryUrl();
    // The folder is kept after a cancel too, so the next `open` starts where the user left off;
    // the file changes only on acceptance.
    if (folder != m_currentFolder) {
        m_currentFolder = folder;
        emit currentFolderChanged();
    }
    if (result == QDialog::Accepted) {
        const QList<QUrl> urls = dialog->selectedUrls();
        if (!urls.isEmpty() && urls.constFirst() != m_selectedFile) {
            m_selectedFile = urls.constFirst();
            emit selectedFileChanged();
        }
    }
    emit visibleChanged();
    // Sent last, so a handler reads the final folder, file and visibility.
    if (result == QDialog::Accepted)
        emit accepted();
    else
        emit rejected();
}
