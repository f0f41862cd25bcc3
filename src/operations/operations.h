// The operations: archive, restore and verify.
#pragma once

void archive_all();
void restore_all();
