// Crews of threads and the one-off work beside the caller.
#include "platform/engine.h"

#include <chrono>
#include <new>
#include <system_error>

namespace engine {

namespace {

std::atomic<int> g_start_limit{-1};

} // namespace

bool Condition::wait_ms(Hold& hold, unsigned ms) {
    return cv_.wait_for(hold.native(), std::chrono::milliseconds(ms)) == std::cv_status::no_timeout;
}

void set_start_limit(int count) {
    g_start_limit.store(count);
}

void Crew::run(Crew* crew, int index) {
    crew->body_(crew->context_, index);
    crew->alive_->fetch_sub(1);
}

int Crew::start(int count) {
    if (count > MAX_CREW) count = MAX_CREW;
    const int limit = g_start_limit.load();
    if (limit >= 0 && count > limit) count = limit;
    while (started_ < count) {
        alive_->fetch_add(1);
        try {
            threads_[started_] = std::thread(run, this, started_);
        } catch (const std::system_error&) {
            // The host gives no more threads: the crew stays as it is.
            alive_->fetch_sub(1);
            break;
        } catch (const std::bad_alloc&) {
            // No memory for the thread's start: the same.
            alive_->fetch_sub(1);
            break;
        }
        ++started_;
    }
    return started_;
}

void Crew::finish() {
    if (started_ == 0) return;
    if (stop_) stop_(context_);
    for (int i = 0; i < started_; ++i)
        threads_[i].join();
    started_ = 0;
}

Beside::Beside(Work work, void* context)
    : work_(work), context_(context), crew_(body, nullptr, this) {
    if (crew_.start(1) == 0) work_(context_);
}

void Beside::body(void* self, int) {
    Beside& b = *static_cast<Beside*>(self);
    b.work_(b.context_);
}

} // namespace engine
