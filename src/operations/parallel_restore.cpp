// Restore and verify with the decoding spread over worker threads.
//
// This thread reads the archive in order exactly as restore_all does: the
// volumes with their prompts, every record's head, its check bytes and the
// running check. Of a record's data it follows only the codes (the code
// walk beside the decoder, compress/code_follower.h), enough to know where
// the data ends and how many symbols it stands for, and copies the data
// words into input chunks from a fixed pool. A worker decodes them with the
// same decoder core (reading each chunk in bulk) into output chunks from a
// second pool; when verifying it only counts the bytes, as the serial
// decoder does for the null device, and an output chunk then stands for
// the bytes up to its last progress step (up to MAX_CHUNK_STEPS of them)
// without holding them. This thread
// writes the records, strictly in archive order, through the ordinary
// stream calls: a record's output is opened when its turn comes, gets its
// chunks as they are decoded, and is then flushed, stamped, closed and
// checked as restore_all does it.
//
// A large record's data is cut where the code walk allows (at dictionary
// resets with no run-length count pending) into pieces, one job each, so
// that several workers decode it at once; the pieces are written one after
// the other into the one output.
//
// Reading ahead is bounded by RESTORE_LOOKAHEAD jobs and the input pool;
// only the job being written (the head) may take the last OUT_HEAD_RESERVE
// free output chunks, so a record larger than both pools still flows
// through and memory stays fixed.
//
// Damage is reported in archive order: the reading stops at the first
// damage it finds, and the report comes once every record before it has
// been written completely and the damaged record's output as far as the
// serial restore writes it. The size guard of the serial decoder (at every
// progress step, the record's bytes so far against its size) is kept here,
// as this thread writes: a worker notes where in its output chunks the
// progress steps fall, at the very symbols where the serial decoder steps,
// since this thread counts the symbols of every record as it follows the
// codes. No record after a damaged one is ever opened.
//
// Before a read that may leave a volume for the next one (and so ask for a
// disk), every record before the one being read is written, so that the
// user is asked for the next disk only when the records of this one are
// complete, as in the serial restore.
#include <atomic>
#include <bit>
#include <cstring>

#include "archive/archive.h"
#include "common/common.h"
#include "compress/code_follower.h"
#include "compress/compress.h"
#include "compress/lzw_core.h"
#include "operations/operations.h"
#include "platform/cpus.h"
#include "platform/dos.h"
#include "platform/engine.h"

namespace {

static_assert(MAX_RESTORE_WORKERS <= engine::MAX_CREW, "a crew holds every worker");

using engine::Condition;
using engine::Hold;
using engine::Mutex;

constexpr uint32_t IN_CHUNK_BYTES = RESTORE_IN_CHUNK_BYTES;
constexpr int IN_CHUNK_COUNT = RESTORE_IN_CHUNK_COUNT;
constexpr uint32_t OUT_CHUNK_BYTES = RESTORE_OUT_CHUNK_BYTES;
constexpr int OUT_CHUNK_COUNT = RESTORE_OUT_CHUNK_COUNT;
constexpr int OUT_HEAD_RESERVE = 4;
// A worker of a later record that waits for output chunks is woken only
// when this many more are free, so that each wake-up serves several chunks.
constexpr int OUT_WAKE_BATCH = 8;
// The worker of the head wakes this thread when this many of its output
// chunks wait, or when it is done or must wait itself.
constexpr int HEAD_WAKE_BATCH = 4;
// Records of at least this size are cut into pieces of at least this many
// dictionaries (about 211 KB of data each) when there are workers to share
// them.
constexpr uint32_t PIECE_RECORD_BYTES = RESTORE_PIECE_RECORD_BYTES;
constexpr uint32_t PIECE_DICTIONARIES = 8;
// Progress steps fall at least 2048 bytes apart (a run count always follows
// a byte), so an output chunk holds at most this many.
constexpr int MAX_CHUNK_STEPS = int(OUT_CHUNK_BYTES / (PROGRESS_INTERVAL / 2)) + 1;
// A worker without a job is woken when this many jobs wait for workers,
// or for a record of at least DISPATCH_AT_ONCE_BYTES: workers are woken for
// several small records at once rather than for each (and for all that
// wait whenever this thread has nothing else to do).
constexpr uint32_t DISPATCH_BATCH = 8;
constexpr uint32_t DISPATCH_AT_ONCE_BYTES = 64 * 1024;
// This thread takes free input chunks this many at a time.
constexpr int IN_STASH_CHUNKS = 8;
// Output chunks written per turn before the reading gets its turn again.
constexpr int DRAIN_TURN = 4;
constexpr uint32_t SCRATCH_BYTES = 4096;
// The longest record head a reader takes.
constexpr uint32_t HEADER_BYTES_MAX = uint32_t(RECORD_HEAD_READ_MAX);
constexpr int NO_CHUNK = -1;

static_assert(IN_CHUNK_BYTES % 2 == 0, "input chunks hold whole data words");
static_assert(OUT_CHUNK_COUNT > OUT_HEAD_RESERVE + OUT_WAKE_BATCH,
              "the head needs chunks of its own");

// No damage found (yet).
constexpr DamageReason NO_DAMAGE = DamageReason(0xFF);

// The reason of the decoder's damage reports, as the serial restore gives
// it.
DamageReason reason_of(lzw::Damage damage) {
    switch (damage) {
    case lzw::Damage::ArchiveEnds:
        return DamageReason::DataEnds;
    case lzw::Damage::InvalidCode:
        return DamageReason::InvalidCode;
    case lzw::Damage::TooLong:
        break;
    }
    return DamageReason::DataTooLong;
}

// The one lock of the pipeline: the lists of chunks and jobs and what the
// threads tell each other go under it. A chunk's bytes (and an output
// chunk's fill and steps) belong to whoever took it from its list.
Mutex pipeline_lock;

struct Chunk {
    uint32_t used GUARDED_BY(pipeline_lock);
    int next GUARDED_BY(pipeline_lock); // the job's next chunk, NO_CHUNK at the last
};

struct OutChunk {
    // Its bytes; when verifying, the bytes it stands for (it holds none).
    uint32_t used;
    int next GUARDED_BY(pipeline_lock); // the job's next chunk, NO_CHUNK at the last
    // Where the serial decoder's progress steps fall in the chunk: after
    // step_at[k] of its bytes.
    int steps;
    uint32_t step_at[MAX_CHUNK_STEPS];
};

// How far the reading got with a job (this thread only).
enum class Scan : uint8_t {
    Reading,       // its data or its trailing check byte is still to be read
    Piece,         // a piece of the record's data, read; the data goes on in the next job
    Complete,      // read through its trailing check byte
    HeaderDamaged, // its head is damaged: nothing after it is read
    BadMethod,     // an unknown method: nothing after its head is read
    DataDamaged,   // the data ends early or holds an invalid code
};

// A record, or a piece of a large record's data.
struct Job {
    // Set by this thread before the job is handed to the workers, then
    // read-only for them.
    RecordHeader header; // the record's (a copy in every piece)
    uint16_t countdown;  // symbols to the next progress step where the data begins
    bool first_piece;    // the record's data begins here: its output opens with it

