/* Timer service: one-shot timeouts delivered on the thread's event loop. */
#ifndef KEL_TIMER_H
#define KEL_TIMER_H

#include "kel_common.h"

KEL_BEGIN_DECLS

typedef void (*ctimer_handler)(void *context);

/* Arms the timer whose handle lives at *timer (0 before its first arming) to call
 * handler on the calling thread after timeout ticks. Arming an armed handle
 * restarts it from now. The other arguments are mode words of the platform.
 * Zero or positive: armed; negative: nothing was armed for this call. */
KEL_PLATFORM_API int ctimer_setup_internal(int a0, unsigned long *timer, int a2, int a3,
                                           int timeout, int a5, ctimer_handler handler, void *a7,
                                           void *a8, void *a9);

/* Disarms the timer at *timer; harmless when it is not armed. */
KEL_PLATFORM_API int ctimer_unsetup_internal(unsigned long *timer, int a1);

KEL_END_DECLS

#endif
