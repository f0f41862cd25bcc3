// Deferred output: the creation, writes, time stamps and ending (commit or
// abandon) of output files done by background threads, so that the caller
// can go on with the next file (the command line's extraction, where
// creating thousands of small files would otherwise keep the decoding
// waiting).
//
// Each file is given to one of a few lanes, each with a thread of its own
// that carries out that file's steps in order, its making included; files
// in different lanes are made and written at the same time, so that one
// file's making or a write held up by the disk does not hold up the
// others. The lanes are a crew of the engine: as many run as the host
// gives threads; with none, nothing is deferred and the caller's thread
// makes and writes its files itself.
//
// The caller's thread still resolves names, runs the fault seams and the
// free-space allowance, and sees every failure: a failed creation, write,
// stamp, sync, close or rename marks its file, the file's later steps are
// dropped, its temporary file is removed, and the next poll or the final
// wait reports it, in the order the files were given. The threads never
// open a path: they get the descriptor of the file's directory from the
// thread that resolved it, and make, rename and remove the file with *at
// calls relative to it. Memory is fixed: a pool of blocks for the bytes, a
// ring of operations per lane and a table of files in flight; a caller
// finding them full waits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "platform/dos.h"
#include "platform/dos_internal.h"
#include "platform/engine.h"

namespace dos {

namespace {

using namespace detail;
using engine::Condition;
using engine::Hold;
using engine::Mutex;

constexpr uint32_t BLOCK_BYTES = 16384;
constexpr int BLOCK_COUNT = 256;
constexpr int LANES = 4;
constexpr int OP_COUNT = 512; // per lane
constexpr int TICKET_COUNT = 64;

enum class OpKind : uint8_t { Create, Write, Times, End };

// The lock of the lanes, the pool and the table of files.
Mutex deferred_lock;

struct Op {
    OpKind kind;
    int ticket;
    int block;
    uint32_t length;
    uint64_t offset;
    struct timespec mtime;
};

struct Ticket {
    bool used GUARDED_BY(deferred_lock);
    bool done GUARDED_BY(deferred_lock); // ended by its lane
    int lane GUARDED_BY(deferred_lock);
    // Files are reported in the order they were given.
    uint64_t sequence GUARDED_BY(deferred_lock);
    char dos_path[sizeof Stream::dos_path] GUARDED_BY(deferred_lock);
    uint64_t dir_device GUARDED_BY(deferred_lock);
    uint64_t dir_inode GUARDED_BY(deferred_lock);
    bool end_queued GUARDED_BY(deferred_lock); // its ending has been given to its lane
    bool commit GUARDED_BY(deferred_lock);     // that ending is a commit
    // The stream that writes it, until its ending is queued: a run cut
    // short before that lets the stream go with the file.
    Stream* owner GUARDED_BY(deferred_lock);
    // The rest is set under the lock before the file's steps are queued
    // and then belongs to its lane, which alone changes it (under the
    // lock, for the caller's thread to read) and reads it unlocked; once
    // the lanes are stopped it is the caller's again.
    bool failed;
    OutputFailure failure;
    uint8_t code;
    int host_error;
    // The file: its descriptor (-1 until made), its directory's (owned),
    // its temporary and final names, its slot in the table a signal walks,
    // and how it is to end.
    int fd;
    int dir_fd;
    char temp_name[TEMP_NAME_MAX];
    char final_name[sizeof Stream::final_name];
    int pending;
    bool created; // made (or failed to be), by its lane
    bool unnamed; // made as a file of no name
    OutputEnd how;
};

// A file that failed, kept for the next report; its entry in the table is
// free again at once, so that a run of files whose names are taken (two
// extractions into one place) never holds the table up.
struct Failed {
    uint64_t sequence;
    OutputFailure failure;
    uint8_t code;
    int host_error;
    char dos_path[sizeof Stream::dos_path];
};

struct Lane {
    Condition work; // the lane's thread waits for operations
    Op ops[OP_COUNT] GUARDED_BY(deferred_lock);
    int head GUARDED_BY(deferred_lock) = 0; // next to take
    int count GUARDED_BY(deferred_lock) = 0;
    int files GUARDED_BY(deferred_lock) = 0;        // files given to the lane and not yet closed
    bool busy GUARDED_BY(deferred_lock) = false;    // the thread is carrying out operations
    bool waiting GUARDED_BY(deferred_lock) = false; // the thread sleeps on `work`
};

void lane_main(void*, int index);
void stop_lanes(void*);

struct Deferred {
    Condition progress; // callers wait for room or the end
    bool running GUARDED_BY(deferred_lock) = false;
    bool stopping GUARDED_BY(deferred_lock) = false;
    Lane lanes[LANES];
    int lane_count GUARDED_BY(deferred_lock) = 0; // lanes with a thread: the first ones
    int next_lane GUARDED_BY(deferred_lock) = 0;  // where the search for the least busy lane starts
    int callers_waiting GUARDED_BY(deferred_lock) = 0; // callers sleeping on `progress`
    int free_blocks[BLOCK_COUNT] GUARDED_BY(deferred_lock);
    int free_count GUARDED_BY(deferred_lock) = 0;
    Ticket tickets[TICKET_COUNT];
    // In the order they failed; reported in the order given.
    std::vector<Failed> failed GUARDED_BY(deferred_lock);
    uint64_t next_sequence GUARDED_BY(deferred_lock) = 0;
    // A block's bytes belong to whoever took it from the free list (the
    // caller filling it, then the lane writing it out).
    uint8_t blocks[BLOCK_COUNT][BLOCK_BYTES];
    // The lanes' threads, started with the first deferred file.
    engine::Crew crew{lane_main, stop_lanes, nullptr};
};

Deferred g_deferred;

// Notes a failure of the file (the lock held, by its lane, or by the
// caller's thread once the lanes are stopped).
void mark_failed(Ticket& t, int err, OutputFailure failure) REQUIRES(deferred_lock) {
    if (t.failed) return;
    t.failed = true;
    t.host_error = err;
    if (failure == OutputFailure::None)
        failure = err == ENOSPC || err == EFBIG || err == EDQUOT ? OutputFailure::DiskFull
                                                                 : OutputFailure::WriteError;
    t.failure = failure;
    if (!device_errno(err, Io::Write, true, &t.code)) t.code = ERR_WRITE_FAULT;
}

// Moves the failure of ticket `t` to the list of those to report; false
// when there is no memory for it (the ticket then keeps it, and is
// reported from there).
bool keep_failure(const Ticket& t) REQUIRES(deferred_lock) {
    Failed f;
    f.sequence = t.sequence;
    f.failure = t.failure;
    f.code = t.code;
    f.host_error = t.host_error;
    memcpy(f.dos_path, t.dos_path, sizeof f.dos_path);
    try {
        g_deferred.failed.push_back(f);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Carries out one write or stamp on `fd`; returns the errno of a
// failure, 0 for none.
int carry_out(const Op& op, int fd, const uint8_t* data) {
    switch (op.kind) {
    case OpKind::Create:
    case OpKind::End:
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
    }
    return 0;
}

// Makes the temporary file of a deferred output in its directory and
// notes its descriptor, or -1 and the failure. The lane's own.
void make_file(Ticket& t) EXCLUDES(deferred_lock) {
    Deferred& d = g_deferred;
    bool unnamed = false;
    int fd = make_output_file(t.dir_fd, t.temp_name, &unnamed);
    int err = fd < 0 ? errno : 0;
    Hold hold(deferred_lock);
    t.fd = fd;
    t.unnamed = unnamed;
    if (err != 0) mark_failed(t, err, OutputFailure::None);
    t.created = true;
    if (d.callers_waiting > 0) d.progress.notify_all();
}

// Ends the file: committed or abandoned as asked (abandoned whatever was
// asked once a step failed), its descriptors closed. The lane's own.
void end_file(Ticket& t) EXCLUDES(deferred_lock) {
    OutputEnd how = t.how;
    if (t.failed) {
        how.commit = false;
        how.keep_name[0] = 0;
    }
    // Start writing the file out once it has its name, so that the sync at
    // the end of the run has little left to wait for.
    how.write_out = how.commit && !how.sync;
    OutputFailure failure = OutputFailure::None;
    int err =
        end_output(t.fd, t.dir_fd, t.temp_name, t.unnamed, t.final_name, how, t.pending, &failure);
    pending_remove(t.pending);
    ::close(t.dir_fd); // only a path descriptor
    Hold hold(deferred_lock);
    t.fd = -1;
    t.dir_fd = -1;
    t.pending = -1;
    if (err != 0 && how.commit) mark_failed(t, err, failure);
}

// A lane's thread takes its queued operations in batches, so that the
// lock and the wake-ups are not paid per operation.
constexpr int BATCH = 64;
constexpr int WAKE_AT = 24;

void lane_main(void*, int index) {
    Deferred& d = g_deferred;
    Lane& lane = d.lanes[index];
    Hold hold(deferred_lock);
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
        // later steps dropped; its ending still removes it.
        for (int i = 0; i < n; ++i) {
            const Op& op = batch[i];
            Ticket& t = d.tickets[op.ticket];
            if (op.kind == OpKind::Create) {
                make_file(t);
                continue;
            }
            if (op.kind == OpKind::End) {
                end_file(t);
                continue;
            }
            if (t.failed) continue;
            int err = carry_out(op, t.fd, op.block >= 0 ? d.blocks[op.block] : nullptr);
            if (err != 0) {
                hold.lock();
                mark_failed(t, err, OutputFailure::None);
                hold.unlock();
            }
        }
        hold.lock();
        for (int i = 0; i < n; ++i) {
            const Op& op = batch[i];
            Ticket& t = d.tickets[op.ticket];
            if (op.block >= 0) d.free_blocks[d.free_count++] = op.block;
            if (op.kind == OpKind::End) {
                t.done = true;
                --lane.files;
                // An abandoned file is no failure of its own: its record's
                // failure has been told.
                t.used = t.failed && t.commit && !keep_failure(t);
            }
        }
        lane.busy = false;
        if (d.callers_waiting > 0) d.progress.notify_all();
    }
}

// The crew's way out: every lane ends once its queue is empty.
void stop_lanes(void*) {
    Deferred& d = g_deferred;
    Hold hold(deferred_lock);
    d.stopping = true;
    for (Lane& lane : d.lanes)
        lane.work.notify_all();
}

// Waits on `progress` until `ready` holds.
template <typename Ready> void wait_for(Hold& hold, Ready ready) REQUIRES(deferred_lock) {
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

// Starts the lanes' threads unless they run; false when the host gives
// none (the files are then made and written directly).
bool start_lanes() REQUIRES(deferred_lock) {
    Deferred& d = g_deferred;
    if (d.running) return true;
    d.free_count = 0;
    for (int i = BLOCK_COUNT - 1; i >= 0; --i)
        d.free_blocks[d.free_count++] = i;
    d.stopping = false;
    d.next_lane = 0;
    for (Lane& lane : d.lanes) {
        lane.head = lane.count = lane.files = 0;
        lane.busy = lane.waiting = false;
    }
    // The threads wait for the lock until this caller lets it go.
    d.lane_count = d.crew.start(LANES);
    d.running = d.lane_count > 0;
    return d.running;
}

// Queues one step of a file in its lane, waiting for room.
void push(Hold& hold, const Op& op) REQUIRES(deferred_lock) {
    Deferred& d = g_deferred;
    Lane& lane = d.lanes[d.tickets[op.ticket].lane];
    wait_for(hold, [&]() REQUIRES(deferred_lock) { return lane.count < OP_COUNT; });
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
    op.block = -1;
    return op;
}

// Waits while a file in flight matches `busy`; true when it had to.
template <typename Busy> bool wait_while_any(Busy busy) {
    Deferred& d = g_deferred;
    Hold hold(deferred_lock);
    if (!d.running) return false;
    bool waited = false;
    wait_for(hold, [&]() REQUIRES(deferred_lock) {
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

// A free entry for a file, waiting for one; the lanes run.
int take_ticket(Hold& hold, const Stream* s) REQUIRES(deferred_lock) {
    Deferred& d = g_deferred;
    int free_ticket = -1;
    wait_for(hold, [&]() REQUIRES(deferred_lock) {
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
    t.owner = const_cast<Stream*>(s);
    t.fd = s->fd;
    t.dir_fd = s->dir_fd;
    t.pending = s->pending;
    t.created = s->fd >= 0;
    t.unnamed = s->unnamed;
    memcpy(t.temp_name, s->temp_name, sizeof t.temp_name);
    memcpy(t.final_name, s->final_name, sizeof t.final_name);
    t.dir_device = s->dir_device;
    t.dir_inode = s->dir_inode;
    t.sequence = d.next_sequence++;
    memcpy(t.dos_path, s->dos_path, sizeof t.dos_path);
    // The lane with the fewest files in flight, then the fewest steps
    // queued; the search starts after the last one chosen, so that idle
    // lanes take turns.
    int best = d.next_lane;
    for (int k = 1; k < d.lane_count; ++k) {
        const int i = (d.next_lane + k) % d.lane_count;
        const Lane& a = d.lanes[i];
        const Lane& b = d.lanes[best];
        if (a.files < b.files || (a.files == b.files && a.count < b.count)) best = i;
    }
    d.next_lane = (best + 1) % d.lane_count;
    t.lane = best;
    ++d.lanes[best].files;
    return free_ticket;
}

// Hands the failed files to `report`, in the order they were given.
bool report_failures(DeferredReport report, void* context) EXCLUDES(deferred_lock) {
    Deferred& d = g_deferred;
    std::vector<Failed> failed;
    {
        Hold hold(deferred_lock);
        // Failures that found no memory in the list are still in their
        // tickets.
        for (Ticket& t : d.tickets) {
            if (t.used && t.done && t.failed && keep_failure(t)) t.used = false;
        }
        failed.swap(d.failed);
    }
    if (failed.empty()) return true;
    std::sort(failed.begin(), failed.end(),
              [](const Failed& a, const Failed& b) { return a.sequence < b.sequence; });
    if (report) {
        for (const Failed& f : failed)
            report(context, f.dos_path, f.failure, f.code, f.host_error);
    }
    return false;
}

// Stops the threads at exit if the program left without waiting.
struct StopAtExit {
    ~StopAtExit() { finish_deferred(nullptr, nullptr); }
} g_stop_at_exit;

} // namespace

namespace detail {

bool deferred_write(Stream* s, const uint8_t* data, uint32_t length) {
    Deferred& d = g_deferred;
    Hold hold(deferred_lock);
    uint32_t done = 0;
    while (done < length) {
        wait_for(hold, [&]() REQUIRES(deferred_lock) { return d.free_count > 0; });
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
    Hold hold(deferred_lock);
    Op op = step_of(s, OpKind::Times);
    op.mtime = mtime;
    push(hold, op);
}

void deferred_end(Stream* s, const OutputEnd& how) {
    Deferred& d = g_deferred;
    Hold hold(deferred_lock);
    Ticket& t = d.tickets[s->deferred_ticket];
    t.how = how;
    t.commit = how.commit;
    t.end_queued = true;
    t.owner = nullptr;
    push(hold, step_of(s, OpKind::End));
}

bool deferred_create(Stream* s) {
    Deferred& d = g_deferred;
    Hold hold(deferred_lock);
    if (!start_lanes()) return false;
    int ticket = take_ticket(hold, s);
    d.tickets[ticket].created = false;
    s->deferred = true;
    s->deferred_ticket = ticket;
    push(hold, step_of(s, OpKind::Create));
    return true;
}

bool wait_for_deferred_name(uint64_t device, uint64_t inode, const char* name) {
    return wait_while_any([&](const Ticket& t) REQUIRES(deferred_lock) {
        return !t.done && t.dir_device == device && t.dir_inode == inode &&
               strcmp(t.final_name, name) == 0;
    });
}

void wait_for_deferred_commits() {
    wait_while_any([](const Ticket& t)
                       REQUIRES(deferred_lock) { return !t.done && t.end_queued && t.commit; });
}

} // namespace detail

bool defer_writes(Stream* s) {
    if (!s || s->mode != StreamMode::Write || !s->output) return false;
    if (s->deferred) return true; // deferred from its creation
    Hold hold(deferred_lock);
    // No thread for the lanes: the stream goes on writing directly.
    if (!start_lanes()) return false;
    // Bytes already held go out through the deferred path too.
    s->deferred_ticket = take_ticket(hold, s);
    s->deferred = true;
    return true;
}

bool poll_deferred(DeferredReport report, void* context) {
    return report_failures(report, context);
}

bool finish_deferred(DeferredReport report, void* context) {
    Deferred& d = g_deferred;
    Hold hold(deferred_lock);
    if (!d.running) {
        hold.unlock();
        return report_failures(report, context);
    }
    wait_for(hold, [&]() REQUIRES(deferred_lock) {
        for (const Lane& lane : d.lanes) {
            if (lane.count > 0 || lane.busy) return false;
        }
        return true;
    });
    hold.unlock();
    d.crew.finish();
    hold.lock();
    d.running = false;
    d.lane_count = 0;
    hold.unlock();
    bool none = report_failures(report, context);
    hold.lock();
    // Files never ended (a run cut short): removed, and named.
    for (;;) {
        Ticket* first = nullptr;
        for (Ticket& t : d.tickets) {
            if (t.used && !t.done && (!first || t.sequence < first->sequence)) first = &t;
        }
        if (!first) break;
        Ticket& t = *first;
        if (Stream* s = t.owner) {
            // Its stream goes with it: nothing is left to end.
            s->deferred = false;
            s->output = false;
            s->fd = s->dir_fd = -1;
            s->mode = StreamMode::Closed;
            t.owner = nullptr;
        }
        if (t.fd >= 0) ::close(t.fd); // nothing more is written to it
        if (t.dir_fd >= 0) {
            if (!t.unnamed) (void)unlinkat(t.dir_fd, t.temp_name, 0); // gone either way
            pending_remove(t.pending);
            ::close(t.dir_fd);
        }
        t.fd = t.dir_fd = t.pending = -1;
        t.used = false;
        t.failed = true;
        t.failure = OutputFailure::None;
        t.code = 0;
        t.host_error = 0;
        t.done = true;
        t.used = !keep_failure(t);
    }
    hold.unlock();
    return report_failures(report, context) && none;
}

} // namespace dos
