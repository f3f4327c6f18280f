#include "driver/mymalloc.h"
