// corvane_bench: times one solver on one instance file, with the fast
// construction the solvers use (`solve`), the literal per-step-rescan one
// (`solve_literally`), or both interleaved, and prints one JSON line.
//
// Instance file (all little-endian, row-major):
//   int64 m, int64 n, int64 b_total,
//   int64 c[m*n], int64 b_ij[m*n], float64 omega[m*n]
//
// Usage:
//   corvane_bench INSTANCE --solver probabilistic|ant-colony
//                 [--construction fast|literal|both] [--repeats R]
//                 [--literal-repeats R] [--kmax N] [--num-ants N] [--alpha X] [--beta X] [--rho X]
//                 [--initial-pheromone X]
//
// Every returned selection is checked (0/1 entries, within the budget, score
// matching the selection) so a fast but wrong construction cannot pass.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ant_colony.hpp"
#include "failure.hpp"
#include "probabilistic.hpp"
#include "reference.hpp"
#include "task.hpp"
#include "worker_pool.hpp"

namespace {

using corvane::AntColonyParameters;
using corvane::ProbabilisticParameters;
using corvane::Solution;
using corvane::Task;

static_assert(std::endian::native == std::endian::little, "the instance format is little-endian");

// A command-line error: reported on stderr with the usage text, exit status 2.
struct UsageError {
    std::string message;
};

// An unreadable or invalid instance file: exit status 2.
struct InputError {
    std::string message;
};

// A solver returned something that is not a valid selection: exit status 1.
struct WrongResult {
    std::string message;
};

constexpr std::string_view usage_text =
    "usage: corvane_bench INSTANCE --solver probabilistic|ant-colony\n"
    "                     [--construction fast|literal|both] [--repeats R]\n"
    "                     [--literal-repeats R]  (default: as --repeats)\n"
    "                     [--kmax N] [--num-ants N] [--alpha X] [--beta X] [--rho X]\n"
    "                     [--initial-pheromone X]\n";

enum class SolverKind { probabilistic, ant_colony };

struct Options {
    std::string instance;
    SolverKind solver = SolverKind::probabilistic;
    bool run_fast = true;
    bool run_literal = false;
    std::uint64_t repeats = 1;
    std::optional<std::uint64_t> literal_repeats;
    ProbabilisticParameters probabilistic;
    AntColonyParameters ant_colony;
};

std::uint64_t parse_count(std::string_view flag, const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError{std::string(flag) + " wants a non-negative integer, got '" + text + "'"};
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE) throw UsageError{std::string(flag) + " is out of range: '" + text + "'"};
    return value;
}

double parse_real(std::string_view flag, const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size())
        throw UsageError{std::string(flag) + " wants a number, got '" + text + "'"};
    return value;
}

Options parse_options(int argc, char** argv) {
    Options options;
    bool solver_given = false;
    for (int k = 1; k < argc; ++k) {
        const std::string_view arg = argv[k];
        if (arg == "-h" || arg == "--help") {
            std::fputs(usage_text.data(), stdout);
            std::exit(0);
        }
        if (!arg.starts_with("--")) {
            if (!options.instance.empty()) throw UsageError{"more than one instance file given"};
            options.instance = std::string(arg);
            continue;
        }
        if (k + 1 >= argc) throw UsageError{std::string(arg) + " wants a value"};
        const std::string value = argv[++k];
        if (arg == "--solver") {
            if (value == "probabilistic") options.solver = SolverKind::probabilistic;
            else if (value == "ant-colony") options.solver = SolverKind::ant_colony;
            else throw UsageError{"unknown solver '" + value + "'"};
            solver_given = true;
        } else if (arg == "--construction") {
            if (value == "fast") options.run_fast = true, options.run_literal = false;
            else if (value == "literal") options.run_fast = false, options.run_literal = true;
            else if (value == "both") options.run_fast = true, options.run_literal = true;
            else throw UsageError{"unknown construction '" + value + "'"};
        } else if (arg == "--repeats") {
            options.repeats = parse_count(arg, value);
            if (options.repeats == 0) throw UsageError{"--repeats must be at least 1"};
        } else if (arg == "--literal-repeats") {
            options.literal_repeats = parse_count(arg, value);
            if (*options.literal_repeats == 0) throw UsageError{"--literal-repeats must be at least 1"};
        } else if (arg == "--kmax") {
            options.probabilistic.kmax = parse_count(arg, value);
            options.ant_colony.kmax = options.probabilistic.kmax;
        } else if (arg == "--num-ants") {
            options.ant_colony.num_ants = parse_count(arg, value);
        } else if (arg == "--alpha") {
            options.ant_colony.alpha = parse_real(arg, value);
        } else if (arg == "--beta") {
            options.ant_colony.beta = parse_real(arg, value);
        } else if (arg == "--rho") {
            options.ant_colony.rho = parse_real(arg, value);
        } else if (arg == "--initial-pheromone") {
            options.ant_colony.initial_pheromone = parse_real(arg, value);
        } else {
            throw UsageError{"unknown option " + std::string(arg)};
        }
    }
    if (options.instance.empty()) throw UsageError{"no instance file given"};
    if (!solver_given) throw UsageError{"--solver is required"};
    return options;
}

