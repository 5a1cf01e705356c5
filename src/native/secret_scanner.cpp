#include "secret_scanner.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace nb = nanobind;

namespace orvex::secrets {
namespace {

constexpr std::string_view kBearer = "bearer";

// ---- character classes -----------------------------------------------------------------------

// [A-Za-z0-9_-]: the class of the prefixed credentials (case-sensitive, ASCII only).
constexpr bool word_ascii(unsigned c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The scanner relies on the prefixes being made of word characters (a redacted region is then
// always the tail of a run of word characters) and on the marker and "bearer" never forming a
// prefix.
constexpr bool all_word(std::string_view s) {
    for (char c : s)
        if (!word_ascii(static_cast<unsigned char>(c))) return false;
    return !s.empty();
}
static_assert(all_word(kConnectPrefix) && all_word(kCredentialPrefixes[0]) &&
              all_word(kCredentialPrefixes[1]) && all_word(kBearer));
static_assert(kConnectPrefix.find('_') != std::string_view::npos &&
              kCredentialPrefixes[0].find('_') != std::string_view::npos &&
              kCredentialPrefixes[1].find('_') != std::string_view::npos);
static_assert(kMarker.front() == '<' && kMarker.back() == '>');
static_assert(kCredentialPrefixes.size() == 2);

struct AsciiTables {
    bool word[128] = {};
    bool bearer[128] = {};
};

constexpr AsciiTables make_tables() {
    AsciiTables t;
    for (unsigned c = 0; c < 128; ++c) {
        t.word[c] = word_ascii(c);
        t.bearer[c] = word_ascii(c) || c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
    }
    return t;
}
constexpr AsciiTables kTables = make_tables();

inline bool is_word(Py_UCS4 c) { return c < 128 && kTables.word[c]; }

// [A-Za-z0-9._~+/=-] as the host's `re` reads it case-insensitively: ASCII, plus the four
// characters whose case folding lands on an ASCII letter (dotted and dotless i, long s, Kelvin).
inline bool is_bearer_class(Py_UCS4 c) {
    if (c < 128) return kTables.bearer[c];
    return c == 0x130 || c == 0x131 || c == 0x17F || c == 0x212A;
}

// `\s` of a str pattern: the host's Unicode white space.
inline bool is_space(Py_UCS4 c) { return Py_UNICODE_ISSPACE(c); }

// ---- the prefixes, in the order of their passes ------------------------------------------------

constexpr size_t kPrefixCount = 1 + kCredentialPrefixes.size();
constexpr std::array<std::string_view, kPrefixCount> kPrefixes = {
    kConnectPrefix, kCredentialPrefixes[0], kCredentialPrefixes[1]};
// Word characters a match needs after its prefix.
constexpr std::array<size_t, kPrefixCount> kMinTails = {1, kCredentialMinTail, kCredentialMinTail};

// ---- triggers --------------------------------------------------------------------------------
//
// Every replacement starts in a run of word characters that holds a trigger: the last three
// characters of a prefix, or the first three of "bearer" in any letter case (no other character
// folds to b, e or a). Text between runs with a trigger is left as it is, so the walk jumps from
// one trigger to the next, and only to one that could start a match there: a whole prefix with
// the word characters it needs after it, or "bearer" followed by white space.

constexpr std::string_view last3(std::string_view s) { return s.substr(s.size() - 3); }
constexpr std::array<std::string_view, kPrefixCount> kPrefixTriggers = {
    last3(kPrefixes[0]), last3(kPrefixes[1]), last3(kPrefixes[2])};
static_assert(kPrefixes[0].size() >= 3 && kPrefixes[1].size() >= 3 && kPrefixes[2].size() >= 3);
// The fast checks test the last character of a prefix trigger against '_' once, and the bearer
// trigger's letters with the ASCII case bit.
static_assert(kPrefixTriggers[0][2] == '_' && kPrefixTriggers[1][2] == '_' && kPrefixTriggers[2][2] == '_');
static_assert(kBearer.substr(0, 3) == "bea");

constexpr size_t kNone = static_cast<size_t>(-1);

template <typename Ch>
bool equals_at(const Ch *text, size_t size, size_t pos, std::string_view needle) {
    if (pos > size || size - pos < needle.size()) return false;
    for (size_t m = 0; m < needle.size(); ++m)
        if (text[pos + m] != static_cast<unsigned char>(needle[m])) return false;
    return true;
}

// Whether a trigger at `t` (t + 3 <= size) can start a replacement.
template <typename Ch>
bool worth_a_look(const Ch *text, size_t size, size_t t) {
    const unsigned a = text[t], b = text[t + 1], c = text[t + 2];
    if (c == '_') {
        for (size_t k = 0; k < kPrefixCount; ++k) {
            std::string_view prefix = kPrefixes[k];
            if (a != static_cast<unsigned char>(kPrefixTriggers[k][0]) ||
                b != static_cast<unsigned char>(kPrefixTriggers[k][1]))
                continue;
            size_t end = t + 3;  // of the prefix
            if (end < prefix.size() || !equals_at(text, size, end - prefix.size(), prefix)) continue;
            if (size - end < kMinTails[k]) continue;
            bool room = true;
            for (size_t m = end; room && m < end + kMinTails[k]; ++m) room = is_word(text[m]);
            if (room) return true;
        }
        return false;
    }
    if ((a | 0x20) != 'b' || (b | 0x20) != 'e' || (c | 0x20) != 'a') return false;
    if (size - t <= kBearer.size()) return false;
    for (size_t m = 3; m < kBearer.size(); ++m)
        if ((static_cast<unsigned>(text[t + m]) | 0x20) != static_cast<unsigned char>(kBearer[m]))
            return false;
    return is_space(text[t + kBearer.size()]);
}

// First trigger worth a look at a position in [from, size - 3], one position at a time.
template <typename Ch>
size_t next_trigger_scalar(const Ch *text, size_t size, size_t from) {
    if (size < 3) return kNone;
    for (size_t p = from; p <= size - 3; ++p) {
        const unsigned c = text[p + 2];
        if (c == '_') {
            const unsigned a = text[p], b = text[p + 1];
            bool pair = false;
            for (std::string_view trigger : kPrefixTriggers)
                pair |= a == static_cast<unsigned char>(trigger[0]) &&
                        b == static_cast<unsigned char>(trigger[1]);
            if (pair && worth_a_look(text, size, p)) return p;
        } else if ((c | 0x20) == 'a' && (text[p] | 0x20u) == 'b' && (text[p + 1] | 0x20u) == 'e' &&
                   worth_a_look(text, size, p)) {
            return p;
        }
    }
    return kNone;
}

// First trigger worth a look starting at or after `from`, or kNone.
template <typename Ch>
size_t next_trigger(const Ch *text, size_t size, size_t from) {
    return next_trigger_scalar(text, size, from);
}

// End of the run of word characters from `from` on.
template <typename Ch>
size_t run_end(const Ch *text, size_t size, size_t from) {
    while (from < size && is_word(text[from])) ++from;
    return from;
}

#if defined(__SSE2__) && defined(__SIZEOF_INT128__)
// Sixty-four positions at a time, as bit masks (bit k: position p + k): where each trigger
// starts, and where the word characters are. A credential trigger needs eight word characters
// after it and the connect trigger one, which rules out most identifiers that merely hold
// "ok_" or "rt_"; a bearer trigger needs "bear". The survivors get the exact check.
namespace sse2 {

inline __m128i load(const uint8_t *at) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at)); }
inline __m128i eq(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }
inline uint64_t bits(__m128i v) { return static_cast<uint16_t>(_mm_movemask_epi8(v)); }

// The first `n` bytes at `at` (0 < n <= 16), then zeros. Overlapping word loads, not a copy
// to a buffer, which a vector load could only read after a stall.
inline __m128i load_partial(const uint8_t *at, size_t n) {
    uint64_t lo = 0, hi = 0;
    if (n >= 8) {
        std::memcpy(&lo, at, 8);
        if (n > 8) {
            std::memcpy(&hi, at + n - 8, 8);
            hi >>= 8 * (16 - n);
        }
    } else if (n >= 4) {
        uint32_t head, tail;
        std::memcpy(&head, at, 4);
        std::memcpy(&tail, at + n - 4, 4);
        lo = head | (static_cast<uint64_t>(tail) << (8 * (n - 4)));  // the overlap holds equal bytes
    } else {
        lo = at[0];
        if (n > 1) lo |= static_cast<uint64_t>(at[1]) << 8;
        if (n > 2) lo |= static_cast<uint64_t>(at[2]) << 16;
    }
    return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}

// [A-Za-z0-9_-] at each of the 16 bytes of `v`.
inline uint64_t word_bits(__m128i v) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i letter_offset = _mm_sub_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i letter = _mm_cmpeq_epi8(_mm_subs_epu8(letter_offset, _mm_set1_epi8(25)), zero);
    const __m128i digit =
        _mm_cmpeq_epi8(_mm_subs_epu8(_mm_sub_epi8(v, _mm_set1_epi8('0')), _mm_set1_epi8(9)), zero);
    return bits(_mm_or_si128(_mm_or_si128(letter, digit), _mm_or_si128(eq(v, '_'), eq(v, '-'))));
}

inline uint64_t word_bits(const uint8_t *at) { return word_bits(load(at)); }

struct Triggers {
    uint64_t credential = 0, connect = 0, bearer = 0;
    uint64_t any() const { return credential | connect | bearer; }
};

// Trigger starts among 16 positions, given the characters at offsets 0 to 3 from each; shifted
// to bit `shift`.
inline void add_triggers(__m128i a, __m128i b, __m128i c, __m128i d, unsigned shift, Triggers &t) {
    const __m128i underscore = eq(c, '_');
    __m128i credential = _mm_setzero_si128();
    for (size_t k = 1; k < kPrefixCount; ++k)
        credential = _mm_or_si128(credential,
                                  _mm_and_si128(eq(a, kPrefixTriggers[k][0]), eq(b, kPrefixTriggers[k][1])));
    const __m128i connect = _mm_and_si128(eq(a, kPrefixTriggers[0][0]), eq(b, kPrefixTriggers[0][1]));
    const __m128i case_bit = _mm_set1_epi8(0x20);
    const __m128i bear =
        _mm_and_si128(_mm_and_si128(eq(_mm_or_si128(a, case_bit), 'b'), eq(_mm_or_si128(b, case_bit), 'e')),
                      _mm_and_si128(eq(_mm_or_si128(c, case_bit), 'a'), eq(_mm_or_si128(d, case_bit), 'r')));
    t.credential |= bits(_mm_and_si128(credential, underscore)) << shift;
    t.connect |= bits(_mm_and_si128(connect, underscore)) << shift;
    t.bearer |= bits(bear) << shift;
}

// The 16 positions at `at` (reads 19 bytes).
inline void add_triggers(const uint8_t *at, unsigned shift, Triggers &t) {
    add_triggers(load(at), load(at + 1), load(at + 2), load(at + 3), shift, t);
}

// The positions of the last `n` bytes (n < 19): past the text come zeros, which start no trigger.
inline Triggers tail_triggers(const uint8_t *at, size_t n) {
    Triggers t;
    if (n <= 16) {
        const __m128i v = load_partial(at, n);
        add_triggers(v, _mm_srli_si128(v, 1), _mm_srli_si128(v, 2), _mm_srli_si128(v, 3), 0, t);
    } else {
        const __m128i v = load(at), w = load_partial(at + 16, n - 16);
        add_triggers(v, _mm_or_si128(_mm_srli_si128(v, 1), _mm_slli_si128(w, 15)),
                     _mm_or_si128(_mm_srli_si128(v, 2), _mm_slli_si128(w, 14)),
                     _mm_or_si128(_mm_srli_si128(v, 3), _mm_slli_si128(w, 13)), 0, t);
    }
    return t;
}

}  // namespace sse2

