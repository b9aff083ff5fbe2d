#include "streaming_base.h"