// The instance file's contents, owned here; the Task is built from views over them.
struct InstanceBuffers {
    std::int64_t m = 0;
    std::int64_t n = 0;
    std::int64_t b_total = 0;
    std::vector<std::int64_t> c;
    std::vector<std::int64_t> b_ij;
    std::vector<double> omega;
};

InstanceBuffers read_instance(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw InputError{"cannot open '" + path + "'"};
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw InputError{"cannot read '" + path + "'"};

    constexpr std::size_t header_bytes = 3 * sizeof(std::int64_t);
    if (bytes.size() < header_bytes) throw InputError{"'" + path + "' is shorter than its header"};
    InstanceBuffers buffers;
    std::memcpy(&buffers.m, bytes.data(), sizeof(std::int64_t));
    std::memcpy(&buffers.n, bytes.data() + 8, sizeof(std::int64_t));
    std::memcpy(&buffers.b_total, bytes.data() + 16, sizeof(std::int64_t));
    if (buffers.m <= 0 || buffers.n <= 0 || buffers.m > (std::int64_t{1} << 24) ||
        buffers.n > (std::int64_t{1} << 24))
        throw InputError{"'" + path + "' has an implausible shape"};

    const auto cells = static_cast<std::size_t>(buffers.m) * static_cast<std::size_t>(buffers.n);
    const std::size_t expected = header_bytes + cells * (2 * sizeof(std::int64_t) + sizeof(double));
    if (bytes.size() != expected)
        throw InputError{"'" + path + "' holds " + std::to_string(bytes.size()) + " bytes, its header implies " +
                         std::to_string(expected)};

    const char* cursor = bytes.data() + header_bytes;
    auto take = [&](auto& vec) {
        vec.resize(cells);
        const std::size_t size = cells * sizeof(vec[0]);
        std::memcpy(vec.data(), cursor, size);
        cursor += size;
    };
    take(buffers.c);
    take(buffers.b_ij);
    take(buffers.omega);
    return buffers;
}

template <class T>
corvane::MatrixView<T> view_of(const std::vector<T>& data, std::int64_t rows, std::int64_t cols) {
    return {reinterpret_cast<const std::byte*>(data.data()), static_cast<std::uint64_t>(rows),
            static_cast<std::uint64_t>(cols), cols * static_cast<std::int64_t>(sizeof(T)),
            static_cast<std::int64_t>(sizeof(T))};
}

Task build_task(const InstanceBuffers& buffers) {
    const auto m = static_cast<std::uint64_t>(buffers.m);
    const auto n = static_cast<std::uint64_t>(buffers.n);
    auto made = corvane::make_task(m, n, corvane::take_matrix(m, n, view_of(buffers.c, buffers.m, buffers.n)),
                                   corvane::take_matrix(m, n, view_of(buffers.b_ij, buffers.m, buffers.n)),
                                   buffers.b_total,
                                   corvane::take_matrix(m, n, view_of(buffers.omega, buffers.m, buffers.n)));
    if (auto* message = std::get_if<corvane::ValidationMessage>(&made))
        throw InputError{"invalid instance: " + std::string(*message)};
    return std::get<Task>(std::move(made));
}

void check_solution(const Task& task, const Solution& solution) {
    const auto& a = solution.assignment;
    if (a.rows != task.m || a.cols != task.n || a.size() != task.c.size())
        throw WrongResult{"assignment has the wrong shape"};
    std::int64_t used = 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a.data[k] != 0 && a.data[k] != 1) throw WrongResult{"assignment entry is neither 0 nor 1"};
        if (a.data[k] == 1 && !corvane::fits_budget(used, task.b_ij.data[k], task.b_total))
            throw WrongResult{"selection exceeds the budget"};
        if (a.data[k] == 1) used += task.b_ij.data[k];
    }
    const double expected = corvane::selection_score(task, a);
    const double tolerance = 1e-9 * std::max(1.0, std::abs(expected));
    if (!(std::abs(solution.score - expected) <= tolerance))
        throw WrongResult{"reported score does not match the selection"};
}

using Clock = std::chrono::steady_clock;

