// The engine of the program's threads: a crew has as many threads as the
// start limit and the host give, every way out of it (finish, an exception
// unwinding) stops and joins threads that wait on a queue, work beside the
// caller runs here when no thread can start; and its users go on correctly
// whatever the number of threads they get (the output lanes: none, fewer
// than asked, all).
#include "platform/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dos.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

// Sets the start limit for one test and takes it away afterwards.
struct StartLimit {
    explicit StartLimit(int count) { engine::set_start_limit(count); }
    ~StartLimit() { engine::set_start_limit(-1); }
};

// Threads that wait at a gate until the crew is stopped, noting who they
// are and on which thread they ran.
struct Gate {
    engine::Mutex lock;
    engine::Condition opened;
    bool open GUARDED_BY(lock) = false;
    int ran[engine::MAX_CREW] GUARDED_BY(lock) = {};
    std::thread::id where[engine::MAX_CREW] GUARDED_BY(lock);

    static void body(void* self, int index) {
        Gate& g = *static_cast<Gate*>(self);
        engine::Hold hold(g.lock);
        ++g.ran[index];
        g.where[index] = std::this_thread::get_id();
        while (!g.open)
            g.opened.wait(hold);
    }
    static void stop(void* self) {
        Gate& g = *static_cast<Gate*>(self);
        engine::Hold hold(g.lock);
        g.open = true;
        g.opened.notify_all();
    }
};

TEST(Engine, ACrewHasAsManyThreadsAsTheStartLimitAndTheHostGive) {
    struct Case {
        int limit;
        int asked;
        int started;
    };
    const Case cases[] = {{0, 5, 0},  {1, 5, 1}, {3, 5, 3},
                          {-1, 5, 5}, {7, 2, 2}, {-1, engine::MAX_CREW + 4, engine::MAX_CREW}};
    for (const Case& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + ", asked " + std::to_string(c.asked));
        StartLimit limit(c.limit);
        Gate gate;
        std::atomic<int> alive{0};
        engine::Crew crew(Gate::body, Gate::stop, &gate, &alive);
        EXPECT_EQ(crew.start(c.asked), c.started);
        EXPECT_EQ(crew.size(), c.started);
        // Asking again for no more starts none.
        EXPECT_EQ(crew.start(c.asked), c.started);
        // Every thread is there, waiting at the gate, until the crew ends.
        EXPECT_EQ(alive.load(), c.started);
        crew.finish();
        EXPECT_EQ(alive.load(), 0);
        EXPECT_EQ(crew.size(), 0);
        engine::Hold hold(gate.lock);
        for (int i = 0; i < engine::MAX_CREW; ++i) {
            EXPECT_EQ(gate.ran[i], i < c.started ? 1 : 0) << "thread " << i;
            if (i < c.started) {
                EXPECT_NE(gate.where[i], std::this_thread::get_id());
            }
        }
    }
}

// A bounded queue of numbers, as the pipelines have them: producers wait
// for room, consumers for numbers, and stop() ends every wait.
struct Queue {
    static constexpr int SIZE = 4;
    engine::Mutex lock;
    engine::Condition room, ready;
    int items[SIZE] GUARDED_BY(lock) = {};
    int count GUARDED_BY(lock) = 0;
    bool stopped GUARDED_BY(lock) = false;
    int pushed GUARDED_BY(lock) = 0;
    int popped GUARDED_BY(lock) = 0;

    static void produce(void* self, int index) {
        Queue& q = *static_cast<Queue*>(self);
        engine::Hold hold(q.lock);
        for (int n = 0;; ++n) {
            while (!q.stopped && q.count == SIZE)
                q.room.wait(hold);
            if (q.stopped) return;
            q.items[q.count++] = index * 1000 + n;
            ++q.pushed;
            q.ready.notify_one();
        }
    }
    static void consume(void* self, int) {
        Queue& q = *static_cast<Queue*>(self);
        engine::Hold hold(q.lock);
        for (;;) {
            while (!q.stopped && q.count == 0)
                q.ready.wait(hold);
            if (q.stopped) return;
            --q.count;
            ++q.popped;
            q.room.notify_one();
        }
    }
    static void stop(void* self) {
        Queue& q = *static_cast<Queue*>(self);
        engine::Hold hold(q.lock);
        q.stopped = true;
        q.room.notify_all();
        q.ready.notify_all();
    }
};

