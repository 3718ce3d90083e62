#include "dsp/primitives/vellamund_chunk_heap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "dsp/primitives/vellamund_asan_poison.h"
#include "dsp/primitives/vellamund_page_mapping.h"

namespace {

constexpr std::size_t line = 64;
constexpr std::size_t chunk_bytes = vellamund_chunk_heap::chunk_bytes;
constexpr std::uint32_t chunk_lines = std::uint32_t(chunk_bytes / line);
constexpr std::uint32_t largest_lines = std::uint32_t(vellamund_chunk_heap::largest_in_chunk / line);

// What the line in front of a block says it is; anything else there means
// the pointer never came from here or was given back twice.
constexpr std::uint64_t tag_used = 0x7c3a91e45b0d2f68u;
constexpr std::uint64_t tag_free = tag_used ^ 1u;
constexpr std::uint64_t tag_mapped = tag_used ^ 2u;

// The line in front of every block.
struct block_header {
    std::uint64_t tag;
    std::uint32_t lines;       // the block's own, without this line
    std::uint32_t size_class;  // the list it lies in while free
    block_header* previous;    // neighbours in that list
    block_header* next;
    std::size_t mapping_bytes;  // a block mapped on its own: the whole mapping
};
static_assert(sizeof(block_header) <= line, "the header fits its line");

// The first line of every chunk. Blocks follow one after another, each
// behind its header, up to `bump`.
struct chunk_header {
    std::uint32_t live;  // blocks in use
    std::uint32_t bump;  // lines carved, this one included
};
static_assert(sizeof(chunk_header) <= line, "the chunk's header fits its line");

// Classes of block sizes in lines: 1 to 16 lines exactly, then eight steps
// per doubling up to the largest block, so a block is at most an eighth
// larger than asked for.
constexpr int exact_classes = 16;
constexpr int steps_per_doubling = 8;
constexpr int class_count = exact_classes + 9 * steps_per_doubling;

std::uint32_t class_lines(int size_class) {
    if (size_class < exact_classes) return std::uint32_t(size_class + 1);
    const int doubling = (size_class - exact_classes) / steps_per_doubling;
    const int step = (size_class - exact_classes) % steps_per_doubling;
    return (16u << doubling) + std::uint32_t(step + 1) * (2u << doubling);
}

// The smallest class that holds `lines` (1 to largest_lines).
int class_for_request(std::uint32_t lines) {
    if (lines <= 16) return int(lines) - 1;
    int doubling = 0;
    while ((32u << doubling) < lines) ++doubling;
    const std::uint32_t base = 16u << doubling, step = 2u << doubling;
    return exact_classes + doubling * steps_per_doubling + int((lines - base + step - 1) / step) - 1;
}

// The largest class that a free block of `lines` can serve.
int class_for_block(std::uint32_t lines) {
    if (lines > largest_lines) lines = largest_lines;
    const int size_class = class_for_request(lines);
    return class_lines(size_class) == lines ? size_class : size_class - 1;
}

chunk_header* chunk_of(const block_header* block) {
    return reinterpret_cast<chunk_header*>(reinterpret_cast<std::uintptr_t>(block) & ~(chunk_bytes - 1));
}

block_header* block_at(chunk_header* chunk, std::uint32_t at_line) {
    return reinterpret_cast<block_header*>(reinterpret_cast<unsigned char*>(chunk) + std::size_t(at_line) * line);
}

void* payload(block_header* block) { return reinterpret_cast<unsigned char*>(block) + line; }

// `bytes` of fresh addresses starting on a 2 MB boundary, or null.
unsigned char* map_aligned(std::size_t bytes) {
    return static_cast<unsigned char*>(vellamund_map_aligned(bytes, chunk_bytes));
}

// A chunk in huge pages where the kernel grants them, filled now.
chunk_header* map_chunk() {
    void* base = vellamund_map_filled_chunk(chunk_bytes);
    if (base == nullptr) throw std::bad_alloc();
    auto* chunk = new (base) chunk_header;
    chunk->live = 0;
    chunk->bump = 1;
    return chunk;
}

[[noreturn]] void bad_block(const void* block) {
    std::fprintf(stderr, "vellamund: block %p given back was not handed out or was given back twice\n", block);
    std::abort();
}

class heap_store {
public:
    void* allocate(std::size_t bytes) {
        if (bytes > vellamund_chunk_heap::largest_in_chunk) return map_single(bytes);
        const int size_class = class_for_request(std::uint32_t((bytes + line - 1) / line));
        chunk_header* fresh = nullptr;
        for (;;) {
            void* block = nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex);
                block = take(size_class, fresh);
                // A chunk mapped meanwhile by another thread served first:
                // this one is kept for the next.
                if (block != nullptr && fresh != nullptr && spare == nullptr) {
                    spare = fresh;
                    fresh = nullptr;
                    mapped += chunk_bytes;
                }
            }
            if (block != nullptr) {
                if (fresh != nullptr) munmap(fresh, chunk_bytes);
                return block;
            }
            // Mapped outside the lock: taking 2 MB of pages holds up no one.
            fresh = map_chunk();
        }
    }

    void release(void* p) {
        auto* block = reinterpret_cast<block_header*>(static_cast<unsigned char*>(p) - line);
        if (block->tag == tag_mapped) {
            const std::size_t bytes = block->mapping_bytes;
            {
                std::lock_guard<std::mutex> lock(mutex);
                mapped -= bytes;
                in_use -= bytes;
            }
            VLM_UNPOISON(block, bytes);
            munmap(block, bytes);
            return;
        }
        if (block->tag != tag_used) bad_block(p);
        chunk_header* empty = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            in_use -= (std::size_t(block->lines) + 1) * line;
            block->tag = tag_free;
            list(block);
            VLM_POISON(payload(block), std::size_t(block->lines) * line);
            chunk_header* chunk = chunk_of(block);
            if (--chunk->live == 0) empty = emptied(chunk);
            if (empty != nullptr) mapped -= chunk_bytes;
        }
        if (empty != nullptr) munmap(empty, chunk_bytes);
    }

    std::size_t bytes_in_use() {
        std::lock_guard<std::mutex> lock(mutex);
        return in_use;
    }

    std::size_t mapped_bytes() {
        std::lock_guard<std::mutex> lock(mutex);
        return mapped;
    }

