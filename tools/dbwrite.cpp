#include "tools/dbwrite.h"
