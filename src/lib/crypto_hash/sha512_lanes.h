#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace vorlen::crypto {

// SHA-512 of up to eight messages of one length at once. Where the processor has AVX-512 and
// at least four lanes are asked for, the messages go side by side through the vector unit, one
// 64-bit word of each message to a lane, at about a third of the cost of hashing them one after
// another; otherwise each lane is an ordinary digest. Every lane gets the same number of bytes
// in each update, so all messages have one length. Never throws, never logs.
class Sha512Lanes
{
public:
    static constexpr int kMaxLanes = 8;
    // Fewer lanes than this leave most of the vector idle: one digest a lane is faster then.
    static constexpr int kVectorFromLanes = 4;
    using Parts = std::array<const std::uint8_t *, kMaxLanes>;
    using Digests = std::array<std::array<std::uint8_t, 64>, kMaxLanes>;

    // `lanes` is clamped to 1..kMaxLanes; `allow_vector` false keeps every lane an ordinary
    // digest (the comparison the tests make).
    explicit Sha512Lanes(int lanes, bool allow_vector = true);
    Sha512Lanes(const Sha512Lanes &) = delete;
    Sha512Lanes &operator=(const Sha512Lanes &) = delete;
    ~Sha512Lanes();

    // The next `size` bytes of each lane's message: parts[i] for lane i < lanes(); the other
    // entries are not read. False once an ordinary digest failed.
    [[nodiscard]] bool update(const Parts &parts, std::size_t size);
    // Each lane's digest, in lane order (entries past lanes() are zero); no value after a
    // failure. The object is spent afterwards.
    [[nodiscard]] std::optional<Digests> finalize();

    [[nodiscard]] int lanes() const;
    [[nodiscard]] bool vectorized() const;
    // Whether this processor and its system run the vector path at all.
    [[nodiscard]] static bool vector_unit_available();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace vorlen::crypto