static_assert(kMinTails[1] == 8 && kMinTails[2] == 8 && kMinTails[0] == 1);

// The candidates among 64 positions: bit k of `word` tells whether position k is a word
// character, for k < 80 at least.
inline uint64_t chunk_candidates(const sse2::Triggers &t, unsigned __int128 word) {
    // Bit k of `word8`: eight word characters from position k on.
    unsigned __int128 word8 = word & (word >> 1);
    word8 &= word8 >> 2;
    word8 &= word8 >> 4;
    return (t.credential & static_cast<uint64_t>(word8 >> 3)) |
           (t.connect & static_cast<uint64_t>(word >> 3)) | t.bearer;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define ORVEX_AVX2_SCAN 1
// The same sixty-four positions with 32-byte vectors, where the processor has them.
namespace avx2 {

#define ORVEX_AVX2 __attribute__((target("avx2")))

ORVEX_AVX2 inline __m256i load(const uint8_t *at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
}
ORVEX_AVX2 inline __m256i eq(__m256i v, char c) { return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c)); }
ORVEX_AVX2 inline uint64_t bits(__m256i v) { return static_cast<uint32_t>(_mm256_movemask_epi8(v)); }

ORVEX_AVX2 inline uint64_t word_bits(const uint8_t *at) {
    const __m256i v = load(at);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i letter_offset =
        _mm256_sub_epi8(_mm256_or_si256(v, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('a'));
    const __m256i letter = _mm256_cmpeq_epi8(_mm256_subs_epu8(letter_offset, _mm256_set1_epi8(25)), zero);
    const __m256i digit = _mm256_cmpeq_epi8(
        _mm256_subs_epu8(_mm256_sub_epi8(v, _mm256_set1_epi8('0')), _mm256_set1_epi8(9)), zero);
    return bits(_mm256_or_si256(_mm256_or_si256(letter, digit), _mm256_or_si256(eq(v, '_'), eq(v, '-'))));
}

// The 32 positions at `at` (reads 35 bytes).
ORVEX_AVX2 inline void add_triggers(const uint8_t *at, unsigned shift, sse2::Triggers &t) {
    const __m256i a = load(at), b = load(at + 1), c = load(at + 2), d = load(at + 3);
    const __m256i underscore = eq(c, '_');
    __m256i credential = _mm256_setzero_si256();
    for (size_t k = 1; k < kPrefixCount; ++k)
        credential = _mm256_or_si256(
            credential, _mm256_and_si256(eq(a, kPrefixTriggers[k][0]), eq(b, kPrefixTriggers[k][1])));
    const __m256i connect = _mm256_and_si256(eq(a, kPrefixTriggers[0][0]), eq(b, kPrefixTriggers[0][1]));
    const __m256i case_bit = _mm256_set1_epi8(0x20);
    const __m256i bear = _mm256_and_si256(
        _mm256_and_si256(eq(_mm256_or_si256(a, case_bit), 'b'), eq(_mm256_or_si256(b, case_bit), 'e')),
        _mm256_and_si256(eq(_mm256_or_si256(c, case_bit), 'a'), eq(_mm256_or_si256(d, case_bit), 'r')));
    t.credential |= bits(_mm256_and_si256(credential, underscore)) << shift;
    t.connect |= bits(_mm256_and_si256(connect, underscore)) << shift;
    t.bearer |= bits(bear) << shift;
}

// Chunks from `p` on while 96 bytes remain; returns a trigger worth a look or kNone, with `p`
// where the chunks stopped.
ORVEX_AVX2 size_t next_trigger(const uint8_t *text, size_t size, size_t &p) {
    constexpr size_t kChunk = 64, kRead = kChunk + 32;
    if (size < kRead) return kNone;
    for (; p <= size - kRead; p += kChunk) {
        sse2::Triggers t;
        avx2::add_triggers(text + p, 0, t);
        avx2::add_triggers(text + p + 32, 32, t);
        const unsigned __int128 word = avx2::word_bits(text + p) | (avx2::word_bits(text + p + 32) << 32) |
                                       (static_cast<unsigned __int128>(avx2::word_bits(text + p + 64)) << 64);
        for (uint64_t candidates = chunk_candidates(t, word); candidates; candidates &= candidates - 1) {
            size_t at = p + static_cast<size_t>(__builtin_ctzll(candidates));
            if (worth_a_look(text, size, at)) return at;
        }
    }
    return kNone;
}

#undef ORVEX_AVX2

}  // namespace avx2
#endif

