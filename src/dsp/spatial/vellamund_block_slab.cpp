#include "dsp/spatial/vellamund_block_slab.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "dsp/primitives/vellamund_dsp.h"

namespace {
constexpr std::size_t line = 64;

// At the start of the allocation; each piece is preceded by one line that
// points back to it.
struct slab_header {
    std::atomic<int> pieces;
};

std::size_t whole_lines(std::size_t bytes) { return (bytes + line - 1) / line * line; }
}  // namespace

void vellamund_block_slab::allocate(int count, const std::size_t* sizes, void** pieces) {
    if (count <= 0) return;
    std::size_t total = line;
    for (int k = 0; k < count; ++k) total += line + whole_lines(sizes[k]);
    if (total / 4 > std::size_t(0x7fffffff)) throw std::bad_alloc();
    auto* base = reinterpret_cast<unsigned char*>(dsp_malloc_float(int(total / 4)));
    // Its pages are taken in one call, far cheaper than a fault for each as
    // they are first written (a hint: the contents stay as they are, and
    // where the kernel cannot, the writes take them one by one).
#ifdef MADV_POPULATE_WRITE
    const auto page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(base) / page * page;
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(base) + total;
    madvise(reinterpret_cast<void*>(first), std::size_t(end - first), MADV_POPULATE_WRITE);
#endif
    auto* header = new (base) slab_header;
    header->pieces.store(count, std::memory_order_relaxed);
    unsigned char* at = base + line;
    for (int k = 0; k < count; ++k) {
        *reinterpret_cast<slab_header**>(at) = header;
        pieces[k] = at + line;
        at += line + whole_lines(sizes[k]);
    }
}

void vellamund_block_slab::release(void* piece) {
    if (piece == nullptr) return;
    slab_header* header = *reinterpret_cast<slab_header**>(static_cast<unsigned char*>(piece) - line);
    // Acquire and release: every piece's last use comes before the free.
    if (header->pieces.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        header->~slab_header();
        dsp_free(header);
    }
}
