/*
 * Declares a reusable save dialog object whose properties outlive each dialog it shows. Values set
 * beforehand are applied at the next `open`; the folder and chosen file are written back when the
 * user finishes, and signals report the result.
 */
#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QFileDialog>
#include <QWindow>


// A save-as dialog that QML or native code configures through properties and opens without
// blocking. Built on the widgets file dialog, so it needs a QApplication.
class DesktopSaveFileDialog : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString title READ title WRITE setTitle)
    Q_PROPERTY(QUrl currentFolder READ currentFolder WRITE setCurrentFolder NOTIFY
                   currentFolderChanged)
    Q_PROPERTY(QUrl selectedFile READ selectedFile WRITE setSelectedFile NOTIFY
                   selectedFileChanged)
    Q_PROPERTY(QWindow *parentWindow READ parentWindow WRITE setParentWindow)
    Q_PROPERTY(int options READ options WRITE setOptions)
    Q_PROPERTY(QString defaultSuffix READ defaultSuffix WRITE setDefaultSuffix)
    Q_PROPERTY(QStringList nameFilters READ nameFilters WRITE setNameFilters)
    Q_PROPERTY(bool visible READ visible NOTIFY visibleChanged)

public:
    explicit DesktopSaveFileDialog(QObject *parent = nullptr);
    ~DesktopSaveFileDialog() override;

    [[nodiscard]] QString title() const { return m_title; }
    // Has no notify signal, like the other plain settings here, so a QML binding that reads it is
    // not refreshed by a later write.
    void setTitle(const QString &title);
    [[nodiscard]] QUrl currentFolder() const { return m_currentFolder; }
    void setCurrentFolder(const QUrl &folder);
    [[nodiscard]] QUrl selectedFile() const { return m_selectedFile; }
    void setSelectedFile(const QUrl &file);
    [[nodiscard]] QWindow *parentWindow() const { return m_parentWindow.data(); }
    void setParentWindow(QWindow *window);
    [[nodiscard]] int options() const { return m_options; }
    void setOptions(int options);
    [[nodiscard]] QString defaultSuffix() const { return m_defaultSuffix; }
    void setDefaultSuffix(const QString &suffix);
    [[nodiscard]] QStringList nameFilters() const { return m_nameFilters; }
    void setNameFilters(const QStringList &filters);
    // Derived from the live dialog rather than stored, so it is false before `open` and once the
    // dialog has ended.
    [[nodiscard]] bool visible() const;

    // The widget dialog while one is open; tests drive it directly.
    [[nodiscard]] QFileDialog *openDialog() const { return m_dialog.data(); }

    // Returns at once; the answer comes through `accepted` or `rejected`.
    Q_INVOKABLE void open();
    // Does nothing when no dialog is open.
    Q_INVOKABLE void close();

signals:
    void accepted();
    void rejected();
    void currentFolderChanged();
    void selectedFileChanged();
    void visibleChanged();

private:
    // Receives the QDialog result code; anything but Accepted counts as a rejection.
    void finish(int result);

    QString m_title;
    QUrl m_currentFolder;
    QUrl m_selectedFile;
    // Not owned. The guarded pointer turns null if the window is destroyed first, and `open` then
    // falls back to application modality.
    QPointer<QWindow> m_parentWindow;
    // Guarded because the dialog deletes itself on closing.
    QPointer<QFileDialog> m_dialog;
    // Bit values of QFileDialog::Options, held as an int; 0 sets none.
    int m_options = 0;
    QString m_defaultSuffix;
    QStringList m_nameFilters;
};
