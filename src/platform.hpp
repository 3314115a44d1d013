// The few operating-system calls the core makes, kept in one place, with a
// branch each for Linux, macOS and Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace corvane::platform {

/// The operating system's id of the calling thread, for diagnostics.
[[nodiscard]] std::uint64_t current_thread_id();

/// Fills the buffer from the operating system's cryptographic random source.
void os_random_bytes(std::span<std::byte> buffer);

/// Logical processors this process may run on (its affinity mask where the
/// platform reports one), or 0 when the number cannot be obtained.
[[nodiscard]] std::uint64_t logical_processor_count();

/// Physical memory plus swap space (on Windows the commit limit) in bytes, or
/// 0 when it cannot be obtained.
[[nodiscard]] std::uint64_t memory_capacity();

/// The value of an environment variable, or nothing when it is unset.
[[nodiscard]] std::optional<std::string> environment_variable(const char* name);

/// Registers a function to run in the child process after fork(); does
/// nothing where there is no fork() (Windows).
void at_fork_child(void (*handler)());

}  // namespace corvane::platform
