// The archive operation with the encoding spread over worker threads.
//
// This thread does everything archive_all does with the list, the files'
// records, the volumes, the screen and the messages, and writes the records
// in list order. It walks the list once, summing the total size as it goes,
// and hands the files it finds, several at a time, to the workers: each
// worker opens its files itself from their directory's descriptor (held
// for it by the platform), fixes their records, reads them by position,
// runs the same LZW coder into chunks of a fixed pool and closes them. A
// file that its worker cannot open so waits for its turn; this thread then
// opens it by its path, as archive_all does (with the dialogs and the
// message of a failed open), and its worker reads it through that stream.
// No record is written before the total is known; a list of more files
// than may wait is counted apart when that many do. The record being
// written (the head) is written chunk by chunk as its data comes.
//
// Only the head may take the last HEAD_RESERVE free chunks, so a file whose
// data exceeds the whole pool cannot stall the pipeline: the chunks of the
// head are always written and given back. A worker behind the head that
// finds no chunk for it does not wait: it sets its file's coded data aside
// in a scratch file of its own (see SpillRecord), which this thread copies
// into the volume in the file's turn, so that a tree of large files is
// coded on every worker while memory stays fixed. A worker whose read fails waits
// until its file is the head and every chunk before the failure has been
// written; this thread then reports the failure as a read of the stream
// would (the critical-error dialog) and tells the worker to read again or
// to end the file's data there, as a failed read of the stream ends it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "archive/archive.h"
#include "common/common.h"
#include "compress/compress.h"
#include "compress/lzw_core.h"
#include "filelist/filelist.h"
#include "operations/operations.h"
#include "platform/cpus.h"
#include "platform/dos.h"
#include "platform/engine.h"
#include "platform/process.h"

namespace {

constexpr uint32_t READ_BLOCK = ARCHIVE_READ_BYTES;
constexpr int HEAD_RESERVE = 64;
// The worker of the head wakes the writer when this many of its chunks wait
// (64 KiB of data), when it is done, or when it must wait itself.
constexpr int WRITER_WAKE_CHUNKS = 16;
// Listed files go to the workers PUBLISH_JOBS at a time (a file of at
// least DISPATCH_AT_ONCE_BYTES at once), waking one idle worker, which
// wakes the next: a wake-up serves several small files.
constexpr uint32_t DISPATCH_AT_ONCE_BYTES = 64 * 1024;
// A worker takes up to WORKER_BATCH files at once while together they hold
// at most WORKER_BATCH_BYTES.
constexpr uint32_t WORKER_BATCH = 8;
constexpr uint64_t WORKER_BATCH_BYTES = 128 * 1024;
// New files are started while more than DISPATCH_FREE_CHUNKS chunks are
// free, or when they are among the DISPATCH_NEAR_HEAD next to be written.
constexpr int DISPATCH_FREE_CHUNKS = ARCHIVE_CHUNK_COUNT / 4;
constexpr uint32_t DISPATCH_NEAR_HEAD = 2 * MAX_ARCHIVE_WORKERS;
// A worker hands its filled chunks over PUBLISH_CHUNKS at a time (all of
// them at the end of a file, or before a failed read is reported), and
// takes up to STASH_CHUNKS free ones ahead.
constexpr int PUBLISH_CHUNKS = 4;
constexpr int STASH_CHUNKS = 3;
constexpr int NO_CHUNK = -1;
constexpr size_t NAME_SIZE = dos::FIND_NAME_SIZE;
constexpr size_t ENTRY_SIZE = RECORD_ENTRY_SIZE;

static_assert(ARCHIVE_CHUNK_COUNT > 2 * HEAD_RESERVE, "the head needs chunks of its own");
static_assert(ARCHIVE_OPEN_FILES + 4 <= 16, "the volume, the list and a spare need streams too");

static_assert(MAX_ARCHIVE_WORKERS <= engine::MAX_CREW, "a crew holds every worker");

using engine::Condition;
using engine::Hold;
using engine::Mutex;

enum class Decision : uint8_t { None, Retry, GiveUp };

// The one lock of the pipeline: the lists of jobs and chunks and what the
// threads tell each other go under it. A chunk's bytes belong to whoever
// took it from a list (a worker filling it, the main thread writing it).
Mutex pipeline_lock;

// The progress steps of the archive fall where the one-thread operation
// has them: one every PROGRESS_INTERVAL byte symbols of the pre-pass,
// counted on across files. A worker codes its file once the countdown at
// the file's start is known (the byte symbols of every file before it are
// counted ahead of their coding, see count_job) and notes each step in the
// chunk being filled: after how many of its bytes it falls, and the bytes
// of the file processed at it. The main thread writes the bytes before a
// step, runs the step, then writes on, so the screen, the abort poll and
// an abort see exactly the volumes and bytes that the one-thread operation
// has written at that step.
constexpr int CHUNK_STEPS = 16;
struct ChunkStep {
    uint32_t at;        // bytes of the chunk before the step
    uint32_t processed; // bytes of the file processed at the step
};

struct Chunk {
    uint32_t used;
    // Bytes of the source file that the data up to the end of this chunk
    // covers (for the progress meter).
    uint32_t source_end;
    int steps; // in `step`, in order
    ChunkStep step[CHUNK_STEPS];
    int next; // the job's next chunk, NO_CHUNK at the last
};

// A worker whose file is not the head and finds no chunk for it in the
// pool sets its coded data aside in a scratch file of its own instead of
// waiting: records of one chunk each (its bytes, steps and source_end),
// SPILL_BATCH at a write. In the file's turn the main thread copies them
// into the volume in order, with their steps, as it writes chunks. Once
// a job spills, the rest of its data goes there too; should the scratch
// file fail, its worker waits until the job is the head and all its
// spilled data is written, and goes on in the pool.
constexpr int SPILL_BATCH = 4;
struct SpillRecord {
    Chunk head; // `next` unused
    uint8_t data[ARCHIVE_CHUNK_BYTES];
};
constexpr uint64_t SPILL_BATCH_BYTES = uint64_t(SPILL_BATCH) * sizeof(SpillRecord);

// Scratch data must not change the volumes: each volume's allowance is the
// target drive's free space when it starts (capped at MAX_REPORTED_FREE),
// and a write that fails for space closes it as full, so bytes held in a
// scratch file on the target's file system could make the volumes differ
// from the one-thread operation's. A worker therefore sets data aside only
// in a scratch file on another file system than the target drive's, or
// while that file system keeps at least spill_floor bytes free after the
// write: MAX_REPORTED_FREE and as much as the archive can still write (see
// spill_floor_for). Before the total is known there is no floor, and no
// spilling on that file system. Otherwise the worker waits for the pool.
// The drive's file system is taken once, when the operation starts.

// The bytes of each record's head at most: the path, its end, the entry,
// the method, the head's check, and the data's check.
constexpr uint64_t RECORD_HEAD_BOUND = sizeof g_state.source_path + 1 + ENTRY_SIZE + 3;

uint64_t spill_floor_for(uint64_t listed_bytes, uint64_t listed_files) {
    const uint64_t records =
        lzw::max_encoded_size(size_t(listed_bytes)) + listed_files * RECORD_HEAD_BOUND;
    // Each volume adds its header; a volume holds at least MIN_VOLUME_FREE
    // bytes less its header.
    const uint64_t volumes = records / (uint64_t(MIN_VOLUME_FREE) - VOLUME_HEADER_SIZE_FIRST) + 1;
    return uint64_t(dos::MAX_REPORTED_FREE) + records + volumes * VOLUME_HEADER_SIZE_FIRST;
}

// Where a job's data comes from.
enum class Source : uint8_t {
    Stream,  // a file the main thread opened (the first, or one its worker could not open)
    Listed,  // a file its worker opens, reads and closes itself
    Skipped, // no file: a message in its turn (path holds what it names)
};

struct Job {
    // Set by the main thread before the job is handed out, then read-only.
    Source source;
    char path[sizeof g_state.source_path];
    char name[NAME_SIZE];
    uint16_t message;       // Skipped: the message that names it
    dos::ListedFile listed; // Listed: the file held (directory -1: open it by its path)
    // Fixed by whoever opens the file, before the job is ready: the record's
    // entry and size, the file as opened, and its source.
    uint8_t entry[ENTRY_SIZE];
    uint32_t size;
    bool readable; // a file, not the null device (which gives no bytes)
    SourceStamp opened;
    dos::Stream* stream; // the main thread's: open until the data is coded
    int fd;              // the worker's own open file, closed when its data is coded
    // Whether the file changed by the time its data was coded: found by the
    // thread that closes the file.
    bool changed;

    bool ready GUARDED_BY(pipeline_lock);       // opened, its record fixed: its head may be written
    bool open_failed GUARDED_BY(pipeline_lock); // its worker could not open it and waits

