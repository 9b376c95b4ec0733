/* Every platform service the library binds to. */
#ifndef KEL_PLATFORM_H
#define KEL_PLATFORM_H

#include "kel_comm.h"
#include "kel_msg.h"
#include "kel_slab.h"
#include "kel_text.h"
#include "kel_threadmem.h"
#include "kel_timer.h"

#endif
