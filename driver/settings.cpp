#include "driver/settings.h"
