#include "unit_support.h"
