// The file list (dorpak.ini) and the enumeration of the files it names:
// their total size, and each file opened in turn as g_state.input_stream.
//
// May touch: common/ (the program state; messages about files left out)
// and the platform's DOS services.
#pragma once

#include <cstdint>

constexpr char LIST_FILE_NAME[] = "dorpak.ini";
constexpr int LIST_LINE_SIZE = 80;

// The list file read instead of dorpak.ini (the command-line program).
void set_list_file_name(const char* name);

uint16_t read_list_line();
const char* file_list_entry(int16_t n);
void strip_to_directory(char* path);
uint32_t total_source_size();
uint16_t first_source_file();
uint16_t next_source_file();
// For an operation whose workers open the files themselves: the first
// listed file (`first`, the list from its top) or the file after the last
// one found, as first_source_file and next_source_file find them, but not
// opened. Found: source_path and source_find_record describe it. Skipped:
// a file that cannot be handed out (source_find_record describes it), named
// by message_path and *message (a message code), which the caller shows
// when its turn comes. End: no more files.
enum class ListedSource : uint8_t { Found, Skipped, End };
ListedSource next_listed_source(bool first, uint16_t* message);
// total_source_size while such a walk is under way; the walk then goes on
// where it stood.
uint32_t total_source_size_during_walk();
