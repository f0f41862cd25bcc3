// Deferred output: the writes, time stamps and closing of chosen streams
// done by one background thread, so that the caller can go on with the
// next file (the command line's extraction, where creating thousands of
// small files would otherwise keep the decoding waiting).
//
// The caller's thread still opens the files, runs the fault seams and the
// free-space allowance, and sees every failure: a failed write, stamp or
// close marks its file, the file's later writes are dropped, and the next
// poll or the final wait reports it. The thread itself only calls pwrite,
// futimens, sync_file_range, fsync and close on descriptors it was given.
// Memory is fixed: a pool of blocks for the bytes, a ring of operations
// and a table of files in flight; a caller finding them full waits.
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
constexpr int OP_COUNT = 1024;
constexpr int TICKET_COUNT = 64;

enum class OpKind : uint8_t { Write, Times, Close };

struct Op {
    OpKind kind;
    int ticket;
    int fd;
    int block;
    uint32_t length;
    uint64_t offset;
    struct timespec mtime;
    bool sync;
};

struct Ticket {
    bool used;
    bool done; // closed by the thread
    bool failed;
    bool disk_full;
    uint8_t code;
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

struct Deferred {
    std::mutex lock;
    std::condition_variable work;     // the thread waits for operations
    std::condition_variable progress; // callers wait for room or the end
    std::thread thread;
    // Files are made by a thread of their own, so that making one never
    // waits behind the writing of others.
    std::thread creator;
    std::condition_variable create_work;
    std::condition_variable made;
    int create_queue[TICKET_COUNT];
    int create_head = 0;
    int create_count = 0;
    bool creator_waiting = false;
    bool running = false;
    bool stopping = false;
    Op ops[OP_COUNT];
    int head = 0; // next to take
    int count = 0;
    bool busy = false;           // the thread is carrying out operations
    bool thread_waiting = false; // the thread sleeps on `work`
    int callers_waiting = 0;     // callers sleeping on `progress`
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

// Carries out one operation; returns the errno of a failure, 0 for none.
int carry_out(const Op& op, const uint8_t* data, bool skip_data) {
    switch (op.kind) {
    case OpKind::Write: {
        if (skip_data) return 0;
        uint32_t done = 0;
        while (done < op.length) {
            ssize_t n = ::pwrite(op.fd, data + done, op.length - done, off_t(op.offset + done));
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
        if (skip_data) return 0;
        struct timespec times[2] = {{0, UTIME_OMIT}, op.mtime};
        return futimens(op.fd, times) == 0 ? 0 : errno;
    }
    case OpKind::Close: {
        int err = 0;
        if (!skip_data) {
            if (op.sync) {
                if (fsync(op.fd) != 0 && errno != EINVAL && errno != EROFS) err = errno;
            } else {
                // Start writing the file out now, so that the sync at the
                // end of the run has little left to wait for. Only a hint.
                (void)sync_file_range(op.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            }
        }
        if (::close(op.fd) != 0 && errno != EINTR && err == 0) err = errno;
        return err;
    }
    }
    return 0;
}

// Makes the file of a deferred creation and notes its descriptor.
void make_file(int ticket) {
    Deferred& d = g_deferred;
    char path[HOST_PATH_MAX];
    {
        std::lock_guard<std::mutex> hold(d.lock);
        memcpy(path, d.tickets[ticket].host_path, sizeof path);
    }
    int fd;
    do {
        // O_EXCL: a name that has turned up meanwhile is not written over.
        fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    } while (fd < 0 && errno == EINTR);
    int err = fd < 0 ? errno : 0;
    std::lock_guard<std::mutex> hold(d.lock);
    Ticket& t = d.tickets[ticket];
    t.fd = fd;
    if (err != 0) mark_failed(t, err);
    t.created = true;
    d.made.notify_all();
    if (d.callers_waiting > 0) d.progress.notify_all();
}

void creator_main() {
    Deferred& d = g_deferred;
    std::unique_lock<std::mutex> hold(d.lock);
    for (;;) {
        while (d.create_count == 0 && !d.stopping) {
            d.creator_waiting = true;
            d.create_work.wait(hold);
            d.creator_waiting = false;
        }
        if (d.create_count == 0) return; // stopping, and nothing is left
        int ticket = d.create_queue[d.create_head];
        d.create_head = (d.create_head + 1) % TICKET_COUNT;
        --d.create_count;
        hold.unlock();
        make_file(ticket);
        hold.lock();
    }
}

// The thread takes the queued operations in batches, so that the lock
// and the wake-ups are not paid per operation.
constexpr int BATCH = 64;
constexpr int WAKE_AT = 32;

void thread_main() {
    Deferred& d = g_deferred;
    std::unique_lock<std::mutex> hold(d.lock);
    Op batch[BATCH];
    int errors[BATCH];
    for (;;) {
        while (d.count == 0 && !d.stopping) {
            d.thread_waiting = true;
            d.work.wait(hold);
            d.thread_waiting = false;
        }
        if (d.count == 0) return; // stopping, and nothing is left
        int n = d.count < BATCH ? d.count : BATCH;
        for (int i = 0; i < n; ++i) {
            batch[i] = d.ops[d.head];
            d.head = (d.head + 1) % OP_COUNT;
        }
        // What the steps need to know of their files, read under the lock:
        // a descriptor made in the background, a failure noted.
        bool skip[BATCH];
        for (int i = 0; i < n; ++i) {
            const Ticket& t = d.tickets[batch[i].ticket];
            if (batch[i].fd < 0 && t.created) batch[i].fd = t.fd;
            skip[i] = t.failed;
        }
        d.count -= n;
        d.busy = true;
        hold.unlock();
        // A file whose step failed has its later steps dropped; `failed`
        // is only ever set by this thread, so reading it unlocked is safe.
        for (int i = 0; i < n; ++i) {
            Op& op = batch[i];
            Ticket& t = d.tickets[op.ticket];
            if (op.fd < 0) {
                // Its file is still being made.
                hold.lock();
                d.made.wait(hold, [&] { return t.created; });
                op.fd = t.fd;
                skip[i] = t.failed;
                hold.unlock();
                errors[i] = 0;
                if (op.fd < 0) continue; // the failure to make it is noted
            }
            // A failure noted since (by this thread, or in the making
            // seen above) drops the later steps.
            if (t.failed) skip[i] = true;
            errors[i] = carry_out(op, op.block >= 0 ? d.blocks[op.block] : nullptr, skip[i]);
            if (errors[i] != 0) {
                hold.lock();
                mark_failed(t, errors[i]);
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
                if (!t.failed) t.used = false;
            }
        }
        d.busy = false;
        if (d.callers_waiting > 0) d.progress.notify_all();
    }
}

// Waits on `progress` until `ready` holds (the lock held).
template <typename Ready> void wait_for(std::unique_lock<std::mutex>& hold, Ready ready) {
    Deferred& d = g_deferred;
    while (!ready()) {
        // What is queued may be what is waited for.
        if (d.thread_waiting && d.count > 0) d.work.notify_one();
        ++d.callers_waiting;
        d.progress.wait(hold);
        --d.callers_waiting;
    }
}

void start_thread(Deferred& d) {
    if (d.running) return;
    d.free_count = 0;
    for (int i = BLOCK_COUNT - 1; i >= 0; --i)
        d.free_blocks[d.free_count++] = i;
    d.head = 0;
    d.count = 0;
    d.stopping = false;
    d.create_head = 0;
    d.create_count = 0;
    d.thread = std::thread(thread_main);
    d.creator = std::thread(creator_main);
    d.running = true;
}

// Queues one operation (the lock held), waiting for room.
void push(std::unique_lock<std::mutex>& hold, const Op& op) {
    Deferred& d = g_deferred;
    wait_for(hold, [&] { return d.count < OP_COUNT; });
    d.ops[(d.head + d.count) % OP_COUNT] = op;
    ++d.count;
    // A sleeping thread is woken for a batch of operations, not for each.
    if (d.thread_waiting && (d.count >= WAKE_AT || d.free_count < BLOCK_COUNT / 2))
        d.work.notify_one();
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
    start_thread(d);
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
    // Never full: each entry in it is a ticket in use.
    d.create_queue[(d.create_head + d.create_count) % TICKET_COUNT] = ticket;
    ++d.create_count;
    if (d.creator_waiting) d.create_work.notify_one();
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
    wait_for(hold, [&] { return d.count == 0 && !d.busy && d.create_count == 0; });
    d.stopping = true;
    d.work.notify_all();
    d.create_work.notify_all();
    hold.unlock();
    d.thread.join();
    d.creator.join();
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
