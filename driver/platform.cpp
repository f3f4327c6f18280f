#include "driver/platform.h"
