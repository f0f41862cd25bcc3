// The progress step of the encoder, the decoder and the operations: how
// far the operation has come goes to the frontend, which shows it and
// looks for an abort.
#include "common/common.h"
#include "compress/compress.h"

void progress_step() {
    frontend().progress(g_state.progress_meter);
    g_state.progress_meter.countdown = PROGRESS_INTERVAL;
}

void finish_progress_bar() {
    frontend().progress_finished();
}
