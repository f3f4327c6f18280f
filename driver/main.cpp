// The program's entry: the real terminal is offered to the start-up sequence.
#include "driver/settings.h"
#include "host/console.h"
#include "host/terminal.h"

int main(int argc, char **argv) {
    con_set_display(terminal_open, terminal_close);
    purgix_main(argc, argv);
}
