// The solvers' construction of one selection: the same distribution as the
// plain reference construction (reference/), which rescans all K pairs for
// every pair it chooses, at a fraction of the cost. Two ways, chosen by
// which is quicker:
// - A tree. Pairs are kept sorted by resource use, so the pairs that fit the
//   remaining budget form one contiguous range, and a sum tree over that
//   order draws a pair from the range with probability proportional to its
//   weight: O(log K) per pair chosen.
// - A race, where no resource is negative: each pair's exponential clock runs
//   out at a time inversely proportional to its weight, and pairs are taken
//   in the order their clocks run out, skipping those that no longer fit.
//   Once a pair does not fit it never will, and clocks have no memory, so
//   the first pair that fits among those not yet passed is, as in the
//   step-by-step rule, a fitting pair drawn with probability proportional to
//   its weight. A few passes over the pairs, with no step per pair chosen.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "random_generator.hpp"
#include "task.hpp"
#include "weighted_choice.hpp"

namespace corvane {

/// A construction's outcome: the chosen pairs as ascending row-major indices,
/// and their score as selection_score gives it.
struct Selection {
    std::vector<std::size_t> cells;
    double score = 0.0;
};

/// The 0/1 matrix of a selection.
[[nodiscard]] Solution materialise(const Task& task, const Selection& selection);

/// The selection a 0/1 matrix holds, with its score.
[[nodiscard]] Selection selection_of(const Solution& solution);

/// The pairs sorted by b_ij, ties in row-major order; fixed for a solve.
struct ResourceOrder {
    std::vector<std::size_t> cells;       ///< row-major index of the pair at each position
    std::vector<std::int64_t> resources;  ///< its b_ij, ascending
};

[[nodiscard]] ResourceOrder order_by_resource(const Task& task);

/// A range [lo, hi) of positions of a ResourceOrder.
struct FittingRange {
    std::size_t lo = 0;
    std::size_t hi = 0;
};

/// Positions [lo, hi) of the pairs that fit when `used` is spent. The search
/// starts from `hint`, usually the range before the last step, and is quick
/// when the range moved little; any hint gives the same answer.
[[nodiscard]] FittingRange fitting_range(const ResourceOrder& order, std::int64_t used, std::int64_t b_total,
                                         FittingRange hint = {});

/// How a construction draws its pairs. `automatic` races where the race
/// applies and is expected to be quicker; `race` races wherever it applies.
/// Both ways give the same distribution.
enum class DrawMethod { automatic, tree, race };

/// The default and least shift of ConstructionScratch::race_group_shift.
inline constexpr int finest_race_groups = 45;

/// A pair in a race, and when its clock runs out.
struct RaceEntry {
    double time;
    std::size_t position;
};

/// Frees what calloc gave.
struct FreeMemory {
    void operator()(void* memory) const;
};

/// A worker's own copy of the tree and buffers, reused between constructions
/// so that a construction allocates only its result. Aligned so that two
/// workers' records never share a cache line.
struct alignas(64) ConstructionScratch {
    WeightTree tree;
    std::vector<std::size_t> positions;
    std::vector<std::uint64_t> marks;  ///< one bit per pair, clear between constructions
    /// Resources summed per range of race times, zero between constructions;
    /// from calloc, so that only the pages a race touches are ever mapped.
    std::unique_ptr<std::uint64_t[], FreeMemory> resource_by_time;
    std::vector<RaceEntry> race_listed;
    std::vector<RaceEntry> race_contenders;
    std::vector<std::size_t> race_rest;
    /// The time of the last pair the last race took, times the total weight
    /// it raced; 0.0 before any race. Only pairs due before about this are
    /// given a time at first.
    double race_horizon = 0.0;
    /// Race times are grouped by their bits from this one up; tests make
    /// groups as wide as a binade (52) to put more pairs in each.
    int race_group_shift = finest_race_groups;
    std::size_t last_pair_count = 0;  ///< pairs chosen by the last construction
};

/// One construction: pairs are drawn from the fitting range with probability
/// weight / total until the range holds no weight. Fails, like
/// weighted_choice, when the total is +inf. When it draws by the tree,
/// `scratch` takes a copy of `weights` if its copy is stale and is left equal
/// to it.
[[nodiscard]] Selection build_selection(const Task& task, const ResourceOrder& order,
                                        const WeightTree& weights, ConstructionScratch& scratch,
                                        Generator& generator, DrawMethod method = DrawMethod::automatic);

/// -ln(1 - u) for u = (bits >> 12) * 2^-52, the uniform draw of `bits`: an
/// exponential variate, within an ulp of the one std::log gives, written
/// so that a loop over many of them vectorises.
[[nodiscard]] inline double exponential_from_bits(std::uint64_t bits) {
    // x = 1 - u lies in [2^-52, 1] and is exact. Written x = 2^k * m with m in
    // [sqrt(1/2), sqrt(2)), ln x = k ln 2 + ln m, and ln m comes from
    // s = (m - 1) / (m + 1) by the classic minimax series in s^2. k and m are
    // taken from the bits with integer operations only, so that the loop
    // over many draws vectorises.
    const double u = std::bit_cast<double>((std::uint64_t{0x3FF} << 52) | (bits >> 12)) - 1.0;
    const double x = 1.0 - u;
    const auto x_bits = std::bit_cast<std::uint64_t>(x);
    const std::uint64_t offset = x_bits - std::bit_cast<std::uint64_t>(0x1.6a09e667f3bcdp-1);  // sqrt(1/2)
    constexpr std::uint64_t exponent_mask = std::uint64_t{0xFFF} << 52;
    const double m = std::bit_cast<double>(x_bits - (offset & exponent_mask));
    // The top twelve bits of the offset hold k in two's complement; biased
    // by 2048 they are set into the fraction of 2^52.
    constexpr double two_52 = 0x1p52;
    const double k = std::bit_cast<double>(std::bit_cast<std::uint64_t>(two_52) | ((offset >> 52) ^ 0x800)) -
                     (two_52 + 2048.0);
    const double f = m - 1.0;
    const double s = f / (2.0 + f);
    const double z = s * s;
    const double w = z * z;
    const double odd = z * (6.666666666666735130e-01 +
                            w * (2.857142874366239149e-01 + w * (1.818357216161805012e-01 + w * 1.479819860511658591e-01)));
    const double even = w * (3.999999999940941908e-01 + w * (2.222219843214978396e-01 + w * 1.531383769920937332e-01));
    const double r = odd + even;
    const double half_f_squared = 0.5 * f * f;
    constexpr double ln2_high = 0x1.62e42feep-1;
    constexpr double ln2_low = 0x1.a39ef35793c76p-33;
    const double ln_x = k * ln2_high - ((half_f_squared - (s * (half_f_squared + r) + k * ln2_low)) - f);
    return -ln_x;
}

}  // namespace corvane
