#include "clean/gamefiles.h"
