#include "clean/logfile.h"
