/*
 * Tests the search support code: the heuristic matrix, the ChaCha block function and the Generator
 * built on it, uniform and weighted draws, pool sizing, parallel_map with its failure and stop
 * handling, the wait-poll hook, and behaviour across fork. Known-answer vectors are read from a
 * JSON file with a small local reader, and the generator tests recompute the expected stream
 * directly from chacha_block, so each Generator draw is checked word by word. Copies of a
 * Generator replay the same stream, which lets a test prove how many words a call consumed. The
 * wait-poll hook is process-wide, so every test that installs one removes it with a scoped guard
 * or RAII object before later tests run.
 */
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "failure.hpp"
#include "platform.hpp"
#include "search.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Used both as a discount input and as an expected output; same_double is needed because NaN never
// compares equal to itself.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Same bits, or both NaN: distinguishes -0.0 from 0.0.
bool same_double(double a, double b) {
    // The NaN check comes first because two NaNs with different sign or payload bits would fail
    // the bit comparison; plain == would treat 0.0 and -0.0 as equal.
    return (std::isnan(a) && std::isnan(b)) ||
           std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// One heuristic cell: cost c, resource b and discount omega, with the expected result; name labels
// failures through SCOPED_TRACE.
struct HeuristicCase {
    const char* name;
    std::int64_t c;
    std::int64_t b;
    double omega;
    double expected;
};

// The expected values fit h = (1 - omega) * c / b, with c converted to double and 0 whenever b is
// 0; e.g. "plain" gives (1 - 0.5) * 6 / 3 = 1.0, and "full discount" gives 0.0 * -6 = -0.0, then
// -0.0 / 3 = -0.0.
TEST(Heuristic, FollowsTheFormulaCellByCell) {
    const HeuristicCase cases[] = {
        {"plain", 6, 3, 0.5, 1.0},
        {"negative cost", -6, 3, 0.5, -1.0},
        {"negative resource", 6, -3, 0.0, -2.0},
        {"zero resource ignores NaN discount", 6, 0, nan, 0.0},
        {"zero resource ignores cost", std::numeric_limits<std::int64_t>::min(), 0, 0.5, 0.0},
        {"full discount keeps the sign of zero", -6, 3, 1.0, -0.0},
        {"NaN discount with resource", 6, 3, nan, nan},
        // (1 - 0.2) * 3 / 3 rounds differently from any other order of operations.
        {"evaluation order", 3, 3, 0.2, 0x1.999999999999bp-1},
        {"cost rounds on conversion", (std::int64_t{1} << 53) + 1, 1, 0.0, 0x1p53},
    };
    // Two rows and one column per case, so every case is checked in both rows.
    Task task;
    task.m = 2;
    task.n = std::size(cases);
    task.c = IntMatrix(task.m, task.n);
    task.b_ij = IntMatrix(task.m, task.n);
    task.omega = RealMatrix(task.m, task.n);
    task.b_total = 1;
    for (std::uint64_t j = 0; j < task.n; ++j) {
        // Row 1 holds each case mirrored, so a row or column mix-up shows.
        task.c(0, j) = task.c(1, task.n - 1 - j) = cases[j].c;
        task.b_ij(0, j) = task.b_ij(1, task.n - 1 - j) = cases[j].b;
        task.omega(0, j) = task.omega(1, task.n - 1 - j) = cases[j].omega;
    }
    // h must come back with the same shape as the task matrices.
    const RealMatrix h = heuristic_matrix(task);
    ASSERT_EQ(h.rows, task.m);
    ASSERT_EQ(h.cols, task.n);
    for (std::uint64_t j = 0; j < task.n; ++j) {
        SCOPED_TRACE(cases[j].name);
        EXPECT_TRUE(same_double(h(0, j), cases[j].expected)) << h(0, j);
        EXPECT_TRUE(same_double(h(1, task.n - 1 - j), cases[j].expected)) << h(1, task.n - 1 - j);
    }
    // A default-constructed Task must produce a matrix with no cells.
    EXPECT_EQ(heuristic_matrix(Task{}).size(), 0u);
}

// A flat array of flat objects whose values are strings or numbers; string
// values may contain escaped quotes.
std::vector<std::map<std::string, std::string>> read_objects(std::string_view text) {
    // Values are kept as raw text, numbers included; callers convert them with stoi or stoull.
    std::vector<std::map<std::string, std::string>> objects;
    std::size_t i = 0;
    auto skip_space = [&] {
        while (i < text.size() && std::string_view(" \t\r\n").find(text[i]) != std::string_view::npos) ++i;
    };
    // Skips whitespace, then requires ch and steps past it; otherwise throws runtime_error, e.g.
    // "expected ]".
    auto expect = [&](char ch) {
        skip_space();
        if (i >= text.size() || text[i] != ch) throw std::runtime_error(std::string("expected ") + ch);
        ++i;
    };
    // A backslash makes the next character literal and drops the backslash, so the text "a\"b"
    // yields a"b. Escapes such as \n are not translated and yield a plain n.
    auto read_string = [&] {
        expect('"');
        std::string value;
        while (i < text.size() && text[i] != '"') {
            // A backslash as the last character moves i to the end; the guard on the next line
            // keeps the read in range, and the closing expect then throws.
            if (text[i] == '\\') ++i;
            if (i < text.size()) value += text[i++];
        }
        expect('"');
        return value;
    };
    expect('[');
    skip_space();
    // The loop ends at the first non-space character that is not '{', so "[]" gives an empty
    // vector.
    while (i < text.size() && text[i] == '{') {
        ++i;
        std::map<std::string, std::string> object;
        for (;;) {
            std::string key = read_string();
            expect(':');
            skip_space();
            std::string value;
            // An unquoted value runs up to the next comma, brace or whitespace; e.g. 20 is stored
            // as the string "20".
            if (i < text.size() && text[i] == '"') {
                value = read_string();
            } else {
                while (i < text.size() &&
                       std::string_view(",} \t\r\n").find(text[i]) == std::string_view::npos)
                    value += text[i++];
            }
            // A repeated key keeps its last value.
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
        // The comma between objects is optional, and a trailing comma before ']' is accepted.
        if (i < text.size() && text[i] == ',') ++i;
        skip_space();
    }
    expect(']');
    return objects;
}

// Two hex digits per byte, high nibble first, in either case: "0aFf" gives 0x0a, 0xff. An empty
// string gives no bytes; an odd length or a non-hex character throws.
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

// Bytes 01 02 03 04 at offset give 0x04030201. bytes.at throws out_of_range if fewer than four
// bytes remain.
std::uint32_t le_word(const std::vector<std::byte>& bytes, std::size_t offset) {
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < 4; ++i)
        word |= std::to_integer<std::uint32_t>(bytes.at(offset + i)) << (8 * i);
    return word;
}

// Each vector names its round count, starting counter, key, nonce and nonce layout; the expected
// keystream is compared with chacha_block output serialized the same way.
TEST(ChaCha, MatchesEveryKnownAnswerVector) {
    std::ifstream file(CORVANE_TEST_DATA_DIR "/chacha_vectors.json");
    ASSERT_TRUE(file) << "cannot open the vector file";
    std::stringstream contents;
    contents << file.rdbuf();
    const std::string text = contents.str();
    const auto vectors = read_objects(text);
    ASSERT_FALSE(vectors.empty());
    // The key is counted in the raw text independently of the reader, so an object the reader
    // silently dropped or merged fails the test.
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
        // The keystream must be a non-empty whole number of 64-byte blocks, because it is produced
        // one block at a time.
        ASSERT_TRUE(!expected.empty() && expected.size() % 64 == 0);
        const ChaChaKey key = chacha_key_from_bytes(std::span<const std::byte, 32>(key_bytes.data(), 32));

        std::vector<std::byte> produced;
        // Block b of a vector uses counter + b.
        for (std::uint64_t b = 0; b < expected.size() / 64; ++b) {
            ChaChaBlock block{};
            if (layout == "djb-64") {
                ASSERT_EQ(nonce.size(), 8u);
                // The 8 nonce bytes form one 64-bit value, low word first, next to a 64-bit block
                // counter.
                const std::uint64_t nonce_value = le_word(nonce, 0) | std::uint64_t{le_word(nonce, 4)} << 32;
                block = chacha_block(key, counter + b, nonce_value, rounds);
            } else {
                ASSERT_EQ(layout, "ietf-96");
                ASSERT_EQ(nonce.size(), 12u);
                // In this layout the counter is a single 32-bit word: the cast keeps only its low
                // 32 bits, followed by the three little-endian nonce words.
                block = chacha_block(key,
                                     {static_cast<std::uint32_t>(counter + b), le_word(nonce, 0),
                                      le_word(nonce, 4), le_word(nonce, 8)},
                                     rounds);
            }
            // Each word is written low byte first, matching le_word, so a 64-byte block is rebuilt
            // from its 16 words.
            for (std::uint32_t word : block)
                for (int i = 0; i < 4; ++i) produced.push_back(static_cast<std::byte>(word >> (8 * i)));
        }
        EXPECT_TRUE(produced == expected);
    }
}