    int first_chunk GUARDED_BY(pipeline_lock); // the data not yet written, oldest first
    int last_chunk GUARDED_BY(pipeline_lock);
    int waiting_chunks GUARDED_BY(pipeline_lock); // in that list
    bool encoded GUARDED_BY(pipeline_lock);       // the worker is done with the job and its stream
    bool short_filled GUARDED_BY(pipeline_lock);
    bool failed GUARDED_BY(pipeline_lock); // a read failed and waits for a decision
    uint8_t failure_code GUARDED_BY(pipeline_lock);
    Decision decision GUARDED_BY(pipeline_lock);
    LzwState lzw GUARDED_BY(pipeline_lock); // the coder's final state

    // Where the progress steps fall: the byte symbols of the file counted
    // before its coding (symbols_counted), else the countdown at the end
    // of its coding (coded_end); then the countdown at its start, once that
    // of every job before it is known (see Pipeline::known_seq).
    bool symbols_counted GUARDED_BY(pipeline_lock);
    uint32_t byte_symbols GUARDED_BY(pipeline_lock);
    bool coded_end GUARDED_BY(pipeline_lock);
    uint32_t end_countdown GUARDED_BY(pipeline_lock);
    uint32_t start_countdown GUARDED_BY(pipeline_lock);

    // Its data set aside (see SpillRecord): the scratch file (-1 none),
    // the records written there and those of them written to the volume.
    int spill_fd GUARDED_BY(pipeline_lock);
    uint32_t spilled GUARDED_BY(pipeline_lock);
    uint32_t spill_copied GUARDED_BY(pipeline_lock);
};

// A large file's reading and run-length pre-pass may run on a second
// worker, its helper, while its own worker codes the symbols that the
// helper hands over in chunks. The coder alone is the slower half, so the
// file is coded at the pace of the LZW coder.
constexpr uint32_t HELPED_BYTES = ARCHIVE_HELPED_BYTES;
constexpr int HELP_CHUNKS = 4;
// The helper, which is the faster, is woken when this many chunks are free
// again, so that each wake-up serves several chunks.
constexpr uint32_t HELP_WAKE_FREE = 2;
constexpr size_t HELP_SYMBOLS = 64 * 1024;
// Where the file stands is noted after every HELP_MARK symbols of a chunk,
// for the progress of the writing.
constexpr size_t HELP_MARK = 8 * 1024;
constexpr size_t HELP_MARKS = HELP_SYMBOLS / HELP_MARK;
// The progress steps that fall among a chunk's symbols: one per
// PROGRESS_INTERVAL byte symbols, and one more at its very end.
constexpr size_t HELP_STEPS = HELP_SYMBOLS / PROGRESS_INTERVAL + 2;

// What a worker and its helper tell each other. The symbols of a chunk,
// and where the file stands at its marks, belong to the helper until it
// counts the chunk as made, then to the worker until it counts it as coded.
struct Help {
    Condition helper_wake;                      // a free symbol chunk, a decision, the end
    Condition worker_wake;                      // symbols, the helper gone
    uint32_t seq GUARDED_BY(pipeline_lock) = 0; // the file's job
    bool helper_in GUARDED_BY(pipeline_lock) = false;
    bool worker_done GUARDED_BY(pipeline_lock) = false; // no more symbols are taken
    bool short_filled GUARDED_BY(pipeline_lock) = false;
    // On a failed read, the main thread's.
    Decision decision GUARDED_BY(pipeline_lock) = Decision::None;
    uint32_t chunks_made GUARDED_BY(pipeline_lock) = 0;
    uint32_t chunks_coded GUARDED_BY(pipeline_lock) = 0;
    uint32_t chunk_symbols[HELP_CHUNKS] GUARDED_BY(pipeline_lock);
    bool chunk_last[HELP_CHUNKS] GUARDED_BY(pipeline_lock);   // the file's last symbols
    bool chunk_failed[HELP_CHUNKS] GUARDED_BY(pipeline_lock); // a read failed after these
    uint8_t failure_code[HELP_CHUNKS] GUARDED_BY(pipeline_lock);
    // Bytes of the file that the chunk's symbols up to each mark stand for.
    uint32_t chunk_source_end[HELP_CHUNKS][HELP_MARKS];
    // The progress steps among the chunk's symbols: `at` counts symbols.
    uint32_t chunk_steps[HELP_CHUNKS] GUARDED_BY(pipeline_lock);
    ChunkStep chunk_step[HELP_CHUNKS][HELP_STEPS];
    // The countdown to the next step at the file's start (set before the
    // helper is wanted) and after its last symbols.
    uint32_t start_countdown GUARDED_BY(pipeline_lock) = PROGRESS_INTERVAL;
    uint32_t end_countdown GUARDED_BY(pipeline_lock) = PROGRESS_INTERVAL;
};

// Each waiter waits on its own condition and is woken only when someone
// waits there: with many small files a wake-up per event for every thread
// would cost more than the coding.
struct Pipeline {
    Condition job_ready;     // idle workers
    Condition chunk_freed;   // workers that need a chunk
    Condition decision_made; // workers whose read failed
    Condition writer_wake;   // the main thread
    int idle_workers GUARDED_BY(pipeline_lock) = 0;
    int chunk_waiters GUARDED_BY(pipeline_lock) = 0;
    bool writer_waiting GUARDED_BY(pipeline_lock) = false;
    bool stopping GUARDED_BY(pipeline_lock) = false;
    // The next job to be opened and the job being written; the main thread,
    // which alone moves them on, keeps copies of its own (opened_seq,
    // written_seq).
    uint32_t next_seq GUARDED_BY(pipeline_lock) = 0;
    uint32_t head_seq GUARDED_BY(pipeline_lock) = 0;
    uint32_t dispatch_seq GUARDED_BY(pipeline_lock) = 0; // the next job for a worker
    // The list is walked to its end: no job comes after next_seq - 1.
    bool listed_all GUARDED_BY(pipeline_lock) = false;
    int free_chunks[ARCHIVE_CHUNK_COUNT] GUARDED_BY(pipeline_lock);
    int free_count GUARDED_BY(pipeline_lock) = 0;
    // Jobs whose data is coded and whose file is still open, for the main
    // thread to close.
    uint32_t closable[ARCHIVE_OPEN_FILES] GUARDED_BY(pipeline_lock);
    int closable_count GUARDED_BY(pipeline_lock) = 0;
    Job jobs[ARCHIVE_PENDING_RECORDS];
    Chunk chunks[ARCHIVE_CHUNK_COUNT];
    int help_wanted GUARDED_BY(pipeline_lock) = -1; // the worker whose file wants a helper
    // The target drive's file system (spill_device_known: told) and the
    // free space that scratch data on it must leave (spill_floor_known:
    // the total is known), see spill_floor_for.
    bool spill_device_known GUARDED_BY(pipeline_lock) = false;
    uint64_t spill_device GUARDED_BY(pipeline_lock) = 0;
    bool spill_floor_known GUARDED_BY(pipeline_lock) = false;
    uint64_t spill_floor GUARDED_BY(pipeline_lock) = 0;
    Help helps[MAX_ARCHIVE_WORKERS];
    // Every job before known_seq has the countdown at its end known;
    // known_countdown is that at the start of job known_seq. A worker that
    // waits for the countdown at its file's start waits on its own
    // worker_wake (in helps: it waits for no helper meanwhile), woken only
    // once known_seq has reached its job.
    bool start_waiting[MAX_ARCHIVE_WORKERS] GUARDED_BY(pipeline_lock) = {};
    uint32_t start_wanted[MAX_ARCHIVE_WORKERS] GUARDED_BY(pipeline_lock) = {};
    int start_waiters GUARDED_BY(pipeline_lock) = 0;
    uint32_t known_seq GUARDED_BY(pipeline_lock) = 0;
    uint32_t known_countdown GUARDED_BY(pipeline_lock) = PROGRESS_INTERVAL;
};

Pipeline pipeline;

// What the threads wait for, counted and timed when the environment has
// DORPAK_ARCHIVE_WAITS set (a tool for finding where the pipeline idles),
// and told on standard error at the operation's end.
enum class Wait : uint8_t {
    Idle,          // a worker without a file it may start
    Countdown,     // a worker waiting for the counts of the files before its own
    Chunk,         // a worker waiting for a chunk of the pool
    Decision,      // a failed read or open waiting for the main thread
    HelperRoom,    // a helper waiting for a free symbol chunk
    HelperSymbols, // a worker waiting for its helper's symbols
    Writer,        // the main thread waiting for data of the head
    Count
};
constexpr const char* WAIT_NAMES[] = {"idle",        "countdown",      "chunk", "decision",
                                      "helper room", "helper symbols", "writer"};
// Chunks of coded data set aside by the last operation (a test seam).
std::atomic<int> records_spilled{0};
// The bytes of the batches that workers are writing to scratch files on
// the target's file system: each counts the others' as taken, whether its
// free space shows them yet or not.
std::atomic<uint64_t> spill_reserved{0};
bool waits_timed = false;
std::atomic<uint64_t> wait_count[size_t(Wait::Count)];
std::atomic<uint64_t> wait_ns[size_t(Wait::Count)];

void timed_wait(Condition& c, Hold& hold, Wait why) {
    if (!waits_timed) {
        c.wait(hold);
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    c.wait(hold);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    wait_count[size_t(why)].fetch_add(1, std::memory_order_relaxed);
    wait_ns[size_t(why)].fetch_add(uint64_t(ns), std::memory_order_relaxed);
}

// Moments of the operation, in the same report: the first files handed
// out, the total known, the last file coded, the last record written.
enum class Mark : uint8_t { FirstJobs, Total, LastCoded, Written, Count };
constexpr const char* MARK_NAMES[] = {"first files out", "total known", "last file coded",
                                      "records written"};
std::chrono::steady_clock::time_point wait_start;
std::atomic<int64_t> mark_ns[size_t(Mark::Count)];

void mark(Mark m) {
    if (!waits_timed) return;
    int64_t expected = 0;
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - wait_start)
                           .count();
    if (m == Mark::LastCoded)
        mark_ns[size_t(m)].store(ns);
    else
        mark_ns[size_t(m)].compare_exchange_strong(expected, ns);
}

void start_wait_times() {
    wait_start = std::chrono::steady_clock::now();
    for (auto& m : mark_ns)
        m = 0;
    waits_timed = platform::environment_has("DORPAK_ARCHIVE_WAITS");
    for (size_t i = 0; i < size_t(Wait::Count); ++i)
        wait_count[i] = wait_ns[i] = 0;
}

void tell_wait_times() {
    if (!waits_timed) return;
    for (size_t i = 0; i < size_t(Wait::Count); ++i)
        std::fprintf(stderr, "archive waits: %-14s %8llu times %10.3f ms\n", WAIT_NAMES[i],
                     (unsigned long long)wait_count[i].load(), double(wait_ns[i].load()) / 1e6);
    for (size_t i = 0; i < size_t(Mark::Count); ++i)
        std::fprintf(stderr, "archive at:    %-16s %10.3f ms\n", MARK_NAMES[i],
                     double(mark_ns[i].load()) / 1e6);
    std::fprintf(stderr, "archive spilled: %d chunks of coded data\n", records_spilled.load());
}
uint8_t chunk_data[ARCHIVE_CHUNK_COUNT][ARCHIVE_CHUNK_BYTES];
lzw::EncoderTables worker_tables[MAX_ARCHIVE_WORKERS];
uint8_t worker_buffers[MAX_ARCHIVE_WORKERS][READ_BLOCK];
// The small files of a worker's batch, read whole as they are counted.
uint8_t batch_stores[MAX_ARCHIVE_WORKERS][WORKER_BATCH_BYTES];
uint8_t help_buffers[MAX_ARCHIVE_WORKERS][READ_BLOCK];
uint8_t help_symbols[MAX_ARCHIVE_WORKERS][HELP_CHUNKS][HELP_SYMBOLS];
// Each worker's records on their way to its scratch file, and the main
// thread's on their way back.
SpillRecord spill_records[MAX_ARCHIVE_WORKERS][SPILL_BATCH];
SpillRecord spill_copies[SPILL_BATCH];
// The chunks of the pool an operation uses (a test seam).
int pool_limit = ARCHIVE_CHUNK_COUNT;
std::atomic<int> workers_alive{0};
std::atomic<int> files_helped{0};
std::atomic<int> workers_started{0};
// The main thread's copies of pipeline.next_seq and pipeline.head_seq.
uint32_t opened_seq = 0;
uint32_t written_seq = 0;

Job& job_of(uint32_t seq) {
    return pipeline.jobs[seq % ARCHIVE_PENDING_RECORDS];
}

void wake_writer_locked() REQUIRES(pipeline_lock) {
    if (pipeline.writer_waiting) pipeline.writer_wake.notify_one();
}

// Whether a worker may start on the next files: while the pool has room
// for their data, or when they are about to be written. Files started far
// ahead of the writing would take the chunks that the files next in line
// need, and those would then be coded only as they are written.
bool may_dispatch_locked() REQUIRES(pipeline_lock) {
    const Pipeline& p = pipeline;
    return p.dispatch_seq != p.next_seq && (p.free_count > DISPATCH_FREE_CHUNKS ||
                                            p.dispatch_seq - p.head_seq < DISPATCH_NEAR_HEAD);
}

// Moves known_seq on over the jobs whose end countdown is now known.
void advance_known_locked() REQUIRES(pipeline_lock) {
    Pipeline& p = pipeline;
    bool moved = false;
    while (p.known_seq != p.next_seq) {
        Job& j = job_of(p.known_seq);
        uint32_t end;
        if (j.symbols_counted)
            end = countdown_after(p.known_countdown, j.byte_symbols);
        else if (j.coded_end)
            end = j.end_countdown;
        else
            break;
        j.start_countdown = p.known_countdown;
        p.known_countdown = end;
        ++p.known_seq;
        moved = true;
    }
    if (!moved || p.start_waiters == 0) return;
    for (int w = 0; w < MAX_ARCHIVE_WORKERS; ++w)
        if (p.start_waiting[w] && int32_t(p.start_wanted[w] - p.known_seq) <= 0)
            p.helps[w].worker_wake.notify_one();
}

// The countdown at the start of job `seq` (of worker `worker`), once every
// job before it has its end known (any value when the operation stops
// meanwhile).
uint32_t await_start_countdown(int worker, uint32_t seq) {
    Pipeline& p = pipeline;
    Hold hold(pipeline_lock);
    // known_seq passes seq only after it was seq; both stay within the
    // jobs held ahead, so the difference tells which comes first.
    if (!p.stopping && int32_t(seq - p.known_seq) > 0) {
        ++p.start_waiters;
        p.start_waiting[worker] = true;
        p.start_wanted[worker] = seq;
        while (!p.stopping && int32_t(seq - p.known_seq) > 0)
            timed_wait(p.helps[worker].worker_wake, hold, Wait::Countdown);
        p.start_waiting[worker] = false;
        --p.start_waiters;
    }
    if (seq == p.known_seq) return p.known_countdown;
    return job_of(seq).start_countdown;
}

// Wakes an idle worker when there are files it may start.
void wake_worker_locked() REQUIRES(pipeline_lock) {
    if (pipeline.idle_workers > 0 && may_dispatch_locked()) pipeline.job_ready.notify_one();
}

// ---------------------------------------------------------------- workers

// Reads a job's file by position: exactly its recorded size, the file's
// bytes and then zero bytes should it have become shorter; a longer file is
// cut.
struct SourceReader {
    enum class Read : uint8_t { Block, End, Failed };

