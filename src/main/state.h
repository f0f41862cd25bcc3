// The old names, kept only for the parallel engine (operations/parallel_*)
// and its tests until they move onto common/common.h and the frontend;
// remove this header and main/old_seams.cpp then. Nothing else includes it.
//
// What they must change: include common/common.h (and screen/screen.h no
// more); progress through progress_step() instead of advance_progress(),
// the countdown and poll_abort(); report_damage and read_record_header
// with DamageReason (archive/format.h) instead of texts; tests install a
// frontend (tests/support/test_frontend.h) instead of the hooks below and
// g_state.progress_hook.
#pragma once

#include <cstdint>

#include "archive/format.h"
#include "common/common.h"
#include "compress/compress.h"
#include "operations/operations.h"

// When set, the interactive frontend hands every message code to this
// function instead of drawing a dialog (g_state.message_hook).
using MessageHook = uint16_t (*)(uint16_t code);
void set_message_hook(MessageHook hook);

// The interactive frontend calls these when set (nullptr removes them):
// source_opened, record_done, open_restore_output.
using SourceOpenedHook = void (*)(const char* source_path);
void set_source_opened_hook(SourceOpenedHook hook);
using RecordHook = void (*)(bool written);
void set_record_hook(RecordHook hook);
struct RestoreTarget {
    dos::Stream* (*open_output)();
};
void set_restore_target(const RestoreTarget* target);

// The progress step as three calls: advance_progress() is the whole step
// (the frontend draws and polls the keyboard), poll_abort() nothing more.
void advance_progress();
void poll_abort();

// With the reason as its text (damage_text).
HeaderRead read_record_header(RecordHeader* header, int (*next_byte)(), const char** reason);
void report_damage(const char* reason);
