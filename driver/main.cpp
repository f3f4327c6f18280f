// The program's entry: the console keyboard and the real terminal are
// installed, then the start-up sequence runs.
#include "driver/settings.h"
#include "host/console.h"
#include "host/keyboard.h"
#include "host/terminal.h"

int main(int argc, char **argv) {
    con_install(keyboard_keys(), terminal_display());
    purgix_main(argc, argv);
}