    Job& job;
    uint8_t* buffer;
    const uint8_t* held = nullptr; // the whole file, read before (read_whole)
    uint32_t offset = 0;           // bytes of the file handed out
    bool zeros = false;            // the file ended early: zero bytes from here on
    bool buffer_zeroed = false;
    bool ended = false; // a read failed for good, or nobody takes the data

    // Up to `want` bytes of the file from `at` on, by its worker's
    // descriptor or by the main thread's stream.
    bool read_at(uint32_t at, uint8_t* to, uint32_t want, size_t* got, uint8_t* code) {
        return job.fd >= 0 ? dos::read_listed(job.fd, at, to, want, got, code)
                           : dos::read_at(job.stream, at, to, want, got, code);
    }

    // The next block; Failed with *code for a failed read, which may be
    // made again.
    Read read(const uint8_t** begin, const uint8_t** end, uint8_t* code) {
        if (ended || !job.readable || offset >= job.size) return Read::End;
        if (held) {
            *begin = held;
            *end = held + job.size;
            offset = job.size;
            return Read::Block;
        }
        uint32_t want = job.size - offset;
        if (want > READ_BLOCK) want = READ_BLOCK;
        if (!zeros) {
            size_t got = 0;
            if (!read_at(offset, buffer, want, &got, code)) return Read::Failed;
            if (got > 0) {
                *begin = buffer;
                *end = buffer + got;
                offset += uint32_t(got);
                return Read::Block;
            }
            zeros = true;
        }
        if (!buffer_zeroed) {
            std::memset(buffer, 0, READ_BLOCK);
            buffer_zeroed = true;
        }
        *begin = buffer;
        *end = buffer + want;
        offset += want;
        return Read::Block;
    }

    // Reads the whole file (its recorded size) into `to`; false when a read
    // fails or the file has become shorter (its data then comes as its
    // coding reads it).
    bool read_whole(uint8_t* to) {
        uint32_t at = 0;
        while (at < job.size) {
            uint32_t want = job.size - at;
            if (want > READ_BLOCK) want = READ_BLOCK;
            size_t got = 0;
            uint8_t code = 0;
            if (!read_at(at, to + at, want, &got, &code) || got == 0) return false;
            at += uint32_t(got);
        }
        return true;
    }
};

// A worker's side of the coder: the file by position, the data into
// chunks (or spill records); its progress steps are noted among the data
// (the main thread runs them as it writes).
struct WorkerIo {
    int worker;
    uint32_t seq;
    Job& job;
    const ProgressMeter& meter; // the coder's: bytes coded at its steps
    SourceReader source;
    uint32_t coded = 0;   // bytes of the file known to be coded
    int chunk = NO_CHUNK; // the pool's chunk being filled
    // The chunk being filled: the pool's, or a spill record; nullptr none.
    Chunk* current = nullptr;
    uint8_t* current_data = nullptr;
    // Filled chunks not yet in the job's data, oldest first: they go there
    // PUBLISH_CHUNKS at a time.
    int kept_first = NO_CHUNK;
    int kept_last = NO_CHUNK;
    int kept = 0;
    // Free chunks taken ahead, so that one hand-off serves several.
    int stash[STASH_CHUNKS];
    int stashed = 0;
    // The data goes to the scratch file spill_fd: spill_filled records of
    // spill_records[worker] are complete and wait for writing, after the
    // spill_written ones written. spill_refused: the pool only, from now on.
    bool spilling = false;
    bool spill_refused = false;
    int spill_fd = -1;
    // The scratch file lies on another file system than the target drive;
    // else spill_room: a batch's room is reserved in spill_reserved.
    bool spill_elsewhere = false;
    bool spill_room = false;
    int spill_filled = 0;
    uint32_t spill_written = 0;