// The key words come from a fixed multiplier times seed plus the word index, so each seed gives a
// repeatable key and different seeds differ.
ChaChaKey test_key(std::uint32_t seed) {
    ChaChaKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = seed * 0x9E3779B9u + static_cast<std::uint32_t>(i);
    return key;
}

// Passed as the Generator's rekey function; the rekey test expects the stream to continue under
// this key.
ChaChaKey second_key() { return test_key(2); }

// The words a generator keyed with `key` should produce, before any rekey.
std::vector<std::uint32_t> reference_words(const ChaChaKey& key, std::size_t count) {
    std::vector<std::uint32_t> words;
    // Blocks are numbered from 0 with nonce 0 and 12 rounds; the tail of the last block is trimmed
    // by resize. E.g. count 128 takes blocks 0 to 7.
    for (std::uint64_t block = 0; words.size() < count; ++block)
        for (std::uint32_t word : chacha_block(key, block, 0, 12)) words.push_back(word);
    words.resize(count);
    return words;
}

// After one next_u32, every next_u64 starts on an odd word, with the earlier word in the low half.
TEST(Generator, SixtyFourBitDrawsPairWordsAcrossRefills) {
    const ChaChaKey key = test_key(1);
    const auto words = reference_words(key, 128);
    Generator g(key, &second_key);
    ASSERT_EQ(g.next_u32(), words[0]);
    // Words 1..62 pair up inside the first buffer; word 63 is the last one in it.
    for (std::size_t w = 1; w + 1 < 64; w += 2)
        ASSERT_EQ(g.next_u64(), words[w] | std::uint64_t{words[w + 1]} << 32) << w;
    // This pair straddles the refill: word 63 comes from the first buffer and word 64 from the
    // next, so a leftover word must not be discarded.
    EXPECT_EQ(g.next_u64(), words[63] | std::uint64_t{words[64]} << 32);
    EXPECT_EQ(g.next_u32(), words[65]);
}

