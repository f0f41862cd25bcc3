// Deferred output: the creation, writes, time stamps and closing of chosen
// streams done by background threads, so that the caller can go on with
// the next file (the command line's extraction, where creating thousands
// of small files would otherwise keep the decoding waiting).
//
// Each file is given to one of a few lanes, each with a thread of its own
// that carries out that file's steps in order, its making included; files
// in different lanes are made and written at the same time, so that one
// file's making or a write held up by the disk does not hold up the
// others.
//
// The caller's thread still looks names up, runs the fault seams and the
// free-space allowance, and sees every failure: a failed creation, write,
// stamp or close marks its file, the file's later steps are dropped, and
// the next poll or the final wait reports it, in the order the files were
// given. The threads only call open (O_EXCL), pwrite, futimens,
// sync_file_range, fsync and close, on paths and descriptors given to
// them. Memory is fixed: a pool of blocks for the bytes, a ring of
// operations per lane and a table of files in flight; a caller finding
// them full waits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/dos.h"
#include "platform/dos_internal.h"

namespace dos {

namespace {

using namespace detail;

constexpr uint32_t BLOCK_BYTES = 16384;
constexpr int BLOCK_COUNT = 256;
constexpr int LANES = 4;
constexpr int OP_COUNT = 512; // per lane
constexpr int TICKET_COUNT = 64;

enum class OpKind : uint8_t { Create, Write, Times, Close };

struct Op {
    OpKind kind;
    int ticket;
    int fd; // -1 for a file made in the background: its lane knows it
    int block;
    uint32_t length;
    uint64_t offset;
    struct timespec mtime;
    bool sync;
};

struct Ticket {
    bool used;
    bool done; // closed by its lane
    bool failed;
    bool disk_full;
    uint8_t code;
    int lane;
    uint64_t device;
    uint64_t inode;
    uint64_t sequence; // files are reported in the order they were given
    char dos_path[sizeof Stream::dos_path];
    // A file made in the background (deferred creation): whether it has
    // been made (or failed to be), and its descriptor.
    bool creating;
    bool created;
    int fd;
    char host_path[HOST_PATH_MAX];
};

struct Lane {
    std::thread thread;
    std::condition_variable work; // the lane's thread waits for operations
    Op ops[OP_COUNT];
    int head = 0; // next to take
    int count = 0;
    int files = 0;        // files given to the lane and not yet closed
    bool busy = false;    // the thread is carrying out operations
    bool waiting = false; // the thread sleeps on `work`
};

struct Deferred {
    std::mutex lock;
    std::condition_variable progress; // callers wait for room or the end
    bool running = false;
    bool stopping = false;
    Lane lanes[LANES];
    int next_lane = 0;       // where the search for the least busy lane starts
    int callers_waiting = 0; // callers sleeping on `progress`
    int free_blocks[BLOCK_COUNT];
    int free_count = 0;
    Ticket tickets[TICKET_COUNT];
    uint64_t next_sequence = 0;
    uint8_t blocks[BLOCK_COUNT][BLOCK_BYTES];
};

Deferred g_deferred;

void mark_failed(Ticket& t, int err) {
    if (t.failed) return;
    t.failed = true;
    if (err == ENOSPC || err == EFBIG || err == EDQUOT) {
        t.disk_full = true;
        t.code = ERR_WRITE_FAULT;
    } else if (!device_errno(err, Io::Write, true, &t.code)) {
        t.code = ERR_WRITE_FAULT;
    }
}

// Carries out one operation on `fd`; returns the errno of a failure, 0
// for none. A creation is done by the lane itself.
int carry_out(const Op& op, int fd, const uint8_t* data) {
    switch (op.kind) {
    case OpKind::Create:
        return 0;
    case OpKind::Write: {
        uint32_t done = 0;
        while (done < op.length) {
            ssize_t n = ::pwrite(fd, data + done, op.length - done, off_t(op.offset + done));
            if (n > 0) {
                done += uint32_t(n);
            } else if (n == 0) {
                return ENOSPC;
            } else if (errno != EINTR) {
                return errno;
            }
        }
        return 0;
    }
    case OpKind::Times: {
        struct timespec times[2] = {{0, UTIME_OMIT}, op.mtime};
        return futimens(fd, times) == 0 ? 0 : errno;
    }
    case OpKind::Close: {
        int err = 0;
        if (op.sync) {
            if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) err = errno;
        } else {
            // Start writing the file out now, so that the sync at the
            // end of the run has little left to wait for. Only a hint.
            (void)sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        }
        if (::close(fd) != 0 && errno != EINTR && err == 0) err = errno;
        return err;
    }
    }
    return 0;
}

// Makes the file of a deferred creation and notes its descriptor, or -1
// and the failure. The path is not changed while the file is in flight.
void make_file(std::unique_lock<std::mutex>& hold, Ticket& t) {
    Deferred& d = g_deferred;
    int fd;
    do {
        // O_EXCL: a name that has turned up meanwhile is not written over.
        fd = ::open(t.host_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    } while (fd < 0 && errno == EINTR);
    int err = fd < 0 ? errno : 0;
    hold.lock();
    t.fd = fd;
    if (err != 0) mark_failed(t, err);
    t.created = true;
    if (d.callers_waiting > 0) d.progress.notify_all();
    hold.unlock();
}

// A lane's thread takes its queued operations in batches, so that the
// lock and the wake-ups are not paid per operation.
constexpr int BATCH = 64;
constexpr int WAKE_AT = 24;

void lane_main(int index) {
    Deferred& d = g_deferred;
    Lane& lane = d.lanes[index];
    std::unique_lock<std::mutex> hold(d.lock);
    Op batch[BATCH];
    for (;;) {
        while (lane.count == 0 && !d.stopping) {
            lane.waiting = true;
            lane.work.wait(hold);
            lane.waiting = false;
        }
        if (lane.count == 0) return; // stopping, and nothing is left
        int n = lane.count < BATCH ? lane.count : BATCH;
        for (int i = 0; i < n; ++i) {
            batch[i] = lane.ops[lane.head];
            lane.head = (lane.head + 1) % OP_COUNT;
        }
        lane.count -= n;
        lane.busy = true;
        hold.unlock();
        // Only this lane sets a failure of its files or the descriptor of
        // one it made, so it reads them unlocked. A failed file has its
        // later steps dropped.
        for (int i = 0; i < n; ++i) {
            const Op& op = batch[i];
            Ticket& t = d.tickets[op.ticket];
            int fd = op.fd;
            if (op.kind == OpKind::Create) {
                make_file(hold, t);
                continue;
            }
            if (fd < 0) fd = t.fd;
            if (t.failed) {
                // The descriptor is still this lane's to close.
                if (op.kind == OpKind::Close && fd >= 0) ::close(fd);
                continue;
            }
            int err = carry_out(op, fd, op.block >= 0 ? d.blocks[op.block] : nullptr);
            if (err != 0) {
                hold.lock();
                mark_failed(t, err);
                hold.unlock();
            }
        }
        hold.lock();
        for (int i = 0; i < n; ++i) {
            const Op& op = batch[i];
            Ticket& t = d.tickets[op.ticket];
            if (op.block >= 0) d.free_blocks[d.free_count++] = op.block;
            if (op.kind == OpKind::Close) {
                t.done = true;
                --lane.files;
                if (!t.failed) t.used = false;
            }
        }
        lane.busy = false;
        if (d.callers_waiting > 0) d.progress.notify_all();
    }
}

// Waits on `progress` until `ready` holds (the lock held).
template <typename Ready> void wait_for(std::unique_lock<std::mutex>& hold, Ready ready) {
    Deferred& d = g_deferred;
    while (!ready()) {
        // What is queued may be what is waited for.
        for (Lane& lane : d.lanes) {
            if (lane.waiting && lane.count > 0) lane.work.notify_one();
        }
        ++d.callers_waiting;
        d.progress.wait(hold);
        --d.callers_waiting;
    }
}

void start_threads(Deferred& d) {
    if (d.running) return;
    d.free_count = 0;
    for (int i = BLOCK_COUNT - 1; i >= 0; --i)
        d.free_blocks[d.free_count++] = i;
    d.stopping = false;
    for (int i = 0; i < LANES; ++i) {
        Lane& lane = d.lanes[i];
        lane.head = lane.count = lane.files = 0;
        lane.busy = lane.waiting = false;
        lane.thread = std::thread(lane_main, i);
    }
    d.running = true;
}

// Queues one step of a file in its lane (the lock held), waiting for room.
void push(std::unique_lock<std::mutex>& hold, const Op& op) {
    Deferred& d = g_deferred;
    Lane& lane = d.lanes[d.tickets[op.ticket].lane];
    wait_for(hold, [&] { return lane.count < OP_COUNT; });
    lane.ops[(lane.head + lane.count) % OP_COUNT] = op;
    ++lane.count;
    // A sleeping thread is woken for a batch of operations, not for each.
    if (lane.waiting && (lane.count >= WAKE_AT || d.free_count < BLOCK_COUNT / 2))
        lane.work.notify_one();
}

// The next step of a deferred stream's file.
Op step_of(const Stream* s, OpKind kind) {
    Op op{};
    op.kind = kind;
    op.ticket = s->deferred_ticket;
    op.fd = s->fd;
    op.block = -1;
    return op;
}

// Waits while a file in flight matches `busy`; true when it had to.
template <typename Busy> bool wait_while_any(Busy busy) {
    Deferred& d = g_deferred;
    std::unique_lock<std::mutex> hold(d.lock);
    if (!d.running) return false;
    bool waited = false;
    wait_for(hold, [&] {
        for (const Ticket& t : d.tickets) {
            if (t.used && busy(t)) {
                waited = true;
                return false;
            }
        }
        return true;
    });
    return waited;
}

// A free entry for a file (the lock held), waiting for one.
int take_ticket(std::unique_lock<std::mutex>& hold, const Stream* s) {
    Deferred& d = g_deferred;
    start_threads(d);
    int free_ticket = -1;
    wait_for(hold, [&] {
        for (int i = 0; i < TICKET_COUNT; ++i) {
            if (!d.tickets[i].used) {
                free_ticket = i;
                return true;
            }
        }
        return false;
    });
    Ticket& t = d.tickets[free_ticket];
    t = Ticket{};
    t.used = true;
    t.fd = -1;
    t.device = s->file_device;
    t.inode = s->file_inode;
    t.sequence = d.next_sequence++;
    memcpy(t.dos_path, s->dos_path, sizeof t.dos_path);
    // The lane with the fewest files in flight, then the fewest steps
    // queued; the search starts after the last one chosen, so that idle
    // lanes take turns.
    int best = d.next_lane;
    for (int k = 1; k < LANES; ++k) {
        const int i = (d.next_lane + k) % LANES;
        const Lane& a = d.lanes[i];
        const Lane& b = d.lanes[best];
        if (a.files < b.files || (a.files == b.files && a.count < b.count)) best = i;
    }
    d.next_lane = (best + 1) % LANES;
    t.lane = best;
    ++d.lanes[best].files;
    return free_ticket;
}

// Hands the failed files to `report` and frees their entries.
bool report_failures(std::unique_lock<std::mutex>& hold, DeferredReport report, void* context) {
    Deferred& d = g_deferred;
    bool none = true;
    for (;;) {
        Ticket* first = nullptr;
        for (Ticket& t : d.tickets) {
            if (t.used && t.done && t.failed && (!first || t.sequence < first->sequence))
                first = &t;
        }
        if (!first) break;
        none = false;
        Ticket copy = *first;
        first->used = false;
        if (report) {
            hold.unlock();
            report(context, copy.dos_path, copy.disk_full, copy.code);
            hold.lock();
        }
    }
    return none;
}

// Stops the thread at exit if the program left without waiting.
struct StopAtExit {
    ~StopAtExit() { finish_deferred(nullptr, nullptr); }
} g_stop_at_exit;

} // namespace

namespace detail {

bool deferred_write(Stream* s, const uint8_t* data, uint32_t length) {
    Deferred& d = g_deferred;
    std::unique_lock<std::mutex> hold(d.lock);
    uint32_t done = 0;
    while (done < length) {
        wait_for(hold, [&] { return d.free_count > 0; });
        int block = d.free_blocks[--d.free_count];
        uint32_t n = length - done < BLOCK_BYTES ? length - done : BLOCK_BYTES;
        memcpy(d.blocks[block], data + done, n);
        Op op = step_of(s, OpKind::Write);
        op.block = block;
        op.length = n;
        op.offset = s->file_offset + done;
        push(hold, op);
        done += n;
    }
    return true;
}

void deferred_times(Stream* s, const struct timespec& mtime) {
    Deferred& d = g_deferred;
    std::unique_lock<std::mutex> hold(d.lock);
    Op op = step_of(s, OpKind::Times);
    op.mtime = mtime;
    push(hold, op);
}

void deferred_close(Stream* s, bool sync) {
    Deferred& d = g_deferred;
    std::unique_lock<std::mutex> hold(d.lock);
    Op op = step_of(s, OpKind::Close);
    op.sync = sync;
    push(hold, op);
}

void wait_for_deferred_file(uint64_t device, uint64_t inode) {
    wait_while_any(
        [&](const Ticket& t) { return !t.done && t.device == device && t.inode == inode; });
}

void deferred_create(Stream* s, const char* host_path) {
    Deferred& d = g_deferred;
    std::unique_lock<std::mutex> hold(d.lock);
    int ticket = take_ticket(hold, s);
    Ticket& t = d.tickets[ticket];
    t.creating = true;
    size_t n = strnlen(host_path, sizeof t.host_path - 1);
    memcpy(t.host_path, host_path, n);
    t.host_path[n] = 0;
    s->deferred = true;
    s->deferred_ticket = ticket;
    push(hold, step_of(s, OpKind::Create));
}

bool wait_for_deferred_path(const char* host_path) {
    return wait_while_any([&](const Ticket& t) {
        return !t.done && t.creating && strcmp(t.host_path, host_path) == 0;
    });
}

void wait_for_deferred_creations() {
    wait_while_any([](const Ticket& t) { return t.creating && !t.created; });
}

} // namespace detail

bool defer_writes(Stream* s) {
    if (!s || s->mode != StreamMode::Write) return false;
    if (s->deferred) return true; // deferred from its creation
    Deferred& d = g_deferred;
    std::unique_lock<std::mutex> hold(d.lock);
    // Bytes already held go out through the deferred path too.
    s->deferred_ticket = take_ticket(hold, s);
    s->deferred = true;
    return true;
}

bool poll_deferred(DeferredReport report, void* context) {
    Deferred& d = g_deferred;
    std::unique_lock<std::mutex> hold(d.lock);
    return report_failures(hold, report, context);
}

bool finish_deferred(DeferredReport report, void* context) {
    Deferred& d = g_deferred;
    std::unique_lock<std::mutex> hold(d.lock);
    if (!d.running) return report_failures(hold, report, context);
    wait_for(hold, [&] {
        for (const Lane& lane : d.lanes) {
            if (lane.count > 0 || lane.busy) return false;
        }
        return true;
    });
    d.stopping = true;
    for (Lane& lane : d.lanes)
        lane.work.notify_all();
    hold.unlock();
    for (Lane& lane : d.lanes)
        lane.thread.join();
    hold.lock();
    d.running = false;
    // Files never closed (a run cut short) keep their entries no longer.
    bool none = report_failures(hold, report, context);
    for (Ticket& t : d.tickets) {
        if (t.used && !t.done) t.used = false;
    }
    return none;
}

} // namespace dos
