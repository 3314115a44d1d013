// The per-thread random generator: ChaCha12 keyed from the operating system,
// and the uniform draw the solvers take their choices from.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace corvane {

/// A 256-bit ChaCha key as eight little-endian words.
using ChaChaKey = std::array<std::uint32_t, 8>;

/// One 64-byte ChaCha output block as sixteen words.
using ChaChaBlock = std::array<std::uint32_t, 16>;

/// The key whose words are the little-endian reading of the 32 bytes.
[[nodiscard]] ChaChaKey chacha_key_from_bytes(std::span<const std::byte, 32> bytes);

/// The ChaCha block for a key and input words 12..15 (counter and nonce in
/// whichever layout the caller uses); rounds must be even.
[[nodiscard]] ChaChaBlock chacha_block(const ChaChaKey& key,
                                       const std::array<std::uint32_t, 4>& counter_and_nonce, int rounds);

/// The ChaCha block with a 64-bit block counter in words 12-13 and a 64-bit
/// nonce in words 14-15, low words first.
[[nodiscard]] ChaChaBlock chacha_block(const ChaChaKey& key, std::uint64_t counter, std::uint64_t nonce,
                                       int rounds);

/// The ChaCha12 blocks for counters counter .. counter + 3 (modulo 2^64)
/// under nonce 0, one after another: the words of four chacha_block calls,
/// computed side by side. A generator refills its buffer with this.
void chacha12_four_blocks(const ChaChaKey& key, std::uint64_t counter, std::span<std::uint32_t, 64> out);

namespace detail {
/// Bumped in the child after fork(); generators compare it on every draw so
/// that a child never replays output its parent also hands out.
extern std::atomic<std::uint64_t> fork_generation;
}  // namespace detail

/// ChaCha12 random generator for one thread. Each key yields the blocks for
/// counters 0, 1, 2, ... under nonce 0, four blocks per refill; after 65,536
/// bytes of output, and in the child after fork(), it takes a fresh key.
class Generator {
public:
    /// Where fresh keys come from.
    using KeySource = ChaChaKey (*)();

    /// Keyed, and later rekeyed, from the operating system.
    Generator();
    /// Starts from the given key and takes every later key from rekey.
    Generator(const ChaChaKey& key, KeySource rekey);

    /// The next 32-bit output word.
    [[nodiscard]] std::uint32_t next_u32() {
        if (position_ == buffer_words || forked()) [[unlikely]]
            prepare_buffer();
        return buffer_[position_++];
    }

    /// Two consecutive output words, the earlier one as the low half.
    [[nodiscard]] std::uint64_t next_u64() {
        if (position_ + 2 > buffer_words || forked()) [[unlikely]]
            return next_u64_slow();
        std::uint64_t v;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(&v, &buffer_[position_], sizeof v);  // one load: the earlier word is the low half
        } else {
            v = buffer_[position_] | std::uint64_t{buffer_[position_ + 1]} << 32;
        }
        position_ += 2;
        return v;
    }

    /// The next words, as many as `count` (at least one when count > 0)
    /// but no more than the buffer holds: the words next_u32 would give, in
    /// order, read where they lie. Valid until the next draw.
    [[nodiscard]] std::span<const std::uint32_t> next_words(std::size_t count) {
        if (position_ == buffer_words || forked()) [[unlikely]]
            prepare_buffer();
        const std::size_t taken = std::min(count, buffer_words - position_);
        const std::span<const std::uint32_t> words(buffer_.data() + position_, taken);
        position_ += taken;
        return words;
    }

private:
    static constexpr std::size_t buffer_words = 64;
    static constexpr std::uint32_t refills_per_key = 256;

    [[nodiscard]] bool forked() const {
        return detail::fork_generation.load(std::memory_order_relaxed) != fork_generation_;
    }
    // Rekeys in a forked child, then refills an empty buffer.
    void prepare_buffer();
    // next_u64 when fewer than two words are left or the process forked.
    std::uint64_t next_u64_slow();
    void start_key(const ChaChaKey& key);
    void refill();

    ChaChaKey key_{};
    KeySource rekey_ = nullptr;
    std::uint64_t fork_generation_ = 0;
    std::uint64_t next_block_ = 0;
    std::uint32_t refills_ = 0;
    std::size_t position_ = buffer_words;
    std::array<std::uint32_t, buffer_words> buffer_{};
};

/// The calling thread's generator, created on first use.
[[nodiscard]] Generator& thread_generator();

/// (v >> 12) * 2^-52: the top 52 bits of v as a double in [0, 1).
[[nodiscard]] inline double uniform_from_bits(std::uint64_t v) {
    return std::bit_cast<double>((std::uint64_t{0x3FF} << 52) | (v >> 12)) - 1.0;
}

/// A uniform double in [0, 1) from one 64-bit draw.
[[nodiscard]] inline double uniform_draw(Generator& g) { return uniform_from_bits(g.next_u64()); }

}  // namespace corvane