// 65536 bytes is 16384 words under the first key; the 16 words after that must come from
// second_key.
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
        // This also rules out the generator carrying on under the old key.
        EXPECT_NE(word, old_key_words[words_per_key + w]) << w;
    }
}

// Each thread has its own generator, so the first draws of two threads differ, while repeated
// calls on one thread return the same object.
TEST(Generator, ThreadsDrawIndependentStreams) {
    std::uint64_t first[2] = {};
    std::thread a([&] { first[0] = thread_generator().next_u64(); });
    std::thread b([&] { first[1] = thread_generator().next_u64(); });
    a.join();
    b.join();
    EXPECT_NE(first[0], first[1]);
    EXPECT_EQ(&thread_generator(), &thread_generator());
}

// uniform_from_bits keeps the top 52 bits, v >> 12, and scales them by 2^-52, so results lie in
// [0, 1). E.g. all ones gives (2^52 - 1) * 2^-52 = 1 - 2^-52.
TEST(UniformDraw, IsTheTop52BitsScaled) {
    struct Case {
        std::uint64_t v;
        double expected;
    };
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
    // The copy replays g's stream, so each uniform_draw must consume exactly one next_u64.
    Generator twin = g;
    for (int i = 0; i < 1000; ++i) {
        const std::uint64_t v = twin.next_u64();
        ASSERT_EQ(uniform_draw(g), static_cast<double>(v >> 12) * 0x1p-52);
    }
}

// Candidate k covers [sum of the weights before k, that sum + w_k); a draw on a boundary belongs
// to the later candidate, and a draw past the total goes to the last one. E.g. {1, 2, 3} ends its
// ranges at 1, 3 and 6, so r = 3.0 picks 2 and r = 2.5 picks 1.
TEST(WeightedChoice, BoundariesPickTheLaterCandidate) {
    struct Case {
        const char* name;
        std::vector<double> weights;
        double r;
        std::size_t expected;
    };
    // The largest double below 1.0, still inside the first candidate of {1, 1}.
    const double below_one = std::nextafter(1.0, 0.0);
    const Case cases[] = {
        {"zero", {1, 1}, 0.0, 0},
        {"just below the boundary", {1, 1}, below_one, 0},
        {"on the boundary", {1, 1}, 1.0, 1},
        {"past the total", {1, 1}, 5.0, 1},
        {"single candidate", {2.5}, 100.0, 0},
        {"on an inner boundary", {1, 2, 3}, 3.0, 2},
        {"inside the middle", {1, 2, 3}, 2.5, 1},
        // 1e17 + 1 == 1e17, so three candidates share one boundary: the last wins.
        {"tied sums", {1e17, 1, 1}, 1e17, 2},
        {"below tied sums", {1e17, 1, 1}, std::nextafter(1e17, 0.0), 0},
    };
    // nextafter(1e17, 0.0) lies below the shared boundary, so "below tied sums" picks index 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose_index(c.weights, c.r), c.expected);
    }
}

