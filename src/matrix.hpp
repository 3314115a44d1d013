// Dense row-major matrix, the one container of the core, and a view of a
// foreign one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "failure.hpp"
#include "platform.hpp"

namespace corvane {

/// Number of elements of a rows x cols matrix of elem_size-byte elements;
/// fails when the count or the byte size leaves the signed 64-bit range.
[[nodiscard]] inline std::size_t checked_element_count(std::uint64_t rows, std::uint64_t cols,
                                                       std::uint64_t elem_size) {
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (cols != 0 && rows > limit / cols) fail("matrix element count out of range");
    const std::uint64_t count = rows * cols;
    if (elem_size != 0 && count > limit / elem_size) fail("matrix byte size out of range");
    if (count > std::numeric_limits<std::size_t>::max()) fail("matrix does not fit the address space");
    return static_cast<std::size_t>(count);
}

/// Whether `count` objects of `size` bytes could be held at once: false when
/// they exceed the machine's memory and swap. Checked before allocating what
/// a caller sized, because where memory is overcommitted such an allocation
/// succeeds and only writing to it fails, by killing the process.
[[nodiscard]] inline bool fits_in_memory(std::uint64_t count, std::uint64_t size) {
    // Most requests are small; they skip the system call.
    constexpr std::uint64_t surely_fits = std::uint64_t{1} << 28;
    if (size == 0 || count <= surely_fits / size) return true;
    static const std::uint64_t capacity = platform::memory_capacity();
    // Unknown capacity: the allocation itself is the only test left.
    return capacity == 0 || count <= capacity / size;
}

template <class T>
struct Matrix {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::vector<T> data;

    Matrix() = default;
    Matrix(std::uint64_t rows_, std::uint64_t cols_, T fill = T{})
        : rows(rows_), cols(cols_), data(checked_element_count(rows_, cols_, sizeof(T)), fill) {}

    [[nodiscard]] T& operator()(std::uint64_t i, std::uint64_t j) {
        return data[static_cast<std::size_t>(i * cols + j)];
    }
    [[nodiscard]] const T& operator()(std::uint64_t i, std::uint64_t j) const {
        return data[static_cast<std::size_t>(i * cols + j)];
    }
    [[nodiscard]] std::size_t size() const { return data.size(); }
};

using IntMatrix = Matrix<std::int64_t>;
using RealMatrix = Matrix<double>;

/// Read-only view of a foreign 2-D array with arbitrary byte strides.
template <class T>
struct MatrixView {
    const std::byte* data = nullptr;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::int64_t row_stride = 0;  ///< bytes between rows, may be negative or zero
    std::int64_t col_stride = 0;  ///< bytes between columns, may be negative or zero

    [[nodiscard]] T operator()(std::uint64_t i, std::uint64_t j) const {
        T value;
        // memcpy because foreign arrays need not be aligned
        std::memcpy(
            &value,
            data + static_cast<std::int64_t>(i) * row_stride + static_cast<std::int64_t>(j) * col_stride,
            sizeof(T));
        return value;
    }
};

/// A copy of the viewed values, row-major.
template <class T>
[[nodiscard]] Matrix<T> copy_of(const MatrixView<T>& view) {
    Matrix<T> copy(view.rows, view.cols);
    if (copy.data.empty()) return copy;  // however many rows or columns: nothing to visit
    for (std::uint64_t i = 0; i < view.rows; ++i)
        for (std::uint64_t j = 0; j < view.cols; ++j) copy(i, j) = view(i, j);
    return copy;
}

}  // namespace corvane
