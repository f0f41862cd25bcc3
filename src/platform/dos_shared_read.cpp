// Reads of an open file by position (a stream's, or a listed file's), for threads that read several
// files at once (or one file at several places): pread on the stream's descriptor, so that nothing
// of the stream changes. The failure goes back to the caller with its DOS error code; reporting it
// to the critical-error handler is left to the program's own thread (report_read_failure), which
// owns the screen and the dialogs.
#include <unistd.h>

#include <cerrno>

#include "platform/dos.h"
#include "platform/dos_internal.h"
#include "platform/engine.h"

namespace dos {

namespace {

// The fault seam counts calls in plain counters; the read_at calls of
// several threads take turns at its ReadAt entry, which nothing else uses.
engine::Mutex g_fault_lock;

bool read_fault(uint8_t* code) {
    engine::Hold hold(g_fault_lock);
    return detail::fault_hit(Service::ReadAt, code);
}

} // namespace

bool read_at(const Stream* s, uint64_t offset, void* data, size_t size, size_t* count,
             uint8_t* error) {
    *count = 0;
    if (!s || s->mode != StreamMode::Read || s->fd < 0) {
        *error = ERR_GENERAL_FAILURE;
        return false;
    }
    uint8_t code = 0;
    if (read_fault(&code)) {
        *error = code;
        return false;
    }
    for (;;) {
        ssize_t n = ::pread(s->fd, data, size, off_t(offset));
        if (n >= 0) {
            *count = size_t(n);
            return true;
        }
        if (errno == EINTR) continue;
        // Any failure of a data read is a device-level one.
        detail::device_errno(errno, detail::Io::Read, false, &code);
        *error = code;
        return false;
    }
}

bool read_listed(int fd, uint64_t offset, void* data, size_t size, size_t* count, uint8_t* error) {
    *count = 0;
    uint8_t code = 0;
    if (read_fault(&code)) {
        *error = code;
        return false;
    }
    for (;;) {
        ssize_t n = ::pread(fd, data, size, off_t(offset));
        if (n >= 0) {
            *count = size_t(n);
            return true;
        }
        if (errno == EINTR) continue;
        detail::device_errno(errno, detail::Io::Read, false, &code);
        *error = code;
        return false;
    }
}

bool report_read_failure(Stream* s, uint8_t error) {
    if (!s) return false;
    s->error = error;
    return detail::critical_error(error, s->drive);
}

} // namespace dos
