#include "relay/client.h"
