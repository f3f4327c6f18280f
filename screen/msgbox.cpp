#include "screen/msgbox.h"
