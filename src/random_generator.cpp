#include "random_generator.hpp"

#include <algorithm>
#include <atomic>
#include <bit>

#include "failure.hpp"
#include "platform.hpp"

// Every x86-64 processor has SSE2; elsewhere the plain version of the refill
// is written so that GCC and Clang vectorise it. Define CORVANE_PORTABLE_CHACHA
// to build the plain version on x86-64 too, e.g. to test it.
#if (defined(__SSE2__) || defined(_M_X64)) && !defined(CORVANE_PORTABLE_CHACHA)
#define CORVANE_CHACHA_SSE2 1
#include <emmintrin.h>
#endif

// Unrolled, the rounds loop keeps the whole state in registers from one double
// round to the next; GCC and Clang spill part of it at the loop's edge otherwise.
#if defined(__GNUC__)
#define CORVANE_UNROLL_ROUNDS _Pragma("GCC unroll 6")
#else
#define CORVANE_UNROLL_ROUNDS
#endif

namespace corvane {

namespace detail {
std::atomic<std::uint64_t> fork_generation{0};
}  // namespace detail

namespace {

void on_fork_child() { detail::fork_generation.fetch_add(1, std::memory_order_relaxed); }

void install_fork_handler() {
    static const bool installed = (platform::at_fork_child(&on_fork_child), true);
    (void)installed;
}

ChaChaKey os_key() {
    std::array<std::byte, 32> bytes;
    platform::os_random_bytes(bytes);
    return chacha_key_from_bytes(bytes);
}

// "expand 32-byte k"
constexpr std::array<std::uint32_t, 4> sigma{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// clang-format off
void quarter_round(ChaChaBlock& x, std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
    x[a] += x[b]; x[d] ^= x[a]; x[d] = std::rotl(x[d], 16);
    x[c] += x[d]; x[b] ^= x[c]; x[b] = std::rotl(x[b], 12);
    x[a] += x[b]; x[d] ^= x[a]; x[d] = std::rotl(x[d], 8);
    x[c] += x[d]; x[b] ^= x[c]; x[b] = std::rotl(x[b], 7);
}
// clang-format on

// The four blocks of a refill are computed side by side: each state word is
// held for all four blocks at once, lane l for block counter + l.

#ifdef CORVANE_CHACHA_SSE2
// The intrinsics are deliberate: the plain version below is the portable one.
// NOLINTBEGIN(portability-simd-intrinsics)

using Lanes = __m128i;

Lanes broadcast(std::uint32_t word) { return _mm_set1_epi32(static_cast<int>(word)); }

// Bits shift .. shift + 31 of counter + l in lane l.
Lanes counter_words(std::uint64_t counter, int shift) {
    auto word = [&](std::uint64_t l) {
        return static_cast<int>(static_cast<std::uint32_t>((counter + l) >> shift));
    };
    return _mm_set_epi32(word(3), word(2), word(1), word(0));
}

template <int bits>
Lanes xor_rotl(Lanes x, Lanes y) {
    const Lanes v = _mm_xor_si128(x, y);
    // Swapping the 16-bit halves takes two shuffles instead of two shifts and an or.
    if constexpr (bits == 16)
        return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
    else
        return _mm_or_si128(_mm_slli_epi32(v, bits), _mm_srli_epi32(v, 32 - bits));
}

// Two quarter rounds, step by step side by side: independent work for the
// processor to overlap, without the state running out of registers. Marked
// inline because GCC otherwise calls it, and the state then lives in memory.
// clang-format off
inline void quarter_rounds(Lanes& a0, Lanes& b0, Lanes& c0, Lanes& d0, Lanes& a1, Lanes& b1, Lanes& c1, Lanes& d1) {
    a0 = _mm_add_epi32(a0, b0); a1 = _mm_add_epi32(a1, b1);
    d0 = xor_rotl<16>(d0, a0);  d1 = xor_rotl<16>(d1, a1);
    c0 = _mm_add_epi32(c0, d0); c1 = _mm_add_epi32(c1, d1);
    b0 = xor_rotl<12>(b0, c0);  b1 = xor_rotl<12>(b1, c1);
    a0 = _mm_add_epi32(a0, b0); a1 = _mm_add_epi32(a1, b1);
    d0 = xor_rotl<8>(d0, a0);   d1 = xor_rotl<8>(d1, a1);
    c0 = _mm_add_epi32(c0, d0); c1 = _mm_add_epi32(c1, d1);
    b0 = xor_rotl<7>(b0, c0);   b1 = xor_rotl<7>(b1, c1);
}
// clang-format on

// Words w .. w + 3 of the four blocks, transposed into block order.
void store_words(const Lanes* x, std::size_t w, std::span<std::uint32_t, 64> out) {
    const Lanes low01 = _mm_unpacklo_epi32(x[w], x[w + 1]);
    const Lanes low23 = _mm_unpacklo_epi32(x[w + 2], x[w + 3]);
    const Lanes high01 = _mm_unpackhi_epi32(x[w], x[w + 1]);
    const Lanes high23 = _mm_unpackhi_epi32(x[w + 2], x[w + 3]);
    const Lanes blocks[4] = {_mm_unpacklo_epi64(low01, low23), _mm_unpackhi_epi64(low01, low23),
                             _mm_unpacklo_epi64(high01, high23), _mm_unpackhi_epi64(high01, high23)};
    for (std::size_t b = 0; b < 4; ++b)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + 16 * b + w), blocks[b]);
}

}  // namespace