template <>
size_t next_trigger<uint8_t>(const uint8_t *text, size_t size, size_t from) {
    size_t p = from;
#if defined(ORVEX_AVX2_SCAN)
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    if (size - p >= 96 && has_avx2) {
        size_t at = avx2::next_trigger(text, size, p);
        if (at != kNone) return at;
    }
#endif
    constexpr size_t kChunk = 64, kRead = kChunk + 16;  // bytes read per chunk: its own and 16 more
    if (size >= kRead) {
        for (; p <= size - kRead; p += kChunk) {
            sse2::Triggers t;
            unsigned __int128 word = 0;
            for (unsigned k = 0; k < 4; ++k) {
                sse2::add_triggers(text + p + 16 * k, 16 * k, t);
                word |= static_cast<unsigned __int128>(sse2::word_bits(text + p + 16 * k)) << (16 * k);
            }
            word |= static_cast<unsigned __int128>(sse2::word_bits(text + p + kChunk)) << kChunk;
            for (uint64_t candidates = chunk_candidates(t, word); candidates; candidates &= candidates - 1) {
                size_t at = p + static_cast<size_t>(__builtin_ctzll(candidates));
                if (worth_a_look(text, size, at)) return at;
            }
        }
    }
    // Shorter text: sixteen positions at a time without the word masks.
    constexpr size_t kBlock = 16, kBlockRead = kBlock + 3;
    if (size >= kBlockRead) {
        for (; p <= size - kBlockRead; p += kBlock) {
            sse2::Triggers t;
            sse2::add_triggers(text + p, 0, t);
            for (uint64_t candidates = t.any(); candidates; candidates &= candidates - 1) {
                size_t at = p + static_cast<size_t>(__builtin_ctzll(candidates));
                if (worth_a_look(text, size, at)) return at;
            }
        }
    }
    // The last few positions.
    if (size < 3 || p > size - 3) return kNone;
    for (uint64_t candidates = sse2::tail_triggers(text + p, size - p).any(); candidates;
         candidates &= candidates - 1) {
        size_t at = p + static_cast<size_t>(__builtin_ctzll(candidates));
        if (worth_a_look(text, size, at)) return at;
    }
    return kNone;
}