// weighted_choice must equal choose_index applied to one uniform draw times the plain
// left-to-right sum of the weights.
TEST(WeightedChoice, UsesExactlyOneDrawScaledByTheTotal) {
    const std::vector<std::vector<double>> weight_sets = {{7.0}, {1.0, 2.0, 0.5}, {0.25, 1e-300, 4.0}};
    for (const auto& weights : weight_sets) {
        SCOPED_TRACE(weights.size());
        Generator g(test_key(4), &second_key);
        Generator twin = g;
        double total = 0.0;
        for (double w : weights) total += w;
        for (int i = 0; i < 200; ++i) {
            const double r = uniform_from_bits(twin.next_u64()) * total;
            ASSERT_EQ(weighted_choice(g, weights), choose_index(weights, r));
        }
        // Matching streams afterwards show that no call drew more than one word.
        EXPECT_EQ(g.next_u64(), twin.next_u64());
    }
}

// max + max overflows to infinity; in {1, max, max, 1}, 1 + max rounds back to max and the next
// max overflows.
TEST(WeightedChoice, InfiniteTotalFailsBeforeDrawing) {
    const double max = std::numeric_limits<double>::max();
    const std::vector<std::vector<double>> weight_sets = {{max, max}, {1.0, max, max, 1.0}};
    for (const auto& weights : weight_sets) {
        Generator g(test_key(5), &second_key);
        Generator twin = g;
        try {
            (void)weighted_choice(g, weights);
            ADD_FAILURE() << "no failure";
        } catch (const InternalFailure& failure) {
            // The message is compared exactly, and the stream comparison below shows the failure
            // came before any draw.
            EXPECT_EQ(failure.message, "weighted choice over an infinite total weight");
        }
        EXPECT_EQ(g.next_u64(), twin.next_u64());
    }
}

// Uses the thread's own generator, so the counts are not fixed; the bound is statistical.
TEST(WeightedChoice, FrequenciesFollowTheWeights) {
    const std::vector<double> weights = {1.0, 2.0, 5.0};
    constexpr int draws = 200000;
    int hits[3] = {};
    Generator& g = thread_generator();
    for (int i = 0; i < draws; ++i) ++hits[weighted_choice(g, weights)];
    for (std::size_t k = 0; k < 3; ++k) {
        // Six binomial standard deviations: each bound fails with p < 2e-9.
        const double p = weights[k] / 8.0;
        const double sd = std::sqrt(draws * p * (1.0 - p));
        EXPECT_LT(std::abs(hits[k] - draws * p), 6.0 * sd) << k;
    }
}

// One optional leading '+', then digits only, with leading zeros allowed; no whitespace, no '-',
// and values above 2^64 - 1 give nullopt rather than wrapping.
TEST(PoolSize, ParsesUnsignedDecimalsOnly) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"4", 4},
        {"0", 0},
        {"+2", 2},
        {"007", 7},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-1", std::nullopt},
        {"4x", std::nullopt},
        {" 4", std::nullopt},
        {"4 ", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_thread_count(c.text), c.expected);
    }
}

// threads wins when it parses to a nonzero value. A parsed zero goes straight to processors and
// skips cpus, while an unreadable threads falls through to cpus. cpus is used when nonzero, and a
// processor count of 0 gives 1.
TEST(PoolSize, FollowsTheEnvironmentFallbacks) {
    struct Case {
        const char* name;
        std::optional<std::string> threads;
        std::optional<std::string> cpus;
        std::uint64_t processors;
        std::uint64_t expected;
    };
    const std::optional<std::string> unset;
    const Case cases[] = {
        {"threads wins", "4", "8", 16, 4},
        {"zero threads skips cpus", "0", "8", 16, 16},
        {"plus sign", "+2", unset, 16, 2},
        {"unreadable threads falls to cpus", "4x", "8", 16, 8},
        {"empty threads falls to cpus", "", "8", 16, 8},
        {"negative threads falls to cpus", "-1", "3", 16, 3},
        {"double sign falls to cpus", "++1", "3", 16, 3},
        {"overflowing threads falls to cpus", "18446744073709551616", "3", 16, 3},
        {"largest threads", "18446744073709551615", unset, 16, std::numeric_limits<std::uint64_t>::max()},
        {"unset threads uses cpus", unset, "6", 16, 6},
        {"zero cpus uses processors", unset, "0", 16, 16},
        {"unreadable cpus uses processors", "x", "y", 16, 16},
        {"nothing set", unset, unset, 16, 16},
        {"unknown processor count", unset, unset, 0, 1},
        {"zero threads and unknown processors", "0", "8", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pool_size(c.threads, c.cpus, c.processors), c.expected);
    }
}

