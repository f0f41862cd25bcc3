// The operations: archive, restore and verify, serial and on worker
// threads, and the steps of a record that they share.
//
// May touch: common/ (the program state; the frontend for everything the
// user is told, the restore's output and the record reports), the file
// list, the archive container, the codec, the platform's DOS services and
// processors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/format.h"
#include "common/common.h"
#include "platform/dos.h"

void archive_all();
void restore_all();

// The archive operation with the files' data encoded on `workers` worker
// threads (at most MAX_ARCHIVE_WORKERS; fewer than 1 runs archive_all),
// each opening, reading and closing its own files, while this thread walks
// the list once and writes the records in list order. It writes exactly
// the archive that archive_all writes and shows the same messages and
// dialogs in the same order, with the progress steps where archive_all has
// them (every PROGRESS_INTERVAL byte symbols, among the same bytes
// written); only the frontend's source_opened comes from the worker that
// opened the file. Every worker has ended when it returns or throws.
constexpr int MAX_ARCHIVE_WORKERS = 16;
void archive_all_parallel(int workers);
// The workers for an archive on `threads` processors: as many, at most
// MAX_ARCHIVE_WORKERS (the writing thread mostly waits for them); none for
// one processor, which archive_all serves alone.
int archive_workers_for(int threads);
// archive_workers_for the processors this process may use.
int default_archive_workers();

// The encoded data waits for writing in pieces of ARCHIVE_CHUNK_BYTES from
// a pool of ARCHIVE_CHUNK_COUNT. At most ARCHIVE_PENDING_RECORDS files are
// listed ahead of the record being written, and at most ARCHIVE_OPEN_FILES
// of them opened by the writing thread (those that their workers could not
// open) are open at once.
constexpr uint32_t ARCHIVE_CHUNK_BYTES = 4096;
constexpr int ARCHIVE_CHUNK_COUNT = 2048;
constexpr int ARCHIVE_OPEN_FILES = 8;
constexpr int ARCHIVE_PENDING_RECORDS = 8192;
// A test seam: from now on at most `count` worker threads start in an
// operation, as if the host refused the others (-1: no limit). Fewer
// workers than asked for, none included, give the same results. It is the
// engine's one start limit (engine::set_start_limit), so it holds for the
// platform's background threads as well.
void set_worker_start_limit(int count);

// A worker reads its files in blocks of ARCHIVE_READ_BYTES: once to count
// where their progress steps fall, then again to code them, except the
// small ones that it keeps for their coding (up to 128 KiB of a batch).
constexpr uint32_t ARCHIVE_READ_BYTES = 64 * 1024;
// Worker threads of archive_all_parallel that have started and not yet
// ended (0 whenever no archive operation runs).
int archive_workers_alive();
// Files of at least ARCHIVE_HELPED_BYTES have their run-length pre-pass run
// by a second, idle worker while their own worker codes; the files so
// archived by the last archive_all_parallel (a test seam).
constexpr uint32_t ARCHIVE_HELPED_BYTES = 1u << 20;
int archive_files_helped();
// The workers that the last archive_all_parallel started (0 when it ran
// archive_all; a test seam).
int archive_workers_started();
// A worker whose file is not the one being written, finding no chunk of
// the pool for it, sets its coded data aside in a scratch file of its own
// (dos::open_scratch) in records of one chunk, and the writing thread
// copies them into the volume in the file's turn; where no scratch file
// can be made or written, or its data could take room that the volumes
// may need (its file system is the target drive's and would keep less
// free than the most a volume is given and all the archive can still
// write), the worker waits for the pool instead. The records so set aside
// by the last archive_all_parallel (a test seam).
int archive_records_spilled();
// A test seam: the pipeline uses only `chunks` chunks of its pool (more
// than 2 * 64, the head's reserve and as much again; -1: all of them).
void set_archive_pool_limit(int chunks);

// The steps that both archive operations share, so that the record format
// has one implementation.
// The start: the total size, the no-data cases (false: nothing to
// archive, the user told) and the meter; true with the first file open.
bool start_archive();
// The meter of an archive whose total size is g_state.total_size: nothing
// processed yet.
void start_archive_meter();
// Fixes the record of the file just opened (g_state.input_stream): its
// time, date and size as the open file has them now. *opened: what tells
// later whether the file changed meanwhile (valid false when unknown).
struct SourceStamp {
    bool valid;
    dos::FileStamp stamp;
};
void fix_source_record(SourceStamp* opened);
// The nine record bytes `entry` (the find record's from its attribute on)
// with the time, date and size of the file as it is open.
void fix_record_entry(uint8_t* entry, uint16_t time_word, uint16_t date_word, uint32_t size);
// After the file's data has been read, before it is closed: whether the
// file grew past its recorded size or was written to since it was opened.
bool source_changed(const dos::Stream* source, const SourceStamp& opened, uint32_t size);
// The same for the file's stamp `now`, taken after its data was read.
bool stamp_changed(const SourceStamp& opened, const dos::FileStamp& now, uint32_t size);
// Shows the name of the file being archived on the progress screen.
void show_archived_name(const char* name);
// Writes the head of a record: the path, its terminator, the nine
// find-record bytes from the attribute on (`entry`), the method and the
// header check.
void write_record_header(const char* source_path, const uint8_t* entry);
// The end of an archived record, once its trailing check is written and
// its file closed: tells the user when the file shrank while it was read
// (`filled`: its record was completed with zero bytes) or changed
// otherwise (`changed`: it grew or was written to), then reports the
// record to the frontend.
void finish_archived_record(const char* source_path, bool filled, bool changed);

