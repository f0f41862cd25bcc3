// Settings files and the Polish-letter driver: dorpak.cfg (last target and
// typed path), INST.DTA (colour or monochrome, Polish letters), the colour
// schemes, and the FENWOL driver found, started and removed.
//
// May touch: common/ (the program state; the frontend runs the driver's
// commands and ends the program at the installation warning), the
// platform's console and DOS services.
#pragma once

#include <cstdint>

#include "common/common.h"

struct InstallSettings {
    uint16_t display_scheme; // 1: colour
    uint16_t polish_letters; // non-zero: Polish letters wanted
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

// Runs a driver command line through the frontend (the command interpreter,
// in both programs); its outcome is not examined.
void run_driver_command(const char* command_line);
