#pragma once

#include <QObject>
#include <QPointer>

class QEvent;

// Keeps wheel events away from one item so that they go on to whatever lies beneath it.
class DesktopWheelEventPassthrough : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QObject *target READ target WRITE setTarget)

public:
    explicit DesktopWheelEventPassthrough(QObject *parent = nullptr);
    ~DesktopWheelEventPassthrough() override;

    [[nodiscard]] QObject *target() const { return m_target.data(); }
    void setTarget(QObject *target);

    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QObject> m_target;
};