// The pool must match pool_size on the two environment variables and the platform processor count,
// capped at max_worker_threads.
TEST(ParallelMap, PoolIsSizedFromTheEnvironmentWithACap) {
    const std::uint64_t wanted =
        pool_size(platform::environment_variable("RAYON_NUM_THREADS"),
                  platform::environment_variable("RAYON_RS_NUM_CPUS"), platform::logical_processor_count());
    EXPECT_EQ(worker_count(), std::min(wanted, max_worker_threads));
}

// The caller must get results by index, whatever order the bodies finish in.
TEST(ParallelMap, ResultsComeInIndexOrderUnderUnevenWork) {
    constexpr std::uint64_t count = 48;
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> ran_on_caller{false};
    // Move-only results: the map must move them out.
    const auto results = parallel_map<std::unique_ptr<std::uint64_t>>(count, [&](std::uint64_t k) {
        if (std::this_thread::get_id() == caller) ran_on_caller = true;
        // k = 0 sleeps 9.6 ms and k = 47 sleeps 0.2 ms, so completion runs roughly in reverse
        // index order.
        std::this_thread::sleep_for((count - k) * 200us);  // early indices finish last
        return std::make_unique<std::uint64_t>(k * k + 1);
    });
    ASSERT_EQ(results.size(), count);
    for (std::uint64_t k = 0; k < count; ++k) {
        ASSERT_TRUE(results[k]);
        EXPECT_EQ(*results[k], k * k + 1);
    }
    // Bodies run only on pool workers, never on the calling thread.
    EXPECT_FALSE(ran_on_caller);
}

// A zero count must return an empty vector without calling the body.
TEST(ParallelMap, EmptyMapCallsNothing) {
    bool called = false;
    const auto results = parallel_map<int>(0, [&](std::uint64_t) {
        called = true;
        return 1;
    });
    EXPECT_TRUE(results.empty());
    EXPECT_FALSE(called);
}

// Inside a body the index lies in [0, worker_count()); outside any map the call throws
// InternalFailure.
TEST(ParallelMap, WorkerIndicesStayWithinThePool) {
    const std::uint64_t workers = worker_count();
    const auto indices =
        parallel_map<std::uint64_t>(200, [](std::uint64_t) { return current_worker_index(); });
    for (std::uint64_t index : indices) EXPECT_LT(index, workers);
    EXPECT_THROW((void)current_worker_index(), InternalFailure);
}

// Counts constructions in progress and finished, however they end.
struct Tracker {
    // Bumped when a Scope is built, i.e. when a body starts.
    std::atomic<std::uint64_t> started{0};
    // Bumped in Scope's destructor, which also runs while an exception unwinds, so failing bodies
    // are counted too.
    std::atomic<std::uint64_t> finished{0};

    struct Scope {
        Tracker& tracker;
        explicit Scope(Tracker& t) : tracker(t) { ++tracker.started; }
        ~Scope() { ++tracker.finished; }
    };
};

// Equal counts after the catch mean no body was still running once the failure reached the caller.
TEST(ParallelMap, FirstFailureStopsTheMapAndReachesTheCaller) {
    // Enough that the map cannot drain while the failure is on its way back.
    const std::uint64_t count = 100 * worker_count() + 100;
    Tracker tracker;
    std::atomic<bool> failing{false};
    try {
        (void)parallel_map<int>(count, [&](std::uint64_t k) {
            Tracker::Scope scope(tracker);
            // failing is set before fail() so the bodies held below are released as index 0
            // throws.
            if (k == 0) {
                failing = true;
                fail("construction 0 failed");
            }
            // Index 0 is always handed out first; holding the others until it
            // fails keeps almost all of the map unstarted.
            while (!failing) std::this_thread::sleep_for(100us);
            // After release each body takes at least 1 ms, so with about a hundred bodies per
            // worker a run that stopped handing out indices finishes fewer than count.
            std::this_thread::sleep_for(1ms);
            return 0;
        });
        ADD_FAILURE() << "no failure";
    } catch (const InternalFailure& failure) {
        EXPECT_EQ(failure.message, "construction 0 failed");
    }
    EXPECT_EQ(tracker.started.load(), tracker.finished.load()) << "a construction outlived the map";
    // Fewer than count finished shows the map stopped handing out indices after the failure.
    EXPECT_LT(tracker.finished.load(), count);
    // The pool is still usable.
    EXPECT_EQ(parallel_map<std::uint64_t>(3, [](std::uint64_t k) { return k; }),
              (std::vector<std::uint64_t>{0, 1, 2}));
}