// The interactive program's restore target: the record in g_state at its
// recorded DOS path (its directory made one level deep), made under a name
// of its own until the record has passed every check; nullptr, with the
// user told, when it cannot be created. A read-only file of that name is
// not created over, as in DOS.
dos::Stream* open_recorded_path();

// Restore and verify with the records' data decoded on `workers` worker
// threads (at most MAX_RESTORE_WORKERS; fewer than 1 runs restore_all)
// while this thread reads the archive and writes the records strictly in
// archive order. A sound archive gives exactly what restore_all gives: the
// same files, bytes, times and attributes, the same messages and record
// reports. The first damage in archive order is reported, with the
// damage reason restore_all gives, once every record before it has been
// written; no later record is opened. Progress steps follow the bytes
// written. Every worker has ended when it returns or throws.
constexpr int MAX_RESTORE_WORKERS = 8;
void restore_all_parallel(int workers);
// Its fixed pools: the data of the records read ahead waits in
// RESTORE_IN_CHUNK_COUNT chunks of RESTORE_IN_CHUNK_BYTES, the decoded
// bytes in RESTORE_OUT_CHUNK_COUNT chunks of RESTORE_OUT_CHUNK_BYTES; at
// most RESTORE_LOOKAHEAD records are read ahead of the one being written.
constexpr uint32_t RESTORE_IN_CHUNK_BYTES = 8 * 1024;
constexpr int RESTORE_IN_CHUNK_COUNT = 512;
constexpr uint32_t RESTORE_OUT_CHUNK_BYTES = 16 * 1024;
constexpr int RESTORE_OUT_CHUNK_COUNT = 768;
constexpr uint32_t RESTORE_LOOKAHEAD = 128;
// The workers for a restore or verify on `threads` processors: one fewer
// (the reading and writing thread has work of its own), at most
// MAX_RESTORE_WORKERS; none for one or two processors, which restore_all
// serves alone: one worker beside a reading thread that follows every code
// decodes more slowly than the single-threaded decoder.
int restore_workers_for(int threads);
// restore_workers_for the processors this process may use.
int default_restore_workers();
// Worker threads of restore_all_parallel that have started and not yet
// ended (0 whenever no restore operation runs).
int restore_workers_alive();
// Records of at least RESTORE_PIECE_RECORD_BYTES are cut into pieces that
// several workers decode at once; the cuts the last restore_all_parallel
// made (a test seam).
constexpr uint32_t RESTORE_PIECE_RECORD_BYTES = 1u << 20;
int restore_pieces_cut();

// The steps that both restore operations share, so that the record format
// and the order of the steps of a record have one implementation.
// The head of a record as read: fields 1 to 7 of the record format.
struct RecordHeader {
    char path[RECORD_PATH_READ_MAX + 1];
    uint16_t name_offset; // first character after the last backslash
    uint8_t attribute;
    uint16_t time;
    uint16_t date;
    uint32_t size;
    uint8_t method;
    bool path_ended; // its terminator was read (false only in a damaged head)
};
enum class HeaderRead : uint8_t {
    Record,  // a whole head with a matching header check
    End,     // the archive ended before the record's first byte
    Damaged, // *reason tells why; `path` holds the path read so far
};
// Reads the head of the next record, byte by byte from `next_byte`
// (read_archive_byte, or a function that passes its bytes on).
HeaderRead read_record_header(RecordHeader* header, int (*next_byte)(), DamageReason* reason);
// Resets the progress meter and the run-length state for a restore.
void start_restore();
// Makes `header` the record being restored (record_path and the fields in
// g_state).
void take_record_header(const RecordHeader& header);
// Reports a damaged archive with `reason`. Ends the program unless the
// message returns (only a test's frontend returns).
void report_damage(DamageReason reason);
// Opens the output of the record in g_state as restore_all does: the null
// device when verifying or when the frontend gives no stream, else the
// frontend's stream; with file_buffer as its buffer, as output_stream, and
// the name shown. *restoring tells whether it is a file.
dos::Stream* open_record_output(bool* restoring);
// The checks after a record's data, in their order: the trailing check
// byte (`trailing` as read, -1 at the archive's end, against `expected`,
// the running check before it), then that the data did not end inside a
// run (`run_phase` 0). False when one failed and its report returned.
bool check_record_data_end(uint8_t expected, int trailing, uint16_t run_phase);
// The length check of the record just read, after its data checks. False
// when the length was wrong and the report returned.
bool check_record_length();
// Ends the output of a record that has passed every check: flushed (a
// full disk reported), stamped with the record's time and date and, for a
// file, committed with the record's attributes, so that only now does it
// take its name (a file of that name is replaced only here); then the
// record is reported to the frontend. False when the file could not be committed (the user is
// told, naming it).
bool finish_record_output(dos::Stream* out, bool restoring);
// Ends the output of a record that failed a check, or whose operation
// goes no further: a file is abandoned (a file of its name stays exactly
// as it was, and nothing is left under any name).
void abandon_record_output(dos::Stream* out, bool restoring);
