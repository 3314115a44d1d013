// Integer arithmetic that reports overflow instead of wrapping, written in
// plain C++ so that it means the same with every compiler.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace corvane {

/// a + b, or nothing when the sum leaves the int64 range.
[[nodiscard]] constexpr std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    if (b > 0 ? a > max - b : a < min - b) return std::nullopt;
    return a + b;
}

/// a - b, or nothing when the difference leaves the int64 range.
[[nodiscard]] constexpr std::optional<std::int64_t> checked_sub(std::int64_t a, std::int64_t b) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    if (b < 0 ? a > max + b : a < min + b) return std::nullopt;
    return a - b;
}

/// a * b, or nothing when the product leaves the uint64 range.
[[nodiscard]] constexpr std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::nullopt;
    return a * b;
}

/// An exact sum of up to 2^64 int64 values, as a signed 128-bit integer in
/// two's complement: `high` holds the upper 64 bits, `low` the lower.
struct ExactSum {
    std::uint64_t low = 0;
    std::uint64_t high = 0;

    constexpr void add(std::int64_t value) {
        const auto bits = static_cast<std::uint64_t>(value);
        const std::uint64_t before = low;
        low += bits;
        high += (low < before ? 1u : 0u) + (value < 0 ? ~std::uint64_t{0} : 0u);
    }

    /// The sum rounded to the nearest double, ties to even, as a conversion
    /// of the exact integer would round it.
    [[nodiscard]] double to_double() const {
        const bool negative = (high >> 63) != 0;
        // The magnitude, as a 128-bit two's-complement negation.
        std::uint64_t mag_low = low;
        std::uint64_t mag_high = high;
        if (negative) {
            mag_low = ~low + 1;
            mag_high = ~high + (mag_low == 0 ? 1u : 0u);
        }
        double magnitude = 0.0;
        if (mag_high == 0) {
            magnitude = static_cast<double>(mag_low);
        } else {
            // Keep the top 64 significant bits and fold every bit shifted out
            // into the lowest kept one: it lies below the rounding position,
            // so the one conversion still rounds as the exact value would.
            const int shift = 64 - std::countl_zero(mag_high);
            const std::uint64_t top = shift == 64 ? mag_high : (mag_high << (64 - shift) | mag_low >> shift);
            const std::uint64_t lost = shift == 64 ? mag_low : mag_low << (64 - shift);
            magnitude = std::ldexp(static_cast<double>(top | (lost != 0 ? 1u : 0u)), shift);
        }
        return negative ? -magnitude : magnitude;
    }
};

}  // namespace corvane
