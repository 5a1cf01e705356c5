// Checks of orvex::bytes::Reader, built and run by tests/test_byte_reader.py with the address and
// undefined-behaviour sanitizers: every buffer is a heap block of exactly its size, so a read one
// byte too far stops the run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "bytes.hpp"

using orvex::bytes::Reader;

namespace {

int failures = 0;

void check(bool condition, const char *what, size_t size, unsigned sequence) {
    if (!condition) {
        std::fprintf(stderr, "FAILED: %s (buffer of %zu bytes, sequence %u)\n", what, size, sequence);
        ++failures;
    }
}

// The operations a decoder makes, with the lengths a hostile header may carry.
enum Op : unsigned { U8, BE16, BE32, BE64, TAKE0, TAKE1, TAKE3, TAKE8, TAKE_HUGE, TAKE_HALF, SKIP2, kOps };

uint64_t length_of(unsigned op) {
    switch (op) {
        case U8: return 1;
        case BE16: return 2;
        case BE32: return 4;
        case BE64: return 8;
        case TAKE0: return 0;
        case TAKE1: return 1;
        case TAKE3: return 3;
        case TAKE8: return 8;
        case TAKE_HUGE: return std::numeric_limits<uint64_t>::max();
        case TAKE_HALF: return uint64_t(1) << 63;
        default: return 2;
    }
}

// Big-endian value of `n` bytes at `at`, as the model reads it.
uint64_t expected_value(const uint8_t *at, size_t n) {
    uint64_t value = 0;
    for (size_t k = 0; k < n; ++k) value = (value << 8) | at[k];
    return value;
}

// Runs the operations coded in `sequence` (base kOps digits) on a reader over `data`, comparing
// with a model: an operation succeeds when no earlier one failed and its bytes are left.
void run(const uint8_t *data, size_t size, unsigned sequence, unsigned steps) {
    Reader reader(data, size);
    size_t position = 0;
    bool failed = false;
    for (unsigned step = 0; step < steps; ++step, sequence /= kOps) {
        const unsigned op = sequence % kOps;
        const uint64_t n = length_of(op);
        const bool fits = !failed && n <= size - position;
        bool ok = false, untouched = true;
        uint64_t value = 0;
        std::span<const uint8_t> view;
        switch (op) {
            case U8: { uint8_t v = 0x5a; ok = reader.read_u8(v); value = v; untouched = v == 0x5a; break; }
            case BE16: { uint16_t v = 0x5a5a; ok = reader.read_be16(v); value = v; untouched = v == 0x5a5a; break; }
            case BE32: { uint32_t v = 0x5a5a5a5a; ok = reader.read_be32(v); value = v; untouched = v == 0x5a5a5a5a; break; }
            case BE64: { uint64_t v = 0x5a5a5a5a5a5a5a5a; ok = reader.read_be64(v); value = v; untouched = v == 0x5a5a5a5a5a5a5a5a; break; }
            case SKIP2: ok = reader.skip(n); break;
            default: ok = reader.take(n, view); untouched = view.empty(); break;
        }
        check(ok == fits, "success exactly when the bytes are there", size, sequence);
        if (fits) {
            if (op <= BE64) check(value == expected_value(data + position, n), "big-endian value", size, sequence);
            if (op >= TAKE0 && op < SKIP2)
                check(view.size() == n && (n == 0 || view.data() == data + position), "view of the bytes", size, sequence);
            position += n;
        } else {
            failed = true;
            check(untouched, "output left alone on failure", size, sequence);
        }
        check(reader.ok() == !failed, "failure is sticky", size, sequence);
        check(reader.position() == position && reader.remaining() == size - position, "position", size, sequence);
        check(reader.at_end() == (position == size), "at_end", size, sequence);
    }
}

// Reading at compile time: out-of-range reads would not be constant expressions.
constexpr uint8_t kHeader[] = {0x18, 0x2a, 0xff, 0x00, 0x01};
constexpr bool compile_time_reads() {
    Reader reader(kHeader, sizeof kHeader);
    uint8_t tag = 0;
    uint32_t word = 0;
    uint64_t wide = 0;
    std::span<const uint8_t> rest;
    return reader.read_u8(tag) && tag == 0x18 && reader.read_be32(word) && word == 0x2aff0001 &&
           !reader.read_be64(wide) && !reader.take(0, rest) && !reader.ok() && reader.position() == 5;
}
static_assert(compile_time_reads());

}  // namespace

int main() {
    constexpr unsigned kSteps = 3;
    unsigned sequences = 1;
    for (unsigned k = 0; k < kSteps; ++k) sequences *= kOps;
    for (size_t size = 0; size <= 20; ++size) {
        // Exactly `size` bytes on the heap (a sanitizer catches one byte more).
        uint8_t *data = size ? static_cast<uint8_t *>(std::malloc(size)) : nullptr;
        for (size_t k = 0; k < size; ++k) data[k] = static_cast<uint8_t>(0x80 + 7 * k);
        for (unsigned sequence = 0; sequence < sequences; ++sequence) run(data, size, sequence, kSteps);
        std::free(data);
    }
    // No buffer at all, whatever size is claimed.
    Reader none(nullptr, 16);
    uint8_t byte = 0;
    check(!none.read_u8(byte) && none.remaining() == 0, "a null buffer is empty", 16, 0);
    if (failures) return 1;
    std::puts("byte reader: all checks passed");
    return 0;
}
