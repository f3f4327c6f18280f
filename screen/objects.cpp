#include "screen/objects.h"
