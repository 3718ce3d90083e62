#include "dsp/spatial/vellamund_hrtf_spectra.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "dsp/primitives/vellamund_dsp.h"
#include "dsp/primitives/vellamund_half_spectrum_fft.h"

using namespace vellamund_spatial_tables;

namespace {

std::mutex cache_mutex;

// The prepared sets are large (up to about 100 MB) and written once: one
// block in huge pages where the system offers them keeps start-up from
// spending its time in page faults.
constexpr size_t huge_page = size_t(2) << 20;

float* allocate_storage(size_t floats, void** storage) {
    const size_t bytes = (floats * sizeof(float) + huge_page - 1) / huge_page * huge_page;
    void* p = std::aligned_alloc(huge_page, bytes);
    // The largest block of the engine (176 MB at the top quality): the one
    // most likely to find the heap exhausted.
    if (p == nullptr) throw std::bad_alloc();
    madvise(p, bytes, MADV_HUGEPAGE);
    *storage = p;
    return static_cast<float*>(p);
}

struct hrtf_cache_entry {
    vellamund_hrtf_spectra* spectra;
    int users;
};
std::vector<hrtf_cache_entry>& hrtf_cache() {
    static std::vector<hrtf_cache_entry> cache;
    return cache;
}

vellamund_speaker_filter_spectra* speaker_spectra = nullptr;
int speaker_users = 0;

// Transforms `count` partitions of `length` taps each from `taps` (the last
// one `last_length` taps) into consecutive packed half spectra of size
// fft.size(), scaled by 1/size.
void transform_partitions(vellamund_half_spectrum_fft& fft, const float* taps, int available, int length,
                          int last_length, int count, float* dst) {
    const int f = fft.size();
    const float scale = 1.0f / float(f);
    for (int j = 0; j < count; ++j) {
        const int start = j * length;
        const int n = std::max(0, std::min(j + 1 < count ? length : last_length, available - start));
        float* out = dst + size_t(j) * size_t(f);
        // Past the stored taps only zeros follow: no pointer beyond them.
        fft.forward(n > 0 ? taps + start : taps, n, out);
        dsp_multiply_scalar_in_place(out, scale, f);
    }
}

vellamund_hrtf_spectra* build_hrtf_spectra(int block_length, int fft_size, int response_length) {
    auto owned = std::make_unique<vellamund_hrtf_spectra>();
    vellamund_hrtf_spectra* s = owned.get();
    s->block_length = block_length;
    s->fft_size = fft_size;
    s->response_length = std::min(response_length, hrir_taps);
    // A frame of B samples convolved with up to F - B + 1 taps fits in F
    // without wrapping, so the last partition takes whatever is left up to
    // that: a response of one block or slightly more (512 taps for 480-sample
    // blocks, 1024 for 960) is one partition, not two.
    const int last_capacity = fft_size - block_length + 1;
    s->partition_count = s->response_length <= last_capacity
                             ? 1
                             : 1 + (s->response_length - last_capacity + block_length - 1) / block_length;
    const int last_length = s->response_length - (s->partition_count - 1) * block_length;
    s->partition_floats = fft_size;
    vellamund_half_spectrum_fft fft(fft_size);
    const size_t floats = size_t(s->partition_count) * size_t(fft_size);
    float* block = allocate_storage(2 * hrir_entries * floats, &s->storage);
    for (int i = 0; i < hrir_entries; ++i) {
        s->left[i] = block + size_t(2 * i) * floats;
        s->right[i] = block + size_t(2 * i + 1) * floats;
        // A packed response is zero beyond its stored taps, as the
        // transform's padding is.
        int left_taps = 0, right_taps = 0;
        const float* left = hrir_entry(0, i, left_taps);
        const float* right = hrir_entry(1, i, right_taps);
        transform_partitions(fft, left, std::min(s->response_length, left_taps), block_length, last_length,
                             s->partition_count, s->left[i]);
        transform_partitions(fft, right, std::min(s->response_length, right_taps), block_length, last_length,
                             s->partition_count, s->right[i]);
    }
    return owned.release();
}

}  // namespace

size_t vellamund_hrtf_spectra::bytes() const {
    return size_t(2) * hrir_entries * size_t(partition_count) * size_t(partition_floats) * sizeof(float);
}

size_t vellamund_speaker_filter_spectra::bytes() const {
    return size_t(4) * speaker_entries * partition_count * fft_size * sizeof(float);
}

const vellamund_hrtf_spectra* vellamund_acquire_hrtf_spectra(int block_length, int fft_size, int response_length) {
    std::lock_guard<std::mutex> lock(cache_mutex);
    for (auto& e : hrtf_cache()) {
        if (e.spectra->block_length == block_length && e.spectra->fft_size == fft_size &&
            e.spectra->response_length == std::min(response_length, hrir_taps)) {
            ++e.users;
            return e.spectra;
        }
    }
    vellamund_hrtf_spectra* s = build_hrtf_spectra(block_length, fft_size, response_length);
    try {
        hrtf_cache().push_back({s, 1});
    } catch (...) {
        std::free(s->storage);
        delete s;
        throw;
    }
    return s;
}

void vellamund_release_hrtf_spectra(const vellamund_hrtf_spectra* spectra) {
    if (!spectra) return;
    std::lock_guard<std::mutex> lock(cache_mutex);
    auto& cache = hrtf_cache();
    for (size_t k = 0; k < cache.size(); ++k) {
        if (cache[k].spectra != spectra) continue;
        if (--cache[k].users == 0) {
            std::free(cache[k].spectra->storage);
            delete cache[k].spectra;
            cache.erase(cache.begin() + std::ptrdiff_t(k));
        }
        return;
    }
}

const vellamund_speaker_filter_spectra* vellamund_acquire_speaker_filter_spectra() {
    std::lock_guard<std::mutex> lock(cache_mutex);
    if (speaker_spectra) {
        ++speaker_users;
        return speaker_spectra;
    }
    const float* tables[4] = {speaker_filter_left_to_left, speaker_filter_left_to_right, speaker_filter_right_to_left,
                              speaker_filter_right_to_right};
    auto owned = std::make_unique<vellamund_speaker_filter_spectra>();
    vellamund_speaker_filter_spectra* s = owned.get();
    vellamund_half_spectrum_fft fft(vellamund_speaker_filter_spectra::fft_size);
    const int floats = vellamund_speaker_filter_spectra::partition_count * vellamund_speaker_filter_spectra::fft_size;
    float* block = allocate_storage(size_t(4) * speaker_entries * size_t(floats), &s->storage);
    for (int t = 0; t < 4; ++t)
        for (int a = 0; a < speaker_entries; ++a) {
            s->filters[t][a] = block + (size_t(t) * speaker_entries + size_t(a)) * size_t(floats);
            transform_partitions(fft, tables[t] + size_t(a) * speaker_taps, speaker_taps,
                                 vellamund_speaker_filter_spectra::partition_length,
                                 vellamund_speaker_filter_spectra::partition_length,
                                 vellamund_speaker_filter_spectra::partition_count, s->filters[t][a]);
        }
    speaker_spectra = owned.release();
    speaker_users = 1;
    return s;
}

void vellamund_release_speaker_filter_spectra(const vellamund_speaker_filter_spectra* spectra) {
    if (!spectra) return;
    std::lock_guard<std::mutex> lock(cache_mutex);
    if (spectra != speaker_spectra || --speaker_users > 0) return;
    std::free(speaker_spectra->storage);
    delete speaker_spectra;
    speaker_spectra = nullptr;
}
