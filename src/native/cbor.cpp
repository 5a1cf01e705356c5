/*
 * Carries the two policies' hooks and the out-of-line skip step of the CBOR decoder. `Strict` and
 * `Lenient` each decide how an item's argument is read, what an oversized container does and how a
 * simple value is passed over, and `Decoder::skip_rest` calls them after switching on the major
 * type in the initial byte's top three bits. Containers recurse through `skip_item`, which
 * enforces `kMaxDepth`.
 */
#include "cbor.hpp"

namespace orvex::cbor {

void fail(const char *message) { throw Error{message}; }

void fail_major(unsigned major) { throw Error{"unsupported major type " + std::to_string(major)}; }

namespace {

// Reads a 1-, 2-, 4- or 8-byte argument (additional information 24..27); false when the
// additional information is another value or the bytes are cut short.
bool read_wide(bytes::Reader &in, unsigned additional, uint64_t &out) {
    // Example: initial byte 0x19 gives additional information 25, so the next two bytes are read
    // big-endian; 0x19 0x01 0x00 gives 256.
    switch (additional) {
        case 24: {
            uint8_t v = 0;
            if (!in.read_u8(v)) return false;
            out = v;
            return true;
        }
        case 25: {
            uint16_t v = 0;
            if (!in.read_be16(v)) return false;
            out = v;
            return true;
        }
        case 26: {
            uint32_t v = 0;
            if (!in.read_be32(v)) return false;
            out = v;
            return true;
        }
        case 27: return in.read_be64(out);
        default: return false;
    }
}

size_t simple_width(unsigned additional) {
    switch (additional) {
        case 24: return 1;
        case 25: return 2;
        case 26: return 4;
        case 27: return 8;
        default: return 0;
    }
}

}  // namespace

uint64_t Strict::argument(bytes::Reader &in, unsigned additional) {
    if (additional <= 23) return additional;
    uint64_t value = 0;
    if (!read_wide(in, additional, value)) fail("unsupported or truncated CBOR integer");
    return value;
}

void Strict::too_many(unsigned major) { fail(major == kMap ? "CBOR map too large" : "CBOR array too large"); }

void Strict::simple(bytes::Reader &in, unsigned additional) {
    // Additional 0..23 gives width 0, so `skip(0)` succeeds and consumes nothing; 28..31 are
    // rejected outright.
    if (additional > 27 || !in.skip(simple_width(additional)))
        fail("unsupported or truncated CBOR simple value");
}

uint64_t Lenient::argument(bytes::Reader &in, unsigned additional) {
    if (additional <= 23) return additional;
    // Additional 28..31 is reported with its number, apart from a cut-short argument, which is
    // reported as truncated.
    if (additional > 27) throw Error{"unsupported additional info " + std::to_string(additional)};
    uint64_t value = 0;
    if (!read_wide(in, additional, value)) fail("truncated");
    return value;
}

void Lenient::too_many(unsigned) { throw StopScan{}; }

void Lenient::simple(bytes::Reader &in, unsigned additional) {
    size_t width = simple_width(additional);
    // Clamping to `remaining()` makes the skip succeed and leaves the reader at the end, so the
    // next read fails as truncated.
    in.skip(width < in.remaining() ? width : in.remaining());
}

template <class Policy>
void Decoder<Policy>::skip_rest(uint8_t initial, int depth) {
    unsigned major = initial >> 5;
    switch (major) {
        case kUnsigned:
        case kNegative: argument(initial); return;
        case kBytes:
        case kText: take(argument(initial)); return;
        case kArray:
        case kMap: {
            uint64_t count = argument(initial);
            if (count > kMaxItems) Policy::too_many(major);
            // A map of `count` entries holds a key and a value each: 0xA2 declares 2 entries, so 4
            // items are skipped. The cap is checked first, so doubling stays at or below 2048.
            uint64_t items = major == kMap ? count * 2 : count;
            for (uint64_t i = 0; i < items; ++i) skip_item(depth + 1);
            return;
        }
        case kSimple: Policy::simple(in_, initial & 31); return;
        default: fail_major(major);
    }
}

// These explicit instantiations supply the definitions that the `extern template` declarations
// expect.
template class Decoder<Strict>;
template class Decoder<Lenient>;

}  // namespace orvex::cbor
