#include "web/handler.h"
