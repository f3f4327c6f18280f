#include "screen/lineedit.h"
