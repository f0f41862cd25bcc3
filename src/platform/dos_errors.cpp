// Device-level failures and the critical-error handler.
//
// How host errors become DOS errors:
//
//   errno                              DOS error                 handler
//   ---------------------------------  ------------------------  -------
//   EROFS                              0  write-protected        yes
//   EIO, reading                       11 read fault             yes
//   EIO, writing                       10 write fault            yes
//   ENXIO, ENODEV, ENOMEDIUM,          2  drive not ready        yes
//     drive root missing
//   EBADF, EFAULT, anything else       12 general failure        yes
//     unexpected on a read or write
//   a directory that cannot be listed  12 general failure        yes
//     (opendir other than ENOENT and     (or the code above)
//     ENOTDIR of one that is not there,
//     any readdir error)
//   ENOSPC, EFBIG, EDQUOT on a write   (stream disk_full)        no
//   ENOENT, ENOTDIR, EACCES, EPERM,    the call fails            no
//     EEXIST, ENOTEMPTY, EISDIR,
//     ENAMETOOLONG, ELOOP, and any
//     other error outside a read or
//     write (ENOSPC on mkdir/create)
//
// A device-level failure calls the installed handler from inside the
// failing call, with the DOS error word and the device word (low byte the
// drive, 0 = A:). Answer 1 retries the system call; answer 2 ends the
// program (the handler has flushed the streams); without a handler, or
// with any other answer, the call fails.
#include <sys/stat.h>

#include <cerrno>

#include "platform/dos.h"
#include "platform/dos_internal.h"
#include "platform/process.h"

namespace dos {

namespace {

struct Fault {
    uint32_t calls; // calls of the service counted so far
    bool armed;
    uint32_t first; // call numbers [first, last] fail
    uint32_t last;
    uint8_t code;
};

Fault g_faults[size_t(Service::Count)];
CriticalHandler g_handler = nullptr;
int g_quiet = 0; // HandlerQuiet depth
bool g_in_handler = false;
int g_handler_errno = 0; // the host's errno of the failure being asked about

} // namespace

namespace detail {

bool device_errno(int err, Io io, bool writing, uint8_t* code) {
    switch (err) {
    case EROFS:
        *code = ERR_WRITE_PROTECTED;
        return true;
    case EIO:
        *code = writing ? ERR_WRITE_FAULT : ERR_READ_FAULT;
        return true;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
        *code = ERR_NOT_READY;
        return true;
    default:
        break;
    }
    if (io == Io::Other) return false;
    *code = ERR_GENERAL_FAILURE;
    return true;
}

bool directory_errno(int err, const char* dir, uint8_t* code) {
    struct stat st;
    // A directory held by its descriptor (no path) that says so has gone.
    if ((err == ENOENT || err == ENOTDIR) && (!dir || stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)))
        return false;
    if (!device_errno(err, Io::Read, false, code)) *code = ERR_GENERAL_FAILURE;
    return true;
}

bool fault_hit(Service service, uint8_t* code) {
    Fault& f = g_faults[size_t(service)];
    ++f.calls;
    if (!f.armed || f.calls < f.first) return false;
    if (f.calls > f.last) {
        f.armed = false;
        return false;
    }
    if (f.calls == f.last) f.armed = false;
    *code = f.code;
    errno = 0; // no host error behind it
    return true;
}

bool fault_armed(Service service) {
    return service < Service::Count && g_faults[size_t(service)].armed;
}

int g_last_open_errno = 0;

bool critical_error(uint8_t code, int drive) {
    const int err = errno;
    if (!g_handler || g_quiet > 0 || g_in_handler) return false;
    uint16_t device_word = uint16_t(drive >= 0 && drive < DRIVE_COUNT ? drive : 0);
    // A disk call that fails inside the handler (it only draws and reads
    // keys) must not call it again.
    struct InHandler {
        InHandler() { g_in_handler = true; }
        ~InHandler() { g_in_handler = false; }
    };
    uint16_t answer;
    {
        InHandler guard;
        g_handler_errno = err;
        answer = g_handler(code, device_word);
        g_handler_errno = 0;
    }
    if (answer == 1) return true;
    if (answer == 2) platform::terminate_program(platform::EXIT_CRITICAL_ABORT);
    return false;
}

HandlerQuiet::HandlerQuiet() {
    ++g_quiet;
}
HandlerQuiet::~HandlerQuiet() {
    --g_quiet;
}

void reset_errors() {
    for (Fault& f : g_faults)
        f = Fault{};
    g_handler = nullptr;
    g_quiet = 0;
    g_in_handler = false;
    g_handler_errno = 0;
    g_last_open_errno = 0;
}

} // namespace detail

void set_critical_handler(CriticalHandler handler) {
    g_handler = handler;
}
CriticalHandler critical_handler() {
    return g_handler;
}

int critical_host_error() {
    return g_handler_errno;
}

int last_open_error() {
    return detail::g_last_open_errno;
}

void inject_fault(Service service, uint32_t first, uint8_t dos_error, uint32_t count) {
    if (service >= Service::Count || first == 0 || count == 0) return;
    Fault& f = g_faults[size_t(service)];
    f.armed = true;
    f.first = f.calls + first;
    f.last = f.first + count - 1;
    f.code = dos_error;
}

void clear_faults() {
    for (Fault& f : g_faults)
        f.armed = false;
}

} // namespace dos
