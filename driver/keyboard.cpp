#include "driver/keyboard.h"
