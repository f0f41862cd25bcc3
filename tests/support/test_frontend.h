// The frontend of the in-process tests: the interactive program's answers
// (dialogs on the in-memory console, the bar, files at their recorded
// paths), except where a test puts its own in place. fresh_program
// installs it with none of a test's own.
#pragma once

#include <cstdint>
#include <functional>

#include "main/program.h"

namespace testing_support {

class TestFrontend : public InteractiveFrontend {
  public:
    // Each, when set, answers instead of the interactive program.
    std::function<uint16_t(uint16_t code)> on_message;
    std::function<dos::Stream*()> on_restore_output;
    std::function<int(const char* command_line)> on_command;
    std::function<uint16_t(uint16_t dos_error, uint16_t device_word)> on_critical;
    // Each, when set, is told first; the interactive program then goes on
    // as it would (draws the bar, polls the keyboard).
    std::function<void(const ProgressMeter& meter)> on_progress;
    std::function<void(const char* source_path)> on_source_opened;
    std::function<void(bool written)> on_record;

    uint16_t message(uint16_t code) override {
        return on_message ? on_message(code) : InteractiveFrontend::message(code);
    }
    dos::Stream* open_restore_output() override {
        return on_restore_output ? on_restore_output() : InteractiveFrontend::open_restore_output();
    }
    int run_command(const char* command_line) override {
        return on_command ? on_command(command_line)
                          : InteractiveFrontend::run_command(command_line);
    }
    uint16_t critical_error(uint16_t dos_error, uint16_t device_word) override {
        return on_critical ? on_critical(dos_error, device_word)
                           : InteractiveFrontend::critical_error(dos_error, device_word);
    }
    void progress(const ProgressMeter& meter) override {
        if (on_progress) on_progress(meter);
        InteractiveFrontend::progress(meter);
    }
    void source_opened(const char* source_path) override {
        if (on_source_opened) on_source_opened(source_path);
        InteractiveFrontend::source_opened(source_path);
    }
    void record_done(bool written) override {
        if (on_record) on_record(written);
        InteractiveFrontend::record_done(written);
    }
};

// The one fresh_program installs (and clears).
TestFrontend& test_frontend();

} // namespace testing_support
