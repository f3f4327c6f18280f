#include "database/stamptable.h"