// End of the run of word characters from `from` on.
size_t run_end(const uint8_t *text, size_t size, size_t from) {
    size_t p = from;
    for (; size - p >= 16; p += 16) {
        uint64_t word = sse2::word_bits(text + p);
        if (word != 0xFFFF) return p + static_cast<size_t>(__builtin_ctzll(~word));
    }
    if (p == size) return p;
    uint64_t word = sse2::word_bits(sse2::load_partial(text + p, size - p));  // zeros are no word characters
    return p + static_cast<size_t>(__builtin_ctzll(~word));
}
#endif

// ---- the walk --------------------------------------------------------------------------------
//
// Why one walk suffices: a marker starts with "<" and ends with ">", which belong to no class, so
// an earlier pass's marker is a wall for every later pattern. Passes 1-3 only ever match inside a
// run of word characters, and each takes the tail of what is left of the run: the first
// occurrence of its prefix with enough room decides (a later occurrence has less room). A run is
// therefore a live head followed by up to three redacted regions. Pass 4 sees live text and
// regions; pass 5 sees live text and markers of passes 1-4 and markers already in the text. The
// walk resolves passes 4 and 5 together: at a live "bearer" ending a fully live run and followed
// by white space, the next item decides: a live class character starts a pass-4 match, a marker
// starts a pass-5 match whose tail swallows class characters, markers, and pass-4 matches found
// inside it.
template <typename Ch>
class Scanner {
public:
    Scanner(const Ch *text, size_t size, Spans &spans) : text_(text), size_(size), spans_(spans) {}

