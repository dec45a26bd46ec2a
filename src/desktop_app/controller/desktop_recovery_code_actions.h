#pragma once

#include "native_client/account_model.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>

class DesktopSaveFileDialog;

// Copies the account model's fresh recovery codes to the clipboard or saves them to a file the
// user picks. It keeps the codes only while one save waits, and drops that save as soon as the
// model's codes change, go away or the model is reset.
class DesktopRecoveryCodeActions : public QObject
{
    Q_OBJECT

public:
    using CopyHook = std::function<bool(const QString &text)>;
    using SaveCompletion = std::function<void(bool accepted, const QUrl &file)>;
    using SaveHook = std::function<bool(const QString &suggestedName, SaveCompletion done)>;

    DesktopRecoveryCodeActions(vorlen::native::AccountModel *model, CopyHook copyHook,
        SaveHook saveHook, QObject *parent = nullptr);
    ~DesktopRecoveryCodeActions() override;

    bool copy();
    void download();
    void cancel();
    void finish(std::uint64_t generation, bool accepted, const QUrl &file);

    [[nodiscard]] bool busy() const { return m_busy; }
    [[nodiscard]] QString message() const { return m_message; }
    [[nodiscard]] bool isError() const { return m_error; }

signals:
    void changed();

private:
    [[nodiscard]] QByteArray fingerprint() const;
    void report(const QString &message, bool error);
    void handleModelChanged();
    void handleReset();

    QPointer<vorlen::native::AccountModel> m_model;
    CopyHook m_copyHook;
    SaveHook m_saveHook;
    QPointer<DesktopSaveFileDialog> m_saveDialog;
    bool m_busy = false;
    bool m_error = false;
    QString m_message;
    QString m_pendingText;
    QByteArray m_fingerprint;
    std::uint64_t m_generation = 0;
};
