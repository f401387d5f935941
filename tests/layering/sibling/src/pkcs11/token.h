#include "common/error.h"
#include "appearance/font_set.h"
