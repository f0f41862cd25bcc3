// What the parallel operations share about their worker threads: starting
// them.
#pragma once

#include <atomic>
#include <system_error>
#include <thread>

namespace operations_detail {

// At most this many worker threads start in an operation (-1: as many as
// the host gives); set_worker_start_limit sets it.
extern std::atomic<int> worker_start_limit;

// Starts threads[started..count) running body(index), counting each in
// `alive` (the body counts itself out when it ends); returns how many are
// started in all. A thread the host refuses ends the starting: the
// operation goes on with those there are.
inline int start_worker_threads(std::thread* threads, int started, int count, void (*body)(int),
                                std::atomic<int>& alive) {
    const int limit = worker_start_limit.load();
    if (limit >= 0 && count > limit) count = limit < started ? started : limit;
    for (; started < count; ++started) {
        alive.fetch_add(1);
        try {
            threads[started] = std::thread(body, started);
        } catch (const std::system_error&) {
            alive.fetch_sub(1);
            break;
        }
    }
    return started;
}

} // namespace operations_detail
