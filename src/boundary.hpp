// The host boundary: owned references, argument binding and conversion, and
// the mapping of every outcome onto a host result or a host exception.
// Only this unit and boundary.cpp include Python.h.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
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

/// Thrown once a host exception is set: the call guard returns NULL with it.
struct HostExceptionSet {};

/// Throws HostExceptionSet when a C-API call reported failure by returning NULL.
PyObject* checked(PyObject* result);

/// A parameter list seen without its length, as the binding code reads it.
struct ParameterList {
    const char* call_name;                ///< e.g. "Task.__new__"
    std::span<const char* const> names;  ///< parameter names in order
    std::size_t required;                ///< leading parameters without default
};

/// The fixed parameter list of one constructor or method.
template <std::size_t N>
struct Signature {
    const char* call_name;
    std::array<const char*, N> names;
    std::size_t required;

    [[nodiscard]] ParameterList list() const { return {call_name, names, required}; }
};

/// Borrowed argument per parameter, in parameter order; nullptr where absent.
/// Callers name them with a structured binding.
template <std::size_t N>
using BoundArguments = std::array<PyObject*, N>;

namespace detail {
void bind_into(const ParameterList& parameters, std::span<PyObject*> bound, PyObject* args, PyObject* kwargs);
void bind_into(const ParameterList& parameters, std::span<PyObject*> bound, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames);
}  // namespace detail

/// Binds a tp_new style call (tuple and dict).
template <std::size_t N>
[[nodiscard]] BoundArguments<N> bind(const Signature<N>& signature, PyObject* args, PyObject* kwargs) {
    BoundArguments<N> bound{};
    detail::bind_into(signature.list(), bound, args, kwargs);
    return bound;
}

/// Binds a vector call (array, positional count, keyword names).
template <std::size_t N>
[[nodiscard]] BoundArguments<N> bind(const Signature<N>& signature, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
    BoundArguments<N> bound{};
    detail::bind_into(signature.list(), bound, args, nargs, kwnames);
    return bound;
}

[[nodiscard]] std::uint64_t to_uint64(PyObject* value, const char* name);
[[nodiscard]] std::int64_t to_int64(PyObject* value, const char* name);
[[nodiscard]] double to_double(PyObject* value, const char* name);

}  // namespace corvane::boundary
