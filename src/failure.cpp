#include "failure.hpp"

#include <cstdio>
#include <utility>

#include "platform.hpp"

namespace corvane {

InternalFailure::InternalFailure(std::string message_, std::source_location location_)
    : message(std::move(message_)), location(location_) {}

const char* InternalFailure::what() const noexcept { return message.c_str(); }

void fail(std::string message, std::source_location location) {
    // Written now rather than at the boundary: a worker's failure reaches the
    // host only after the whole parallel map has drained.
    std::fprintf(stderr, "corvane: internal failure on thread %llu at %s:%u (%s): %s\n",
                 static_cast<unsigned long long>(platform::current_thread_id()), location.file_name(),
                 static_cast<unsigned>(location.line()), location.function_name(), message.c_str());
    std::fflush(stderr);
    throw InternalFailure(std::move(message), location);
}

}  // namespace corvane