// Outside a map this call must return without throwing.
TEST(ParallelMap, LongBodiesGiveUpWhenTheMapStops) {
    abandon_if_map_stopped();  // nothing to give up outside a map
    const std::uint64_t count = 2 * worker_count();
    std::atomic<std::uint64_t> running{0};
    std::atomic<std::uint64_t> gave_up{0};
    std::atomic<bool> ran_to_deadline{false};
    try {
        (void)parallel_map<int>(count, [&](std::uint64_t k) {
            if (k == 0) {
                // Fails once every other worker is inside an endless body.
                while (running < worker_count() - 1) std::this_thread::sleep_for(100us);
                fail("construction 0 failed");
            }
            ++running;
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            try {
                while (std::chrono::steady_clock::now() < deadline) {
                    // Throws MapStopped once the map has failed; the catch counts the body and
                    // rethrows so the map sees it end.
                    abandon_if_map_stopped();
                    std::this_thread::sleep_for(100us);
                }
            } catch (const MapStopped&) {
                ++gave_up;
                throw;
            }
            ran_to_deadline = true;
            return 0;
        });
        ADD_FAILURE() << "no failure";
    } catch (const InternalFailure& failure) {
        EXPECT_EQ(failure.message, "construction 0 failed");
    }
    // No body reached its 30 s deadline, so each one noticed the stop.
    EXPECT_FALSE(ran_to_deadline.load());
    // Every body that counted itself as running gave up through MapStopped.
    EXPECT_EQ(gave_up.load(), running.load());
    EXPECT_EQ(parallel_map<std::uint64_t>(2, [](std::uint64_t k) { return k; }),
              (std::vector<std::uint64_t>{0, 1}));
}

// Not an InternalFailure, so these tests show that any exception from a poll hook reaches the
// map's caller unchanged.
struct Interrupted {};

// Shared between the hook and the bodies; each test resets it before installing the hook.
std::atomic<int> poll_calls{0};

// Throws on exactly the third call; calls after that only increment.
void poll_interrupting_on_third_call() {
    if (++poll_calls == 3) throw Interrupted{};
}

// The Unset guard removes the hook when the test scope ends, even after a failed expectation, so
// the hook cannot leak into later tests.
TEST(ParallelMap, WaitPollCanStopTheMap) {
    const std::uint64_t count = 100 * worker_count() + 100;
    Tracker tracker;
    poll_calls = 0;
    set_wait_poll(&poll_interrupting_on_third_call);
    struct Unset {
        ~Unset() { set_wait_poll(nullptr); }
    } unset;
    EXPECT_THROW((void)parallel_map<int>(count,
                                         [&](std::uint64_t) {
                                             Tracker::Scope scope(tracker);
                                             // Held until the poll throws, so the map is
                                             // still running then whatever the pool size.
                                             while (poll_calls < 3) std::this_thread::sleep_for(100us);
                                             std::this_thread::sleep_for(5ms);
                                             return 0;
                                         }),
                 Interrupted);
    // Exactly 3 calls shows the poll was not called again after it threw.
    EXPECT_EQ(poll_calls.load(), 3) << "the poll ran again after it threw";
    EXPECT_EQ(tracker.started.load(), tracker.finished.load()) << "a construction outlived the map";
    EXPECT_LT(tracker.finished.load(), count);
}

// Counts polls and where they ran; unset again when the test ends.
struct PollRecorder {
    // Static because the hook is a plain function with no context; the constructor resets it.
    static inline std::atomic<int> calls{0};
    // Set if record() ever runs on a thread other than the one that built the recorder.
    static inline std::atomic<bool> off_caller{false};
    // The thread that built the recorder, taken as the map caller in these tests.
    static inline std::thread::id caller;

    // The counters are reset and the caller recorded before the hook is installed, so the first
    // call already sees fresh state.
    PollRecorder() {
        calls = 0;
        off_caller = false;
        caller = std::this_thread::get_id();
        set_wait_poll(&record);
    }
    ~PollRecorder() { set_wait_poll(nullptr); }

    // Installed as the wait-poll hook; counts calls and flags any call off the caller thread.
    static void record() {
        ++calls;
        if (std::this_thread::get_id() != caller) off_caller = true;
    }
};

