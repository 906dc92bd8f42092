#include "core/heap.h"

#ifdef VN_HAVE_MALLOC_TRIM
#include <malloc.h>
#endif

void heap_give_back() {
#ifdef VN_HAVE_MALLOC_TRIM
    malloc_trim(0);
#endif
}
