#include "dsp/spatial/vellamund_block_slab.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "dsp/primitives/vellamund_asan_poison.h"
#include "dsp/primitives/vellamund_dsp.h"
#include "dsp/primitives/vellamund_page_mapping.h"

namespace {
constexpr std::size_t line = 64;

struct slab_chunk;

// At the start of the allocation; each piece is preceded by a pointer back
// to it, at the end of a line of its own (or, for a packed piece, at the
// start of the piece's first line).
struct slab_header {
    std::atomic<int> pieces;
    std::size_t bytes;  // the whole slab, header included
    slab_chunk* chunk;  // where it lies, or null for one from the heap
    slab_header* next;  // while free: the next free slab of its size
};
static_assert(sizeof(slab_header) <= line, "the header fits its line");

std::size_t whole_lines(std::size_t bytes) { return (bytes + line - 1) / line * line; }
constexpr std::size_t back_pointer = sizeof(void*);

// Slabs lie in chunks of 2 MB, aligned to 2 MB and backed by huge pages
// where the kernel grants them: fresh memory is taken 512 times fewer times,
// which is most of what a join into a large room costs on a virtual machine.
// A freed slab is kept for the next one of its size (a room's slabs come in
// a few sizes); a chunk whose slabs are all free goes back to the system.
constexpr std::size_t chunk_bytes = std::size_t(2) << 20;
// Larger slabs come from the heap: a chunk would hold too few of them.
constexpr std::size_t largest_in_chunk = chunk_bytes / 8;

struct slab_chunk {
    unsigned char* base;
    std::size_t bump;  // bytes handed out from the start, freed or not
    int live;          // slabs in use
};

struct free_list {
    std::size_t bytes;
    slab_header* first;
};

class slab_store {
public:
    unsigned char* take(std::size_t bytes, slab_chunk*& chunk) {
        std::lock_guard<std::mutex> lock(mutex);
        for (free_list& list : lists) {
            if (list.bytes != bytes || list.first == nullptr) continue;
            slab_header* slab = list.first;
            list.first = slab->next;
            chunk = slab->chunk;
            ++chunk->live;
            live_bytes += bytes;
            VLM_UNPOISON(slab, bytes);
            return reinterpret_cast<unsigned char*>(slab);
        }
        // Room for the list first, so that nothing below fails after the
        // chunk is counted.
        if (find_list(bytes) == nullptr) lists.push_back({bytes, nullptr});
        if (current == nullptr || current->bump + bytes > chunk_bytes) {
            chunks.reserve(chunks.size() + 1);
            slab_chunk* fresh = new slab_chunk{map_chunk(), 0, 0};
            chunks.push_back(fresh);
            slab_chunk* before = current;
            current = fresh;
            // The rest of the chunk before is left unused; it goes back with
            // the chunk.
            if (before != nullptr && before->live == 0) unmap(before);
        }
        chunk = current;
        unsigned char* at = current->base + current->bump;
        current->bump += bytes;
        ++current->live;
        live_bytes += bytes;
        return at;
    }

    void give_back(slab_header* slab) {
        std::lock_guard<std::mutex> lock(mutex);
        slab_chunk* chunk = slab->chunk;
        live_bytes -= slab->bytes;
        if (--chunk->live == 0 && chunk != current) {
            unmap(chunk);
            return;
        }
        free_list* list = find_list(slab->bytes);
        slab->next = list->first;
        list->first = slab;
        // The header stays readable: the list runs through it.
        VLM_POISON(reinterpret_cast<unsigned char*>(slab) + line, slab->bytes - line);
    }

    std::size_t mapped_bytes() {
        std::lock_guard<std::mutex> lock(mutex);
        return chunks.size() * chunk_bytes;
    }

    std::size_t bytes_in_use() {
        std::lock_guard<std::mutex> lock(mutex);
        return live_bytes;
    }

private:
    free_list* find_list(std::size_t bytes) {
        for (free_list& list : lists)
            if (list.bytes == bytes) return &list;
        return nullptr;
    }

    static unsigned char* map_chunk() {
        auto* base = static_cast<unsigned char*>(vellamund_map_filled_chunk(chunk_bytes));
        if (base == nullptr) throw std::bad_alloc();
        return base;
    }

    void unmap(slab_chunk* chunk) {
        // Its free slabs leave the lists first.
        for (free_list& list : lists) {
            slab_header** link = &list.first;
            while (*link != nullptr) {
                if ((*link)->chunk == chunk)
                    *link = (*link)->next;
                else
                    link = &(*link)->next;
            }
        }
        for (std::size_t k = 0; k < chunks.size(); ++k) {
            if (chunks[k] != chunk) continue;
            chunks[k] = chunks.back();
            chunks.pop_back();
            break;
        }
        VLM_UNPOISON(chunk->base, chunk_bytes);
        munmap(chunk->base, chunk_bytes);
        delete chunk;
    }

    std::mutex mutex;
    std::vector<free_list> lists;
    std::vector<slab_chunk*> chunks;
    slab_chunk* current = nullptr;
    std::size_t live_bytes = 0;
};

slab_store& store() {
    // Never destroyed: slabs may be given back by other statics' destructors.
    static slab_store* instance = new slab_store();
    return *instance;
}
}  // namespace

void vellamund_block_slab::allocate(int count, const std::size_t* sizes, void** pieces, int packed) {
    if (count <= 0) return;
    std::size_t total = line;
    for (int k = 0; k < count; ++k)
        total += k < packed ? whole_lines(back_pointer + sizes[k]) : line + whole_lines(sizes[k]);
    if (total / 4 > std::size_t(0x7fffffff)) throw std::bad_alloc();
    unsigned char* base = nullptr;
    slab_chunk* chunk = nullptr;
    if (total <= largest_in_chunk) {
        dsp_count_allocation();
        base = store().take(total, chunk);
    }
    if (base == nullptr) base = reinterpret_cast<unsigned char*>(dsp_malloc_float(int(total / 4)));
    auto* header = new (base) slab_header;
    header->pieces.store(count, std::memory_order_relaxed);
    header->bytes = total;
    header->chunk = chunk;
    header->next = nullptr;
    unsigned char* at = base + line;
    for (int k = 0; k < count; ++k) {
        const std::size_t prefix = k < packed ? back_pointer : line;
        *reinterpret_cast<slab_header**>(at + prefix - back_pointer) = header;
        pieces[k] = at + prefix;
        at += k < packed ? whole_lines(back_pointer + sizes[k]) : line + whole_lines(sizes[k]);
    }
}

void vellamund_block_slab::release(void* piece) {
    if (piece == nullptr) return;
    slab_header* header = *reinterpret_cast<slab_header**>(static_cast<unsigned char*>(piece) - back_pointer);
    // Acquire and release: every piece's last use comes before the free.
    if (header->pieces.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (header->chunk != nullptr) {
        store().give_back(header);
        return;
    }
    header->~slab_header();
    dsp_free(header);
}

std::size_t vellamund_block_slab::mapped_bytes() { return store().mapped_bytes(); }

std::size_t vellamund_block_slab::bytes_in_use() { return store().bytes_in_use(); }
