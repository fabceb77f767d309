#pragma once
// Marks state that a lock guards. Clang checks the annotations
// (-Wthread-safety); other compilers read them as documentation.
#if defined(__clang__)
#define GUARDED_BY(x) __attribute__((guarded_by(x)))
#else
#define GUARDED_BY(x)
#endif
