#include "../common/error.h"
