// The host boundary: owned references, argument binding and conversion, and
// the mapping of every outcome onto a host result or a host exception.
// Only this unit and boundary.cpp include Python.h.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <utility>

namespace corvane::boundary {

/// Move-only owner of one strong reference.
class PyRef {
public:
    PyRef() = default;
    explicit PyRef(PyObject* owned) : object_(owned) {}
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        Py_XSETREF(object_, std::exchange(other.object_, nullptr));
        return *this;
    }
    ~PyRef() { Py_XDECREF(object_); }

    [[nodiscard]] PyObject* get() const { return object_; }
    /// Hands the reference to the caller.
    [[nodiscard]] PyObject* release() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
};

/// Thrown after a host exception has been set; the call guard returns NULL.
struct HostError {};

/// Throws HostError when a C-API call reported failure by returning NULL.
PyObject* checked(PyObject* result);

/// The fixed parameter list of one constructor or method.
struct Signature {
    const char* call_name;               ///< e.g. "Task.__new__"
    std::span<const char* const> names;  ///< parameter names in order
    std::size_t required;                ///< leading parameters without default
};

/// Borrowed argument per parameter, nullptr where absent.
struct BoundArguments {
    static constexpr std::size_t capacity = 6;
    PyObject* values[capacity] = {};
};

/// Binds a tp_new style call (tuple and dict).
[[nodiscard]] BoundArguments bind(const Signature& signature, PyObject* args, PyObject* kwargs);

/// Binds a vector call (array, positional count, keyword names).
[[nodiscard]] BoundArguments bind(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);

[[nodiscard]] std::uint64_t to_uint64(PyObject* value, const char* name);
[[nodiscard]] std::int64_t to_int64(PyObject* value, const char* name);
[[nodiscard]] double to_double(PyObject* value, const char* name);

}  // namespace corvane::boundary
