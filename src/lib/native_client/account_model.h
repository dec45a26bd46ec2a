#pragma once

#include <QJsonObject>
#include <QObject>

namespace vorlen::native {

// The account page's model. It asks for work through `command` and hears back through
// `apply`; what it shows comes with the account page.
class AccountModel : public QObject
{
    Q_OBJECT

public:
    explicit AccountModel(QObject *parent = nullptr, int request_timeout_ms = 20000);

    [[nodiscard]] int request_timeout_ms() const { return request_timeout_ms_; }

signals:
    void command(const QJsonObject &command);

public slots:
    void apply(const QJsonObject &result);
    void reset();

private:
    int request_timeout_ms_;
};

} // namespace vorlen::native
