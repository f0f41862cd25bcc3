// The old hooks as the interactive frontend consults them (main/state.h);
// to be removed with them.
#pragma once

#include "platform/dos.h"

namespace old_seams {

void source_opened(const char* source_path);
void record_done(bool written);
// True when an old restore target is set; *out is then its stream.
bool open_restore_output(dos::Stream** out);

} // namespace old_seams
