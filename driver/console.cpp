#include "driver/console.h"