// Runs step until `duration` has passed; returns the time it took.
template <class Step>
std::chrono::steady_clock::duration repeat_for(std::chrono::milliseconds duration, Step&& step) {
    // Returns the real elapsed time, at least duration, which expect_polled_at_interval then uses
    // as its bound.
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < duration) step();
    return std::chrono::steady_clock::now() - start;
}

// At least twice in the period, and never more often than every 20 ms.
void expect_polled_at_interval(int calls, std::chrono::steady_clock::duration elapsed) {
    EXPECT_GE(calls, 2);
    // Dividing two durations gives an integer count: 200 ms elapsed gives 10, so at most 11 calls,
    // the +1 covering a poll at the very start.
    EXPECT_LE(calls, elapsed / 20ms + 1);
}

// Even when called in a tight loop, poll_if_due triggers the hook at most once per 20 ms.
TEST(WaitPoll, PollIfDueIsThrottled) {
    PollRecorder recorder;
    const auto elapsed = repeat_for(200ms, [] { poll_if_due(); });
    expect_polled_at_interval(PollRecorder::calls, elapsed);
}

// Each map lasts far less than 20 ms, yet back-to-back maps still poll on the interval, and only
// on the caller thread.
TEST(WaitPoll, MapsShorterThanTheIntervalStillPoll) {
    PollRecorder recorder;
    const auto elapsed =
        repeat_for(200ms, [] { (void)parallel_map<std::uint64_t>(2, [](std::uint64_t k) { return k; }); });
    expect_polled_at_interval(PollRecorder::calls, elapsed);
    EXPECT_FALSE(PollRecorder::off_caller);
}

// Zero-length maps also take part in the polling.
TEST(WaitPoll, EmptyMapsPoll) {
    PollRecorder recorder;
    const auto elapsed =
        repeat_for(200ms, [] { (void)parallel_map<int>(0, [](std::uint64_t) { return 0; }); });
    expect_polled_at_interval(PollRecorder::calls, elapsed);
}

// Bodies call poll_if_due for 30 ms each; the hook must never run on a worker thread.
TEST(WaitPoll, NeverPollsFromAWorker) {
    PollRecorder recorder;
    (void)parallel_map<int>(4 * worker_count(), [](std::uint64_t) {
        (void)repeat_for(30ms, [] { poll_if_due(); });
        return 0;
    });
    EXPECT_FALSE(PollRecorder::off_caller);
}

void interrupt() { throw Interrupted{}; }

// The exception thrown by the hook must reach poll_if_due's caller.
TEST(WaitPoll, PollIfDueLetsTheFailureThrough) {
    set_wait_poll(&interrupt);
    struct Unset {
        ~Unset() { set_wait_poll(nullptr); }
    } unset;
    std::this_thread::sleep_for(25ms);  // whatever polled last on this thread, one is due now
    EXPECT_THROW(poll_if_due(), Interrupted);
}

// A map started inside a body must throw InternalFailure, and it reaches the outer caller.
TEST(ParallelMap, NestedMapFails) {
    EXPECT_THROW(
        (void)parallel_map<std::size_t>(
            2, [](std::uint64_t) { return parallel_map<int>(1, [](std::uint64_t) { return 0; }).size(); }),
        InternalFailure);
}

// Two callers run 20 maps each at the same time with different offsets; per-index checks show that
// no map picked up another's results.
TEST(ParallelMap, ConcurrentCallersEachGetTheirOwnResults) {
    auto caller = [](std::uint64_t offset, bool& ok) {
        ok = true;
        for (int round = 0; round < 20; ++round) {
            const auto results = parallel_map<std::uint64_t>(64, [&](std::uint64_t k) { return k + offset; });
            for (std::uint64_t k = 0; k < results.size(); ++k) ok = ok && results[k] == k + offset;
            ok = ok && results.size() == 64;
        }
    };
    bool ok_a = false;
    bool ok_b = false;
    // std::ref is needed because std::thread copies its arguments, and caller takes the flag by
    // reference.
    std::thread a(caller, 1000, std::ref(ok_a));
    std::thread b(caller, 2000, std::ref(ok_b));
    a.join();
    b.join();
    EXPECT_TRUE(ok_a);
    EXPECT_TRUE(ok_b);
}

