#include "database/scramble.h"
