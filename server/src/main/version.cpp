#include "main/version.h"
