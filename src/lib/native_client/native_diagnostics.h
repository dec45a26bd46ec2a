#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace vorlen::native {

enum class DiagnosticLevel : std::int32_t {
    Info = 1, // an exchange without network error, whatever its HTTP status
    Warning = 2, // an exchange that ended with a network error
};

// Receives structured records of the native clients; owned by the host.
class NativeDiagnostics
{
public:
    virtual ~NativeDiagnostics() = default;
    virtual void record(DiagnosticLevel level, const QString &event, const QJsonObject &fields) = 0;
};

class NullNativeDiagnostics final : public NativeDiagnostics
{
public:
    void record(DiagnosticLevel, const QString &, const QJsonObject &) override { }
};

} // namespace vorlen::native
