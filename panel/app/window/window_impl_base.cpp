#include "window_impl_base.h"
