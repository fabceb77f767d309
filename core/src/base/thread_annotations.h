#pragma once
// Lock annotations: `GUARDED_BY(mu)` names the lock a member is read and written under.
// Documentation for the reader: the locks are plain standard mutexes, which no compiler
// checks against it, so the header's thread contract in prose is the rule.
#if defined(__clang__)
#define GUARDED_BY(x) __attribute__((guarded_by(x)))
#else
#define GUARDED_BY(x)
#endif