    // This thread only.
    Scan scan;
    DamageReason scan_damage;
    uint8_t expected_check; // the running check before the trailing check byte
    int trailing;           // the trailing check byte, -1 at the archive's end

    int in_first GUARDED_BY(pipeline_lock); // input chunks the worker has not taken yet
    int in_last GUARDED_BY(pipeline_lock);
    bool input_complete GUARDED_BY(pipeline_lock); // no more input chunks come
    int out_first GUARDED_BY(pipeline_lock);       // decoded chunks not yet written
    int out_last GUARDED_BY(pipeline_lock);
    int out_count GUARDED_BY(pipeline_lock);
    bool decoded GUARDED_BY(pipeline_lock);     // the worker is done with the job
    bool waiting_out GUARDED_BY(pipeline_lock); // its worker waits for a free output chunk
    Condition wake;                             // its worker: input, an output chunk, the end
    // The worker's results, once decoded.
    DamageReason decode_damage GUARDED_BY(pipeline_lock);
    uint16_t run_phase GUARDED_BY(pipeline_lock);
};

struct Pipeline {
    Condition idle;  // workers without a job
    Condition ready; // this thread: output, an end, a free input chunk
    bool stopping GUARDED_BY(pipeline_lock) = false;
    // The job being written; this thread keeps its own copy (written_seq),
    // since only it moves on.
    uint32_t head_seq GUARDED_BY(pipeline_lock) = 0;
    uint32_t published_seq GUARDED_BY(pipeline_lock) = 0; // jobs below are open to the workers
    uint32_t dispatch_seq GUARDED_BY(pipeline_lock) = 0;  // the next job for a worker
    bool wants_input GUARDED_BY(pipeline_lock) = false;   // this thread waits for an input chunk
    int in_free[IN_CHUNK_COUNT] GUARDED_BY(pipeline_lock);
    int in_free_count GUARDED_BY(pipeline_lock) = 0;
    int out_free[OUT_CHUNK_COUNT] GUARDED_BY(pipeline_lock);
    int out_free_count GUARDED_BY(pipeline_lock) = 0;
    Chunk in_chunks[IN_CHUNK_COUNT];
    OutChunk out_chunks[OUT_CHUNK_COUNT];
    Job jobs[RESTORE_LOOKAHEAD];
};

Pipeline pipeline;
// Eight bytes more than a chunk holds, so that codes are read eight bytes
// at a time up to its end.
uint8_t in_data[IN_CHUNK_COUNT][IN_CHUNK_BYTES + 8];
uint8_t out_data[OUT_CHUNK_COUNT][OUT_CHUNK_BYTES];
lzw::DecoderTables worker_tables[MAX_RESTORE_WORKERS];
// Verifying: the decoded bytes go nowhere, so the workers only count them,
// as the serial decoder does for the null device; an output chunk then
// stands for the bytes up to a progress step. Set before the workers start.
bool counting_only = false;
uint8_t worker_scratch[MAX_RESTORE_WORKERS][SCRATCH_BYTES];
std::atomic<int> workers_alive{0};
int crew_size = 0; // workers of the operation running
int pieces_cut = 0;
// This thread's copy of pipeline.head_seq: the job being written.
uint32_t written_seq = 0;

Job& job_of(uint32_t seq) {
    return pipeline.jobs[seq % RESTORE_LOOKAHEAD];
}

// Appends chunk `c` to a job's list.
template <class C>
void append_chunk(C* chunks, int* first, int* last, int c) REQUIRES(pipeline_lock) {
    chunks[c].next = NO_CHUNK;
    if (*last == NO_CHUNK)
        *first = c;
    else
        chunks[*last].next = c;
    *last = c;
}

// Takes the first chunk of a job's list, NO_CHUNK when empty.
template <class C> int take_chunk(C* chunks, int* first, int* last) REQUIRES(pipeline_lock) {
    int c = *first;
    if (c == NO_CHUNK) return c;
    *first = chunks[c].next;
    if (*first == NO_CHUNK) *last = NO_CHUNK;
    return c;
}

// After an output chunk was freed or the head moved on: wakes the worker
// that can now take one, the head's before any other, then the earliest
// record's.
void wake_output_waiter_locked() REQUIRES(pipeline_lock) {
    Pipeline& p = pipeline;
    if (p.out_free_count == 0) return;
    for (uint32_t seq = p.head_seq; seq < p.published_seq; ++seq) {
        Job& j = job_of(seq);
        if (!j.waiting_out) continue;
        if (seq != p.head_seq && p.out_free_count < OUT_HEAD_RESERVE + OUT_WAKE_BATCH) return;
        j.waiting_out = false; // woken: the next chunk goes to the next waiter
        j.wake.notify_one();
        return;
    }
}

// ---------------------------------------------------------------- workers

// A worker's side of the decoder: the data words from the job's input
// chunks; the output into output chunks, with the places of the progress
// steps noted in them (this thread steps, and guards the size, as it
// writes); the damage noted for this thread to report.
struct WorkerIo {
    Job& job;
    uint32_t seq;
    uint8_t* scratch;
    const ProgressMeter& meter; // the decoder's, saved before each progress step
    uint32_t counted = 0;       // counting: the bytes that earlier chunks stand for
    const uint8_t* in = nullptr;
    uint32_t in_pos = 0;
    uint32_t in_used = 0;
    int in_chunk = NO_CHUNK;
    int out_chunk = NO_CHUNK;
    bool scratching = false; // the operation stops: the output goes nowhere
    DamageReason damage = NO_DAMAGE;

