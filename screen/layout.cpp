#include "screen/layout.h"
