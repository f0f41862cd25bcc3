// Placeholder bodies until the DOS services are written.
#include <cstdlib>

#include "platform/dos.h"

namespace dos {
// std::abort never returns, so these bodies need no return value, and a caller gets no error to
// handle: the process ends with SIGABRT. Destructors and atexit handlers do not run; while the
// terminal is active, its SIGABRT handler is what restores the tty.
bool map_drive(char, const char*, uint64_t) { std::abort(); }
void unmap_drive(char) { std::abort(); }
void unmap_all_drives() { std::abort(); }
// Answers instead of aborting: no letter is ever mapped, so code that asks first can go on without
// a drive.
bool drive_mapped(char) { return false; }
const char* drive_root(char) { std::abort(); }
bool map_drives_from_environment(const char*, char*, size_t) { std::abort(); }
bool host_to_dos_path(const char*, char*, size_t) { std::abort(); }
bool resolve_path(const char*, char*, size_t, bool) { std::abort(); }
uint8_t get_current_drive() { std::abort(); }
void select_drive(uint8_t) { std::abort(); }
bool change_directory(const char*) { std::abort(); }
bool make_directory(const char*) { std::abort(); }
bool delete_file(const char*) { std::abort(); }
bool get_current_directory(uint8_t, char*, size_t) { std::abort(); }
bool set_attributes(const char*, uint8_t) { std::abort(); }
bool get_attributes(const char*, uint8_t*) { std::abort(); }
void unix_to_dos_time(time_t, uint16_t*, uint16_t*) { std::abort(); }
time_t dos_to_unix_time(uint16_t, uint16_t) { std::abort(); }
bool find_first(const char*, uint8_t, FindRecord*) { std::abort(); }
bool find_next(FindRecord*) { std::abort(); }
FreeSpace get_free_space(uint8_t) { std::abort(); }
void set_verify_flag(bool) { std::abort(); }
bool verify_flag() { std::abort(); }
int run_command(const char*) { std::abort(); }
// The three openers abort before giving out a Stream, so the calls below that take one never
// receive it from here.
Stream* open_read(const char*, bool) { std::abort(); }
Stream* create_write(const char*) { std::abort(); }
Stream* open_null() { std::abort(); }
void set_buffer(Stream*, uint8_t*, uint32_t) { std::abort(); }
int fill_and_get(Stream*) { std::abort(); }
bool flush(Stream*) { std::abort(); }
size_t read_block(Stream*, void*, size_t) { std::abort(); }
size_t write_block(Stream*, const void*, size_t) { std::abort(); }
bool read_line(Stream*, char*, size_t) { std::abort(); }
bool seek_start(Stream*) { std::abort(); }
bool set_time_date(Stream*, uint16_t, uint16_t) { std::abort(); }
bool close(Stream*) { std::abort(); }
void discard(Stream*) { std::abort(); }
void flush_all() { std::abort(); }
// Aborts before the handler is kept, so no critical handler is ever in force.
void set_critical_handler(CriticalHandler) { std::abort(); }
CriticalHandler critical_handler() { std::abort(); }
void inject_fault(Service, uint32_t, uint8_t, uint32_t) { std::abort(); }
void clear_faults() { std::abort(); }
void set_free_space_override(char, int64_t) { std::abort(); }
// Returns normally, so it may be called at any time and repeatedly; these bodies keep no mapping,
// handler or fault that would need clearing.
void reset_platform() {}
}  // namespace dos