    WorkerIo(int w, uint32_t s, Job& j, uint8_t* buffer, const ProgressMeter& m)
        : worker(w), seq(s), job(j), meter(m), source{j, buffer} {}

    // The pool's chunk being filled joins the kept ones; `source_end`: the
    // bytes of the file its data covers.
    void keep_chunk(uint32_t source_end) {
        Chunk& c = pipeline.chunks[chunk];
        c.source_end = source_end;
        c.next = NO_CHUNK;
        if (kept_last == NO_CHUNK)
            kept_first = chunk;
        else
            pipeline.chunks[kept_last].next = chunk;
        kept_last = chunk;
        ++kept;
        chunk = NO_CHUNK;
        current = nullptr;
    }

    // Appends everything coded so far into the pool to the job's data.
    void publish_locked() REQUIRES(pipeline_lock) {
        Pipeline& p = pipeline;
        if (chunk != NO_CHUNK) keep_chunk(coded);
        if (kept == 0) return;
        if (job.last_chunk == NO_CHUNK)
            job.first_chunk = kept_first;
        else
            p.chunks[job.last_chunk].next = kept_first;
        job.last_chunk = kept_last;
        job.waiting_chunks += kept;
        kept_first = kept_last = NO_CHUNK;
        kept = 0;
        if (job.waiting_chunks >= WRITER_WAKE_CHUNKS && seq == p.head_seq) wake_writer_locked();
    }

    // The chunks taken ahead and not used go back.
    void return_stash_locked() REQUIRES(pipeline_lock) {
        Pipeline& p = pipeline;
        if (stashed == 0) return;
        while (stashed > 0)
            p.free_chunks[p.free_count++] = stash[--stashed];
        if (p.chunk_waiters > 0) p.chunk_freed.notify_all();
    }

    void take_pool_chunk(int c) {
        chunk = c;
        Chunk& k = pipeline.chunks[c];
        k.used = 0;
        k.steps = 0;
        current = &k;
        current_data = chunk_data[c];
    }

    void start_spill_record() {
        SpillRecord& r = spill_records[worker][spill_filled];
        r.head.used = 0;
        r.head.steps = 0;
        current = &r.head;
        current_data = r.data;
    }

    // Reserves room for a batch of spill records in the scratch file `fd`
    // (see spill_floor_for); false when the data may not go there now.
    bool reserve_spill_room(int fd) {
        if (spill_elsewhere) return true;
        uint64_t floor = 0;
        {
            Hold hold(pipeline_lock);
            if (!pipeline.spill_floor_known) return false;
            floor = pipeline.spill_floor;
        }
        const uint64_t taken = spill_reserved.fetch_add(SPILL_BATCH_BYTES) + SPILL_BATCH_BYTES;
        uint64_t room = 0;
        if (!dos::scratch_free_space(fd, &room) || room < floor || room - floor < taken) {
            spill_reserved.fetch_sub(SPILL_BATCH_BYTES);
            return false;
        }
        spill_room = true;
        return true;
    }

    void release_spill_room() {
        if (!spill_room) return;
        spill_reserved.fetch_sub(SPILL_BATCH_BYTES);
        spill_room = false;
    }

    // Makes the job's scratch file; false when none can be made or its data
    // may not go there (the worker then waits for the pool, as without one).
    bool begin_spill() {
        spill_refused = true;
        bool known = false;
        uint64_t device = 0;
        {
            Hold hold(pipeline_lock);
            known = pipeline.spill_device_known;
            device = pipeline.spill_device;
        }
        if (!known) return false;
        const int fd = dos::open_scratch();
        if (fd < 0) return false;
        bool shares = true;
        if (!dos::scratch_shares_drive(fd, device, &shares)) {
            dos::close_scratch(fd);
            return false;
        }
        spill_elsewhere = !shares;
        if (!reserve_spill_room(fd)) {
            dos::close_scratch(fd);
            return false;
        }
        spill_refused = false;
        spill_fd = fd;
        {
            Hold hold(pipeline_lock);
            job.spill_fd = fd;
        }
        spilling = true;
        return true;
    }

    // Takes a chunk to fill; false when the operation stops.
    bool acquire() {
        if (spilling && spill_filled == SPILL_BATCH) flush_spill();
        if (spilling) {
            start_spill_record();
            return true;
        }
        if (stashed > 0) {
            take_pool_chunk(stash[--stashed]);
            return true;
        }
        Pipeline& p = pipeline;
        Hold hold(pipeline_lock);
        if (!p.stopping && p.free_count <= (seq == p.head_seq ? 0 : HEAD_RESERVE)) {
            // What is coded goes to the job's data before waiting; the
            // writer is woken for it when this is the head.
            publish_locked();
            if (seq != p.head_seq && !spill_refused) {
                // Not the head: its data waits in a scratch file instead.
                hold.unlock();
                if (begin_spill()) {
                    start_spill_record();
                    return true;
                }
                hold.lock();
            }
            if (seq == p.head_seq) wake_writer_locked();
            ++p.chunk_waiters;
            while (!p.stopping && p.free_count <= (seq == p.head_seq ? 0 : HEAD_RESERVE))
                timed_wait(p.chunk_freed, hold, Wait::Chunk);
            --p.chunk_waiters;
        }
        if (p.stopping) return false;
        // A few more while the free ones last (the head's reserve left).
        int more = p.free_count - 1 - (seq == p.head_seq ? 0 : HEAD_RESERVE);
        take_pool_chunk(p.free_chunks[--p.free_count]);
        for (; more > 0 && stashed < STASH_CHUNKS; --more)
            stash[stashed++] = p.free_chunks[--p.free_count];
        return true;
    }

    // The spill record being filled is complete.
    void keep_spill_record() {
        current->source_end = coded;
        ++spill_filled;
        current = nullptr;
    }

    // Writes the complete spill records to the scratch file. Should it
    // fail (a full disk), they wait until the job is the head and all its
    // data before them is written, then go to the pool, where the job goes
    // on.
    void flush_spill() {
        if (spill_filled == 0) {
            release_spill_room();
            return;
        }
        // One look at the free space per batch (begin_spill's serves the first).
        const bool written =
            (spill_room || reserve_spill_room(spill_fd)) &&
            dos::write_scratch(spill_fd, uint64_t(spill_written) * sizeof(SpillRecord),
                               spill_records[worker], size_t(spill_filled) * sizeof(SpillRecord));
        release_spill_room();
        Pipeline& p = pipeline;
        Hold hold(pipeline_lock);
        if (written) {
            records_spilled.fetch_add(spill_filled);
            spill_written += uint32_t(spill_filled);
            spill_filled = 0;
            job.spilled = spill_written;
            if (seq == p.head_seq) wake_writer_locked();
            if (p.stopping) source.ended = true; // nobody will write it
            return;
        }
        spilling = false;
        spill_refused = true;
        ++p.chunk_waiters;
        while (!p.stopping && !(seq == p.head_seq && job.spill_copied == job.spilled))
            timed_wait(p.chunk_freed, hold, Wait::Chunk);
        --p.chunk_waiters;
        if (p.stopping) {
            source.ended = true;
            spill_filled = 0;
            return;
        }
        hold.unlock();
        for (int k = 0; k < spill_filled; ++k) {
            const SpillRecord& r = spill_records[worker][k];
            if (!acquire()) {
                source.ended = true;
                break;
            }
            Chunk& c = pipeline.chunks[chunk];
            c.used = r.head.used;
            c.steps = r.head.steps;
            std::memcpy(c.step, r.head.step, sizeof c.step);
            std::memcpy(chunk_data[chunk], r.data, r.head.used);
            keep_chunk(r.head.source_end);
        }
        spill_filled = 0;
        hold.lock();
        publish_locked();
    }

    // Everything spilled so far goes to the scratch file (before the job's
    // data ends, or a failed read is reported).
    void end_spill() {
        if (!spilling) return;
        if (current && (current->used > 0 || current->steps > 0))
            keep_spill_record();
        else
            current = nullptr;
        flush_spill();
    }

    void write(const uint8_t* data, size_t size) {
        while (size > 0) {
            if (!current && !acquire()) {
                source.ended = true; // nobody will write it
                return;
            }
            Chunk& c = *current;
            size_t n = ARCHIVE_CHUNK_BYTES - c.used;
            if (n > size) n = size;
            std::memcpy(current_data + c.used, data, n);
            c.used += uint32_t(n);
            data += n;
            size -= n;
            if (c.used == ARCHIVE_CHUNK_BYTES) keep_full_chunk();
        }
    }

