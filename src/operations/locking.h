// The lock of the parallel operations, annotated for Clang's thread-safety
// analysis (-Wthread-safety): what a lock guards is declared with
// GUARDED_BY, a function that expects it held with REQUIRES, and the
// analysis checks every access. Other compilers see plain std::mutex and
// std::condition_variable.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace operations_detail {

class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    std::mutex& native() { return m_; }

  private:
    std::mutex m_;
};

// Holds a Mutex from its construction to its end; unlock() and lock()
// give it up and take it again in between.
class SCOPED_CAPABILITY Hold {
  public:
    explicit Hold(Mutex& m) ACQUIRE(m) : lock_(m.native()) {}
    ~Hold() RELEASE() {}
    void lock() ACQUIRE() { lock_.lock(); }
    void unlock() RELEASE() { lock_.unlock(); }
    std::unique_lock<std::mutex>& native() { return lock_; }

  private:
    std::unique_lock<std::mutex> lock_;
};

// A condition to wait for while holding a Mutex; the wait gives the mutex
// up and has it again when it returns, as the analysis assumes. The waits
// are written as loops over the condition in the function that holds the
// lock (`while (!ready) c.wait(hold);`), where the analysis sees the lock.
class Condition {
  public:
    void wait(Hold& hold) { cv_.wait(hold.native()); }
    void notify_one() { cv_.notify_one(); }
    void notify_all() { cv_.notify_all(); }

  private:
    std::condition_variable cv_;
};

} // namespace operations_detail
