// Settings files and the Polish-letter driver: dorpak.cfg (last target and
// typed path), INST.DTA (colour or monochrome, Polish letters), the colour
// schemes, and the FENWOL driver found, started and removed.
#pragma once

#include <cstdint>

struct ConfigRecord {
    char saved_target;   // 'A', 'B' or '-'
    char saved_path[47]; // NUL-terminated, at most 46 characters
};
static_assert(sizeof(ConfigRecord) == 48);

struct InstallSettings {
    uint16_t display_scheme; // 1: colour
    uint16_t polish_letters; // non-zero: Polish letters wanted
};

// The seven colour roles, in the order in which they are stored.
struct ColourScheme {
    uint16_t frame;
    uint16_t text;
    uint16_t highlight;
    uint16_t title;
    uint16_t dialog_button;
    uint16_t dialog_highlight;
    uint16_t dialog_frame;
};

extern const ColourScheme COLOUR_SCHEME;
extern const ColourScheme MONO_SCHEME;

constexpr char CONFIG_FILE_NAME[] = "dorpak.cfg";
constexpr char INSTALL_FILE_NAME[] = "INST.DTA";
constexpr uint8_t DRIVER_SIGNATURE[9] = {'F', 'E', 'N', 'W', 'O', 'L', '3', '.', '1'};
constexpr uint8_t MULTIPLEX_FIRST_ID = 0xC0;
constexpr char DRIVER_LOAD_COMMAND[] = "FENWOL /G/C";
constexpr char DRIVER_UNLOAD_COMMAND[] = "FENWOL /U/C";

uint16_t detect_letter_driver();
void load_config();
void save_config();
// Video segment, INST.DTA, colour scheme (the monochrome one also where
// the console shows no colours), progress-bar cell, the letter driver.
void init_display();
void installation_warning();

// Runs a driver command line through the command interpreter; its outcome
// is not examined.
void run_driver_command(const char* command_line);

// The function that runs the driver commands: dos::run_command unless a
// test puts a recorder in its place (nullptr puts dos::run_command back).
using CommandRunner = int (*)(const char* command_line);
void set_command_runner(CommandRunner runner);
