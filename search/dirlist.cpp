#include "search/dirlist.h"
