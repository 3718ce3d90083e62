// Recursive (IIR) filter in direct form I, holding one normalised coefficient
// set (a0 = 1).
#pragma once

class vellamund_filter {
public:
    vellamund_filter(int order, const float* a, const float* b);
    virtual ~vellamund_filter();

    vellamund_filter(const vellamund_filter&) = delete;
    vellamund_filter& operator=(const vellamund_filter&) = delete;

    // Filters count samples; in and out may be the same buffer.
    virtual void process(const float* in, float* out, int count);
    // Copies count (at most the order) values of each set; the histories stay.
    virtual void set_coefficients(int count, const float* a, const float* b);
    virtual const float* get_a() const;
    virtual const float* get_b() const;
    virtual int get_order() const;
    virtual void reset();

protected:
    // Three zeroed coefficients, for the biquad designs.
    vellamund_filter();

private:
    void allocate(int order);

    float* input_history = nullptr;
    float* output_history = nullptr;
    float* a = nullptr;
    float* b = nullptr;
    int order = 0;
};
