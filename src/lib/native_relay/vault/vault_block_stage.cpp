/*
 * Keeps the byte account of one block's memory and makes the buffers that are charged to it. A
 * buffer first charges its size through add_body, which refuses what the reservation cannot hold,
 * and its destructor takes the charge back in two steps, so that quiet() turns true only after the
 * bytes are gone. The counts change under one mutex, since stages on several threads may share the
 * memory.
 */
#include "native_relay/vault/vault_block_stage.h"

#include <stdexcept>

namespace vorlen::native {

std::span<char> VaultBlockMemory::storage(std::uint64_t offset, std::uint64_t length) const
{
    const auto region = reservation ? reservation->region : TransferMemoryReservation::Region {};
    if (region.size == 0 || !region.data)
        return {};
    if (offset <= region.size) {
        // The offset is checked first, so this cannot wrap. An offset equal to the region's size
        // gives an empty view, not an error.
        const std::uint64_t available = region.size - offset;
        if (length == rest)
            length = available;
        if (length <= available)
            return {static_cast<char *>(region.data) + offset, static_cast<std::size_t>(length)};
    }
    throw std::runtime_error("Vault block exceeded its committed storage.");
}

void VaultBlockMemory::add_body(std::uint64_t n)
{
    std::lock_guard lock(mutex);
    const std::uint64_t granted = reservation ? reservation->granted_bytes() : 0;
    // Written so that no sum can wrap: n is compared with the grant first, then the room left with
    // what is charged. With 100 granted and 70 charged, 30 passes and 31 throws.
    if (n > granted || granted - n < resident_bytes
        || !reservation->set_resident_bytes(resident_bytes + n))
        throw std::runtime_error("Vault block exceeded its reserved memory.");
    resident_bytes += n;
    ++body_count;
}

bool VaultBlockMemory::quiet() const
{
    std::lock_guard lock(mutex);
    return body_count == 0 && input_count.load() == 0;
}

std::uint64_t VaultBlockMemory::resident() const
{
    std::lock_guard lock(mutex);
    return resident_bytes;
}

VaultBlockBuffer::VaultBlockBuffer(
    std::shared_ptr<VaultBlockMemory> memory, QByteArray bytes, std::uint64_t resident)
    : memory_(std::move(memory))
    , bytes_(std::move(bytes))
    , resident_bytes_(resident)
{
}

std::shared_ptr<const VaultBlockBuffer> VaultBlockBuffer::over_storage(
    std::shared_ptr<VaultBlockMemory> memory, std::uint64_t offset, std::uint64_t length)
{
    if (!memory)
        throw std::invalid_argument("Vault block memory is missing.");
    const auto view = memory->storage(offset, length);
    // Charged before the buffer exists: if this throws, no destructor runs to take back a charge
    // that was never made.
    memory->add_body(view.size());
    return std::shared_ptr<const VaultBlockBuffer>(new VaultBlockBuffer(std::move(memory),
        QByteArray::fromRawData(view.data(), static_cast<qsizetype>(view.size())), view.size()));
}

std::shared_ptr<const VaultBlockBuffer> VaultBlockBuffer::owning(
    std::shared_ptr<VaultBlockMemory> memory, QByteArray bytes)
{
    if (!memory)
        throw std::invalid_argument("Vault block memory is missing.");
    // A raw-data or shared array owns no allocation of its own: give it one of its exact size.
    if (bytes.capacity() < bytes.size() || !bytes.isDetached()) {
        QByteArray copy(bytes.constData(), bytes.size());
        bytes = std::move(copy);
    }
    const auto resident = static_cast<std::uint64_t>(bytes.capacity());
    memory->add_body(resident);
    return std::shared_ptr<const VaultBlockBuffer>(
        new VaultBlockBuffer(std::move(memory), std::move(bytes), resident));
}

VaultBlockBuffer::~VaultBlockBuffer()
{
    {
        std::lock_guard lock(memory_->mutex);
        memory_->resident_bytes -= resident_bytes_;
        (void)memory_->reservation->set_resident_bytes(memory_->resident_bytes);
    }
    // Free the bytes before the block may count as quiet.
    bytes_ = QByteArray();
    {
        std::lock_guard lock(memory_->mutex);
        --memory_->body_count;
    }
    memory_.reset();
}

} // namespace vorlen::native