struct Measurements {
    std::vector<double> seconds;
    std::vector<double> scores;
};

template <class Parameters>
void time_once(const Parameters& parameters, const Task& task, bool literal, Measurements& into) {
    const auto start = Clock::now();
    Solution solution = literal ? corvane::solve_literally(parameters, task) : corvane::solve(parameters, task);
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    check_solution(task, solution);
    into.seconds.push_back(elapsed.count());
    into.scores.push_back(solution.score);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t half = values.size() / 2;
    return values.size() % 2 == 1 ? values[half] : 0.5 * (values[half - 1] + values[half]);
}

std::string number(double value) {
    if (!std::isfinite(value)) return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (static_cast<unsigned char>(ch) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(ch));
            out += escaped;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string json_array(const std::vector<double>& values) {
    std::string out = "[";
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (k != 0) out += ',';
        out += number(values[k]);
    }
    out += ']';
    return out;
}

std::string json_measurements(const Measurements& m) {
    return "{\"times_s\":" + json_array(m.seconds) + ",\"scores\":" + json_array(m.scores) +
           ",\"median_s\":" + number(median(m.seconds)) +
           ",\"min_s\":" + number(*std::min_element(m.seconds.begin(), m.seconds.end())) +
           ",\"median_score\":" + number(median(m.scores)) + "}";
}

std::string json_parameters(const Options& options) {
    if (options.solver == SolverKind::probabilistic)
        return "{\"kmax\":" + std::to_string(options.probabilistic.kmax) + "}";
    const AntColonyParameters& p = options.ant_colony;
    return "{\"num_ants\":" + std::to_string(p.num_ants) + ",\"kmax\":" + std::to_string(p.kmax) +
           ",\"alpha\":" + number(p.alpha) + ",\"beta\":" + number(p.beta) + ",\"rho\":" + number(p.rho) +
           ",\"initial_pheromone\":" + number(p.initial_pheromone) + "}";
}

int run(const Options& options) {
    const InstanceBuffers buffers = read_instance(options.instance);
    const Task task = build_task(buffers);
    // Start the worker pool before any clock runs.
    const std::uint64_t workers = corvane::worker_count();

    Measurements fast;
    Measurements literal;
    const std::uint64_t fast_repeats = options.run_fast ? options.repeats : 0;
    const std::uint64_t literal_repeats =
        options.run_literal ? options.literal_repeats.value_or(options.repeats) : 0;
    // Interleaved, so a change in machine load hits both constructions alike.
    for (std::uint64_t r = 0; r < std::max(fast_repeats, literal_repeats); ++r) {
        for (bool use_literal : {false, true}) {
            if (r >= (use_literal ? literal_repeats : fast_repeats)) continue;
            Measurements& into = use_literal ? literal : fast;
            if (options.solver == SolverKind::probabilistic)
                time_once(options.probabilistic, task, use_literal, into);
            else
                time_once(options.ant_colony, task, use_literal, into);
        }
    }

    std::string line = "{\"instance\":" + json_string(options.instance) + ",\"m\":" + std::to_string(buffers.m) +
                       ",\"n\":" + std::to_string(buffers.n) + ",\"b_total\":" + std::to_string(buffers.b_total) +
                       ",\"solver\":\"" +
                       (options.solver == SolverKind::probabilistic ? "probabilistic" : "ant-colony") +
                       "\",\"parameters\":" + json_parameters(options) + ",\"workers\":" + std::to_string(workers) +
                       ",\"repeats\":" + std::to_string(fast_repeats) +
                       ",\"literal_repeats\":" + std::to_string(literal_repeats);
    if (options.run_fast) line += ",\"fast\":" + json_measurements(fast);
    if (options.run_literal) line += ",\"literal\":" + json_measurements(literal);
    if (options.run_fast && options.run_literal)
        line += ",\"ratio\":" + number(median(literal.seconds) / median(fast.seconds));
    line += "}\n";
    std::fputs(line.c_str(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(parse_options(argc, argv));
    } catch (const UsageError& error) {
        std::fprintf(stderr, "corvane_bench: %s\n%s", error.message.c_str(), usage_text.data());
        return 2;
    } catch (const InputError& error) {
        std::fprintf(stderr, "corvane_bench: %s\n", error.message.c_str());
        return 2;
    } catch (const WrongResult& error) {
        std::fprintf(stderr, "corvane_bench: wrong result: %s\n", error.message.c_str());
        return 1;
    } catch (const corvane::InternalFailure& failure) {
        // fail() has already written its diagnostic line.
        return 3;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "corvane_bench: %s\n", error.what());
        return 3;
    }
}
