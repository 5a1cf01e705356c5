// Bounds-checked reading of a byte buffer (CBOR and other wire formats read from the host).
//
// A read past the end never touches memory: it fails, leaves the position where it was and
// puts the reader in its failed state, which every later read keeps. A decoder can therefore
// read a whole item and check `ok()` once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvex::bytes {

class Reader {
public:
    constexpr Reader(const uint8_t *data, size_t size) noexcept
        : data_(size ? data : nullptr), size_(data ? size : 0) {}
    constexpr explicit Reader(std::span<const uint8_t> data) noexcept : Reader(data.data(), data.size()) {}

    constexpr bool ok() const noexcept { return ok_; }
    constexpr size_t position() const noexcept { return pos_; }
    constexpr size_t remaining() const noexcept { return size_ - pos_; }
    constexpr bool at_end() const noexcept { return pos_ == size_; }

    // Each returns false (and leaves `out` alone) when the buffer is too short or the reader
    // has already failed.
    constexpr bool read_u8(uint8_t &out) noexcept { return read_be(out); }
    constexpr bool read_be16(uint16_t &out) noexcept { return read_be(out); }
    constexpr bool read_be32(uint32_t &out) noexcept { return read_be(out); }
    constexpr bool read_be64(uint64_t &out) noexcept { return read_be(out); }

    // The next `n` bytes as a view into the buffer; `n` may be any value a hostile length field
    // holds.
    constexpr bool take(uint64_t n, std::span<const uint8_t> &out) noexcept {
        if (!reserve(n)) return false;
        out = std::span<const uint8_t>(data_ + pos_, static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
        return true;
    }

    constexpr bool skip(uint64_t n) noexcept {
        if (!reserve(n)) return false;
        pos_ += static_cast<size_t>(n);
        return true;
    }

private:
    // Fails unless `n` more bytes exist; compared without forming an out-of-range pointer.
    constexpr bool reserve(uint64_t n) noexcept {
        if (!ok_) return false;
        if (n > remaining()) {
            ok_ = false;
            return false;
        }
        return true;
    }

    template <typename T>
    constexpr bool read_be(T &out) noexcept {
        if (!reserve(sizeof(T))) return false;
        T value = 0;
        for (size_t k = 0; k < sizeof(T); ++k) value = static_cast<T>((value << 8) | data_[pos_ + k]);
        out = value;
        pos_ += sizeof(T);
        return true;
    }

    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace orvex::bytes
