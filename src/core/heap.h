// Handing back to the system what the allocator keeps after a peak.
#pragma once

// glibc keeps the freed pages of its arenas resident, also below a block
// still in use; this returns them. Elsewhere (musl gives its free pages back
// by itself) it does nothing.
void heap_give_back();
