#pragma once

#include <cstddef>
#include <cstdint>

// The fuzz input read one byte at a time; bytes past its end read as 0, so every input is a
// whole case.
class FuzzByteReader
{
public:
    FuzzByteReader(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t at_ = 0;
};
