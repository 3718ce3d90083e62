/*
 * Runs a direct-form-I recursive filter: allocate sizes the coefficient and history arrays once,
 * process keeps recent inputs and outputs in the histories, and set_coefficients and reset change
 * coefficients or clear that state without reallocating.
 */
#include "dsp/primitives/vellamund_filter.h"

#include "dsp/primitives/vellamund_dsp.h"

vellamund_filter::vellamund_filter(int order, const float* a, const float* b) {
    allocate(order);
    set_coefficients(order, a, b);
    reset();
}

// With three zero coefficients, process outputs zeros until set_coefficients is called.
vellamund_filter::vellamund_filter() {
    allocate(3);
    dsp_zero(a, 3);
    dsp_zero(b, 3);
    reset();
}

vellamund_filter::~vellamund_filter() {
    dsp_free(input_history);
    dsp_free(output_history);
    dsp_free(a);
    dsp_free(b);
}

void vellamund_filter::allocate(int n) {
    order = n;
    try {
        input_history = dsp_malloc_float(n + 1);
        output_history = dsp_malloc_float(n + 1);
        a = dsp_malloc_float(n);
        b = dsp_malloc_float(n);
    } catch (...) {
        dsp_free(input_history);
        dsp_free(output_history);
        dsp_free(a);
        input_history = output_history = a = nullptr;
        throw;
    }
}

void vellamund_filter::process(const float* in, float* out, int count) {
    const int n = order;
    for (int i = 0; i < count; i++) {
        const float x = in[i];
        float y = b[0] * x;
        // With order 3 (a biquad) this gives y = b0 x + b1 x[i-1] + b2 x[i-2] - a1 y[i-1] - a2
        // y[i-2]; a[0] is never read, so every set must already be normalised to a0 = 1.
        for (int j = 1; j < n; j++) y += b[j] * input_history[j] - a[j] * output_history[j];
        out[i] = y;
        // Element n takes the value shifted out; it is never read.
        for (int j = n; j > 1; j--) {
            input_history[j] = input_history[j - 1];
            output_history[j] = output_history[j - 1];
        }
        // Index 1 holds the newest sample, so the shift above must run first.
        input_history[1] = x;
        output_history[1] = y;
    }
}

void vellamund_filter::set_coefficients(int count, const float* new_a, const float* new_b) {
    // Coefficients past count keep their earlier values.
    if (count > order) count = order;
    for (int i = 0; i < count; i++) {
        a[i] = new_a[i];
        b[i] = new_b[i];
    }
}

const float* vellamund_filter::get_a() const { return a; }

const float* vellamund_filter::get_b() const { return b; }

int vellamund_filter::get_order() const { return order; }

void vellamund_filter::reset() {
    dsp_zero(input_history, order + 1);
    dsp_zero(output_history, order + 1);
}