    // The chunk being filled can take no more: it joins the kept ones,
    // which go to the job's data PUBLISH_CHUNKS at a time (spill records
    // to the scratch file SPILL_BATCH at a time).
    void keep_full_chunk() {
        if (spilling) {
            keep_spill_record();
            if (spill_filled == SPILL_BATCH) flush_spill();
            return;
        }
        keep_chunk(coded);
        if (kept >= PUBLISH_CHUNKS) {
            Hold hold(pipeline_lock);
            publish_locked();
        }
    }

    // A progress step falls here, after every byte written so far and
    // `processed` bytes of the file.
    void note_step(uint32_t processed) {
        coded = processed;
        if (!current && !acquire()) {
            source.ended = true; // nobody will write it
            return;
        }
        Chunk& c = *current;
        c.step[c.steps++] = ChunkStep{c.used, processed};
        if (c.steps == CHUNK_STEPS) keep_full_chunk();
    }

    // After a failed read: everything coded so far goes to the job's data,
    // then the worker waits for the main thread's decision. True: read
    // again.
    bool await_decision(uint8_t code) {
        end_spill();
        Pipeline& p = pipeline;
        Hold hold(pipeline_lock);
        publish_locked();
        job.failed = true;
        job.failure_code = code;
        job.decision = Decision::None;
        if (seq == p.head_seq) wake_writer_locked();
        while (!p.stopping && job.decision == Decision::None)
            timed_wait(p.decision_made, hold, Wait::Decision);
        Decision d = job.decision;
        job.decision = Decision::None;
        return !p.stopping && d == Decision::Retry;
    }

    bool next_block(const uint8_t** begin, const uint8_t** end) {
        coded = meter.processed; // everything handed out so far
        for (;;) {
            uint8_t code = 0;
            switch (source.read(begin, end, &code)) {
            case SourceReader::Read::Block:
                return true;
            case SourceReader::Read::End:
                return false;
            case SourceReader::Read::Failed:
                break;
            }
            if (!await_decision(code)) {
                source.ended = true;
                return false;
            }
        }
    }