TEST(Engine, EveryWayOutOfACrewEndsThreadsThatWaitOnAQueue) {
    // Producers alone fill the queue and wait for room; consumers alone
    // wait for numbers; both together run until they are stopped.
    struct Case {
        const char* what;
        int producers;
        int consumers;
        bool by_exception;
    };
    const Case cases[] = {{"producers waiting for room", 3, 0, false},
                          {"consumers waiting for numbers", 0, 3, false},
                          {"both at work", 2, 2, false},
                          {"both at work, ended by an exception", 2, 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Queue q;
        std::atomic<int> alive{0};
        try {
            engine::Crew producers(Queue::produce, Queue::stop, &q, &alive);
            engine::Crew consumers(Queue::consume, Queue::stop, &q, &alive);
            ASSERT_EQ(producers.start(c.producers), c.producers);
            ASSERT_EQ(consumers.start(c.consumers), c.consumers);
            // Until the producers have filled the queue once.
            for (;;) {
                engine::Hold hold(q.lock);
                if (c.producers == 0 || q.pushed >= Queue::SIZE) break;
                hold.unlock();
                std::this_thread::yield();
            }
            if (c.by_exception) throw std::runtime_error("the run ends");
            producers.finish();
            consumers.finish();
        } catch (const std::runtime_error&) {
            EXPECT_TRUE(c.by_exception);
        }
        EXPECT_EQ(alive.load(), 0);
        engine::Hold hold(q.lock);
        EXPECT_TRUE(q.stopped);
        EXPECT_EQ(q.pushed - q.popped, q.count);
        if (c.producers > 0 && c.consumers == 0) {
            EXPECT_EQ(q.count, Queue::SIZE);
        }
    }
}

TEST(Engine, WorkBesideTheCallerRunsHereWhenNoThreadCanStart) {
    for (int limit : {0, 1, -1}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        StartLimit set(limit);
        struct Note {
            std::atomic<bool> ran{false};
            std::thread::id where;
        } note;
        engine::Beside beside(
            [](void* n) {
                Note& note = *static_cast<Note*>(n);
                note.where = std::this_thread::get_id();
                note.ran = true;
            },
            &note);
        if (limit == 0) {
            EXPECT_TRUE(note.ran.load()) << "it must have run before the caller goes on";
        }
        beside.wait();
        EXPECT_TRUE(note.ran.load());
        if (limit == 0) {
            EXPECT_EQ(note.where, std::this_thread::get_id());
        } else {
            EXPECT_NE(note.where, std::this_thread::get_id());
        }
    }
}

// ---------------------------------------------------------------- the output lanes

struct Failure {
    std::string path;
    dos::OutputFailure failure;
};
std::vector<Failure> g_failures;

void note_failure(void*, const char* dos_path, dos::OutputFailure failure, uint8_t, int) {
    g_failures.push_back({dos_path, failure});
}

class EngineLanes : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        fresh_program();
        g_failures.clear();
        ASSERT_TRUE(dos::map_drive('C', c.path().c_str()));
        engine::set_start_limit(GetParam());
    }
    void TearDown() override {
        dos::finish_deferred(nullptr, nullptr);
        dos::set_deferred_creation(false);
        engine::set_start_limit(-1);
    }
    // Writes `data` to a new file with a small buffer, so that it goes
    // out in many pieces, stamps and commits it; whether its writes were
    // deferred.
    static bool write(const char* path, const std::string& data, bool* deferred) {
        dos::Stream* s = dos::create_output(path, dos::OUTPUT_REPLACE, nullptr);
        if (!s) return false;
        *deferred = dos::defer_writes(s);
        static uint8_t buffer[1000];
        dos::set_buffer(s, buffer, sizeof buffer);
        dos::write_block(s, data.data(), data.size());
        if (!dos::set_time_date(s, uint16_t(10 << 11), uint16_t((1998 - 1980) << 9 | 3 << 5 | 15)))
            return false;
        return dos::commit_output(s, dos::ATTR_ARCHIVE);
    }
    TempDir c;
};

