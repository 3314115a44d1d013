/*
 * Checks the ChaCha block function against known-answer vectors read from a JSON file, the
 * four-block function against single blocks, and Generator draws against reference_words, the word
 * stream of a key. read_objects, from_hex and le_word turn the file into keys, nonces and expected
 * keystream bytes. Generator tests cover draws that straddle a buffer refill, the switch to
 * second_key after 65536 bytes, per-thread generators and the mapping of 64 bits to a double.
 */
#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "random_generator.hpp"
#include "support.hpp"

namespace corvane {
namespace {

using namespace test_support;

// A flat array of flat objects whose values are strings or numbers; string
// values may contain escaped quotes.
std::vector<std::map<std::string, std::string>> read_objects(std::string_view text) {
    // A backslash makes the next character literal, so \" gives a quote and \n gives n; unquoted
    // values stay raw text up to a comma, brace or space, converted by the caller; a repeated key
    // overwrites the earlier one.
    std::vector<std::map<std::string, std::string>> objects;
    std::size_t i = 0;
    auto skip_space = [&] {
        while (i < text.size() && std::string_view(" \t\r\n").find(text[i]) != std::string_view::npos) ++i;
    };
    // Skips whitespace first and also throws at end of input, so a truncated file fails instead of
    // reading past the end.
    auto expect = [&](char ch) {
        skip_space();
        if (i >= text.size() || text[i] != ch) throw std::runtime_error(std::string("expected ") + ch);
        ++i;
    };
    auto read_string = [&] {
        expect('"');
        std::string value;
        while (i < text.size() && text[i] != '"') {
            if (text[i] == '\\') ++i;
            if (i < text.size()) value += text[i++];
        }
        expect('"');
        return value;
    };
    expect('[');
    skip_space();
    while (i < text.size() && text[i] == '{') {
        ++i;
        std::map<std::string, std::string> object;
        for (;;) {
            std::string key = read_string();
            expect(':');
            skip_space();
            std::string value;
            if (i < text.size() && text[i] == '"') {
                value = read_string();
            } else {
                while (i < text.size() &&
                       std::string_view(",} \t\r\n").find(text[i]) == std::string_view::npos)
                    value += text[i++];
            }
            object[key] = value;
            skip_space();
            if (i < text.size() && text[i] == ',') {
                ++i;
                continue;
            }
            expect('}');
            break;
        }
        objects.push_back(std::move(object));
        skip_space();
        // The comma is optional, and one after the last object is accepted, because the loop then
        // just finds ']'.
        if (i < text.size() && text[i] == ',') ++i;
        skip_space();
    }
    expect(']');
    return objects;
}

// Two digits per byte, high digit first, either case: "1F" gives 31; an odd length or any other
// character throws.
std::vector<std::byte> from_hex(std::string_view hex) {
    auto nibble = [](char ch) -> unsigned {
        if (ch >= '0' && ch <= '9') return static_cast<unsigned>(ch - '0');
        if (ch >= 'a' && ch <= 'f') return static_cast<unsigned>(ch - 'a' + 10);
        if (ch >= 'A' && ch <= 'F') return static_cast<unsigned>(ch - 'A' + 10);
        throw std::runtime_error("bad hex digit");
    };
    if (hex.size() % 2 != 0) throw std::runtime_error("odd hex length");
    std::vector<std::byte> bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(static_cast<std::byte>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return bytes;
}

// Little-endian: bytes 01 02 03 04 give 0x04030201; at() throws when fewer than four bytes remain.
std::uint32_t le_word(const std::vector<std::byte>& bytes, std::size_t offset) {
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < 4; ++i)
        word |= std::to_integer<std::uint32_t>(bytes.at(offset + i)) << (8 * i);
    return word;
}

TEST(ChaCha, MatchesEveryKnownAnswerVector) {
    std::ifstream file(CORVANE_TEST_DATA_DIR "/chacha_vectors.json");
    ASSERT_TRUE(file) << "cannot open the vector file";
    std::stringstream contents;
    contents << file.rdbuf();
    const std::string text = contents.str();
    const auto vectors = read_objects(text);
    ASSERT_FALSE(vectors.empty());
    // Counting keystream_hex in the raw text is independent of the parser, so a silently dropped
    // object makes the sizes differ.
    std::size_t listed = 0;
    for (std::size_t at = text.find("\"keystream_hex\""); at != std::string::npos;
         at = text.find("\"keystream_hex\"", at + 1))
        ++listed;
    ASSERT_EQ(vectors.size(), listed) << "the reader skipped a vector";

    for (std::size_t v = 0; v < vectors.size(); ++v) {
        const auto& fields = vectors[v];
        SCOPED_TRACE("vector " + std::to_string(v) + ": " + fields.at("source"));
        const int rounds = std::stoi(fields.at("rounds"));
        const std::uint64_t counter = std::stoull(fields.at("counter"));
        const auto key_bytes = from_hex(fields.at("key_hex"));
        const auto nonce = from_hex(fields.at("nonce_hex"));
        const auto expected = from_hex(fields.at("keystream_hex"));
        const std::string layout = fields.at("nonce_layout");
        ASSERT_EQ(key_bytes.size(), 32u);
        // The keystream must be one or more whole 64-byte blocks.
        ASSERT_TRUE(!expected.empty() && expected.size() % 64 == 0);
        const ChaChaKey key = chacha_key_from_bytes(std::span<const std::byte, 32>(key_bytes.data(), 32));

        std::vector<std::byte> produced;
        for (std::uint64_t b = 0; b < expected.size() / 64; ++b) {
            ChaChaBlock block{};
            // djb-64 packs the 8-byte nonce into one little-endian 64-bit value beside a 64-bit
            // counter; ietf-96 has a 32-bit counter word, so counter + b is truncated, then three
            // nonce words.
            if (layout == "djb-64") {
                ASSERT_EQ(nonce.size(), 8u);
                const std::uint64_t nonce_value = le_word(nonce, 0) | std::uint64_t{le_word(nonce, 4)} << 32;
                block = chacha_block(key, counter + b, nonce_value, rounds);
            } else {
                ASSERT_EQ(layout, "ietf-96");
                ASSERT_EQ(nonce.size(), 12u);
                block = chacha_block(key,
                                     {static_cast<std::uint32_t>(counter + b), le_word(nonce, 0),
                                      le_word(nonce, 4), le_word(nonce, 8)},
                                     rounds);
            }
            // Words are written low byte first, the byte order of the file's keystream.
            for (std::uint32_t word : block)
                for (int i = 0; i < 4; ++i) produced.push_back(static_cast<std::byte>(word >> (8 * i)));
        }
        EXPECT_TRUE(produced == expected);
    }
}

TEST(ChaCha, FourBlocksAtOnceEqualFourSingleBlocks) {
    ChaChaKey all_ones{};
    all_ones.fill(0xFFFFFFFF);
    const ChaChaKey keys[] = {test_key(1), test_key(9), all_ones};
    const std::uint64_t counters[] = {
        0,
        1020,                // a generator's last refill under one key
        0xFFFFFFFE,          // the low counter word carries into the high word between blocks 1 and 2
        0x5'FFFFFFFD,        // the same with a nonzero high word
        0xFFFFFFFFFFFFFFFE,  // the counter wraps to 0 between blocks 1 and 2
    };
    for (const ChaChaKey& key : keys) {
        for (const std::uint64_t counter : counters) {
            SCOPED_TRACE("key word 0 " + std::to_string(key[0]) + ", counter " + std::to_string(counter));
            std::array<std::uint32_t, 64> blocks{};
            chacha12_four_blocks(key, counter, blocks);
            // The reference uses nonce 0 and 12 rounds, and counter + b wraps modulo 2^64 just as
            // in the last counter case.
            for (std::uint64_t b = 0; b < 4; ++b) {
                const ChaChaBlock expected = chacha_block(key, counter + b, 0, 12);
                for (std::size_t w = 0; w < 16; ++w)
                    ASSERT_EQ(blocks[16 * b + w], expected[w]) << b << ", " << w;
            }
        }
    }
}

TEST(Generator, SixtyFourBitDrawsPairWordsAcrossRefills) {
    const ChaChaKey key = test_key(1);
    const auto words = reference_words(key, 128);
    Generator g(key, &second_key);
    // Taking word 0 first makes the pairs start at odd words, so the last pair straddles the
    // refill.
    ASSERT_EQ(g.next_u32(), words[0]);
    // Words 1..62 pair up inside the first buffer; word 63 is the last one in it.
    for (std::size_t w = 1; w + 1 < 64; w += 2)
        ASSERT_EQ(g.next_u64(), words[w] | std::uint64_t{words[w + 1]} << 32) << w;
    // Low half from word 63, high half from word 64, the first of the next buffer; word 65 next
    // shows nothing was skipped.
    EXPECT_EQ(g.next_u64(), words[63] | std::uint64_t{words[64]} << 32);
    EXPECT_EQ(g.next_u32(), words[65]);
}

TEST(Generator, MixedDrawsFollowTheWordStream) {
    // Two 64-bit draws, then one 32-bit draw: five words a cycle, so over ten
    // refills the end of a buffer falls at every point of the cycle, including
    // a 64-bit draw that finds exactly two words left, one word left or none.
    const ChaChaKey key = test_key(4);
    const auto words = reference_words(key, 640);
    Generator g(key, &second_key);
    std::size_t w = 0;
    // Stops once fewer than two reference words remain, so no draw reads past the 640.
    for (int step = 0; w + 2 <= words.size(); ++step) {
        if (step % 3 == 2) {
            ASSERT_EQ(g.next_u32(), words[w]) << w;
            w += 1;
        } else {
            ASSERT_EQ(g.next_u64(), words[w] | std::uint64_t{words[w + 1]} << 32) << w;
            w += 2;
        }
    }
}

TEST(Generator, WordsInPlaceFollowTheWordStream) {
    // Runs shorter and longer than a buffer, starting at every point of it,
    // past a change of key.
    const ChaChaKey key = test_key(5);
    // After 16384 words the reference continues with the stream of second_key() from its start.
    constexpr std::size_t words_per_key = 65536 / 4;
    auto words = reference_words(key, words_per_key);
    const auto next_key_words = reference_words(second_key(), 4096);
    words.insert(words.end(), next_key_words.begin(), next_key_words.end());
    Generator g(key, &second_key);
    const std::size_t lengths[] = {0, 1, 63, 64, 65, 200, 7, 128, 1000};
    std::size_t w = 0;
    // A pass of the nine lengths consumes 1528 words in runs plus nine single words, 1537, so the
    // key change at 16384 falls in the eleventh pass and the loop stops 256 words past it.
    for (std::size_t step = 0; w < words_per_key + 256; ++step) {
        const std::size_t length = lengths[step % std::size(lengths)];
        for (std::size_t done = 0; done < length;) {
            // A run may be shorter than asked but never empty for a nonzero request, so the inner
            // loop keeps asking.
            const std::span<const std::uint32_t> run = g.next_words(length - done);
            ASSERT_FALSE(run.empty());
            ASSERT_LE(run.size(), length - done);
            for (std::uint32_t word : run) ASSERT_EQ(word, words[w++]) << w - 1;
            done += run.size();
        }
        // A zero-length request returns nothing and consumes nothing, which the next_u32 that
        // follows confirms.
        ASSERT_TRUE(g.next_words(0).empty());
        ASSERT_EQ(g.next_u32(), words[w++]) << w - 1;
    }
}

TEST(Generator, TakesAFreshKeyAfter65536Bytes) {
    const ChaChaKey key = test_key(1);
    constexpr std::size_t words_per_key = 65536 / 4;
    const auto old_key_words = reference_words(key, words_per_key + 16);
    const auto new_key_words = reference_words(second_key(), 16);
    Generator g(key, &second_key);
    for (std::size_t w = 0; w < words_per_key; ++w) ASSERT_EQ(g.next_u32(), old_key_words[w]) << w;
    for (std::size_t w = 0; w < 16; ++w) {
        const std::uint32_t word = g.next_u32();
        EXPECT_EQ(word, new_key_words[w]) << w;
        EXPECT_NE(word, old_key_words[words_per_key + w]) << w;
    }
}

TEST(Generator, ThreadsDrawIndependentStreams) {
    std::uint64_t first[2] = {};
    std::thread a([&] { first[0] = thread_generator().next_u64(); });
    std::thread b([&] { first[1] = thread_generator().next_u64(); });
    a.join();
    b.join();
    EXPECT_NE(first[0], first[1]);
    // Repeated calls in one thread return the same object, so that thread's draws continue one
    // stream.
    EXPECT_EQ(&thread_generator(), &thread_generator());
}

TEST(UniformDraw, IsTheTop52BitsScaled) {
    struct Case {
        std::uint64_t v;
        double expected;
    };
    // The low 12 bits are dropped and the rest scaled by 2^-52: 0x1000 gives 2^-52, 2^63 gives
    // 2^51 * 2^-52 = 0.5, and all ones gives 1 - 2^-52, so 1.0 is never reached.
    const Case cases[] = {
        {0, 0.0},
        {0xFFF, 0.0},  // the low 12 bits never matter
        {0x1000, 0x1p-52},
        {std::uint64_t{1} << 63, 0.5},
        {~std::uint64_t{0}, 1.0 - 0x1p-52},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_TRUE(same_double(uniform_from_bits(c.v), c.expected));
    }
    Generator g(test_key(3), &second_key);
    // The copy yields the same words as g, so each uniform_draw must use exactly one 64-bit draw.
    Generator twin = g;
    for (int i = 0; i < 1000; ++i) {
        const std::uint64_t v = twin.next_u64();
        ASSERT_EQ(uniform_draw(g), static_cast<double>(v >> 12) * 0x1p-52);
    }
}

}  // namespace
}  // namespace corvane