    void progress_step() { note_step(meter.processed); }
};

// The end of a job's coding: the last chunk to the job's data, the file to
// the main thread for closing.
void finish_job(uint32_t seq, Job& job, WorkerIo& io, uint32_t coded, bool short_filled,
                const LzwState& lzw, uint32_t end_countdown) {
    Pipeline& p = pipeline;
    if (job.fd >= 0) {
        // Its data is read: the last moment a change could have reached it.
        dos::FileStamp now;
        job.changed = dos::listed_stamp(job.fd, &now) && stamp_changed(job.opened, now, job.size);
        dos::close_listed(job.fd);
        job.fd = -1;
    }
    io.coded = coded;
    io.end_spill();
    Hold hold(pipeline_lock);
    io.publish_locked();
    io.return_stash_locked();
    job.encoded = true;
    job.short_filled = short_filled;
    job.lzw = lzw;
    job.end_countdown = end_countdown;
    job.coded_end = true;
    mark(Mark::LastCoded);
    advance_known_locked();
    // The writer waits only for its head, and for files to close.
    if (job.stream) p.closable[p.closable_count++] = seq;
    if (job.stream || seq == p.head_seq) wake_writer_locked();
}

// A job that ends without data (a file that could not be opened).
void finish_empty_job(Job& job) {
    Hold hold(pipeline_lock);
    job.encoded = true;
    job.short_filled = false;
    job.byte_symbols = 0;
    job.symbols_counted = true;
    advance_known_locked();
    wake_writer_locked();
}

// Opens a listed job's file on its worker and fixes its record, as
// fix_source_record does for a file the main thread opens (its worker then
// makes it ready). False when it cannot be opened so (await_main_open then
// follows in its turn).
bool open_own_file(Job& job) {
    dos::ListedOpen opened{};
    uint8_t code = 0;
    const int fd = job.listed.directory >= 0 ? dos::open_listed(job.listed, &opened, &code) : -1;
    if (fd >= 0) {
        job.fd = fd;
        job.readable = true;
        job.opened.valid = opened.stamped;
        job.opened.stamp = opened.stamp;
        if (opened.known) {
            fix_record_entry(job.entry, opened.time_word, opened.date_word, opened.size);
            job.size = opened.size;
        }
        frontend().source_opened(job.path);
        return true;
    }
    return false;
}

// A listed file that its worker could not open waits for its turn: the
// main thread then opens it by its path (with the dialogs and the message
// of a failed open). False when the job has no file to read.
bool await_main_open(uint32_t seq, Job& job) {
    Pipeline& p = pipeline;
    Hold hold(pipeline_lock);
    job.open_failed = true;
    job.decision = Decision::None;
    if (seq == p.head_seq) wake_writer_locked();
    while (!p.stopping && job.decision == Decision::None)
        timed_wait(p.decision_made, hold, Wait::Decision);
    const Decision d = job.decision;
    job.decision = Decision::None;
    return !p.stopping && d == Decision::Retry;
}

// Counts the byte symbols of a file that its worker opened, reading it as
// its coding will, so that the files after it know where their progress
// steps fall before it is coded. The symbols themselves do not depend on
// the countdown, only where the steps fall among them. A file of at most
// `room` bytes is read whole into `store`, where its coding then takes it
// (*held); a larger one is read again as it is coded. False when a read
// failed: the count is then left to the end of the coding, which reports
// the failure in its turn.
bool count_job(int worker, Job& job, uint8_t* store, uint32_t room, uint32_t* symbols,
               bool* held_out) {
    lzw::ByteSymbolCounter counter;
    SourceReader source{job, worker_buffers[worker]};
    const bool held = job.size <= room && source.read_whole(store);
    if (held) {
        counter.add(store, job.size);
    } else {
        for (;;) {
            const uint8_t* p = nullptr;
            const uint8_t* end = nullptr;
            uint8_t code = 0;
            const SourceReader::Read r = source.read(&p, &end, &code);
            if (r == SourceReader::Read::Failed) return false;
            if (r == SourceReader::Read::End) break;
            counter.add(p, size_t(end - p));
        }
    }
    counter.finish();
    *symbols = uint32_t(counter.symbols); // at most the file's size
    *held_out = held;
    return true;
}

// The helper of worker `w`'s file (helper_in already set for it): reads
// the file and runs the pre-pass over it into symbol chunks, until the
// file's last symbols or until the worker wants no more. A failed read
// ends a chunk; the worker codes it, has the main thread decide, and tells
// this thread whether to read again.
void help(int w) {
    Pipeline& p = pipeline;
    Help& h = p.helps[w];
    Hold hold(pipeline_lock);
    SourceReader source{job_of(h.seq), help_buffers[w]};
    lzw::PrePass pre;
    pre.countdown = h.start_countdown;
    const uint8_t* at = nullptr;
    const uint8_t* end = nullptr;
    bool have_block = false, block_last = false;
    for (bool last = false; !last;) {
        while (!p.stopping && !h.worker_done && h.chunks_made - h.chunks_coded >= HELP_CHUNKS)
            timed_wait(h.helper_wake, hold, Wait::HelperRoom);
        if (p.stopping || h.worker_done) break;
        const uint32_t slot = h.chunks_made % HELP_CHUNKS;
        uint8_t* sym = help_symbols[w][slot];
        uint32_t* marks = h.chunk_source_end[slot];
        ChunkStep* steps = h.chunk_step[slot];
        uint32_t step_count = 0;
        size_t n = 0;
        bool failed = false;
        uint8_t code = 0;
        hold.unlock();
        while (n + 2 <= HELP_SYMBOLS) {
            if (!have_block) {
                const SourceReader::Read r = source.read(&at, &end, &code);
                if (r == SourceReader::Read::Failed) {
                    failed = true;
                    break;
                }
                // At the end, an empty last block.
                if (r == SourceReader::Read::End) at = end = nullptr;
                block_last = r == SourceReader::Read::End;
                have_block = true;
            }
            // Up to the next mark (a run's two symbols may pass it by one),
            // after which the count of bytes is noted.
            const size_t mark_end = (n / HELP_MARK + 1) * HELP_MARK;
            const size_t room = mark_end - n < 2 ? 2 : mark_end - n;
            size_t got = 0;
            const lzw::PrePass::Stop stop = pre.fill(at, end, sym + n, room, &got);
            const size_t before = n;
            n += got;
            if (stop == lzw::PrePass::Stop::Step) {
                // Before the next byte symbol, as the coder of one thread steps.
                steps[step_count++] = ChunkStep{uint32_t(n), pre.processed};
                pre.countdown = PROGRESS_INTERVAL + 1u;
            }
            if (stop == lzw::PrePass::Stop::NeedBlock) {
                have_block = false;
                if (block_last) {
                    n += pre.finish(sym + n);
                    last = true;
                }
            }
            for (size_t m = before / HELP_MARK; m < HELP_MARKS && (m + 1) * HELP_MARK <= n; ++m)
                marks[m] = pre.processed;
            if (last) break;
        }
        for (size_t m = n / HELP_MARK; m < HELP_MARKS; ++m)
            marks[m] = pre.processed;
        hold.lock();
        h.chunk_symbols[slot] = uint32_t(n);
        h.chunk_steps[slot] = step_count;
        if (last) h.end_countdown = pre.countdown;
        h.chunk_last[slot] = last;
        h.chunk_failed[slot] = failed;
        h.failure_code[slot] = code;
        h.short_filled = source.zeros;
        ++h.chunks_made;
        h.worker_wake.notify_one();
        if (failed) {
            while (!p.stopping && !h.worker_done && h.decision == Decision::None)
                timed_wait(h.helper_wake, hold, Wait::Decision);
            if (p.stopping || h.worker_done) break;
            // Given up: the file's data ends here, as after a failed read
            // of the serial coder.
            if (h.decision == Decision::GiveUp) source.ended = true;
            h.decision = Decision::None;
        }
    }
    h.helper_in = false;
    h.worker_wake.notify_one();
}

// Codes a large file with a helper for its reading and pre-pass, from the
// countdown `start` on; false when no worker is idle to help.
bool encode_helped(int worker, uint32_t seq, Job& job, uint32_t start) {
    Pipeline& p = pipeline;
    Help& h = p.helps[worker];
    {
        Hold hold(pipeline_lock);
        if (p.idle_workers == 0 || p.help_wanted >= 0) return false;
        h.seq = seq;
        h.helper_in = h.worker_done = h.short_filled = false;
        h.decision = Decision::None;
        h.chunks_made = h.chunks_coded = 0;
        h.start_countdown = start;
        p.help_wanted = worker;
        p.job_ready.notify_one();
    }
    files_helped.fetch_add(1);
    ProgressMeter meter{};
    WorkerIo io{worker, seq, job, nullptr, meter};
    lzw::SymbolCoder coder(worker_tables[worker]);
    auto write = [&io](const uint8_t* data, size_t size) { io.write(data, size); };

    uint32_t coded_chunks = 0;
    uint32_t source_end = 0;
    bool done = false;
    Hold hold(pipeline_lock);
    while (!done && !p.stopping) {
        if (h.chunks_made == coded_chunks) {
            timed_wait(h.worker_wake, hold, Wait::HelperSymbols);
            continue;
        }
        const uint32_t slot = coded_chunks % HELP_CHUNKS;
        const uint8_t* sym = help_symbols[worker][slot];
        const uint32_t n = h.chunk_symbols[slot];
        const uint32_t* marks = h.chunk_source_end[slot];
        done = h.chunk_last[slot];
        const bool failed = h.chunk_failed[slot];
        const uint8_t code = h.failure_code[slot];
        const uint32_t step_count = h.chunk_steps[slot];
        const ChunkStep* steps = h.chunk_step[slot];
        hold.unlock();
        // The symbols before each step, the step, then the rest; where the
        // file stands is noted at each mark passed.
        uint32_t from = 0;
        for (uint32_t i = 0; i <= step_count; ++i) {
            const uint32_t upto = i < step_count ? steps[i].at : n;
            while (from < upto) {
                const uint32_t mark_end = (from / uint32_t(HELP_MARK) + 1) * uint32_t(HELP_MARK);
                const uint32_t to = mark_end < upto ? mark_end : upto;
                coder.code(sym + from, sym + to, write);
                if (to == mark_end || to == n) io.coded = marks[from / HELP_MARK];
                from = to;
            }
            if (i < step_count) io.note_step(steps[i].processed);
        }
        source_end = marks[HELP_MARKS - 1];
        io.coded = source_end;
        // The data before a failed read is in the job's data before the
        // main thread is asked.
        const Decision d = failed ? (io.await_decision(code) ? Decision::Retry : Decision::GiveUp)
                                  : Decision::None;
        hold.lock();
        h.chunks_coded = ++coded_chunks;
        h.decision = d;
        if (d != Decision::None || h.chunks_made - coded_chunks == HELP_CHUNKS - HELP_WAKE_FREE)
            h.helper_wake.notify_one();
    }
    // No helper may come in after this; one that is in leaves.
    if (p.help_wanted == worker) p.help_wanted = -1;
    h.worker_done = true;
    h.helper_wake.notify_one();
    while (h.helper_in)
        timed_wait(h.worker_wake, hold, Wait::Decision);
    const bool short_filled = h.short_filled;
    const uint32_t end_countdown = h.end_countdown;
    hold.unlock();

    LzwState lzw{};
    if (done) {
        coder.finish(write);
        coder.final_state(lzw);
    }
    finish_job(seq, job, io, source_end, short_filled, lzw, end_countdown);
    return true;
}

// Whether job `seq` is the list's last: no file after it needs its count,
// and a large file is then read only as it is coded. Asked as late as
// possible, since the list's end is often found while the file is opened.
bool ends_list(uint32_t seq) {
    Pipeline& p = pipeline;
    Hold hold(pipeline_lock);
    return p.listed_all && seq + 1 == p.next_seq;
}

// Codes a job's file (`opened`: its worker has opened it; `held`: its
// data, read whole before, or nullptr) once the countdown at its start is
// known, its steps noted among its data.
void encode_job(int worker, uint32_t seq, Job& job, bool opened, const uint8_t* held) {
    if (job.source == Source::Listed && !opened && !await_main_open(seq, job)) {
        finish_empty_job(job);
        return;
    }
    const uint32_t start = await_start_countdown(worker, seq);
    if (job.readable && job.size >= HELPED_BYTES && encode_helped(worker, seq, job, start)) return;
    ProgressMeter meter{};
    meter.countdown = uint16_t(start); // 1 to PROGRESS_INTERVAL
    LzwState lzw{};
    RunLengthState run{};
    WorkerIo io{worker, seq, job, worker_buffers[worker], meter};
    io.source.held = held;
    lzw::encode(worker_tables[worker], io, meter, lzw, run);
    finish_job(seq, job, io, meter.processed, io.source.zeros, lzw, meter.countdown);
}

void worker_main(int worker) {
    Pipeline& p = pipeline;
    Hold hold(pipeline_lock);
    for (;;) {
        if (!p.stopping && !may_dispatch_locked() && p.help_wanted < 0) {
            ++p.idle_workers;
            while (!p.stopping && !may_dispatch_locked() && p.help_wanted < 0)
                timed_wait(p.job_ready, hold, Wait::Idle);
            --p.idle_workers;
        }
        if (p.stopping) break;
        if (p.help_wanted >= 0) {
            // A large file's pre-pass comes first: its worker waits for it.
            const int w = p.help_wanted;
            p.help_wanted = -1;
            p.helps[w].helper_in = true; // its worker now waits for this thread to leave
            hold.unlock();
            help(w);
            hold.lock();
            continue;
        }
        // Several small files at once: one hand-off for all of them.
        const uint32_t first = p.dispatch_seq;
        uint32_t last = first + 1;
        uint64_t bytes = job_of(first).size;
        while (last < p.next_seq && last - first < WORKER_BATCH &&
               bytes + job_of(last).size <= WORKER_BATCH_BYTES)
            bytes += job_of(last++).size;
        p.dispatch_seq = last;
        // The next idle worker takes the files after these.
        if (p.idle_workers > 0 && may_dispatch_locked()) p.job_ready.notify_one();
        hold.unlock();
        // The files are opened and their byte symbols counted first, so
        // that the files after them need not wait for their coding to know
        // where their progress steps fall. A skipped file's message needs
        // no worker.
        bool opened[WORKER_BATCH] = {};
        bool counted[WORKER_BATCH] = {};
        uint32_t symbols[WORKER_BATCH] = {};
        const uint8_t* held[WORKER_BATCH] = {};
        uint8_t* store = batch_stores[worker];
        uint32_t stored = 0;
        for (uint32_t seq = first; seq != last; ++seq) {
            const uint32_t i = seq - first;
            Job& job = job_of(seq);
            if (job.source != Source::Listed || !open_own_file(job)) continue;
            opened[i] = true;
            if (seq + 1 == last && job.size >= HELPED_BYTES && ends_list(seq)) continue;
            bool in_store = false;
            counted[i] = count_job(worker, job, store + stored,
                                   uint32_t(WORKER_BATCH_BYTES) - stored, &symbols[i], &in_store);
            if (in_store) {
                held[i] = store + stored;
                stored += job.size;
            }
        }
        // The batch's files are made ready and their counts told at once.
        hold.lock();
        for (uint32_t seq = first; seq != last; ++seq) {
            const uint32_t i = seq - first;
            Job& job = job_of(seq);
            if (!opened[i]) continue;
            job.ready = true;
            if (seq == p.head_seq) wake_writer_locked();
            if (!counted[i]) continue;
            job.byte_symbols = symbols[i];
            job.symbols_counted = true;
        }
        advance_known_locked();
        hold.unlock();
        for (uint32_t seq = first; seq != last; ++seq) {
            Job& job = job_of(seq);
            if (job.source != Source::Skipped)
                encode_job(worker, seq, job, opened[seq - first], held[seq - first]);
        }
        hold.lock();
    }
}

// The workers of one operation. However the operation ends (an abort from a
// dialog ends it by an exception), they are stopped and joined before it
// returns, and the files still open for them are let go.
class Crew {
  public:
    Crew()
        : threads_([](void*, int worker) { worker_main(worker); }, stop, nullptr, &workers_alive) {
        Pipeline& p = pipeline;
        Hold hold(pipeline_lock);
        p.stopping = false;
        p.idle_workers = p.chunk_waiters = 0;
        p.writer_waiting = false;
        p.next_seq = p.head_seq = p.dispatch_seq = 0;
        p.listed_all = false;
        // The first file starts the countdown, as start_archive_meter sets it.
        p.start_waiters = 0;
        for (bool& w : p.start_waiting)
            w = false;
        p.known_seq = 0;
        p.known_countdown = PROGRESS_INTERVAL;
        opened_seq = written_seq = 0;
        p.closable_count = 0;
        p.help_wanted = -1;
        p.free_count = pool_limit;
        for (int i = 0; i < pool_limit; ++i)
            p.free_chunks[i] = pool_limit - 1 - i;
        for (Job& j : p.jobs) {
            j.stream = nullptr;
            j.fd = -1;
            j.listed.directory = -1;
            j.spill_fd = -1;
        }
        records_spilled = 0;
        spill_reserved = 0;
        p.spill_device_known = dos::drive_device(archive_drive_letter(), &p.spill_device);
        p.spill_floor_known = false;
    }
    ~Crew() {
        Pipeline& p = pipeline;
        threads_.finish();
        // Only after an abort: the files opened ahead are closed unread,
        // and their data set aside is let go.
        Hold hold(pipeline_lock);
        for (Job& j : p.jobs) {
            if (j.stream) dos::discard(j.stream);
            j.stream = nullptr;
            dos::close_listed(j.fd);
            j.fd = -1;
            dos::release_listed(&j.listed);
            dos::close_scratch(j.spill_fd);
            j.spill_fd = -1;
        }
    }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    // Starts up to `count` workers; how many could be started.
    int start(int count) { return threads_.start(count); }

