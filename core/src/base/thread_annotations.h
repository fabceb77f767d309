#pragma once
// Names the lock that guards a member. Clang checks it (-Wthread-safety);
// for other compilers it is documentation only.
#if defined(__clang__)
#define GUARDED_BY(x) __attribute__((guarded_by(x)))
#else
#define GUARDED_BY(x)
#endif
