#include "random_generator.hpp"

#include <algorithm>
#include <atomic>
#include <bit>

#include "failure.hpp"
#include "platform.hpp"

namespace corvane {
namespace {

// Bumped in the child after fork(); generators compare it on every draw so
// that a child never replays output its parent also hands out.
std::atomic<std::uint64_t> fork_generation{0};

void on_fork_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

void install_fork_handler() {
    static const bool installed = (platform::at_fork_child(&on_fork_child), true);
    (void)installed;
}

// clang-format off
void quarter_round(ChaChaBlock& x, std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
    x[a] += x[b]; x[d] ^= x[a]; x[d] = std::rotl(x[d], 16);
    x[c] += x[d]; x[b] ^= x[c]; x[b] = std::rotl(x[b], 12);
    x[a] += x[b]; x[d] ^= x[a]; x[d] = std::rotl(x[d], 8);
    x[c] += x[d]; x[b] ^= x[c]; x[b] = std::rotl(x[b], 7);
}
// clang-format on

ChaChaKey os_key() {
    std::array<std::byte, 32> bytes;
    platform::os_random_bytes(bytes);
    return chacha_key_from_bytes(bytes);
}

}  // namespace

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
    ChaChaBlock input{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"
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
    fork_generation_ = fork_generation.load(std::memory_order_relaxed);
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
    constexpr int rounds = 12;
    for (std::size_t b = 0; b < buffer_words / 16; ++b) {
        const ChaChaBlock block = chacha_block(key_, next_block_++, 0, rounds);
        std::copy(block.begin(), block.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(16 * b));
    }
    ++refills_;
    position_ = 0;
}

std::uint32_t Generator::next_u32() {
    const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
    if (generation != fork_generation_) {
        fork_generation_ = generation;
        start_key(rekey_());
    }
    if (position_ == buffer_words) refill();
    return buffer_[position_++];
}

std::uint64_t Generator::next_u64() {
    const std::uint64_t low = next_u32();
    const std::uint64_t high = next_u32();
    return low | (high << 32);
}

Generator& thread_generator() {
    thread_local Generator generator;
    return generator;
}

double uniform_from_bits(std::uint64_t v) {
    return std::bit_cast<double>((std::uint64_t{0x3FF} << 52) | (v >> 12)) - 1.0;
}

double uniform_draw(Generator& g) { return uniform_from_bits(g.next_u64()); }

}  // namespace corvane
