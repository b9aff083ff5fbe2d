// The base class of the control panel's windows.
#pragma once

#include <UIlib.h>
