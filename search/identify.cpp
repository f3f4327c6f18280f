#include "search/identify.h"
