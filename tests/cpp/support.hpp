// Helpers shared by the core's test files.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "random_generator.hpp"

namespace corvane::test_support {

// Same bits, or both NaN: distinguishes -0.0 from 0.0.
inline bool same_double(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) ||
           std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

inline ChaChaKey test_key(std::uint32_t seed) {
    ChaChaKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = seed * 0x9E3779B9u + static_cast<std::uint32_t>(i);
    return key;
}

inline ChaChaKey second_key() { return test_key(2); }

// The words a generator keyed with `key` should produce, before any rekey.
inline std::vector<std::uint32_t> reference_words(const ChaChaKey& key, std::size_t count) {
    std::vector<std::uint32_t> words;
    for (std::uint64_t block = 0; words.size() < count; ++block)
        for (std::uint32_t word : chacha_block(key, block, 0, 12)) words.push_back(word);
    words.resize(count);
    return words;
}

}  // namespace corvane::test_support
