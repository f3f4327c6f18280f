#include "driver/terminal.h"
