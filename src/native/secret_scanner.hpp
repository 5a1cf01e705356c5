// Secret scanner: finds credential-shaped text in one left-to-right walk and replaces it with a
// marker, giving exactly the text of these passes through the host's `re`, one after the other:
//   1. connect prefix + [A-Za-z0-9_-]+                  -> <redacted>
//   2. first credential prefix + [A-Za-z0-9_-]{8,}      -> <redacted>
//   3. second credential prefix + [A-Za-z0-9_-]{8,}     -> <redacted>
//   4. (?i)Bearer\s+[A-Za-z0-9._~+/=-]+                  -> <redacted>
//   5. (?i)(bearer\s+<redacted>)(?:[A-Za-z0-9._~+/=-]|<redacted>)*  -> \1   (marker case-sensitive)
// The constants below are the system's credential prefixes; the redaction module publishes them.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace orvex::secrets {

constexpr std::string_view kConnectPrefix = "orvex_qc_";
// Short credentials: API keys, then agent registration tokens (the order of the passes).
constexpr std::array<std::string_view, 2> kCredentialPrefixes = {"ok_", "rt_"};
constexpr size_t kCredentialMinTail = 8;
constexpr std::string_view kMarker = "<redacted>";

// [from, to) of the text becomes one marker.
struct Span {
    size_t from, to;
};

// The spans the passes replace, in text order. Most texts hold a few credentials at most: those
// stay in place, more go to the heap.
class Spans {
public:
    void push(Span span) {
        if (size_ < kInline)
            inline_[size_] = span;
        else
            heap_.push_back(span);
        ++size_;
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Span &operator[](size_t k) const { return k < kInline ? inline_[k] : heap_[k - kInline]; }

private:
    static constexpr size_t kInline = 8;
    Span inline_[kInline];
    std::vector<Span> heap_;
    size_t size_ = 0;
};

// Appends the replaced spans of text[0, size) (one code unit of the host's str per character).
void find(const uint8_t *text, size_t size, Spans &spans);
void find(const uint16_t *text, size_t size, Spans &spans);
void find(const uint32_t *text, size_t size, Spans &spans);

// The passes applied to the str `text` (subclasses included), as a new str built once at its
// final size, or `text` itself when it is an exact str with nothing to replace.
nanobind::object redact(PyObject *text);

}  // namespace orvex::secrets
