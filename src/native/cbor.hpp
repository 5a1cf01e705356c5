// One CBOR reader for the subset the warrant extensions use (no tags, no indefinite lengths), on
// the bounds-checked `bytes::Reader`. How a reader meets a malformed or oversized item is its
// policy:
//   - `Strict`: every malformed item fails with its own text, and a container declaring more than
//     `kMaxItems` items fails.
//   - `Lenient`: a container declaring more than `kMaxItems` items stops the scan (`StopScan`)
//     rather than resuming inside it; a reserved simple value takes no bytes, and one cut short
//     takes what is left, so the next read fails as truncated.
// Failures are thrown as `Error` (the text a module raises as ValueError). Every read is bounded
// by the buffer, every container by `kMaxItems`, every nesting by `kMaxDepth`. No host objects:
// the reader is built and run under the sanitizers on its own (tests/native/cbor_reader.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "bytes.hpp"

namespace orvex::cbor {

constexpr uint64_t kMaxItems = 1024;
constexpr int kMaxDepth = 32;

enum Major : unsigned { kUnsigned, kNegative, kBytes, kText, kArray, kMap, kTag, kSimple };

// A malformed item; `message` is the text the caller raises.
struct Error {
    std::string message;
};

// A lenient scan met a container too large to read whole: it ends here.
struct StopScan {};

[[noreturn]] void fail(const char *message);
[[noreturn]] void fail_major(unsigned major);

struct Strict {
    static uint64_t argument(bytes::Reader &in, unsigned additional);
    [[noreturn]] static void too_many(unsigned major);
    static void simple(bytes::Reader &in, unsigned additional);
};

struct Lenient {
    static uint64_t argument(bytes::Reader &in, unsigned additional);
    [[noreturn]] static void too_many(unsigned major);
    static void simple(bytes::Reader &in, unsigned additional);
};

// One text-keyed map entry: the key's bytes and the whole encoded value.
struct Entry {
    std::span<const uint8_t> key;
    std::span<const uint8_t> value;
};

template <class Policy>
class Decoder {
public:
    explicit Decoder(std::span<const uint8_t> data) : data_(data), in_(data) {}

    bool at_end() const { return in_.at_end(); }
    size_t position() const { return in_.position(); }
    size_t remaining() const { return in_.remaining(); }

    uint8_t initial() {
        uint8_t byte = 0;
        if (!in_.read_u8(byte)) fail("truncated");
        return byte;
    }

    uint64_t argument(uint8_t initial) { return Policy::argument(in_, initial & 31); }

    // The next `n` bytes; fails as truncated past the end.
    std::span<const uint8_t> take(uint64_t n) {
        std::span<const uint8_t> out;
        if (!in_.take(n, out)) fail("truncated");
        return out;
    }

    // Skips one whole item, nested `depth` levels down.
    void skip_item(int depth = 0) {
        if (depth > kMaxDepth) fail("CBOR nesting too deep");
        skip_rest(initial(), depth);
    }

    // Skips the rest of the item whose initial byte was just read.
    void skip_rest(uint8_t initial, int depth = 0);

    // The text-keyed entries of the map item that starts here (nothing when the buffer is empty
    // or holds no map there), each passed to `on_entry`; entries with other keys are skipped.
    template <typename F>
    void map_entries(F &&on_entry) {
        if (at_end()) return;
        uint8_t head = data_[position()];
        if ((head >> 5) != kMap) return;
        initial();
        uint64_t count = argument(head);
        if (count > kMaxItems) Policy::too_many(kMap);
        for (uint64_t i = 0; i < count; ++i) {
            uint8_t key_initial = initial();
            std::span<const uint8_t> key;
            bool text_key = (key_initial >> 5) == kText;
            if (text_key)
                key = take(argument(key_initial));
            else
                skip_rest(key_initial);
            size_t value_start = position();
            skip_item();
            if (text_key) on_entry(Entry{key, data_.subspan(value_start, position() - value_start)});
        }
    }

private:
    std::span<const uint8_t> data_;
    bytes::Reader in_;
};

extern template class Decoder<Strict>;
extern template class Decoder<Lenient>;

}  // namespace orvex::cbor
