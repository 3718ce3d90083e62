// Reading the websocket configuration with the heap exhausted part-way: it
// must leave as std::bad_alloc (which the C interface reports as out of
// memory), never end the process from a destructor that wipes secrets.
//
// This program's global operator new is replaced by one that can be told to
// fail from the k-th allocation of the calling thread on, as an exhausted heap
// does. Every form that pairs with the replaced delete is replaced, so that
// the sanitizers see matching allocation and release.
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "base/vellamund_exception.h"
#include "protocol/vellamund_websocket_config_file.h"
#include "protocol/vlm_websocket_settings.h"
#include "vellamund.h"

namespace {

// Allocations left before they fail; negative: none fails.
thread_local long allocations_left = -1;

void* allocate(std::size_t size) noexcept {
    if (allocations_left == 0) return nullptr;
    if (allocations_left > 0) --allocations_left;
    return std::malloc(size != 0 ? size : 1);
}

void* allocate_or_throw(std::size_t size) {
    void* p = allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

// From the k-th allocation of this thread on, every one fails until the
// guard goes.
struct exhausted_heap {
    explicit exhausted_heap(long k) { allocations_left = k; }
    ~exhausted_heap() { allocations_left = -1; }
    exhausted_heap(const exhausted_heap&) = delete;
    exhausted_heap& operator=(const exhausted_heap&) = delete;
};

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// Documents that are valid JSON but no configuration: the reader refuses
// them, wiping and freeing the document on the way out. (Freeing a non-empty
// array or object makes the JSON library itself allocate, so only documents
// it frees without allocating are used here.)
TEST(websocket_config_file, exhausted_heap_at_each_allocation_leaves_as_bad_alloc) {
    const char* const texts[] = {"\"S3cr3tKeyPass\"", "8080", "[]", " { } "};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const std::string document = text;
        int failures = 0;
        int refusals = 0;
        for (long k = 0; k < 1000 && refusals == 0; ++k) {
            SCOPED_TRACE(testing::Message() << "allocation " << k);
            vlm_websocket_settings settings;
            try {
                exhausted_heap heap(k);
                vellamund_websocket_config_file::parse(document.data(), document.size(), "test", settings);
                ADD_FAILURE() << "accepted";
                break;
            } catch (const std::bad_alloc&) {
                ++failures;
            } catch (const vellamund_exception& error) {
                EXPECT_EQ(error.get_code(), VLM_ERROR_WEBSOCKET_CONFIGURATION);
                ++refusals;
            }
        }
        EXPECT_EQ(refusals, 1);
        EXPECT_GT(failures, 0);
    }
}

}  // namespace
