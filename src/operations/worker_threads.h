// What the parallel operations share about their worker threads: how many
// to start, and starting them.
#pragma once

#include <atomic>
#include <system_error>
#include <thread>

namespace operations_detail {

// The host's hardware threads, at least 1 and at most `max`.
inline int default_worker_count(int max) {
    unsigned n = std::thread::hardware_concurrency();
    if (n < 1) n = 1;
    if (n > unsigned(max)) n = unsigned(max);
    return int(n);
}

// Starts threads[started..count) running body(index), counting each in
// `alive` (the body counts itself out when it ends); returns how many are
// started in all. A thread the host refuses ends the starting: the
// operation goes on with those there are.
inline int start_worker_threads(std::thread* threads, int started, int count, void (*body)(int),
                                std::atomic<int>& alive) {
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
