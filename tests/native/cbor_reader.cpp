// Checks of orvex::cbor::Decoder (both policies), built and run by tests/test_byte_reader.py with
// the address and undefined-behaviour sanitizers: every input is a heap block of exactly its size,
// so a read one byte too far stops the run. The results themselves are checked against the
// plain-Python reader by tests/test_toolport.py; here: memory safety and the bounds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "cbor.hpp"

namespace cbor = orvex::cbor;

namespace {

int failures = 0;

void check(bool condition, const char *what, const std::vector<uint8_t> &input) {
    if (!condition) {
        std::fprintf(stderr, "FAILED: %s (input of %zu bytes:", what, input.size());
        for (uint8_t b : input) std::fprintf(stderr, " %02x", b);
        std::fprintf(stderr, ")\n");
        ++failures;
    }
}

bool within(std::span<const uint8_t> part, const uint8_t *data, size_t size) {
    return part.empty() || (part.data() >= data && part.data() + part.size() <= data + size);
}

enum class Outcome { kOk, kError, kStop };

// Runs one walk over an exact-size heap copy of `input`, checking every span it hands out.
template <class Policy, class Walk>
Outcome walk(const std::vector<uint8_t> &input, Walk &&body, std::string *message = nullptr) {
    const size_t size = input.size();
    uint8_t *data = size ? static_cast<uint8_t *>(std::malloc(size)) : nullptr;
    if (size) std::memcpy(data, input.data(), size);
    Outcome outcome = Outcome::kOk;
    try {
        cbor::Decoder<Policy> in(std::span<const uint8_t>(data, size));
        body(in, data, size);
        check(in.position() <= size, "position within the buffer", input);
    } catch (cbor::Error &e) {
        outcome = Outcome::kError;
        if (message) *message = e.message;
    } catch (cbor::StopScan &) {
        outcome = Outcome::kStop;
    }
    std::free(data);
    return outcome;
}

template <class Policy>
void every_walk(const std::vector<uint8_t> &input) {
    walk<Policy>(input, [](auto &in, const uint8_t *, size_t) { in.skip_item(); });
    walk<Policy>(input, [&](auto &in, const uint8_t *data, size_t size) {
        in.map_entries([&](const cbor::Entry &e) {
            check(within(e.key, data, size) && within(e.value, data, size), "entry inside the buffer", input);
            // A value read whole reads again, inside its own bytes only.
            auto value = std::vector<uint8_t>(e.value.begin(), e.value.end());
            check(walk<Policy>(value, [](auto &v, const uint8_t *, size_t) { v.skip_item(); }) == Outcome::kOk,
                  "a value read whole reads again", input);
        });
    });
}

template <class Policy>
void expect(const std::vector<uint8_t> &input, Outcome outcome, const char *text) {
    std::string message;
    Outcome got = walk<Policy>(input, [](auto &in, const uint8_t *, size_t) { in.skip_item(); }, &message);
    check(got == outcome && (outcome != Outcome::kError || message == text), text, input);
}

std::vector<uint8_t> nested_arrays(size_t levels) {
    std::vector<uint8_t> out(levels - 1, 0x81);
    out.push_back(0x80);
    return out;
}

std::vector<uint8_t> with(std::vector<uint8_t> head, size_t filler) {
    head.resize(head.size() + filler, 0x00);
    return head;
}

}  // namespace

int main() {
    // Every input of up to two bytes, then every input of three and four bytes over the bytes that
    // steer a decoder: each width of argument, reserved values, containers, tags, simple values.
    const uint8_t steering[] = {0x00, 0x01, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1f, 0x41, 0x5b, 0x61, 0x7f,
                                0x81, 0x82, 0x99, 0x9b, 0xa1, 0xa2, 0xb9, 0xbf, 0xc1, 0xf6, 0xf8, 0xfb, 0xfc};
    const size_t n = sizeof steering;
    every_walk<cbor::Strict>({});
    every_walk<cbor::Lenient>({});
    for (unsigned a = 0; a < 256; ++a) {
        for (int b = -1; b < 256; ++b) {
            std::vector<uint8_t> input{static_cast<uint8_t>(a)};
            if (b >= 0) input.push_back(static_cast<uint8_t>(b));
            every_walk<cbor::Strict>(input);
            every_walk<cbor::Lenient>(input);
        }
    }
    for (size_t k = 0; k < n * n * n * n; ++k) {
        std::vector<uint8_t> input{steering[k % n], steering[k / n % n], steering[k / n / n % n]};
        every_walk<cbor::Strict>(input);
        every_walk<cbor::Lenient>(input);
        input.push_back(steering[k / n / n / n]);
        every_walk<cbor::Strict>(input);
        every_walk<cbor::Lenient>(input);
    }

    // The bounds, from the hostile side.
    expect<cbor::Strict>(nested_arrays(33), Outcome::kOk, "33 levels read");
    expect<cbor::Strict>(nested_arrays(34), Outcome::kError, "CBOR nesting too deep");
    expect<cbor::Lenient>(nested_arrays(34), Outcome::kError, "CBOR nesting too deep");
    expect<cbor::Strict>(with({0x99, 0x04, 0x00}, 1024), Outcome::kOk, "1024 items read");
    expect<cbor::Strict>(with({0x99, 0x04, 0x01}, 1025), Outcome::kError, "CBOR array too large");
    expect<cbor::Strict>(with({0xb9, 0x04, 0x01}, 2050), Outcome::kError, "CBOR map too large");
    expect<cbor::Lenient>(with({0x99, 0x04, 0x01}, 1025), Outcome::kStop, "lenient stops at 1025 items");
    expect<cbor::Strict>({0x5b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, Outcome::kError, "truncated");
    expect<cbor::Lenient>({0x7b, 0x80, 0, 0, 0, 0, 0, 0, 0, 'a'}, Outcome::kError, "truncated");
    expect<cbor::Strict>({0x1c}, Outcome::kError, "unsupported or truncated CBOR integer");
    expect<cbor::Lenient>({0x1c}, Outcome::kError, "unsupported additional info 28");
    expect<cbor::Strict>({0xf9, 0x00}, Outcome::kError, "unsupported or truncated CBOR simple value");
    expect<cbor::Lenient>({0xf9, 0x00}, Outcome::kOk, "a cut simple value takes what is left");
    expect<cbor::Strict>({0xc1, 0x00}, Outcome::kError, "unsupported major type 6");

    if (failures) return 1;
    std::puts("cbor reader: all checks passed");
    return 0;
}
