#include "database/dbfiles.h"
