/*
 * Checks that a TransferBufferDevice refuses four other open modes, then opens read-only and
 * serves the wrapped bytes, and that the device alone keeps the storage behind those bytes alive
 * until it is destroyed.
 */
#include "native_relay/files/transfer_buffer_device.h"

#include <gtest/gtest.h>

#include <memory>

using namespace vorlen::native;

TEST(TransferBufferDeviceTest, ServesItsBytesReadOnlyAndKeepsTheirStorageAlive)
{
    auto storage = std::make_shared<QByteArray>(QByteArray("segment bytes"));
    std::weak_ptr<QByteArray> watch = storage;
    TransferBufferInput input;
    input.bytes = QByteArray::fromRawData(storage->constData(), storage->size());
    input.keepalive = storage;
    // From here only input.keepalive owns the array, so watch expires exactly when the device lets
    // go of it.
    storage.reset();
    auto device = std::make_unique<TransferBufferDevice>(std::move(input));
    EXPECT_FALSE(watch.expired());
    for (const auto mode : {QIODevice::OpenMode(QIODevice::ReadWrite),
             QIODevice::OpenMode(QIODevice::WriteOnly),
             QIODevice::ReadOnly | QIODevice::Unbuffered, QIODevice::ReadOnly | QIODevice::Text}) {
        EXPECT_FALSE(device->open(mode));
        EXPECT_FALSE(device->isOpen());
    }
    ASSERT_TRUE(device->open(QIODevice::ReadOnly));
    EXPECT_EQ(device->readAll(), QByteArray("segment bytes"));
    EXPECT_EQ(device->size(), 13);
    device.reset();
    EXPECT_TRUE(watch.expired());
}