    // `first` is the first trigger worth a look.
    void run(size_t first) {
        size_t i = 0;
        while (i < size_) {
            // Outside the run last looked at, the walk may jump to the run holding the next
            // trigger: nothing before it changes. (Inside that run it continues where it is.)
            if (i < run_.start || i >= run_.end) {
                size_t t = first != kNone ? first : next_trigger(text_, size_, i);
                first = kNone;
                if (t == kNone) return;
                while (t > i && is_word(text_[t - 1])) --t;
                i = t;
            }
            if (!is_word(text_[i])) {  // live, and no match starts here
                ++i;
                continue;
            }
            const Run &r = run_at(i);
            if (i >= r.live_end) {
                size_t end = region_end(i);
                replace(i, end);
                i = end;
                continue;
            }
            size_t b = bearer_in(r, i);
            if (b == kNone) {
                i = r.live_end;
                continue;
            }
            size_t after_word = b + kBearer.size();
            size_t j = skip_space(after_word);
            if (j > after_word && j < size_) {
                size_t after_marker = 0;
                Next next = classify(j, after_marker);
                if (next == Next::LiveClass) {  // pass 4
                    size_t end = class_run_end(j);
                    replace(b, end);
                    i = end;
                    continue;
                }
                if (next == Next::Marker) {  // pass 5: keep "bearer" and the white space
                    size_t end = tail_end(after_marker);
                    replace(j, end);
                    i = end;
                    continue;
                }
            }
            i = j;  // "bearer" and white space: no match can start inside them
        }
    }

private:
    // A maximal run of word characters: [start, live_end) untouched by passes 1-3, then regions
    // [bounds[k], bounds[k + 1]) for k < regions, bounds[0] == live_end, bounds[regions] == end.
    struct Run {
        size_t start = 0, end = 0, live_end = 0;
        size_t bounds[4] = {};
        int regions = 0;
    };