  private:
    // Every worker returns soon: whatever it waits for, it sees the stop.
    static void stop(void*) {
        Pipeline& p = pipeline;
        {
            Hold hold(pipeline_lock);
            p.stopping = true;
        }
        p.job_ready.notify_all();
        p.chunk_freed.notify_all();
        p.decision_made.notify_all();
        for (Help& h : p.helps) {
            h.helper_wake.notify_all();
            h.worker_wake.notify_all();
        }
    }
    engine::Crew threads_;
};

// ---------------------------------------------------------------- the main thread

int open_files = 0; // source files the main thread holds open for jobs
// The main thread's copy of pipeline.next_seq.
uint32_t pipeline_next_seq = 0;
constexpr uint32_t PUBLISH_JOBS = 16;
// Files listed at most per pass of the writing loop, so that the data
// waiting is written while the listing goes on.
constexpr int LIST_BATCH = 64;

// Makes job opened_seq the next one, handed to the workers.
// Hands the jobs listed since the last hand-off to the workers; `all`:
// the list is walked to its end.
void publish_jobs(bool all) {
    Pipeline& p = pipeline;
    Hold hold(pipeline_lock);
    p.listed_all = all;
    if (p.next_seq == opened_seq) return;
    for (uint32_t seq = p.next_seq; seq != opened_seq; ++seq) {
        Job& j = job_of(seq);
        j.first_chunk = j.last_chunk = NO_CHUNK;
        j.waiting_chunks = 0;
        j.encoded = j.short_filled = j.failed = j.open_failed = false;
        j.ready = j.source != Source::Listed;
        j.decision = Decision::None;
        // A skipped file gives no symbols.
        j.symbols_counted = j.source == Source::Skipped;
        j.byte_symbols = 0;
        j.coded_end = false;
        j.spill_fd = -1;
        j.spilled = j.spill_copied = 0;
    }
    p.next_seq = opened_seq;
    mark(Mark::FirstJobs);
    advance_known_locked();
    if (p.idle_workers > 0 && may_dispatch_locked()) p.job_ready.notify_one();
}

// Job opened_seq is the next one; the workers get it with the ones after
// it, PUBLISH_JOBS at a time, or at once when it is large.
void publish_job(const Job& j) {
    ++opened_seq;
    if (opened_seq - pipeline_next_seq >= PUBLISH_JOBS || j.size >= DISPATCH_AT_ONCE_BYTES) {
        publish_jobs(false);
        pipeline_next_seq = opened_seq;
    }
}

// The names and the record entry of the file g_state describes.
void take_found(Job& j) {
    std::memcpy(j.path, g_state.source_path, sizeof j.path);
    j.path[sizeof j.path - 1] = 0;
    std::memcpy(j.name, g_state.source_find_record.name(), NAME_SIZE);
    j.name[NAME_SIZE - 1] = 0;
    std::memcpy(j.entry, g_state.source_find_record.bytes + dos::FIND_ATTRIBUTE, ENTRY_SIZE);
    j.size = g_state.source_find_record.size();
}

// The walk of the list, once: the files are taken as jobs, and their sizes
// summed as they are found. A list of more files than there is room for
// ahead of the writing is counted apart when the room is full (its walk
// then goes on where it stood).
bool walk_started = false;
bool summing = false;      // the total is the sum of the walk
uint64_t walked_bytes = 0; // summed so far
uint64_t walked_files = 0;
bool total_known = false;

// The total is known: the start of the archive as start_archive makes it.
void take_total(uint64_t total, uint64_t files) {
    mark(Mark::Total);
    total_known = true;
    g_state.listed_bytes = total;
    g_state.listed_files = files;
    {
        Hold hold(pipeline_lock);
        pipeline.spill_floor = spill_floor_for(total, files);
        pipeline.spill_floor_known = true;
    }
    g_state.total_size = uint32_t(total); // the format keeps 32 bits of it
    if (g_state.listed_bytes == 0) show_message(MSG_NO_DATA);
    start_archive_meter();
}

// Counts the file found, as total_source_size does.
void count_found() {
    const dos::FindRecord& found = g_state.source_find_record;
    if (!dos::find_record_too_large(&found)) walked_bytes += found.size();
    ++walked_files;
}

// Takes the next listed file as the next job, for its worker to open;
// false at the end of the list.
bool list_job() {
    uint16_t message = 0;
    const ListedSource found = next_listed_source(!walk_started, &message);
    walk_started = true;
    if (found == ListedSource::End) {
        if (summing) take_total(walked_bytes, walked_files);
        return false;
    }
    if (summing) count_found();
    Job& j = job_of(opened_seq); // no worker holds this slot now
    j.changed = false;
    j.stream = nullptr;
    j.fd = -1;
    j.readable = false;
    j.opened.valid = false;
    if (found == ListedSource::Skipped) {
        j.source = Source::Skipped;
        j.message = message;
        // The path of a listed file always fits (79 + 12 characters).
        const size_t n = strnlen(g_state.message_path, sizeof j.path - 1);
        std::memcpy(j.path, g_state.message_path, n);
        j.path[n] = 0;
        j.name[0] = 0;
        j.size = 0;
    } else {
        j.source = Source::Listed;
        take_found(j);
        if (!dos::hold_listed(&g_state.source_find_record, &j.listed)) j.listed.directory = -1;
    }
    publish_job(j);
    return true;
}

// No room for more jobs before the total is known: the list is counted
// apart.
void count_rest() {
    summing = false;
    (void)total_source_size_during_walk(); // g_state.listed_bytes: its sum, unwrapped
    take_total(g_state.listed_bytes, g_state.listed_files);
}

// The head's worker could not open its file: it is opened here by its path,
// as the one-thread operation opens it. False: passed over, named.
bool open_head_file(Job& head) {
    std::snprintf(g_state.message_path, sizeof g_state.message_path, "%s", head.path);
    dos::Stream* s = dos::open_read(head.path, false);
    if (!s) {
        show_message(MSG_SOURCE_SKIPPED);
        return false;
    }
    head.opened.valid = dos::stream_stamp(s, &head.opened.stamp);
    uint16_t time_word = 0, date_word = 0;
    uint32_t size = 0;
    if (dos::stream_info(s, &time_word, &date_word, &size)) {
        fix_record_entry(head.entry, time_word, date_word, size);
        head.size = size;
    }
    frontend().source_opened(head.path);
    head.stream = s;
    head.readable = s->mode == dos::StreamMode::Read;
    ++open_files;
    return true;
}

// Writes one chunk of the head job's data. The progress steps (bar, the
// command-line report, the abort key) come among its bytes where the
// worker noted them; the meter follows the data written.
void write_chunk(const Chunk& chunk, const uint8_t* data, uint32_t file_start) {
    ProgressMeter& meter = g_state.progress_meter;
    uint32_t at = 0;
    for (int i = 0; i < chunk.steps; ++i) {
        const ChunkStep& step = chunk.step[i];
        if (step.at > at) write_archive_bytes(data + at, step.at - at);
        at = step.at;
        meter.processed = file_start + step.processed;
        meter.countdown = 0; // as the coder has it at a step
        progress_step();
    }
    if (chunk.used > at) write_archive_bytes(data + at, chunk.used - at);
    if (file_start + chunk.source_end > meter.processed)
        meter.processed = file_start + chunk.source_end;
}

// Writes the chunks [first, NO_CHUNK) of the head job and gives them back.
void write_chunks(int first, uint32_t file_start) {
    Pipeline& p = pipeline;
    for (int c = first; c != NO_CHUNK; c = p.chunks[c].next)
        write_chunk(p.chunks[c], chunk_data[c], file_start);
    Hold hold(pipeline_lock);
    const bool held_back = p.free_count <= DISPATCH_FREE_CHUNKS;
    for (int c = first; c != NO_CHUNK; c = p.chunks[c].next)
        p.free_chunks[p.free_count++] = c;
    if (p.chunk_waiters > 0) p.chunk_freed.notify_all();
    // Workers held back for want of room may start again.
    if (held_back) wake_worker_locked();
}

// Writes the head job's spill records [from, to) from its scratch file
// `fd`. A failed read of it is a failed read of the file's data: the user
// may have it read again; else the operation ends, since the data is
// nowhere else.
void copy_spilled(Job& head, int fd, uint32_t from, uint32_t to, uint32_t file_start) {
    while (from != to) {
        const uint32_t n = to - from < uint32_t(SPILL_BATCH) ? to - from : uint32_t(SPILL_BATCH);
        while (!dos::read_scratch(fd, uint64_t(from) * sizeof(SpillRecord), spill_copies,
                                  size_t(n) * sizeof(SpillRecord))) {
            const bool retry = head.listed.directory >= 0
                                   ? dos::report_listed_failure(head.listed, dos::ERR_READ_FAULT)
                                   : dos::report_read_failure(head.stream, dos::ERR_READ_FAULT);
            if (!retry) platform::terminate_program(platform::EXIT_CRITICAL_ABORT);
        }
        for (uint32_t k = 0; k < n; ++k)
            write_chunk(spill_copies[k].head, spill_copies[k].data, file_start);
        from += n;
    }
}

// The next job becomes the head; it may be waiting for a chunk that only
// the head may take.
void advance_head() {
    Pipeline& p = pipeline;
    Hold advance(pipeline_lock);
    p.head_seq = ++written_seq;
    if (p.chunk_waiters > 0) p.chunk_freed.notify_all();
    // Files next in line may be started even without room.
    if (p.free_count <= DISPATCH_FREE_CHUNKS) wake_worker_locked();
}

// Walks the list and writes its records; false when no file could be
// archived (the user told).
bool write_records() {
    Pipeline& p = pipeline;
    open_files = 0;
    pipeline_next_seq = 0;
    walk_started = false;
    summing = true;
    walked_bytes = 0;
    walked_files = 0;
    total_known = false;
    bool more = true;
    bool any_record = false;
    bool head_started = false;
    bool head_dropped = false; // its file could not be opened: no record
    uint32_t file_start = 0;

    for (;;) {
        for (int n = 0; more && n < LIST_BATCH && open_files < ARCHIVE_OPEN_FILES &&
                        opened_seq - written_seq < uint32_t(ARCHIVE_PENDING_RECORDS);
             ++n)
            more = list_job();
        publish_jobs(!more);
        pipeline_next_seq = opened_seq;
        if (!total_known) {
            // No record is written before the total is known.
            if (more && opened_seq - written_seq >= uint32_t(ARCHIVE_PENDING_RECORDS)) count_rest();
            if (!total_known) continue;
        }
        if (written_seq == opened_seq && !more) break;

        Job& head = job_of(written_seq);
        if (head.source == Source::Skipped) {
            std::snprintf(g_state.message_path, sizeof g_state.message_path, "%s", head.path);
            show_message(head.message);
            advance_head();
            continue;
        }

        Hold hold(pipeline_lock);
        // Wait for something to do: a file to close (another can then be
        // opened), the head's file opened or not, data of the head, a
        // failed read of the head, its end; else more files to list.
        bool list_more = false;
        for (;;) {
            if (p.closable_count > 0) break;
            if (!head_started && !head_dropped && (head.ready || head.open_failed)) break;
            if ((head_started || head_dropped) &&
                (head.first_chunk != NO_CHUNK || head.spilled != head.spill_copied || head.failed ||
                 head.encoded))
                break;
            // Files listed for which no worker was woken yet.
            if (p.idle_workers > 0 && may_dispatch_locked()) p.job_ready.notify_all();
            // More files may be listed meanwhile.
            list_more = more && opened_seq - written_seq < uint32_t(ARCHIVE_PENDING_RECORDS) &&
                        open_files < ARCHIVE_OPEN_FILES;
            if (list_more) break;
            p.writer_waiting = true;
            timed_wait(p.writer_wake, hold, Wait::Writer);
            p.writer_waiting = false;
        }
        if (list_more) continue;

        if (p.closable_count > 0) {
            Job& done = job_of(p.closable[--p.closable_count]);
            hold.unlock();
            // Its data is read: the last moment a change could have reached it.
            done.changed = source_changed(done.stream, done.opened, done.size);
            dos::close(done.stream);
            done.stream = nullptr;
            --open_files;
            continue;
        }
        if (!head_started && !head_dropped) {
            if (head.open_failed) {
                hold.unlock();
                const bool opened = open_head_file(head);
                hold.lock();
                head.open_failed = false;
                head.ready = opened;
                head_dropped = !opened;
                head.decision = opened ? Decision::Retry : Decision::GiveUp;
                p.decision_made.notify_all();
                continue;
            }
            hold.unlock();
            show_archived_name(head.name);
            write_record_header(head.path, head.entry);
            file_start = g_state.progress_meter.processed;
            head_started = true;
            continue;
        }
        if (head.first_chunk != NO_CHUNK) {
            int first = head.first_chunk;
            head.first_chunk = head.last_chunk = NO_CHUNK;
            head.waiting_chunks = 0;
            hold.unlock();
            write_chunks(first, file_start);
            continue;
        }
        if (head.spilled != head.spill_copied) {
            // What its worker set aside comes after every chunk before it.
            const int fd = head.spill_fd;
            const uint32_t from = head.spill_copied, to = head.spilled;
            hold.unlock();
            copy_spilled(head, fd, from, to, file_start);
            hold.lock();
            head.spill_copied = to;
            // Its worker may wait for this, its scratch file having failed.
            if (p.chunk_waiters > 0) p.chunk_freed.notify_all();
            continue;
        }
        if (head.failed) {
            uint8_t code = head.failure_code;
            const bool own = head.fd >= 0;
            hold.unlock();
            bool retry = own ? dos::report_listed_failure(head.listed, code)
                             : dos::report_read_failure(head.stream, code);
            hold.lock();
            head.failed = false;
            head.decision = retry ? Decision::Retry : Decision::GiveUp;
            p.decision_made.notify_all();
            continue;
        }
        if (head_dropped) {
            // Its worker has let it go.
            hold.unlock();
            dos::release_listed(&head.listed);
            head_dropped = false;
            advance_head();
            continue;
        }
        // The head is coded and its data written; its file was closed
        // (above, since closing comes first, or by its worker).
        g_state.lzw = head.lzw;
        const bool filled = head.short_filled;
        dos::close_scratch(head.spill_fd);
        head.spill_fd = -1;
        hold.unlock();
        write_archive_byte(g_state.running_check);
        dos::release_listed(&head.listed);
        advance_head();
        head_started = false;
        any_record = true;
        finish_archived_record(head.path, filled, head.changed);
    }
    // Files that were counted but could not be opened (or were all passed
    // over) leave nothing to archive.
    if (!any_record) show_message(MSG_NO_DATA);
    return any_record;
}

} // namespace

