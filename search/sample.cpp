#include "search/sample.h"