    enum class Next { LiveClass, Marker, Other };

    const Run &run_at(size_t pos) {
        if (pos >= run_.start && pos < run_.end) return run_;
        size_t start = pos;
        while (start > 0 && is_word(text_[start - 1])) --start;  // the walk enters runs at their start
        // The first occurrence of each prefix is its only candidate (a later one has less room).
        // Every prefix ends with an underscore: only there can one end.
        std::array<size_t, kPrefixCount> first;
        first.fill(kNone);
        const size_t end = run_end(text_, size_, start);
        for (size_t u = underscore(start, end); u < end; u = underscore(u + 1, end)) {
            for (size_t p = 0; p < kPrefixCount; ++p) {
                const size_t length = kPrefixes[p].size();
                if (first[p] == kNone && u + 1 - start >= length && matches_at(u + 1 - length, kPrefixes[p]))
                    first[p] = u + 1 - length;
            }
        }

        // Passes 1-3 in order, each on what the previous ones left of the run.
        size_t cuts[kPrefixCount + 1];
        int ncuts = 0;
        cuts[ncuts++] = end;
        size_t live = end;
        for (size_t p = 0; p < kPrefixCount; ++p) {
            if (first[p] != kNone && first[p] + kPrefixes[p].size() + kMinTails[p] <= live) {
                cuts[ncuts++] = first[p];
                live = first[p];
            }
        }

        run_.start = start;
        run_.end = end;
        run_.live_end = live;
        run_.regions = ncuts - 1;
        for (int k = 0; k < ncuts; ++k) run_.bounds[k] = cuts[ncuts - 1 - k];
        return run_;
    }

