#include "native_relay/files/transfer_buffer_device.h"

namespace vorlen::native {

TransferBufferDevice::TransferBufferDevice(TransferBufferInput input, QObject *parent)
    : QBuffer(parent)
    , keepalive_(std::move(input.keepalive))
{
    setData(input.bytes);
}

TransferBufferDevice::~TransferBufferDevice()
{
    close();
    setData(QByteArray());
    keepalive_.reset(); // only once nothing points into the storage any more
}

bool TransferBufferDevice::open(OpenMode mode)
{
    if (mode != QIODevice::ReadOnly)
        return false;
    return QBuffer::open(mode);
}

} // namespace vorlen::native
