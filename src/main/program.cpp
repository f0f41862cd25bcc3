// Start-up, dispatch and shutdown of one program run.
#include "main/program.h"

#include <cstdio>
#include <cstring>

#include "operations/operations.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "platform/process.h"
#include "screen/screen.h"
#include "settings/settings.h"

void enter_program_directory(const char* program_path) {
    if (!program_path) return;
    const char* last_backslash = std::strrchr(program_path, '\\');
    if (!last_backslash) return;
    // The directory is the path up to its last backslash; C:\PROG.EXE gives C:.
    char directory[260];
    size_t length = size_t(last_backslash - program_path);
    if (length >= sizeof directory) return; // no DOS path is that long
    std::memcpy(directory, program_path, length);
    directory[length] = 0;

    char letter = directory[0];
    if (letter >= 'a' && letter <= 'z') letter = char(letter - 'a' + 'A');
    if (letter >= 'A' && letter <= 'Z') dos::select_drive(uint8_t(letter - 'A'));
    dos::change_directory(directory);
}

void program_main(int argument_count, char** arguments) {
    dos::set_verify_flag(true);

    g_state.operation_code = 'A';
    g_state.target_drive = 'A';
    g_state.drive_a_present = 1;
    g_state.drive_b_present = 1;
    uint16_t equipment = bios::equipment_word();
    if ((equipment & 0x0001) == 0) { // no floppy drive at all
        g_state.drive_a_present = 0;
        g_state.drive_b_present = 0;
        g_state.target_drive = '-';
    }
    if ((equipment & 0x00C0) == 0) g_state.drive_b_present = 0; // at most one

    // Before anything is loaded, so that a driver this run loads is not
    // taken for one that was already resident.
    g_state.driver_resident = detect_letter_driver();

    enter_program_directory(argument_count > 0 ? arguments[0] : nullptr);

    g_state.show_target_menu_first = 0;
    if (argument_count >= 2 && arguments[1] && (arguments[1][0] == 'A' || arguments[1][0] == 'a'))
        g_state.show_target_menu_first = 1;

    load_config();
    if (g_state.config_loaded) g_state.target_drive = g_state.config.saved_target;
    // A floppy target that the machine lacks falls back to the other disk.
    if ((g_state.target_drive == 'A' && !g_state.drive_a_present) ||
        (g_state.target_drive == 'B' && !g_state.drive_b_present))
        g_state.target_drive = '-';

    bios::clear_screen();
    init_display();

    draw_title_bar();
    if (g_state.show_target_menu_first)
        show_target_menu();
    else
        show_main_menu();
    run_menu(); // returns only on "<  Wykonaj  >"

    show_progress_screen();
    install_critical_handler();
    std::snprintf(g_state.archive_dir, sizeof g_state.archive_dir, "%c:\\", g_state.target_drive);
    g_state.config.saved_target = g_state.target_drive;

    switch (g_state.operation_code) {
    case 'A':
        // Another disk takes the data as fast as the workers code it; a
        // floppy is the slower part of its own archive.
        if (g_state.target_drive == '-')
            archive_all_parallel(default_archive_workers());
        else
            archive_all();
        break;
    case 'D':
        restore_all();
        break;
    case 'W':
        restore_all();
        show_message(MSG_ARCHIVE_OK);
        break;
    default:
        break;
    }
    quit_program();
}

void quit_program() {
    save_config();
    // Only a driver that this run started is removed again.
    if (g_state.polish_letters != 0 && g_state.driver_resident == 0)
        run_driver_command(DRIVER_UNLOAD_COMMAND);
    dos::flush_all();
    bios::clear_screen();
    platform::terminate_program(platform::EXIT_ORDERLY);
}
