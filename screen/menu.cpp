#include "screen/menu.h"