// Each body waits up to 30 s for the other to arrive, so both return true only if two workers ran
// them at once.
TEST(ParallelMap, WorkersRunConstructionsConcurrently) {
    if (worker_count() < 2) GTEST_SKIP() << "one worker";
    std::atomic<int> arrived{0};
    // Each construction waits for the other, so they must run at the same time.
    const auto met = parallel_map<bool>(2, [&](std::uint64_t) {
        ++arrived;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (arrived < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
        return arrived == 2;
    });
    EXPECT_EQ(met, (std::vector<bool>{true, true}));
}

// Waits for the child for at most a minute, then kills it.
int wait_for_child(pid_t child) {
    // The child is polled without blocking, so a hung child cannot stall the test past this
    // deadline.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        int status = 0;
        // With WNOHANG this returns 0 while the child is still running.
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        // A normal exit gives its status; death by a signal gives 128 plus the signal number.
        if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // On a waitpid error or past the deadline, the child is killed and reaped, and -1 is
        // returned, a value no test accepts.
        if (done < 0 || std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
}

TEST(Fork, ChildGetsAFreshPoolAndNewRandomStreams) {
    // The pool and both generators are used before the fork, so the child inherits state that has
    // already been touched.
    ASSERT_EQ(parallel_map<std::uint64_t>(4, [](std::uint64_t k) { return k; }).size(), 4u);
    Generator explicit_key(test_key(6), &second_key);
    (void)explicit_key.next_u32();
    (void)thread_generator().next_u64();
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_ends[0]);
        // In the child the explicit-key generator must switch to its rekey function's key, so its
        // next word is second_key's first word.
        bool ok = explicit_key.next_u32() == reference_words(second_key(), 1)[0];
        const auto squares = parallel_map<std::uint64_t>(100, [](std::uint64_t k) { return k * k; });
        for (std::uint64_t k = 0; k < 100; ++k) ok = ok && squares.at(k) == k * k;
        const std::uint64_t draw = thread_generator().next_u64();
        // The child's first draw goes back to the parent, which checks that it differs from its
        // own next draw.
        ok = ok && ::write(pipe_ends[1], &draw, sizeof draw) == static_cast<ssize_t>(sizeof draw);
        ::_exit(ok ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    // Waiting first keeps a hung child from blocking the read; the pipe holds
    // its eight bytes after it exits.
    EXPECT_EQ(wait_for_child(child), 0);
    std::uint64_t child_draw = 0;
    const ssize_t got = ::read(pipe_ends[0], &child_draw, sizeof child_draw);
    ::close(pipe_ends[0]);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof child_draw));
    EXPECT_NE(child_draw, thread_generator().next_u64()) << "the child replayed the parent's stream";
    // In the parent the same generator continues its original stream at word 1, since word 0 was
    // drawn before the fork.
    EXPECT_EQ(explicit_key.next_u32(), reference_words(test_key(6), 2)[1]);
    EXPECT_EQ(parallel_map<std::uint64_t>(2, [](std::uint64_t k) { return k + 1; }),
              (std::vector<std::uint64_t>{1, 2}));
}

// Set by the first body so the hook forks only after the map is running.
std::atomic<bool> map_running{false};
// 0 before the fork, -1 in the child, and the child's pid in the parent.
std::atomic<pid_t> forked_child{0};

// Runs as the wait-poll hook on the map caller; it forks once, while workers are blocked inside
// bodies.
void fork_once() {
    // Not in the poll a map makes as it starts: only once the map is running.
    if (!map_running || forked_child != 0) return;
    // The child has only the calling thread, so the map it returns into has no running workers.
    const pid_t child = ::fork();
    // The parent carries on with the map; the child returns into it.
    forked_child = child == 0 ? -1 : child;
}

// In the parent the map completes. In the child the map must throw InternalFailure instead of
// waiting for workers that do not exist there.
TEST(Fork, ChildForkedByThePollFailsTheMapInsteadOfHanging) {
    map_running = false;
    forked_child = 0;
    set_wait_poll(&fork_once);
    struct Unset {
        ~Unset() { set_wait_poll(nullptr); }
    } unset;
    bool child_failed_cleanly = false;
    try {
        (void)parallel_map<int>(2 * worker_count(), [](std::uint64_t) {
            map_running = true;
            while (forked_child == 0) std::this_thread::sleep_for(100us);
            return 0;
        });
    } catch (const InternalFailure&) {
        child_failed_cleanly = true;
    }
    // Only the child takes this branch; _exit reports whether it caught InternalFailure and skips
    // the test framework's exit path.
    if (forked_child == -1) ::_exit(child_failed_cleanly ? 0 : 1);
    EXPECT_FALSE(child_failed_cleanly);
    ASSERT_GT(forked_child, 0);
    // The child's exit code 0 shows its map failed cleanly instead of hanging or finishing.
    EXPECT_EQ(wait_for_child(forked_child), 0);
}

}  // namespace
}  // namespace corvane
