// Placeholder bodies until the subsystem is written; replaced file by file.
#include <cstdlib>
#include "settings/settings.h"
uint16_t detect_letter_driver() { std::abort(); }
void load_config() { std::abort(); }
void save_config() { std::abort(); }
void init_display() { std::abort(); }
void installation_warning() { std::abort(); }
const ColourScheme COLOUR_SCHEME{}; const ColourScheme MONO_SCHEME{};
