// Placeholder bodies until the subsystem is written; replaced file by file.
#include <cstdlib>
#include "screen/screen.h"
// Ends the process through std::abort whenever one of these screen functions is called, so nothing
// is drawn and no caller gets control back.
void put_cell(uint16_t, uint16_t, uint16_t) { std::abort(); }
void put_attr(uint16_t, uint16_t, uint8_t) { std::abort(); }
// Needs no return value: std::abort never returns, so no caller can receive an undefined cell.
uint16_t get_cell(uint16_t, uint16_t) { std::abort(); }
void put_text(uint16_t, uint16_t, uint16_t, const char*) { std::abort(); }
void fill_blank(uint16_t, uint16_t, uint16_t, uint16_t) { std::abort(); }
void draw_box(uint8_t, uint8_t, uint8_t, uint8_t, uint16_t, uint8_t) { std::abort(); }
void save_band(uint8_t, uint8_t, uint8_t, uint8_t) { std::abort(); }
void restore_band(uint8_t, uint8_t, uint8_t, uint8_t) { std::abort(); }
void draw_title_bar() { std::abort(); }
void show_main_menu() { std::abort(); }
void show_target_menu() { std::abort(); }
void show_progress_screen() { std::abort(); }
void highlight_item(uint8_t, uint16_t, uint16_t) { std::abort(); }
void select_radio() { std::abort(); }
void run_menu() { std::abort(); }
uint16_t choose_button() { std::abort(); }
uint16_t show_message(uint16_t) { std::abort(); }
// Merely registering a hook aborts too, before any message is shown.
void set_message_hook(MessageHook) { std::abort(); }
// Aborts without giving the caller an answer to the error.
uint16_t on_critical_error(uint16_t, uint16_t) { std::abort(); }
