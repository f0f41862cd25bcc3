// The critical-error dialog: the message for each DOS error code, the drive
// letter, devices that are not disks, and the retry answer.
#include "dialog_cases.h"

namespace {

using namespace screen_test;

class CriticalErrorTest : public ScreenTest {};

TEST_F(CriticalErrorTest, EveryErrorCodeOnEveryDriveRetries) {
    struct Drive {
        uint8_t number;
        char letter;
    };
    for (const Drive drive : {Drive{0, 'A'}, Drive{1, 'B'}, Drive{3, 'D'}}) {
        for (const DialogCase& c : disk_error_cases(drive.letter)) {
            bios::MemoryConsole& con = testing_support::fresh_program();
            Recorder rec;
            rec.attach(con);
            g_state.colour_scheme = COLOUR;
            g_state.polish_letters = 1;
            g_state.error_drive = 'Q';
            load_screen(pattern_screen());
            const Cells before = current_screen();
            con.push_key(keys::ENTER);
            // Only the low four bits of the error word name the error; the
            // high byte of the device word carries other DOS flags.
            uint16_t error_word = uint16_t(0x5A30 | c.code);
            uint16_t device_word = uint16_t(0x1A00 | drive.number);
            EXPECT_EQ(on_critical_error(error_word, device_word), 1) << c.name;
            EXPECT_EQ(g_state.error_drive, drive.letter) << c.name;
            ASSERT_EQ(rec.shots.size(), 1u) << c.name;
            expect_screen(rec.shots[0].cells, dialog_model(c, before, COLOUR), c.name.c_str());
            // The progress screen is intact for the retry.
            expect_screen(current_screen(), Model(before), c.name.c_str());
        }
    }
}

TEST_F(CriticalErrorTest, DeviceThatIsNotADiskIsAHardwareError) {
    for (uint16_t code : {0, 2, 4, 10, 12}) {
        bios::MemoryConsole& con = testing_support::fresh_program();
        Recorder rec;
        rec.attach(con);
        g_state.colour_scheme = COLOUR;
        g_state.polish_letters = 1;
        g_state.error_drive = 'Q';
        load_screen(pattern_screen());
        const Cells before = current_screen();
        con.push_keys({keys::RIGHT, keys::LEFT, keys::ENTER});
        EXPECT_EQ(on_critical_error(code, 0x8001), 1) << code;
        EXPECT_EQ(g_state.error_drive, 'Q') << code;
        ASSERT_EQ(rec.shots.size(), 3u);
        expect_screen(rec.shots[0].cells,
                      dialog_model(hardware_error("device", 258), before, COLOUR),
                      "device that is not a disk");
        expect_screen(current_screen(), Model(before), "after the device error");
    }
}

} // namespace