private:
    // A block of the class from its list, or carved from the current chunk,
    // the spare or `fresh` (taken over when used); null when a chunk must be
    // mapped first.
    void* take(int size_class, chunk_header*& fresh) {
        block_header* block = lists[size_class];
        if (block != nullptr) {
            unlist(block);
            VLM_UNPOISON(payload(block), std::size_t(block->lines) * line);
        } else {
            const std::uint32_t lines = class_lines(size_class);
            if (current == nullptr || current->bump + 1 + lines > chunk_lines) {
                chunk_header* next = spare;
                if (next != nullptr) {
                    spare = nullptr;
                } else if (fresh != nullptr) {
                    next = fresh;
                    fresh = nullptr;
                    mapped += chunk_bytes;
                } else {
                    return nullptr;
                }
                retire_current();
                current = next;
            }
            block = block_at(current, current->bump);
            current->bump += 1 + lines;
            block->lines = lines;
        }
        block->tag = tag_used;
        ++chunk_of(block)->live;
        in_use += (std::size_t(block->lines) + 1) * line;
        return payload(block);
    }

    // The rest of the current chunk, too short for the block wanted, becomes
    // a free block of its own for smaller ones.
    void retire_current() {
        if (current == nullptr) return;
        const std::uint32_t rest = chunk_lines - current->bump;
        if (rest >= 2) {
            block_header* block = block_at(current, current->bump);
            block->tag = tag_free;
            block->lines = rest - 1;
            list(block);
            VLM_POISON(payload(block), std::size_t(block->lines) * line);
            current->bump = chunk_lines;
        }
    }

    void list(block_header* block) {
        const int size_class = class_for_block(block->lines);
        block->size_class = std::uint32_t(size_class);
        block->previous = nullptr;
        block->next = lists[size_class];
        if (block->next != nullptr) block->next->previous = block;
        lists[size_class] = block;
    }

    void unlist(block_header* block) {
        if (block->previous != nullptr)
            block->previous->next = block->next;
        else
            lists[block->size_class] = block->next;
        if (block->next != nullptr) block->next->previous = block->previous;
    }

    // A chunk whose blocks are all free: its blocks leave the lists and it
    // starts afresh. One empty chunk is kept for the next blocks (so that a
    // participant leaving and another joining do not map and fill a chunk
    // each time); any other is returned, to be unmapped by the caller.
    chunk_header* emptied(chunk_header* chunk) {
        for (std::uint32_t at = 1; at < chunk->bump;) {
            block_header* block = block_at(chunk, at);
            unlist(block);
            at += 1 + block->lines;
        }
        VLM_UNPOISON(chunk, chunk_bytes);
        chunk->bump = 1;
        if (chunk == current) {
            chunk_header* extra = spare;
            spare = nullptr;
            return extra;
        }
        if (spare == nullptr && current->live != 0) {
            spare = chunk;
            return nullptr;
        }
        return chunk;
    }

    void* map_single(std::size_t bytes) {
        if (bytes > SIZE_MAX / 4) throw std::bad_alloc();
        const auto page = std::size_t(sysconf(_SC_PAGESIZE));
        const std::size_t total = (line + bytes + page - 1) / page * page;
        // From a 2 MB boundary, so that a block of whole huge pages lies in them.
        unsigned char* base = map_aligned(total);
        if (base == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
        if (total >= chunk_bytes) madvise(base, total, MADV_HUGEPAGE);
#endif
        auto* block = reinterpret_cast<block_header*>(base);
        block->tag = tag_mapped;
        block->mapping_bytes = total;
        std::lock_guard<std::mutex> lock(mutex);
        mapped += total;
        in_use += total;
        return payload(block);
    }

    std::mutex mutex;
    block_header* lists[class_count] = {};
    chunk_header* current = nullptr;  // blocks are carved from here
    chunk_header* spare = nullptr;    // empty, kept for the next chunk needed
    std::size_t mapped = 0;
    std::size_t in_use = 0;
};

heap_store& store() {
    // Never destroyed: blocks may be given back by other statics' destructors.
    static heap_store* instance = new heap_store();
    return *instance;
}

}  // namespace

void* vellamund_chunk_heap::allocate(std::size_t bytes) { return store().allocate(bytes == 0 ? 1 : bytes); }

void vellamund_chunk_heap::release(void* block) {
    if (block != nullptr) store().release(block);
}

std::size_t vellamund_chunk_heap::bytes_in_use() { return store().bytes_in_use(); }

std::size_t vellamund_chunk_heap::mapped_bytes() { return store().mapped_bytes(); }
