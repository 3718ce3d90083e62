#pragma once

// Memory an allocator of the kit's holds free is poisoned for the address
// sanitizer, so that a use after it was given back is caught as on the C
// heap. Nothing without the sanitizer.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define VLM_POISON(address, bytes) ASAN_POISON_MEMORY_REGION(address, bytes)
#define VLM_UNPOISON(address, bytes) ASAN_UNPOISON_MEMORY_REGION(address, bytes)
#else
#define VLM_POISON(address, bytes) ((void)(address), (void)(bytes))
#define VLM_UNPOISON(address, bytes) ((void)(address), (void)(bytes))
#endif