void set_worker_start_limit(int count) {
    engine::set_start_limit(count);
}

int archive_workers_alive() {
    return workers_alive.load();
}

int archive_files_helped() {
    return files_helped.load();
}

int archive_workers_started() {
    return workers_started.load();
}

int archive_records_spilled() {
    return records_spilled.load();
}

void set_archive_pool_limit(int chunks) {
    pool_limit = chunks < 0 || chunks > ARCHIVE_CHUNK_COUNT ? ARCHIVE_CHUNK_COUNT : chunks;
}

int archive_workers_for(int threads) {
    if (threads <= 1) return 0;
    return threads < MAX_ARCHIVE_WORKERS ? threads : MAX_ARCHIVE_WORKERS;
}

int default_archive_workers() {
    return archive_workers_for(platform::usable_cpus());
}

void archive_all_parallel(int workers) {
    if (workers > MAX_ARCHIVE_WORKERS) workers = MAX_ARCHIVE_WORKERS;
    workers_started = 0;
    if (workers < 1) {
        archive_all();
        return;
    }
    files_helped = 0;
    start_wait_times();
    Crew crew;
    workers_started = crew.start(workers);
    if (workers_started == 0) {
        archive_all();
        return;
    }
    if (!write_records()) return;
    mark(Mark::Written);
    finish_progress_bar();
    close_final_volume();
    tell_wait_times();
}