void chacha12_four_blocks(const ChaChaKey& key, std::uint64_t counter, std::span<std::uint32_t, 64> out) {
    Lanes input[16];
    for (std::size_t w = 0; w < 4; ++w) input[w] = broadcast(sigma[w]);
    for (std::size_t w = 0; w < 8; ++w) input[4 + w] = broadcast(key[w]);
    input[12] = counter_words(counter, 0);
    input[13] = counter_words(counter, 32);
    input[14] = input[15] = _mm_setzero_si128();
    Lanes x[16];
    std::copy(input, input + 16, x);
    CORVANE_UNROLL_ROUNDS
    for (int r = 0; r < 12; r += 2) {
        quarter_rounds(x[0], x[4], x[8], x[12], x[1], x[5], x[9], x[13]);
        quarter_rounds(x[2], x[6], x[10], x[14], x[3], x[7], x[11], x[15]);
        quarter_rounds(x[0], x[5], x[10], x[15], x[1], x[6], x[11], x[12]);
        quarter_rounds(x[2], x[7], x[8], x[13], x[3], x[4], x[9], x[14]);
    }
    for (std::size_t w = 0; w < 16; ++w) x[w] = _mm_add_epi32(x[w], input[w]);
    for (std::size_t w = 0; w < 16; w += 4) store_words(x, w, out);
}
// NOLINTEND(portability-simd-intrinsics)

#else

using FourStates = std::array<std::array<std::uint32_t, 4>, 16>;  // [word][lane]

// One lane's quarter round: the loop over lanes around a whole double round is
// what the compiler vectorises. Marked inline because GCC otherwise calls it.
// clang-format off
inline void quarter_round(FourStates& x, std::size_t l, std::size_t a, std::size_t b, std::size_t c,
                          std::size_t d) {
    x[a][l] += x[b][l]; x[d][l] = std::rotl(x[d][l] ^ x[a][l], 16);
    x[c][l] += x[d][l]; x[b][l] = std::rotl(x[b][l] ^ x[c][l], 12);
    x[a][l] += x[b][l]; x[d][l] = std::rotl(x[d][l] ^ x[a][l], 8);
    x[c][l] += x[d][l]; x[b][l] = std::rotl(x[b][l] ^ x[c][l], 7);
}
// clang-format on

}  // namespace

