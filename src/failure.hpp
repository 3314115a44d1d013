// The one exception type for internal failures of the native code.
#pragma once

#include <exception>
#include <source_location>
#include <string>

namespace corvane {

/// An internal failure: a broken invariant, an impossible size, a weighted
/// choice over an infinite total. Carries its message and where it arose.
struct InternalFailure : std::exception {
    std::string message;
    std::source_location location;

    InternalFailure(std::string message, std::source_location location);
    [[nodiscard]] const char* what() const noexcept override;
};

/// Writes the diagnostic line (thread, source location, message) to standard
/// error at the moment of failure, then throws InternalFailure.
[[noreturn]] void fail(std::string message, std::source_location location = std::source_location::current());

}  // namespace corvane