    int read_word() {
        if (in_pos + 2 <= in_used) {
            int word = in[in_pos] | in[in_pos + 1] << 8;
            in_pos += 2;
            return word;
        }
        return next_chunk_word();
    }

    // Gives back the chunk read to its end and takes the next one, waiting
    // for it; -1 when the record's data ends there or the operation stops.
    LZW_NOINLINE int next_chunk_word() {
        Pipeline& p = pipeline;
        Hold hold(pipeline_lock);
        if (in_chunk != NO_CHUNK) {
            p.in_free[p.in_free_count++] = in_chunk;
            in_chunk = NO_CHUNK;
            in = nullptr;
            in_pos = in_used = 0;
            if (p.wants_input) p.ready.notify_one();
        }
        while (!p.stopping && job.in_first == NO_CHUNK && !job.input_complete)
            job.wake.wait(hold);
        if (p.stopping) return -1;
        in_chunk = take_chunk(p.in_chunks, &job.in_first, &job.in_last);
        if (in_chunk == NO_CHUNK) return -1;
        in = in_data[in_chunk];
        in_used = p.in_chunks[in_chunk].used;
        in_pos = 2;
        return in[0] | in[1] << 8;
    }

    bool quiet() const { return true; }
    bool discards() const { return counting_only; }

    // The rest of the input chunk, read in bulk.
    size_t borrow(const uint8_t** data) const {
        if (!in) { // no chunk yet
            *data = nullptr;
            return 0;
        }
        *data = in + in_pos;
        return in_used - in_pos;
    }
    void take(size_t n) { in_pos += uint32_t(n); }

    // At a dictionary reset: the job is a piece whose data ends here.
    bool piece_ends() {
        if (in_pos != in_used) return false;
        Hold hold(pipeline_lock);
        return job.input_complete && job.in_first == NO_CHUNK;
    }

    void park(uint8_t* out) {
        if (!scratching && !counting_only)
            pipeline.out_chunks[out_chunk].used = uint32_t(out - out_data[out_chunk]);
    }

    void resume(uint8_t** out, uint8_t** end) {
        if (!scratching && !counting_only && out_chunk == NO_CHUNK) acquire_output();
        if (scratching || counting_only) {
            *out = scratch;
            *end = scratch + SCRATCH_BYTES;
            return;
        }
        *out = out_data[out_chunk] + pipeline.out_chunks[out_chunk].used;
        *end = out_data[out_chunk] + OUT_CHUNK_BYTES;
    }

    // Takes a free output chunk, leaving the last few to the head.
    void acquire_output() {
        Pipeline& p = pipeline;
        Hold hold(pipeline_lock);
        while (!p.stopping && !may_take_output_locked()) {
            job.waiting_out = true;
            // Output of the head that this thread was not woken for yet.
            if (seq == p.head_seq && job.out_first != NO_CHUNK) p.ready.notify_one();
            job.wake.wait(hold);
        }
        job.waiting_out = false;
        if (p.stopping) {
            scratching = true;
            return;
        }
        take_output_locked();
    }
    bool may_take_output_locked() const REQUIRES(pipeline_lock) {
        const Pipeline& p = pipeline;
        return p.out_free_count > (seq == p.head_seq ? 0 : OUT_HEAD_RESERVE);
    }
    void take_output_locked() REQUIRES(pipeline_lock) {
        Pipeline& p = pipeline;
        out_chunk = p.out_free[--p.out_free_count];
        p.out_chunks[out_chunk].used = 0;
        p.out_chunks[out_chunk].steps = 0;
    }

