#pragma once
// Gives the heap's free pages back to the system. After a burst of short-lived objects the
// allocator keeps the pages they used, wherever a live object still sits above them; this
// returns every whole free page and frees nothing in use. Its cost grows with the heap: call it
// once after such a burst, not per request.

namespace common {

void release_free_memory();

} // namespace common
