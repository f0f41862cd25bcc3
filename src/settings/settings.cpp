// dorpak.cfg, INST.DTA, the display set-up and the FENWOL letter driver.
#include "settings/settings.h"

#include <cstring>

#include "platform/console.h"
#include "platform/dos.h"

const ColourScheme COLOUR_SCHEME{0x17, 0x17, 0x71, 0x70, 0x4F, 0x74, 0x4E};
const ColourScheme MONO_SCHEME{0x07, 0x07, 0x70, 0x70, 0x07, 0x70, 0x0F};

namespace {

// The settings files are read and written whole, so a small buffer does;
// it keeps the two big stream buffers free for the streams that may still
// be open when the program's end saves the settings.
uint8_t settings_buffer[64];

const char WARNING_LINE_1[] = "UWAGA: Kwotownik zostal zainstalowany niepoprawnie.\r\n";
const char WARNING_LINE_2[] = "       Kontynuacja moze spowodowac uszkodzenie danych !\r\n\n";
const char WARNING_LINE_3[] = "Kontynuowac czy Przerwac ? (wcisnij K lub P) ";

bool valid_target(char target) {
    return target == 'A' || target == 'B' || target == '-';
}

uint16_t little_endian_word(const uint8_t* bytes) {
    return uint16_t(bytes[0] | bytes[1] << 8);
}

} // namespace

void run_driver_command(const char* command_line) {
    frontend().run_command(command_line);
}

uint16_t detect_letter_driver() {
    for (unsigned id = MULTIPLEX_FIRST_ID; id <= 0xFF; ++id) {
        bios::MultiplexAnswer answer = bios::multiplex_query(uint8_t(id));
        if (answer.al != 0xFF) return 0; // nothing installed under this number
        if (answer.signature &&
            std::memcmp(answer.signature, DRIVER_SIGNATURE, sizeof DRIVER_SIGNATURE) == 0)
            return 1;
    }
    return 0;
}

void load_config() {
    dos::Stream* stream = dos::open_read(CONFIG_FILE_NAME, false);
    if (!stream) return;
    dos::set_buffer(stream, settings_buffer, sizeof settings_buffer);
    size_t got = dos::read_block(stream, &g_state.config, sizeof(ConfigRecord));
    if (got == sizeof(ConfigRecord) && valid_target(g_state.config.saved_target))
        g_state.config_loaded = 1;
    dos::close(stream);
}

void save_config() {
    dos::Stream* stream = dos::create_write(CONFIG_FILE_NAME);
    if (!stream) return;
    dos::set_buffer(stream, settings_buffer, sizeof settings_buffer);
    dos::write_block(stream, &g_state.config, sizeof(ConfigRecord));
    dos::flush(stream);
    dos::close(stream);
}

void init_display() {
    uint8_t mode = bios::video_mode();
    if (mode == 2 || mode == 3) {
        g_state.video_segment = bios::COLOUR_SEGMENT;
    } else {
        g_state.video_segment = bios::MONO_SEGMENT;
        if (mode != 7) bios::set_video_mode(7);
    }

    uint16_t display_scheme = 0;
    g_state.polish_letters = 0;
    bool warn = false;
    dos::Stream* stream = dos::open_read(INSTALL_FILE_NAME, false);
    if (!stream) {
        warn = true;
    } else {
        dos::set_buffer(stream, settings_buffer, sizeof settings_buffer);
        uint8_t word[2];
        if (dos::read_block(stream, word, 2) == 2)
            display_scheme = little_endian_word(word);
        else
            warn = true;
        if (dos::read_block(stream, word, 2) == 2)
            g_state.polish_letters = little_endian_word(word);
        // Closed before the warning, which may end the program.
        dos::close(stream);
    }
    if (warn) installation_warning();

    // A display without colours would show the colour scheme's highlight
    // like its surroundings (both have a lit background): it gets the
    // monochrome attributes instead.
    bool colour = display_scheme == 1 && bios::console().shows_colours();
    g_state.colour_scheme = colour ? COLOUR_SCHEME : MONO_SCHEME;
    if (g_state.polish_letters != 0 && g_state.driver_resident == 0)
        run_driver_command(DRIVER_LOAD_COMMAND);
    g_state.bar_cell = uint16_t(g_state.colour_scheme.text << 8 | 0xDB);
}

void installation_warning() {
    bios::clear_screen();
    bios::console_write(WARNING_LINE_1);
    bios::console_write(WARNING_LINE_2);
    bios::console_write(WARNING_LINE_3);
    uint8_t answer;
    do {
        answer = bios::dos_read_char();
        if (answer >= 'a' && answer <= 'z') answer = uint8_t(answer - 'a' + 'A');
    } while (answer != 'K' && answer != 'P');
    bios::clear_screen();
    if (answer == 'P') end_program();
}
