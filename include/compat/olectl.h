// Self-registration results (SELFREG_E_CLASS, SELFREG_E_TYPELIB) live with the rest of the subset.
#pragma once

#include "objbase.h"
