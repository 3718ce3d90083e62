#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

// The signal buffers' heap: 64-byte aligned blocks carved from 2 MB chunks
// in huge pages. A participant's construction allocates some two hundred
// buffers, 1.5 MB in all, and on a virtual machine taking that memory page
// by page from the C heap cost most of a join into a large room; a chunk's
// pages come in one go.
//
// Freed blocks are kept in lists by size class (sizes rounded up by at most
// an eighth above 1 KB) and serve the next request of their class, so rooms
// whose people come and go reuse the same memory. A chunk whose blocks are
// all free goes back to the system, except one kept empty for the next
// blocks. Blocks above 512 KB are mapped on their own, in huge pages from
// 2 MB, and go back when freed.
//
// Every function may be called from any thread; one mutex guards the lists.
// Nothing here runs on the audio path.
//
// Under the address sanitizer the kit's buffers and those of
// vellamund_chunk_allocator come from the C heap instead, where it sees every
// overflow past a buffer's end and every buffer never freed.
#if defined(__SANITIZE_ADDRESS__)
#define VLM_BUFFERS_ON_C_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VLM_BUFFERS_ON_C_HEAP 1
#endif
#endif
#ifndef VLM_BUFFERS_ON_C_HEAP
#define VLM_BUFFERS_ON_C_HEAP 0
#endif

class vellamund_chunk_heap {
public:
    // A block of at least `bytes` bytes (bytes > 0), 64-byte aligned, its
    // contents undefined. Throws std::bad_alloc when the system has no
    // memory or addresses left.
    static void* allocate(std::size_t bytes);
    // Gives back a block from allocate; null is ignored.
    static void release(void* block);

    // Bytes of the blocks handed out, each with the line in front of it.
    static std::size_t bytes_in_use();
    // Bytes of chunks and single mappings taken from the system.
    static std::size_t mapped_bytes();

    // Largest block carved from a chunk; larger ones are mapped on their own.
    static constexpr std::size_t largest_in_chunk = std::size_t(512) << 10;
    static constexpr std::size_t chunk_bytes = std::size_t(2) << 20;
};

// A standard allocator over the chunk heap, for the signal buffers that a
// participant's stages keep in containers: sized once at construction, they
// take their memory where the other buffers do.
template <typename T>
struct vellamund_chunk_allocator {
    using value_type = T;
    vellamund_chunk_allocator() = default;
    template <typename U>
    vellamund_chunk_allocator(const vellamund_chunk_allocator<U>&) {}
    T* allocate(std::size_t n) {
#if VLM_BUFFERS_ON_C_HEAP
        return std::allocator<T>().allocate(n);
#else
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(vellamund_chunk_heap::allocate(n * sizeof(T)));
#endif
    }
    void deallocate(T* p, std::size_t n) {
#if VLM_BUFFERS_ON_C_HEAP
        std::allocator<T>().deallocate(p, n);
#else
        (void)n;
        vellamund_chunk_heap::release(p);
#endif
    }
    template <typename U>
    bool operator==(const vellamund_chunk_allocator<U>&) const {
        return true;
    }
    template <typename U>
    bool operator!=(const vellamund_chunk_allocator<U>&) const {
        return false;
    }
};

template <typename T>
using vellamund_chunk_vector = std::vector<T, vellamund_chunk_allocator<T>>;