    // The chunk is full: it goes to the job's output. This thread is woken
    // for several chunks of the head at once.
    void flush() {
        if (scratching) return;
        Pipeline& p = pipeline;
        bool wake;
        {
            Hold hold(pipeline_lock);
            append_chunk(p.out_chunks, &job.out_first, &job.out_last, out_chunk);
            ++job.out_count;
            wake = seq == p.head_seq && job.out_count >= HEAD_WAKE_BATCH;
        }
        out_chunk = NO_CHUNK;
        if (wake) p.ready.notify_one();
    }

    // The serial decoder's progress step falls here (its output parked).
    // Counting, the chunk being filled stands for the bytes up to it and
    // notes it; the chunk goes to the job's output once it holds
    // MAX_CHUNK_STEPS steps (a hand-off and a wake-up for several steps).
    void progress_step() {
        if (counting_only) {
            if (!scratching && out_chunk == NO_CHUNK) acquire_output();
            if (scratching) return;
            OutChunk& c = pipeline.out_chunks[out_chunk];
            c.used += meter.processed - counted;
            c.step_at[c.steps++] = c.used;
            counted = meter.processed;
            if (c.steps == MAX_CHUNK_STEPS) flush();
            return;
        }
        if (scratching) return;
        OutChunk& c = pipeline.out_chunks[out_chunk];
        if (c.steps < MAX_CHUNK_STEPS) c.step_at[c.steps++] = c.used;
    }
    // Counting: the bytes after the last progress step, once decoded, in
    // the job's last hold of the lock. False when that needs an output
    // chunk that must be waited for (acquire_output, then again).
    bool count_rest_locked() REQUIRES(pipeline_lock) {
        if (!counting_only || scratching || meter.processed == counted) return true;
        if (out_chunk == NO_CHUNK) {
            if (!may_take_output_locked()) return false;
            take_output_locked();
        }
        pipeline.out_chunks[out_chunk].used += meter.processed - counted;
        counted = meter.processed;
        return true;
    }
    void damaged(lzw::Damage d) { damage = reason_of(d); }
};

// The record's size is guarded by this thread as it writes (write_chunk).
constexpr uint32_t NO_SIZE_GUARD = 0xFFFFFFFFu;

// The decoder in a function of its own: inlined into the worker's loop, it
// ran short of registers and kept its counters on the stack.
LZW_NOINLINE void decode_data(lzw::DecoderTables& t, WorkerIo& io, ProgressMeter& meter,
                              LzwState& lzw, RunLengthState& run) {
    lzw::decode(t, io, meter, NO_SIZE_GUARD, lzw, run);
}

// Decodes job `seq`, whose first input chunk (`first`, holding `first_used`
// bytes) its worker took with it, or NO_CHUNK.
void decode_job(int worker, uint32_t seq, int first, uint32_t first_used) {
    Pipeline& p = pipeline;
    Job& j = job_of(seq);
    ProgressMeter meter{};
    meter.countdown = j.countdown;
    WorkerIo io{j, seq, worker_scratch[worker], meter};
    if (first != NO_CHUNK) {
        io.in_chunk = first;
        io.in = in_data[first];
        io.in_used = first_used;
    }
    LzwState lzw{};
    RunLengthState run{};
    decode_data(worker_tables[worker], io, meter, lzw, run);

    bool wake_main;
    {
        Hold hold(pipeline_lock);
        if (p.stopping) return;
        if (!io.count_rest_locked()) {
            hold.unlock();
            io.acquire_output();
            hold.lock();
            if (p.stopping) return;
            io.count_rest_locked();
        }
        if (io.out_chunk != NO_CHUNK && !io.scratching) {
            const OutChunk& c = p.out_chunks[io.out_chunk];
            if (c.used > 0 || c.steps > 0) {
                append_chunk(p.out_chunks, &j.out_first, &j.out_last, io.out_chunk);
                ++j.out_count;
            } else {
                p.out_free[p.out_free_count++] = io.out_chunk;
            }
            wake_output_waiter_locked();
        }
        // Input the decoder did not need (it stopped at a damage).
        bool freed = io.in_chunk != NO_CHUNK;
        if (freed) p.in_free[p.in_free_count++] = io.in_chunk;
        for (int c; (c = take_chunk(p.in_chunks, &j.in_first, &j.in_last)) != NO_CHUNK;) {
            p.in_free[p.in_free_count++] = c;
            freed = true;
        }
        j.decoded = true;
        j.decode_damage = io.damage;
        j.run_phase = run.phase;
        wake_main = seq == p.head_seq || (freed && p.wants_input);
    }
    if (wake_main) p.ready.notify_one();
}

void worker_main(int worker) {
    Pipeline& p = pipeline;
    Hold hold(pipeline_lock);
    for (;;) {
        while (!p.stopping && p.dispatch_seq >= p.published_seq)
            p.idle.wait(hold);
        if (p.stopping) break;
        uint32_t seq = p.dispatch_seq++;
        // The job's input that has come is taken with it.
        Job& j = job_of(seq);
        const int first = take_chunk(p.in_chunks, &j.in_first, &j.in_last);
        const uint32_t first_used = first == NO_CHUNK ? 0 : p.in_chunks[first].used;
        hold.unlock();
        decode_job(worker, seq, first, first_used);
        hold.lock();
    }
}

// The workers of one operation. However the operation ends (a message that
// ends the program throws), they are stopped and joined before it returns.
class Crew {
  public:
    Crew()
        : threads_([](void*, int worker) { worker_main(worker); }, stop, nullptr, &workers_alive) {
        Pipeline& p = pipeline;
        Hold hold(pipeline_lock);
        p.stopping = false;
        p.head_seq = p.published_seq = p.dispatch_seq = 0;
        written_seq = 0;
        p.wants_input = false;
        p.in_free_count = IN_CHUNK_COUNT;
        for (int i = 0; i < IN_CHUNK_COUNT; ++i)
            p.in_free[i] = IN_CHUNK_COUNT - 1 - i;
        p.out_free_count = OUT_CHUNK_COUNT;
        for (int i = 0; i < OUT_CHUNK_COUNT; ++i)
            p.out_free[i] = OUT_CHUNK_COUNT - 1 - i;
        for (Job& j : p.jobs) {
            j.in_first = j.in_last = j.out_first = j.out_last = NO_CHUNK;
            j.out_count = 0;
            j.input_complete = j.decoded = j.waiting_out = false;
        }
    }
    ~Crew() { threads_.finish(); }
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
        p.idle.notify_all();
        for (Job& j : p.jobs)
            j.wake.notify_all();
    }
    engine::Crew threads_;
};

