#include "platform.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include <pthread.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "failure.hpp"

namespace corvane::platform {

std::uint64_t current_thread_id() { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

void os_random_bytes(std::span<std::byte> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t got = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail("the operating system's random source failed");
        }
        filled += static_cast<std::size_t>(got);
    }
}

std::uint64_t logical_processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::uint64_t>(count);
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::uint64_t>(online) : 0;
}

std::uint64_t memory_capacity() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return 0;
    const auto unit = static_cast<std::uint64_t>(info.mem_unit == 0 ? 1 : info.mem_unit);
    const auto units = static_cast<std::uint64_t>(info.totalram) + static_cast<std::uint64_t>(info.totalswap);
    return units > std::numeric_limits<std::uint64_t>::max() / unit
               ? std::numeric_limits<std::uint64_t>::max()
               : units * unit;
}

std::optional<std::string> environment_variable(const char* name) {
    // Read once, when the worker pool starts; nothing in the core sets variables.
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void at_fork_child(void (*handler)()) {
    if (::pthread_atfork(nullptr, nullptr, handler) != 0) fail("pthread_atfork failed");
}

}  // namespace corvane::platform
