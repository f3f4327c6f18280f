#include "driver/messages.h"
