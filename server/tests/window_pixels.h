#pragma once
// The window-test helpers now live in support/window_test.h; this name stays for the
// tests written against it.
#include "support/window_test.h"
