#pragma once

#include <QBuffer>
#include <QByteArray>

#include <memory>

namespace vorlen::native {

struct TransferBufferInput
{
    // Keeps the storage that `bytes` may point into alive.
    std::shared_ptr<const void> keepalive;
    QByteArray bytes;
};

// A read-only upload body over bytes whose storage it keeps alive for as long as it exists,
// so a request that owns it never reads freed memory.
class TransferBufferDevice : public QBuffer
{
public:
    TransferBufferDevice(TransferBufferInput input, QObject *parent = nullptr);
    ~TransferBufferDevice() override;

    // Only exactly read-only; any other mode or flag is refused.
    bool open(OpenMode mode) override;

private:
    std::shared_ptr<const void> keepalive_;
};

} // namespace vorlen::native