// ---------------------------------------------------------------- reading (this thread)

using Step = lzw::CodeFollower::Step;

uint8_t xor_of(const uint8_t* p, size_t n) {
    uint64_t acc = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        acc ^= v;
    }
    for (; i < n; ++i)
        acc ^= p[i];
    acc ^= acc >> 32;
    acc ^= acc >> 16;
    acc ^= acc >> 8;
    return uint8_t(acc);
}

enum class Phase : uint8_t { Header, Data, Trailing, Stopped, Ended };

struct Scanner {
    Phase phase;
    uint32_t known;      // jobs opened: records whose head has been read, and pieces
    uint32_t record_seq; // the first job of the record being read
    int chunk;           // the input chunk being filled
    uint32_t used;       // bytes in it
    // Free input chunks taken from the pool ahead, up to IN_STASH_CHUNKS
    // at a time (one lock for several records' input). Only this thread
    // takes free input chunks, so none is kept from anyone; the pool is
    // made whole again when the next operation starts.
    int stash[IN_STASH_CHUNKS];
    int stashed;
    // Symbols to the next progress step, as the serial decoder counts them
    // over the whole operation, where the record's data begins (the next
    // record's, once its data is read).
    uint16_t countdown;
    lzw::CodeFollower codes;
    bool cutting; // the record's data is cut into pieces
    // The volume being read: bytes of its file taken so far (its header
    // included) and its size, to know when a read may go on to the next.
    int16_t volume;
    uint32_t consumed;
    uint32_t volume_size;
    bool size_known;
};

Scanner scanner;

void note_new_volume(bool took_byte) {
    Scanner& sc = scanner;
    sc.volume = g_state.volume_number;
    sc.consumed = uint32_t(volume_header_size(sc.volume)) + (took_byte ? 1u : 0u);
    uint16_t time_word = 0, date_word = 0;
    uint32_t size = 0;
    sc.size_known = g_state.input_stream &&
                    dos::stream_info(g_state.input_stream, &time_word, &date_word, &size);
    sc.volume_size = size;
    // The volume is read straight through: its file is asked for at once.
    dos::read_ahead(g_state.input_stream);
}

// read_archive_byte, keeping count of the volume's bytes.
int scan_byte() {
    int b = read_archive_byte();
    if (g_state.volume_number != scanner.volume)
        note_new_volume(b >= 0);
    else if (b >= 0)
        ++scanner.consumed;
    return b;
}

// Copies up to `n` bytes (even) of the open volume's buffer into the
// chunk after its `used` bytes and follows their codes; takes from the
// buffer, as that many read_archive_byte calls would, the bytes up to the
// end of the data or of the piece, or all of them.
Step take_buffered_words(uint8_t* chunk, uint32_t used, uint32_t n, uint32_t* new_used) {
    dos::Stream* s = g_state.input_stream;
    const uint8_t* from;
    dos::peek(s, &from);
    std::memcpy(chunk + used, from, n);
    uint32_t stop = used + n;
    Step f = scanner.codes.run(chunk, used + n, &stop);
    const uint32_t took = stop - used;
    g_state.running_check ^= xor_of(from, took);
    dos::consume(s, took);
    scanner.consumed += took;
    *new_used = stop;
    return f;
}

uint32_t buffered_bytes() {
    const uint8_t* held;
    return g_state.input_stream ? uint32_t(dos::peek(g_state.input_stream, &held)) : 0;
}

