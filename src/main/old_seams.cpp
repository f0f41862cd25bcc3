// The old names of main/state.h, for the parallel engine and its tests
// until they use common/common.h and the frontend; remove with them.
#include "main/state.h"

#include "main/old_seams.h"

namespace {

SourceOpenedHook source_opened_hook = nullptr;
RecordHook record_hook = nullptr;
const RestoreTarget* restore_target = nullptr;

} // namespace

// Kept in g_state, so reset_program_state clears this hook, while the three above survive it.
void set_message_hook(MessageHook hook) {
    g_state.message_hook = hook;
}
void set_source_opened_hook(SourceOpenedHook hook) {
    source_opened_hook = hook;
}
void set_record_hook(RecordHook hook) {
    record_hook = hook;
}
// Only the pointer is kept: the target must live until it is replaced or set to nullptr.
void set_restore_target(const RestoreTarget* target) {
    restore_target = target;
}

void advance_progress() {
    progress_step();
}
void poll_abort() {}

HeaderRead read_record_header(RecordHeader* header, int (*next_byte)(), const char** reason) {
    DamageReason why = DamageReason::HeadEnds;
    // The DamageReason pointer picks the other overload; *reason is written only for Damaged, so
    // End and Record leave the caller's text alone.
    const HeaderRead read = read_record_header(header, next_byte, &why);
    if (read == HeaderRead::Damaged) *reason = damage_text(why);
    return read;
}

void report_damage(const char* reason) {
    g_state.damage_reason = reason;
    show_message(MSG_ARCHIVE_DAMAGED);
}

namespace old_seams {

void source_opened(const char* source_path) {
    if (source_opened_hook) source_opened_hook(source_path);
}
void record_done(bool written) {
    if (record_hook) record_hook(written);
}
bool open_restore_output(dos::Stream** out) {
    // With no target *out stays untouched; with one the result is true even if open_output gives
    // nullptr.
    if (!restore_target) return false;
    *out = restore_target->open_output();
    return true;
}

} // namespace old_seams