    // First '_' in [from, to), or `to`.
    size_t underscore(size_t from, size_t to) const {
        if constexpr (sizeof(Ch) == 1) {
            const void *found = from < to ? std::memchr(text_ + from, '_', to - from) : nullptr;
            return found ? static_cast<size_t>(static_cast<const Ch *>(found) - text_) : to;
        } else {
            while (from < to && text_[from] != '_') ++from;
            return from;
        }
    }

    bool matches_at(size_t pos, std::string_view needle) const {
        return equals_at(text_, size_, pos, needle);
    }

    // End of the region starting at `pos` (a region boundary of the cached run).
    size_t region_end(size_t pos) const {
        for (int k = 0; k < run_.regions; ++k)
            if (run_.bounds[k] <= pos && pos < run_.bounds[k + 1]) return run_.bounds[k + 1];
        return pos + 1;  // not reached: the walk never stops inside a region
    }

    // Start of a live "bearer" (any letter case) ending the fully live run `r` at or after
    // `from`, or kNone. Only such a word can be followed by white space.
    size_t bearer_in(const Run &r, size_t from) const {
        if (r.live_end != r.end || r.end < from + kBearer.size()) return kNone;
        size_t b = r.end - kBearer.size();
        for (size_t m = 0; m < kBearer.size(); ++m) {
            Py_UCS4 c = text_[b + m];
            if ((c | 0x20) != static_cast<Py_UCS4>(kBearer[m])) return kNone;
        }
        return b;
    }

    size_t skip_space(size_t pos) const {
        while (pos < size_ && is_space(text_[pos])) ++pos;
        return pos;
    }

    bool marker_at(size_t pos) const { return matches_at(pos, kMarker); }

    // What stands at `pos`, as the later passes see it; for a marker, where it ends.
    Next classify(size_t pos, size_t &after_marker) {
        Py_UCS4 c = text_[pos];
        if (is_word(c)) {
            const Run &r = run_at(pos);
            if (pos < r.live_end) return Next::LiveClass;
            after_marker = region_end(pos);
            return Next::Marker;
        }
        if (c == '<' && marker_at(pos)) {
            after_marker = pos + kMarker.size();
            return Next::Marker;
        }
        return is_bearer_class(c) ? Next::LiveClass : Next::Other;
    }

    // End of the pass-4 credential starting at `pos`: live class characters up to the first
    // other character or redacted region.
    size_t class_run_end(size_t pos) {
        while (pos < size_) {
            Py_UCS4 c = text_[pos];
            if (is_word(c)) {
                const Run &r = run_at(pos);
                if (pos >= r.live_end) break;
                pos = r.live_end;
                if (r.live_end < r.end) break;
            } else if (is_bearer_class(c)) {
                ++pos;
            } else {
                break;
            }
        }
        return pos;
    }

    // End of a pass-5 tail starting at `pos`: class characters and markers, where a pass-4
    // match inside the tail counts as its marker.
    size_t tail_end(size_t pos) {
        while (pos < size_) {
            Py_UCS4 c = text_[pos];
            if (is_word(c)) {
                const Run &r = run_at(pos);
                if (pos >= r.live_end) {
                    pos = region_end(pos);
                    continue;
                }
                size_t b = bearer_in(r, pos);
                if (b == kNone) {
                    pos = r.live_end;
                    continue;
                }
                size_t after_word = b + kBearer.size();
                size_t j = skip_space(after_word);
                if (j == after_word) {
                    pos = after_word;
                    continue;
                }
                size_t unused = 0;
                if (j < size_ && classify(j, unused) == Next::LiveClass) {
                    pos = class_run_end(j);
                    continue;
                }
                return after_word;  // the white space ends the tail
            }
            if (c == '<' && marker_at(pos)) {
                pos += kMarker.size();
            } else if (is_bearer_class(c)) {
                ++pos;
            } else {
                break;
            }
        }
        return pos;
    }

    void replace(size_t from, size_t to) { spans_.push({from, to}); }

    const Ch *text_;
    size_t size_;
    Spans &spans_;
    Run run_;
};

