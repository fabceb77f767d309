#pragma once
// Lock annotations: `GUARDED_BY(mu)` names the lock a member is read and written under.
// Checked by clang's -Wthread-safety where the lock type is annotated; documentation
// everywhere else.
#if defined(__clang__)
#define GUARDED_BY(x) __attribute__((guarded_by(x)))
#else
#define GUARDED_BY(x)
#endif