void chacha12_four_blocks(const ChaChaKey& key, std::uint64_t counter, std::span<std::uint32_t, 64> out) {
    FourStates input;
    for (std::size_t l = 0; l < 4; ++l) {
        for (std::size_t w = 0; w < 4; ++w) input[w][l] = sigma[w];
        for (std::size_t w = 0; w < 8; ++w) input[4 + w][l] = key[w];
        input[12][l] = static_cast<std::uint32_t>(counter + l);
        input[13][l] = static_cast<std::uint32_t>((counter + l) >> 32);
        input[14][l] = 0;
        input[15][l] = 0;
    }
    FourStates x = input;
    CORVANE_UNROLL_ROUNDS
    for (int r = 0; r < 12; r += 2) {
        for (std::size_t l = 0; l < 4; ++l) {
            quarter_round(x, l, 0, 4, 8, 12);
            quarter_round(x, l, 1, 5, 9, 13);
            quarter_round(x, l, 2, 6, 10, 14);
            quarter_round(x, l, 3, 7, 11, 15);
            quarter_round(x, l, 0, 5, 10, 15);
            quarter_round(x, l, 1, 6, 11, 12);
            quarter_round(x, l, 2, 7, 8, 13);
            quarter_round(x, l, 3, 4, 9, 14);
        }
    }
    for (std::size_t w = 0; w < 16; ++w)
        for (std::size_t l = 0; l < 4; ++l) out[16 * l + w] = x[w][l] + input[w][l];
}

#endif

ChaChaKey chacha_key_from_bytes(std::span<const std::byte, 32> bytes) {
    ChaChaKey key{};
    for (std::size_t w = 0; w < key.size(); ++w) {
        std::uint32_t word = 0;
        for (std::size_t i = 0; i < 4; ++i)
            word |= std::to_integer<std::uint32_t>(bytes[4 * w + i]) << (8 * i);
        key[w] = word;
    }
    return key;
}

ChaChaBlock chacha_block(const ChaChaKey& key, const std::array<std::uint32_t, 4>& counter_and_nonce,
                         int rounds) {
    ChaChaBlock input{};
    std::copy(sigma.begin(), sigma.end(), input.begin());
    std::copy(key.begin(), key.end(), input.begin() + 4);
    std::copy(counter_and_nonce.begin(), counter_and_nonce.end(), input.begin() + 12);
    ChaChaBlock x = input;
    for (int r = 0; r < rounds; r += 2) {
        quarter_round(x, 0, 4, 8, 12);
        quarter_round(x, 1, 5, 9, 13);
        quarter_round(x, 2, 6, 10, 14);
        quarter_round(x, 3, 7, 11, 15);
        quarter_round(x, 0, 5, 10, 15);
        quarter_round(x, 1, 6, 11, 12);
        quarter_round(x, 2, 7, 8, 13);
        quarter_round(x, 3, 4, 9, 14);
    }
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += input[i];
    return x;
}

ChaChaBlock chacha_block(const ChaChaKey& key, std::uint64_t counter, std::uint64_t nonce, int rounds) {
    return chacha_block(key,
                        {static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
                         static_cast<std::uint32_t>(nonce), static_cast<std::uint32_t>(nonce >> 32)},
                        rounds);
}

Generator::Generator() : Generator(os_key(), &os_key) {}

Generator::Generator(const ChaChaKey& key, KeySource rekey) : rekey_(rekey) {
    if (rekey_ == nullptr) fail("a generator needs a source of fresh keys");
    install_fork_handler();
    fork_generation_ = detail::fork_generation.load(std::memory_order_relaxed);
    start_key(key);
}

void Generator::start_key(const ChaChaKey& key) {
    key_ = key;
    next_block_ = 0;
    refills_ = 0;
    position_ = buffer_words;
}

void Generator::refill() {
    if (refills_ == refills_per_key) start_key(rekey_());
    chacha12_four_blocks(key_, next_block_, buffer_);
    next_block_ += buffer_words / 16;
    ++refills_;
    position_ = 0;
}

void Generator::prepare_buffer() {
    const std::uint64_t generation = detail::fork_generation.load(std::memory_order_relaxed);
    if (generation != fork_generation_) {
        fork_generation_ = generation;
        start_key(rekey_());
    }
    if (position_ == buffer_words) refill();
}

std::uint64_t Generator::next_u64_slow() {
    const std::uint64_t low = next_u32();
    const std::uint64_t high = next_u32();
    return low | (high << 32);
}

Generator& thread_generator() {
    thread_local Generator generator;
    return generator;
}

}  // namespace corvane