TEST_P(EngineLanes, FilesComeOutAsWrittenWithAnyNumberOfLanes) {
    // Made in the background where the host allows it and a lane runs,
    // else on this thread.
    const bool background = dos::set_deferred_creation(true);
    std::vector<std::string> contents;
    for (int i = 0; i < 80; ++i)
        contents.push_back(random_bytes(size_t(i % 9 == 0 ? 200000 : 50 * i), uint32_t(i + 3)));
    for (size_t i = 0; i < contents.size(); ++i) {
        const std::string path = "C:\\F" + std::to_string(i) + ".DAT";
        bool deferred = false;
        ASSERT_TRUE(write(path.c_str(), contents[i], &deferred)) << path;
        // No lane: nothing is deferred, and the stream writes directly.
        EXPECT_EQ(deferred, GetParam() != 0) << path;
        if (!background) continue;
        // A file made in the background, or here, is there at once for the
        // next one of its name.
        dos::OutputFailure failure = dos::OutputFailure::None;
        EXPECT_EQ(dos::create_output(path.c_str(), 0, &failure), nullptr) << path;
        EXPECT_EQ(failure, dos::OutputFailure::Exists) << path;
    }
    EXPECT_TRUE(dos::finish_deferred(note_failure, nullptr));
    EXPECT_TRUE(g_failures.empty());
    std::set<std::string> names;
    for (size_t i = 0; i < contents.size(); ++i) {
        const std::string name = "F" + std::to_string(i) + ".DAT";
        names.insert(name);
        EXPECT_EQ(read_file(c / name), contents[i]) << name;
        struct stat st;
        ASSERT_EQ(stat((c / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, dos::dos_to_unix_time(uint16_t(10 << 11),
                                                     uint16_t((1998 - 1980) << 9 | 3 << 5 | 15)));
    }
    EXPECT_EQ(names_in(c.path()), names);
}

// With at least one lane: without any, every file is written directly and
// its failure is the direct writing's.
class EngineLanesFailures : public EngineLanes {};

TEST_P(EngineLanesFailures, ReachTheCallerInTheOrderTheFilesWereGiven) {
    // The host refuses bytes beyond 4096 of a file, as a full disk would.
    std::optional<FileSizeLimit> limit(std::in_place, 4096);

    // Big files after small ones and far apart, so that with several lanes
    // a later one may fail before an earlier one.
    std::vector<std::string> big, fits;
    bool written = true;
    for (int i = 0; i < 40; ++i) {
        const bool too_big = i % 7 == 3;
        const std::string path = "C:\\N" + std::to_string(i) + ".DAT";
        (too_big ? big : fits).push_back(path);
        bool deferred = false;
        written =
            write(path.c_str(), std::string(too_big ? 9000 + 100 * i : 40 * i, 'x'), &deferred) &&
            deferred && written;
    }
    const bool none = dos::finish_deferred(note_failure, nullptr);
    limit.reset();

    EXPECT_TRUE(written) << "a deferred file is given over whole";
    EXPECT_FALSE(none);
    ASSERT_EQ(g_failures.size(), big.size());
    for (size_t i = 0; i < big.size(); ++i) {
        EXPECT_EQ(g_failures[i].path, big[i]);
        EXPECT_EQ(g_failures[i].failure, dos::OutputFailure::DiskFull);
    }
    std::set<std::string> kept;
    for (const std::string& path : fits)
        kept.insert(path.substr(3));
    EXPECT_EQ(names_in(c.path()), kept);
}

std::string lanes_name(const ::testing::TestParamInfo<int>& info) {
    return info.param < 0 ? std::string("AllLanes") : "Lanes" + std::to_string(info.param);
}
INSTANTIATE_TEST_SUITE_P(StartLimits, EngineLanes, ::testing::Values(0, 1, 2, -1), lanes_name);
INSTANTIATE_TEST_SUITE_P(StartLimits, EngineLanesFailures, ::testing::Values(1, 2, -1), lanes_name);

} // namespace
