// The DOS critical-error handler: a failing disk call asks, through this
// dialog, whether to retry ("< Kontynuuj >") or to abort ("< Przerwij >").
#include "platform/console.h"
#include "platform/dos.h"
#include "screen/screen.h"

uint16_t on_critical_error(uint16_t dos_error, uint16_t device_word) {
    uint16_t answer;
    if (device_word & 0x8000) {
        // Not a disk: no drive to name.
        answer = show_message(MSG_HARDWARE_ERROR);
    } else {
        g_state.error_drive = char('A' + (device_word & 0xFF));
        answer = show_message(uint16_t(dos_error & 0x0F));
    }
    if (answer == 2) {
        // DOS ends the program after this answer: write out what is pending.
        dos::flush_all();
        bios::clear_screen();
    }
    return answer;
}
