// The threads of the program and their locks, in one place: every pipeline
// (the archive and restore workers, the lanes of deferred output, the
// background sync, the copying of floppy images, the release of the
// directory watch) starts, stops and locks through these.
//
// - A Crew is a fixed array of threads running one body. start() starts as
//   many as asked and the host gives (and the start limit allows); a
//   thread that cannot be started means a smaller crew, never an
//   exception or a leak, and a crew of none means the caller does the work
//   itself. finish(), also run by the destructor, is the one way out: it
//   tells the bodies to stop and joins every thread.
// - Beside runs one piece of work on a thread of its own, or right away on
//   the caller's when none can be started.
// - Mutex, Hold and Condition are std::mutex and std::condition_variable
//   annotated for Clang's thread-safety analysis (-Wthread-safety): what a
//   lock guards is declared with GUARDED_BY, a function that expects it
//   held with REQUIRES, and the analysis checks every access.
//
// It needs nothing of the host beyond the standard thread library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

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

namespace engine {

// ---------------------------------------------------------------- locks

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
    // False when `ms` milliseconds passed first (or on a spurious wake-up).
    bool wait_ms(Hold& hold, unsigned ms);
    void notify_one() { cv_.notify_one(); }
    void notify_all() { cv_.notify_all(); }

  private:
    std::condition_variable cv_;
};

// ---------------------------------------------------------------- crews

// The most threads of one crew.
constexpr int MAX_CREW = 16;

// A test seam: from now on at most `count` threads start in any one crew
// (-1: as many as the host gives), as if the host refused the others.
void set_start_limit(int count);

class Crew {
  public:
    // Runs on each thread of the crew, `index` its place (0 to size()-1).
    using Body = void (*)(void* context, int index);
    // Makes every body return soon (it stops what they wait on); none when
    // the bodies end by themselves.
    using Stop = void (*)(void* context);

    // `alive` (optional) counts the crew's threads that have started and
    // not yet ended, for the user to show.
    Crew(Body body, Stop stop, void* context, std::atomic<int>* alive = nullptr)
        : body_(body), stop_(stop), context_(context), alive_(alive ? alive : &own_alive_) {}
    ~Crew() { finish(); }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    // Starts threads until the crew has `count` (at most MAX_CREW and the
    // start limit); how many it has. A thread the host refuses ends the
    // starting there.
    int start(int count);
    int size() const { return started_; }
    // The one way out: stop(context) if any thread runs, then every thread
    // joined. Safe to call again; the crew may be started anew afterwards.
    void finish();

  private:
    static void run(Crew* crew, int index);
    Body body_;
    Stop stop_;
    void* context_;
    std::atomic<int> own_alive_{0};
    std::atomic<int>* alive_;
    int started_ = 0;
    std::thread threads_[MAX_CREW];
};

// Runs work(context) once, on a thread of its own when one can be started
// (beside what the caller does meanwhile), else right away on the caller's
// thread; wait(), also run by the destructor, returns once it has run.
class Beside {
  public:
    using Work = void (*)(void* context);
    Beside(Work work, void* context);
    ~Beside() { wait(); }
    void wait() { crew_.finish(); }
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;

  private:
    static void body(void* self, int);
    Work work_;
    void* context_;
    Crew crew_;
};

} // namespace engine