// True when the next `want` bytes may have to come from the next volume
// and records before `seq` are still to be written: they are written first.
bool must_drain_before(uint32_t want, uint32_t seq) {
    if (written_seq >= seq) return false;
    const dos::Stream* s = g_state.input_stream;
    // No volume yet, or the final one: no disk is asked for.
    if (!s || g_state.last_volume_flag != 0) return false;
    const uint32_t buffered = buffered_bytes();
    if (buffered >= want) return false;
    if (!scanner.size_known) return true;
    return scanner.consumed + buffered >= scanner.volume_size;
}

// Hands the input chunk being filled to the record's worker; `complete`:
// the record's data ends with it. The record goes to the workers with its
// first chunk, so that a worker seldom has to wait for its input.
void publish_input(Job& j, bool complete) {
    Scanner& sc = scanner;
    Pipeline& p = pipeline;
    bool first = false;
    bool wake_idle = false;
    {
        Hold hold(pipeline_lock);
        if (p.published_seq < sc.known) {
            p.published_seq = sc.known;
            first = true;
            wake_idle = p.published_seq - p.dispatch_seq >= DISPATCH_BATCH ||
                        j.header.size >= DISPATCH_AT_ONCE_BYTES;
        }
        if (sc.chunk != NO_CHUNK) {
            if (sc.used == 0 || j.decoded) {
                p.in_free[p.in_free_count++] = sc.chunk;
            } else {
                p.in_chunks[sc.chunk].used = sc.used;
                append_chunk(p.in_chunks, &j.in_first, &j.in_last, sc.chunk);
            }
        }
        if (complete) j.input_complete = true;
    }
    sc.chunk = NO_CHUNK;
    sc.used = 0;
    if (wake_idle)
        p.idle.notify_one();
    else if (!first)
        j.wake.notify_one();
}

bool take_input_chunk() {
    Scanner& sc = scanner;
    sc.used = 0;
    if (sc.stashed > 0) {
        sc.chunk = sc.stash[--sc.stashed];
        return true;
    }
    Pipeline& p = pipeline;
    Hold hold(pipeline_lock);
    if (p.in_free_count == 0) {
        p.wants_input = true;
        return false;
    }
    p.wants_input = false;
    sc.chunk = p.in_free[--p.in_free_count];
    while (sc.stashed < IN_STASH_CHUNKS && p.in_free_count > 0)
        sc.stash[sc.stashed++] = p.in_free[--p.in_free_count];
    return true;
}

// Makes the job in slot `j` ready for its data. Under no lock; the slot's
// previous job has been written, so no worker holds it.
void clear_job(Job& j) {
    j.scan = Scan::Reading;
    j.scan_damage = NO_DAMAGE;
    j.trailing = -1;
    j.expected_check = 0;
    Hold hold(pipeline_lock);
    j.in_first = j.in_last = j.out_first = j.out_last = NO_CHUNK;
    j.out_count = 0;
    j.input_complete = j.decoded = j.waiting_out = false;
    j.decode_damage = NO_DAMAGE;
    j.run_phase = 0;
}

bool scan_header() {
    Scanner& sc = scanner;
    if (sc.known - written_seq >= RESTORE_LOOKAHEAD) return false;
    if (must_drain_before(HEADER_BYTES_MAX, sc.known)) return false;
    // The slot's previous record has been written: no worker holds it.
    Job& j = job_of(sc.known);
    DamageReason reason = DamageReason::HeadEnds;
    HeaderRead read = read_record_header(&j.header, scan_byte, &reason);
    if (read == HeaderRead::End) {
        sc.phase = Phase::Ended;
        return true;
    }
    j.scan_damage = NO_DAMAGE;
    j.trailing = -1;
    j.expected_check = 0;
    j.first_piece = true;
    sc.record_seq = sc.known++;
    if (read == HeaderRead::Damaged) {
        j.scan = Scan::HeaderDamaged;
        j.scan_damage = reason;
        sc.phase = Phase::Stopped;
        return true;
    }
    if (j.header.method != METHOD_LZW) {
        j.scan = Scan::BadMethod;
        sc.phase = Phase::Stopped;
        return true;
    }
    clear_job(j);
    j.countdown = sc.countdown;
    // A large record's data is shared out in pieces when there are workers
    // to share it.
    sc.cutting = crew_size > 1 && j.header.size >= PIECE_RECORD_BYTES;
    sc.codes.start(sc.cutting ? PIECE_DICTIONARIES : 0);
    sc.phase = Phase::Data;
    return true;
}

// The record's data is cut after the piece in job `j` (its input is
// complete); the data goes on in a new job.
void cut_piece(Job& j) {
    Scanner& sc = scanner;
    j.scan = Scan::Piece;
    publish_input(j, true);
    Job& next = job_of(sc.known);
    std::memcpy(&next.header, &j.header, sizeof next.header);
    next.first_piece = false;
    clear_job(next);
    next.countdown = uint16_t(countdown_after(sc.countdown, sc.codes.symbols()));
    ++sc.known;
    ++pieces_cut;
}

