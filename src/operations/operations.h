// The operations: archive, restore and verify.
#pragma once

#include "platform/dos.h"

void archive_all();
void restore_all();

// Where a restore writes. By default each record goes to its recorded DOS
// path (its directory made one level deep). Another target (the
// command-line program's extraction into a host directory) supplies its
// own opening and finishing; the record being read is in g_state
// (record_path, attribute, time, date, size).
struct RestoreTarget {
    // The stream to write the record to, or nullptr to read and check the
    // record without writing it.
    dos::Stream* (*open_output)();
    // Called after the output was closed (sets the attributes).
    void (*finish_output)();
};
void set_restore_target(const RestoreTarget* target);

// Called after each record has passed every check (restore and verify);
// `written` tells whether it was written to a file.
using RecordHook = void (*)(bool written);
void set_record_hook(RecordHook hook);
