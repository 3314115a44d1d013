#include "platform.hpp"

#include <cstdlib>
#include <limits>

#if defined(_WIN32)
#include <algorithm>
#include <bit>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on
#else
#include <pthread.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#else
#include <cerrno>

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#endif
#endif

#include "failure.hpp"

namespace corvane::platform {

#if defined(_WIN32)

std::uint64_t current_thread_id() { return ::GetCurrentThreadId(); }

void os_random_bytes(std::span<std::byte> buffer) {
    while (!buffer.empty()) {
        const auto chunk =
            static_cast<ULONG>(std::min<std::size_t>(buffer.size(), std::numeric_limits<ULONG>::max()));
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(buffer.data()), chunk,
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            fail("the operating system's random source failed");
        }
        buffer = buffer.subspan(chunk);
    }
}

std::uint64_t logical_processor_count() {
    // An affinity mask covers one processor group of at most 64 processors;
    // where there are several groups a process may be scheduled on all of
    // them, so the mask would undercount.
    if (::GetActiveProcessorGroupCount() == 1) {
        DWORD_PTR process_mask = 0;
        DWORD_PTR system_mask = 0;
        if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) != 0 &&
            process_mask != 0) {
            return static_cast<std::uint64_t>(std::popcount(process_mask));
        }
    }
    return ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
}

std::uint64_t memory_capacity() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (::GlobalMemoryStatusEx(&status) == 0) return 0;
    // The commit limit already counts physical memory as well as the page
    // files: the counterpart of memory plus swap.
    return std::max<std::uint64_t>(status.ullTotalPhys, status.ullTotalPageFile);
}

std::optional<std::string> environment_variable(const char* name) {
    DWORD size = ::GetEnvironmentVariableA(name, nullptr, 0);  // 0: unset
    std::string value;
    while (size != 0) {
        value.resize(size);
        const DWORD length = ::GetEnvironmentVariableA(name, value.data(), size);
        if (length < size) {
            value.resize(length);
            return value;
        }
        size = length;  // lengthened meanwhile: the size it needs now
    }
    return std::nullopt;
}

// There is no fork() to survive.
void at_fork_child(void (*)()) {}

#else  // POSIX: Linux and macOS

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

}  // namespace

#if defined(__APPLE__)

std::uint64_t current_thread_id() {
    std::uint64_t id = 0;
    ::pthread_threadid_np(nullptr, &id);
    return id;
}

// Never fails, and needs no file descriptor.
void os_random_bytes(std::span<std::byte> buffer) { ::arc4random_buf(buffer.data(), buffer.size()); }

namespace {

template <class T>
bool read_sysctl(const char* name, T& value) {
    std::size_t size = sizeof(value);
    return ::sysctlbyname(name, &value, &size, nullptr, 0) == 0 && size == sizeof(value);
}

}  // namespace

// macOS lets a process be bound to no subset of processors, so every logical
// processor is available to it.
std::uint64_t logical_processor_count() {
    int count = 0;
    if (read_sysctl("hw.logicalcpu", count) && count > 0) return static_cast<std::uint64_t>(count);
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::uint64_t>(online) : 0;
}

std::uint64_t memory_capacity() {
    std::uint64_t memory = 0;
    if (!read_sysctl("hw.memsize", memory)) return 0;
    // Swap files come and go with demand; count what exists now.
    xsw_usage swap{};
    return read_sysctl("vm.swapusage", swap) ? saturating_add(memory, swap.xsu_total) : memory;
}

#else  // Linux

std::uint64_t current_thread_id() { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

namespace {

// Only when getrandom() is missing: kernels before 3.17, or headers that
// predate it (the glibc wrapper itself is newer than the oldest glibc we
// support, so the system call is made directly).
void read_dev_urandom(std::span<std::byte> buffer) {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("the operating system's random source failed");
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ::close(fd);
            fail("the operating system's random source failed");
        }
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
}

}  // namespace

void os_random_bytes(std::span<std::byte> buffer) {
#if defined(SYS_getrandom)
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const long got = ::syscall(SYS_getrandom, buffer.data() + filled, buffer.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOSYS) return read_dev_urandom(buffer.subspan(filled));
            fail("the operating system's random source failed");
        }
        filled += static_cast<std::size_t>(got);
    }
#else
    read_dev_urandom(buffer);
#endif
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
    const auto units = saturating_add(info.totalram, info.totalswap);
    return units > std::numeric_limits<std::uint64_t>::max() / unit
               ? std::numeric_limits<std::uint64_t>::max()
               : units * unit;
}

#endif

std::optional<std::string> environment_variable(const char* name) {
    // Read once, when the worker pool starts; nothing in the core sets variables.
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void at_fork_child(void (*handler)()) {
    if (::pthread_atfork(nullptr, nullptr, handler) != 0) fail("pthread_atfork failed");
}

#endif

}  // namespace corvane::platform
