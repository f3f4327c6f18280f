#include "clean/exclude.h"