// Reads the record's data into input chunks, at most one chunk per call.
bool scan_data() {
    Scanner& sc = scanner;
    Job& j = job_of(sc.known - 1);
    // A cut opens a job for the next piece: a slot for it first.
    if (sc.cutting && sc.known - written_seq >= RESTORE_LOOKAHEAD) return false;
    if (sc.chunk == NO_CHUNK && !take_input_chunk()) return false;
    uint8_t* to = in_data[sc.chunk];
    Step result = Step::More;
    bool ends = false; // the archive ended inside the data
    bool progressed = false;
    while (result == Step::More && sc.used < IN_CHUNK_BYTES) {
        const uint32_t buffered = buffered_bytes();
        if (buffered >= 2) {
            uint32_t n = buffered & ~1u;
            if (n > IN_CHUNK_BYTES - sc.used) n = IN_CHUNK_BYTES - sc.used;
            result = take_buffered_words(to, sc.used, n, &sc.used);
            progressed = true;
            continue;
        }
        // A word that the buffer does not hold whole: its bytes one by one,
        // crossing to the next volume as the reader does.
        if (must_drain_before(2, sc.record_seq)) return progressed;
        int low = scan_byte();
        int high = low < 0 ? -1 : scan_byte();
        progressed = true;
        if (high < 0) {
            ends = true;
            break;
        }
        to[sc.used] = uint8_t(low);
        to[sc.used + 1] = uint8_t(high);
        sc.used += 2;
        uint32_t stop = sc.used;
        result = sc.codes.run(to, sc.used, &stop);
    }
    if (result == Step::Cut) {
        cut_piece(j);
        return true;
    }
    const bool complete = ends || result != Step::More;
    if (!complete) sc.codes.next_buffer(to, sc.used);
    publish_input(j, complete);
    if (!complete) return true;
    if (ends || result == Step::Invalid) {
        j.scan = Scan::DataDamaged;
        j.scan_damage = ends ? DamageReason::DataEnds : DamageReason::InvalidCode;
        sc.phase = Phase::Stopped;
        return true;
    }
    // Where the next record's progress steps fall in the serial decoder.
    sc.countdown = uint16_t(countdown_after(sc.countdown, sc.codes.symbols()));
    sc.phase = Phase::Trailing;
    return true;
}

bool scan_trailing() {
    Scanner& sc = scanner;
    if (must_drain_before(1, sc.record_seq)) return false;
    Job& j = job_of(sc.known - 1);
    j.expected_check = g_state.running_check;
    j.trailing = scan_byte();
    j.scan = Scan::Complete;
    // Past a wrong check byte nothing more is read; the report waits for
    // the record's turn.
    const bool sound = j.trailing >= 0 && uint8_t(j.trailing) == j.expected_check;
    sc.phase = sound ? Phase::Header : Phase::Stopped;
    return true;
}

// One step of the reading; false when it cannot go on now.
bool scan() {
    switch (scanner.phase) {
    case Phase::Header:
        return scan_header();
    case Phase::Data:
        return scan_data();
    case Phase::Trailing:
        return scan_trailing();
    case Phase::Stopped:
    case Phase::Ended:
        break;
    }
    return false;
}

// ---------------------------------------------------------------- writing (this thread)

enum class Turn : uint8_t { Idle, Progress, Stop };

struct Head {
    bool open = false;
    bool restoring = false;
    dos::Stream* out = nullptr;
};

// The meter follows the bytes written; a progress step (bar, the
// command-line report, the abort key) whenever a step boundary is passed.
void note_written(uint32_t n) {
    ProgressMeter& meter = g_state.progress_meter;
    const uint32_t before = meter.processed;
    meter.processed = before + n;
    if (meter.processed / PROGRESS_INTERVAL != before / PROGRESS_INTERVAL) progress_step();
}

// Writes decoded bytes to the record's output as the decoder's writes do:
// through the stream's buffer, a full disk reported, and held bytes that
// could not be written given up so that writing goes on.
void write_output(dos::Stream* out, const uint8_t* data, uint32_t n) {
    while (n > 0) {
        size_t taken = dos::write_block(out, data, n);
        data += taken;
        n -= uint32_t(taken);
        if (n == 0) break;
        if (out->disk_full) show_message(MSG_RESTORE_NO_SPACE);
        const uint8_t* unwritten;
        if (taken == 0 && dos::held(out, &unwritten) == 0) break; // a stream that takes nothing
        dos::drop_held(out);
    }
}

// Ends the head record's output when the operation goes no further: a
// file is abandoned, and nothing of it is left.
void abandon_head(Head& h) {
    if (!h.open) return;
    abandon_record_output(h.out, h.restoring);
    h.open = false;
}

void free_output_chunk(int c) {
    Pipeline& p = pipeline;
    Hold hold(pipeline_lock);
    p.out_free[p.out_free_count++] = c;
    wake_output_waiter_locked();
}

// Writes an output chunk of the head and gives it back. The serial
// decoder's size guard runs at the progress steps noted in it: at the first
// one where the record's bytes so far exceed its size, the chunk is written
// up to there and the record reported. False then.
bool write_chunk(Head& h, int c) {
    const OutChunk& chunk = pipeline.out_chunks[c];
    ProgressMeter& meter = g_state.progress_meter;
    for (int k = 0; k < chunk.steps; ++k) {
        const uint32_t at = chunk.step_at[k];
        if (meter.processed + at - meter.file_start > g_state.size) {
            if (!counting_only) write_output(h.out, out_data[c], at);
            free_output_chunk(c);
            meter.processed += at;
            report_damage(DamageReason::DataTooLong);
            abandon_head(h);
            return false;
        }
    }
    const uint32_t n = chunk.used;
    if (!counting_only) write_output(h.out, out_data[c], n);
    free_output_chunk(c);
    note_written(n);
    return true;
}