// ---- the result ------------------------------------------------------------------------------

// Copies the kept text and a marker per span into `out`, converting code units when the result
// is of a narrower kind.
template <typename Out, typename Ch>
void write_result(Out *out, const Ch *text, size_t size, const Spans &spans) {
    size_t kept = 0;
    for (size_t k = 0; k < spans.size(); ++k) {
        out = std::copy(text + kept, text + spans[k].from, out);
        out = std::copy(kMarker.begin(), kMarker.end(), out);
        kept = spans[k].to;
    }
    std::copy(text + kept, text + size, out);
}

template <typename Ch>
Py_UCS4 max_kept(const Ch *text, size_t size, const Spans &spans) {
    Py_UCS4 max = 0;
    size_t kept = 0;
    for (size_t k = 0; k <= spans.size(); ++k) {
        size_t end = k < spans.size() ? spans[k].from : size;
        for (size_t p = kept; p < end; ++p) max = std::max<Py_UCS4>(max, text[p]);
        if (k < spans.size()) kept = spans[k].to;
    }
    return max;
}

template <typename Ch>
void find_in(const Ch *text, size_t size, Spans &spans) {
    size_t first = next_trigger(text, size, 0);
    if (first != kNone) Scanner<Ch>(text, size, spans).run(first);
}

template <typename Ch>
nb::object redact_as(PyObject *text) {
    const Ch *data = static_cast<const Ch *>(PyUnicode_DATA(text));
    size_t size = static_cast<size_t>(PyUnicode_GET_LENGTH(text));
    Spans spans;
    find_in(data, size, spans);
    if (spans.empty()) {
        if (PyUnicode_CheckExact(text)) return nb::borrow(text);
        // The host's re.sub gives a plain str for a subclass too.
        PyObject *copy = PyUnicode_FromKindAndData(sizeof(Ch), data, static_cast<Py_ssize_t>(size));
        if (!copy) throw nb::python_error();
        return nb::steal(copy);
    }

    size_t removed = 0;
    bool removed_non_ascii = false;
    const bool ascii = PyUnicode_IS_ASCII(text);
    for (size_t k = 0; k < spans.size(); ++k) {
        removed += spans[k].to - spans[k].from;
        if (!ascii)
            for (size_t p = spans[k].from; p < spans[k].to; ++p) removed_non_ascii |= data[p] >= 0x80;
    }
    // The host keeps every str in the narrowest kind its characters allow: the result keeps the
    // text's kind unless a replaced character was the reason for it.
    Py_UCS4 max_char = ascii               ? 0x7F
                       : removed_non_ascii ? max_kept(data, size, spans)
                                           : PyUnicode_MAX_CHAR_VALUE(text);
    size_t out_size = size - removed + spans.size() * kMarker.size();
    PyObject *out = PyUnicode_New(static_cast<Py_ssize_t>(out_size), max_char);
    if (!out) throw nb::python_error();
    nb::object result = nb::steal(out);
    switch (PyUnicode_KIND(out)) {
        case PyUnicode_1BYTE_KIND: write_result(PyUnicode_1BYTE_DATA(out), data, size, spans); break;
        case PyUnicode_2BYTE_KIND: write_result(PyUnicode_2BYTE_DATA(out), data, size, spans); break;
        default: write_result(PyUnicode_4BYTE_DATA(out), data, size, spans); break;
    }
    return result;
}

}  // namespace

void find(const uint8_t *text, size_t size, Spans &spans) { find_in(text, size, spans); }
void find(const uint16_t *text, size_t size, Spans &spans) { find_in(text, size, spans); }
void find(const uint32_t *text, size_t size, Spans &spans) { find_in(text, size, spans); }

nb::object redact(PyObject *text) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text) < 0) throw nb::python_error();
#endif
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: return redact_as<Py_UCS1>(text);
        case PyUnicode_2BYTE_KIND: return redact_as<Py_UCS2>(text);
        default: return redact_as<Py_UCS4>(text);
    }
}

}  // namespace orvex::secrets
