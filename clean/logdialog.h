// The Set Log File action of the menu.
#pragma once

// Asks for a log name and makes it the log; Esc keeps the log as it was. A
// name that cannot be opened is told and asked for again.
void set_log_file();