// Writes what the head record has ready, and when it is complete finishes
// it and goes on with the next, as far as records are ready. The pieces of
// a record go one after the other into its one output.
Turn drain(Head& h) {
    Pipeline& p = pipeline;
    Turn turn = Turn::Idle;
    int written = 0;
    while (written_seq < scanner.known) {
        Job& j = job_of(written_seq);
        if (!h.open) {
            take_record_header(j.header);
            if (j.scan == Scan::HeaderDamaged) {
                report_damage(j.scan_damage);
                return Turn::Stop;
            }
            h.out = open_record_output(&h.restoring);
            h.open = true;
            turn = Turn::Progress;
            if (j.scan == Scan::BadMethod) {
                show_message(MSG_BAD_METHOD);
                abandon_head(h);
                return Turn::Stop;
            }
        }

        int c;
        bool decoded;
        DamageReason decode_damage = NO_DAMAGE;
        uint16_t run_phase = 0;
        {
            Hold hold(pipeline_lock);
            c = take_chunk(p.out_chunks, &j.out_first, &j.out_last);
            if (c != NO_CHUNK) --j.out_count;
            decoded = j.decoded;
            decode_damage = j.decode_damage;
            run_phase = j.run_phase;
        }
        if (c != NO_CHUNK) {
            if (!write_chunk(h, c)) return Turn::Stop;
            turn = Turn::Progress;
            if (++written == DRAIN_TURN) return turn;
            continue;
        }
        if (!decoded) return turn;
        if (decode_damage != NO_DAMAGE) {
            report_damage(decode_damage);
            abandon_head(h);
            return Turn::Stop;
        }
        if (j.scan == Scan::Piece) {
            // The record goes on in the next job, into the same output.
            Hold hold(pipeline_lock);
            p.head_seq = ++written_seq;
            wake_output_waiter_locked();
            turn = Turn::Progress;
            continue;
        }
        if (j.scan == Scan::Reading) return turn; // its trailing check byte is still to come
        if (j.scan == Scan::DataDamaged) {
            report_damage(j.scan_damage);
            abandon_head(h);
            return Turn::Stop;
        }
        if (!check_record_data_end(j.expected_check, j.trailing, run_phase) ||
            !check_record_length()) {
            abandon_head(h);
            return Turn::Stop;
        }
        h.open = false;
        finish_record_output(h.out, h.restoring);
        {
            Hold hold(pipeline_lock);
            p.head_seq = ++written_seq;
            // The new head may take the reserved output chunks.
            wake_output_waiter_locked();
        }
        turn = Turn::Progress;
    }
    return turn;
}

// Waits until the head record has output or has been decoded, or an input
// chunk has come free for the reading.
void wait_for_work() {
    Pipeline& p = pipeline;
    Hold hold(pipeline_lock);
    // Records left for workers that were not woken for them.
    if (p.dispatch_seq < p.published_seq) p.idle.notify_all();
    for (;;) {
        if (written_seq < scanner.known) {
            const Job& j = job_of(written_seq);
            if (j.out_first != NO_CHUNK || j.decoded) return;
        }
        if (p.wants_input && p.in_free_count > 0) return;
        p.ready.wait(hold);
    }
}

void run_pipeline() {
    Scanner& sc = scanner;
    sc.phase = Phase::Header;
    sc.known = 0;
    sc.record_seq = 0;
    sc.cutting = false;
    pieces_cut = 0;
    sc.chunk = NO_CHUNK;
    sc.used = 0;
    sc.stashed = 0;
    sc.countdown = PROGRESS_INTERVAL;
    sc.volume = g_state.volume_number;
    sc.consumed = 0;
    sc.volume_size = 0;
    sc.size_known = false;
    dos::read_ahead(g_state.input_stream);

    Head head;
    for (;;) {
        const Turn turn = drain(head);
        if (turn == Turn::Stop) return;
        if ((sc.phase == Phase::Ended || sc.phase == Phase::Stopped) && written_seq == sc.known) {
            if (sc.phase == Phase::Ended) finish_progress_bar();
            return;
        }
        const bool scanned = scan();
        if (turn == Turn::Idle && !scanned) wait_for_work();
    }
}

} // namespace

int restore_workers_alive() {
    return workers_alive.load();
}

int restore_pieces_cut() {
    return pieces_cut;
}

int restore_workers_for(int threads) {
    if (threads <= 2) return 0;
    return threads - 1 < MAX_RESTORE_WORKERS ? threads - 1 : MAX_RESTORE_WORKERS;
}

int default_restore_workers() {
    return restore_workers_for(platform::usable_cpus());
}

void restore_all_parallel(int workers) {
    if (workers > MAX_RESTORE_WORKERS) workers = MAX_RESTORE_WORKERS;
    if (workers < 1) {
        restore_all();
        return;
    }
    counting_only = is_verify() != 0;
    Crew crew;
    crew_size = crew.start(workers);
    if (crew_size == 0) {
        restore_all();
        return;
    }
    start_restore();
    run_pipeline();
}
