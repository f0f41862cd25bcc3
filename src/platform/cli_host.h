// Host services that the command-line program needs beyond the DOS ones:
// terminals, host directories and a clock for progress reports.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

bool stderr_is_terminal();
// Makes a host directory and its missing parents; false with errno set.
bool make_host_directories(const char* path);
bool host_directory_exists(const char* path);
// The absolute, normalised form of a host path that need not exist yet.
bool absolute_host_path(const char* path, char* out, size_t size);
// Writes everything of the file system that holds `path` to its medium.
bool sync_file_system(const char* path);
// While one lives, the file system that holds `path` is synced every
// `interval_ms` in the background, so that the sync at the end of a long
// write has little left to do. Only a help: its failures are not reported
// (the final sync_file_system is).
class BackgroundSync {
  public:
    BackgroundSync(const char* path, unsigned interval_ms);
    // Waits for a sync under way to end.
    ~BackgroundSync();
    // No more syncs are started; one under way goes on (the final sync
    // need not wait for it to end before it starts).
    void stop();
    BackgroundSync(const BackgroundSync&) = delete;
    BackgroundSync& operator=(const BackgroundSync&) = delete;

  private:
    struct State;
    State* state_;
};
// Milliseconds of a monotonic clock.
uint64_t monotonic_ms();
// From now on SIGINT, SIGTERM, SIGHUP and SIGQUIT first remove the output
// files not yet committed (dos::remove_outputs_on_signal), naming each on
// standard error after `prefix`, then end the program as the signal does.
void remove_outputs_on_fatal_signals(const char* prefix);

} // namespace platform
