#include "tools/manifest.h"
