// Generates the engine's spatial tables from the MIT KEMAR measurements that
// Debian ships with libmysofa (Gardner and Martin, MIT Media Lab, 1994):
//
//   hrir_table_left.bin, hrir_table_right.bin   672 x 8192 floats, 48 kHz
//   speaker_filter_{left,right}_to_{left,right}.bin   90 x 2048 floats
//
// Entry index = cell + 24 * ring + 168 * layer; cell c is 15 c degrees
// clockwise from straight ahead (SOFA counts counter-clockwise, so cell c is
// SOFA azimuth -15 c), ring r is elevation -90 + 30 r, layer k serves
// distance 100 k. Layer 0 is anechoic; layers 1-3 add a small synthetic room.
//
// Everything here is deterministic: our own resampler, FFT and random
// generator, double precision throughout, no threads.
//
// usage: vellamund_spatial_tables SOFA_FILE OUTPUT_DIR [--report]
#include <mysofa.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using cplx = std::complex<double>;
using signal = std::vector<double>;

constexpr double pi = 3.14159265358979323846;
constexpr int output_rate = 48000;
constexpr int cells = 24;
constexpr int rings = 7;
constexpr int layers = 4;
constexpr int entries = cells * rings * layers;  // 672
constexpr int hrir_taps = 8192;
constexpr int direct_taps = 1024;  // processed anechoic response
constexpr int peak_tap = 46;       // where every direct peak lands
constexpr int speaker_entries = 90;
constexpr int speaker_taps = 2048;
constexpr int speaker_peak_tap = 980;
constexpr int design_size = 8192;  // crosstalk design FFT size

// ---------------------------------------------------------------- FFT
void fft(std::vector<cplx>& x, bool inverse) {
    const size_t n = x.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = (inverse ? 2.0 : -2.0) * pi / double(len);
        for (size_t i = 0; i < n; i += len) {
            for (size_t k = 0; k < len / 2; ++k) {
                const cplx w(std::cos(angle * double(k)), std::sin(angle * double(k)));
                const cplx u = x[i + k];
                const cplx v = x[i + k + len / 2] * w;
                x[i + k] = u + v;
                x[i + k + len / 2] = u - v;
            }
        }
    }
    if (inverse)
        for (auto& v : x) v /= double(n);
}

std::vector<cplx> spectrum(const signal& s, size_t n) {
    std::vector<cplx> x(n);
    for (size_t i = 0; i < std::min(n, s.size()); ++i) x[i] = s[i];
    fft(x, false);
    return x;
}

// ---------------------------------------------------------------- random
// xorshift64* with Box-Muller: fully specified, unlike std::normal_distribution.
struct noise_source {
    uint64_t state;
    explicit noise_source(uint64_t seed) : state(seed) {}
    double uniform() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return double((state * 2685821657736338717ULL) >> 11) * (1.0 / 9007199254740992.0);
    }
    double gaussian() {
        const double u1 = std::max(uniform(), 1e-300);
        const double u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * pi * u2);
    }
};

// ---------------------------------------------------------------- resampling
double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 50; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

// Band-limited interpolation with a Kaiser-windowed sinc; cut-off just below
// the input Nyquist frequency since the output rate is higher.
signal resample(const float* in, int n_in, double rate_in, int n_out) {
    const double ratio = rate_in / output_rate;
    const double cutoff = 0.96;
    const int half_width = 32;
    const double beta = 9.0;
    const double norm = bessel_i0(beta);
    signal out(n_out, 0.0);
    for (int n = 0; n < n_out; ++n) {
        const double t = n * ratio;
        const int centre = int(std::floor(t));
        double acc = 0.0;
        for (int k = centre - half_width + 1; k <= centre + half_width; ++k) {
            if (k < 0 || k >= n_in) continue;
            const double x = t - k;
            const double r = x / half_width;
            if (std::fabs(r) >= 1.0) continue;
            const double window = bessel_i0(beta * std::sqrt(1.0 - r * r)) / norm;
            const double arg = pi * cutoff * x;
            const double sinc = std::fabs(arg) < 1e-12 ? 1.0 : std::sin(arg) / arg;
            acc += in[k] * cutoff * sinc * window;
        }
        out[n] = acc;
    }
    return out;
}

// ---------------------------------------------------------------- data set
struct measurement {
    double azimuth;    // SOFA convention: degrees counter-clockwise
    double elevation;  // degrees
    signal ear[2];     // left, right; direct_taps at 48 kHz
};

struct hrir_pair {
    signal ear[2];
};

struct kemar_set {
    std::vector<measurement> points;
    std::vector<double> ring_elevations;  // ascending
    double gain = 1.0;                    // global level normalisation

    // Measurements on a ring sorted by azimuth.
    std::vector<const measurement*> ring(double elevation) const {
        std::vector<const measurement*> r;
        for (const auto& m : points)
            if (std::fabs(m.elevation - elevation) < 1e-6) r.push_back(&m);
        std::sort(r.begin(), r.end(),
                  [](const measurement* a, const measurement* b) { return a->azimuth < b->azimuth; });
        return r;
    }

    // Nearest measured ring: the set stops at -40 degrees, so everything
    // below uses the -40 ring.
    double nearest_ring(double elevation) const {
        double best = ring_elevations.front();
        for (double e : ring_elevations)
            if (std::fabs(e - elevation) < std::fabs(best - elevation)) best = e;
        return best;
    }

    // Response for a direction given clockwise from straight ahead,
    // interpolated linearly between the two neighbouring measured azimuths.
    hrir_pair raw(double azimuth_clockwise, double elevation) const {
        const auto r = ring(nearest_ring(elevation));
        double a = std::fmod(360.0 - azimuth_clockwise, 360.0);
        if (a < 0) a += 360.0;
        hrir_pair out;
        out.ear[0].assign(direct_taps, 0.0);
        out.ear[1].assign(direct_taps, 0.0);
        if (r.size() == 1) {
            out.ear[0] = r[0]->ear[0];
            out.ear[1] = r[0]->ear[1];
        } else {
            size_t hi = 0;
            while (hi < r.size() && r[hi]->azimuth <= a + 1e-9) ++hi;
            const measurement* m0 = r[(hi + r.size() - 1) % r.size()];
            const measurement* m1 = r[hi % r.size()];
            double span = m1->azimuth - m0->azimuth;
            if (span <= 0) span += 360.0;
            double off = a - m0->azimuth;
            if (off < 0) off += 360.0;
            const double w = span > 0 ? off / span : 0.0;
            for (int e = 0; e < 2; ++e)
                for (int i = 0; i < direct_taps; ++i) out.ear[e][i] = (1.0 - w) * m0->ear[e][i] + w * m1->ear[e][i];
        }
        for (auto& ear : out.ear)
            for (auto& v : ear) v *= gain;
        return out;
    }

    // As raw(), shifted so that the louder ear's peak sits at peak_tap; both
    // ears move together, so the interaural delay is kept.
    hrir_pair aligned(double azimuth_clockwise, double elevation) const {
        hrir_pair p = raw(azimuth_clockwise, elevation);
        const int louder = energy(p.ear[1]) > energy(p.ear[0]) ? 1 : 0;
        const int shift = peak_tap - peak_index(p.ear[louder]);
        for (auto& ear : p.ear) {
            signal moved(direct_taps, 0.0);
            for (int i = 0; i < direct_taps; ++i) {
                const int j = i - shift;
                if (j >= 0 && j < direct_taps) moved[i] = ear[j];
            }
            ear = moved;
        }
        return p;
    }

    static double energy(const signal& s) {
        double e = 0;
        for (double v : s) e += v * v;
        return e;
    }
    static int peak_index(const signal& s) {
        int best = 0;
        for (int i = 1; i < int(s.size()); ++i)
            if (std::fabs(s[i]) > std::fabs(s[best])) best = i;
        return best;
    }
};

// Diffuse-field equalisation: the measurements carry the loudspeaker's and
// the ear simulator's colouring, common to all directions. A minimum-phase
// inverse of the smoothed direction-averaged power spectrum removes it, with
// the boost limited where the measurement has little energy.
signal diffuse_field_equaliser(const std::vector<measurement>& points) {
    const size_t n = 4096;
    std::vector<double> power(n / 2 + 1, 0.0);
    for (const auto& m : points)
        for (int e = 0; e < 2; ++e) {
            const auto x = spectrum(m.ear[e], n);
            for (size_t k = 0; k <= n / 2; ++k) power[k] += std::norm(x[k]);
        }
    // third-octave smoothing
    std::vector<double> smooth(n / 2 + 1, 0.0);
    for (size_t k = 1; k <= n / 2; ++k) {
        const size_t lo = std::max<size_t>(1, size_t(std::floor(k * std::pow(2.0, -1.0 / 6.0))));
        const size_t hi = std::min(n / 2, size_t(std::ceil(k * std::pow(2.0, 1.0 / 6.0))));
        double s = 0;
        for (size_t j = lo; j <= hi; ++j) s += power[j];
        smooth[k] = s / double(hi - lo + 1);
    }
    smooth[0] = smooth[1];
    auto bin_of = [&](double hz) { return size_t(std::lround(hz * n / output_rate)); };
    const double reference = smooth[bin_of(1000.0)];
    std::vector<double> log_gain(n, 0.0);
    const size_t low_bin = bin_of(150.0), high_bin = bin_of(16000.0);
    for (size_t k = 0; k <= n / 2; ++k) {
        const size_t kk = std::clamp(k, low_bin, high_bin);
        double db = -10.0 * std::log10(smooth[kk] / reference);
        db = std::clamp(db, -15.0, 8.0);
        log_gain[k] = db * std::log(10.0) / 20.0;
        if (k > 0 && k < n / 2) log_gain[n - k] = log_gain[k];
    }
    // minimum phase through the folded real cepstrum
    std::vector<cplx> c(n);
    for (size_t k = 0; k < n; ++k) c[k] = log_gain[k];
    fft(c, true);
    for (size_t i = 1; i < n / 2; ++i) {
        c[i] *= 2.0;
        c[n - i] = 0.0;
    }
    fft(c, false);
    for (auto& v : c) v = std::exp(v);
    fft(c, true);
    signal h(512);
    for (size_t i = 0; i < h.size(); ++i) {
        const double fade = i < 448 ? 1.0 : 0.5 + 0.5 * std::cos(pi * double(i - 448) / 64.0);
        h[i] = c[i].real() * fade;
    }
    return h;
}

kemar_set load_kemar(const char* path) {
    int err = 0;
    MYSOFA_HRTF* hrtf = mysofa_load(path, &err);
    if (!hrtf || err != MYSOFA_OK) {
        std::fprintf(stderr, "cannot read %s (libmysofa error %d)\n", path, err);
        std::exit(1);
    }
    mysofa_tospherical(hrtf);
    const double rate = hrtf->DataSamplingRate.values[0];
    const int n = int(hrtf->N);
    if (hrtf->R != 2 || hrtf->C != 3) {
        std::fprintf(stderr, "unexpected layout in %s\n", path);
        std::exit(1);
    }
    const int resampled = int(std::ceil(n * output_rate / rate)) + 32;
    kemar_set set;
    for (unsigned m = 0; m < hrtf->M; ++m) {
        measurement p;
        p.azimuth = std::fmod(hrtf->SourcePosition.values[m * 3] + 360.0, 360.0);
        p.elevation = hrtf->SourcePosition.values[m * 3 + 1];
        for (int e = 0; e < 2; ++e) {
            p.ear[e] = resample(hrtf->DataIR.values + (m * 2 + e) * n, n, rate, resampled);
        }
        set.points.push_back(std::move(p));
        if (std::find(set.ring_elevations.begin(), set.ring_elevations.end(), set.points.back().elevation) ==
            set.ring_elevations.end())
            set.ring_elevations.push_back(set.points.back().elevation);
    }
    std::sort(set.ring_elevations.begin(), set.ring_elevations.end());
    mysofa_free(hrtf);

    const signal eq = diffuse_field_equaliser(set.points);
    for (auto& p : set.points)
        for (auto& ear : p.ear) {
            signal y(direct_taps, 0.0);
            for (int i = 0; i < direct_taps; ++i) {
                double acc = 0;
                for (size_t j = 0; j < eq.size() && j <= size_t(i); ++j)
                    if (size_t(i) - j < ear.size()) acc += eq[j] * ear[size_t(i) - j];
                y[i] = acc;
            }
            ear = y;
        }

    // Straight ahead, anechoic: about 0.45 of energy per ear.
    const hrir_pair front = set.raw(0.0, 0.0);
    const double front_energy = 0.5 * (kemar_set::energy(front.ear[0]) + kemar_set::energy(front.ear[1]));
    set.gain = std::sqrt(0.45 / front_energy);
    return set;
}

// ---------------------------------------------------------------- room
struct reflection {
    double delay_ms;
    double azimuth_offset;  // relative to the source, clockwise
    double elevation;       // absolute
    double gain;
};

// A small meeting room: floor, side walls, ceiling, back wall and two
// second-order paths, arriving in the first 22 ms.
const std::array<reflection, 7> early_reflections = {{
    {3.1, 0.0, -40.0, 0.62},
    {4.7, -55.0, 0.0, 0.50},
    {6.3, 65.0, 10.0, 0.45},
    {8.9, 0.0, 60.0, 0.38},
    {12.4, 180.0, 0.0, 0.30},
    {16.8, -115.0, 20.0, 0.24},
    {21.5, 130.0, -30.0, 0.20},
}};

struct layer_room {
    double direct_gain;
    double reflection_gain;         // relative to the direct sound
    double reflection_delay_scale;  // farther sources see shorter path differences
    double tail_energy;             // relative to the frontal direct energy
    double reverberation_time;      // seconds, 60 dB
};

const std::array<layer_room, layers> rooms = {{
    {1.00, 0.00, 1.00, 0.00, 0.00},
    {0.75, 0.55, 1.00, 0.20, 0.30},
    {0.55, 0.70, 0.80, 0.45, 0.45},
    {0.40, 0.85, 0.65, 0.80, 0.60},
}};

constexpr int tail_start = peak_tap + 240;  // 5 ms after the direct sound
constexpr int tail_rise = 480;

// The diffuse tail: one fixed-seed noise per ear (so the ears are
// decorrelated), gently low-passed like air absorption, rising over 10 ms and
// decaying exponentially to the last tap. The same noise serves every
// direction and layer, so blends between neighbouring entries add coherently.
std::array<signal, 2> tail_noise() {
    std::array<signal, 2> noise;
    noise_source rng(0x5eed0f7a11ULL);
    const double a = std::exp(-2.0 * pi * 6000.0 / output_rate);
    for (int e = 0; e < 2; ++e) {
        noise[e].assign(hrir_taps, 0.0);
        double y = 0;
        for (int i = 0; i < hrir_taps + 256; ++i) {
            y = (1.0 - a) * rng.gaussian() + a * y;
            if (i >= 256) noise[e][i - 256] = y;
        }
        // Rare large values would stand above a distant source's direct peak.
        const double limit = 2.5 * std::sqrt(kemar_set::energy(noise[e]) / hrir_taps);
        for (auto& v : noise[e]) v = std::clamp(v, -limit, limit);
    }
    return noise;
}

std::array<signal, 2> layer_tail(const std::array<signal, 2>& noise, const layer_room& room, double front_energy) {
    std::array<signal, 2> tail;
    for (int e = 0; e < 2; ++e) {
        tail[e].assign(hrir_taps, 0.0);
        if (room.tail_energy <= 0) continue;
        for (int i = tail_start; i < hrir_taps; ++i) {
            const double t = double(i - tail_start);
            const double rise = t < tail_rise ? 0.5 - 0.5 * std::cos(pi * t / tail_rise) : 1.0;
            const double decay = std::exp(-6.907755 * t / (room.reverberation_time * output_rate));
            tail[e][i] = noise[e][i] * rise * decay;
        }
        const double scale = std::sqrt(room.tail_energy * front_energy / kemar_set::energy(tail[e]));
        for (auto& v : tail[e]) v *= scale;
    }
    return tail;
}

double peak_value(const signal& s) {
    double m = 0;
    for (double v : s) m = std::max(m, std::fabs(v));
    return m;
}

void add_shifted(signal& dst, const signal& src, int delay, double gain) {
    for (size_t i = 0; i < src.size(); ++i) {
        const size_t j = i + size_t(delay);
        if (j < dst.size()) dst[j] += gain * src[i];
    }
}

void build_hrir_tables(const kemar_set& set, std::vector<float>& left, std::vector<float>& right) {
    left.assign(size_t(entries) * hrir_taps, 0.0f);
    right.assign(size_t(entries) * hrir_taps, 0.0f);
    const auto noise = tail_noise();
    const double front_energy = 0.45;
    std::array<std::array<signal, 2>, layers> tails;
    for (int k = 0; k < layers; ++k) tails[k] = layer_tail(noise, rooms[k], front_energy);

    for (int ring = 0; ring < rings; ++ring) {
        const double elevation = -90.0 + 30.0 * ring;
        for (int cell = 0; cell < cells; ++cell) {
            // The poles hold one response in every cell.
            const double azimuth = (ring == 0 || ring == rings - 1) ? 0.0 : 15.0 * cell;
            const hrir_pair direct = set.aligned(azimuth, elevation);
            const double direct_peak = std::max(peak_value(direct.ear[0]), peak_value(direct.ear[1]));
            std::vector<hrir_pair> paths;
            std::vector<double> path_gain;
            for (const auto& r : early_reflections) {
                paths.push_back(set.aligned(azimuth + r.azimuth_offset, r.elevation));
                // No reflection may stand above the direct sound, whatever the
                // two directions' ear responses are.
                const double peak = std::max(peak_value(paths.back().ear[0]), peak_value(paths.back().ear[1]));
                path_gain.push_back(std::min(r.gain, 0.6 * direct_peak / peak));
            }
            for (int layer = 0; layer < layers; ++layer) {
                const layer_room& room = rooms[layer];
                const size_t index = size_t(cell + cells * ring + cells * rings * layer);
                for (int e = 0; e < 2; ++e) {
                    signal h(hrir_taps, 0.0);
                    add_shifted(h, direct.ear[e], 0, room.direct_gain);
                    for (size_t p = 0; p < early_reflections.size(); ++p) {
                        const int delay =
                            int(std::lround(early_reflections[p].delay_ms * 48.0 * room.reflection_delay_scale));
                        add_shifted(h, paths[p].ear[e], delay, room.direct_gain * room.reflection_gain * path_gain[p]);
                    }
                    for (int i = 0; i < hrir_taps; ++i) h[i] += tails[layer][e][i];
                    float* dst = (e == 0 ? left.data() : right.data()) + index * hrir_taps;
                    for (int i = 0; i < hrir_taps; ++i) dst[i] = float(h[i]);
                }
            }
        }
    }
}

// ---------------------------------------------------------------- crosstalk
// Regularisation weight relative to the plant's mean power: small in the
// speech band, larger at the edges where inverting would mostly boost
// measurement noise and strain small loudspeakers.
double regularisation(double hz) {
    const double inner = 0.002, outer = 0.3;
    auto ramp = [](double x) { return x <= 0 ? 0.0 : x >= 1 ? 1.0 : 0.5 - 0.5 * std::cos(pi * x); };
    double w = 0.0;
    if (hz < 300.0) w = 1.0 - ramp(std::log2(std::max(hz, 1.0) / 75.0) / 2.0);  // 75..300 Hz
    if (hz > 6000.0) w = ramp(std::log2(hz / 6000.0) / 1.415);                  // 6..16 kHz
    return inner + (outer - inner) * w;
}

struct crosstalk_set {
    // [output][side]: output 0 left speaker, 1 right speaker
    signal filter[2][2];
};

struct plant {
    std::vector<cplx> h[2][2];  // [ear][speaker]
};

plant plant_at(const kemar_set& set, double half_span, size_t n) {
    const hrir_pair left_speaker = set.aligned(-half_span, 0.0);
    const hrir_pair right_speaker = set.aligned(half_span, 0.0);
    plant p;
    for (int ear = 0; ear < 2; ++ear) {
        p.h[ear][0] = spectrum(left_speaker.ear[ear], n);
        p.h[ear][1] = spectrum(right_speaker.ear[ear], n);
    }
    return p;
}

crosstalk_set design_crosstalk(const kemar_set& set, double half_span) {
    const size_t n = design_size;
    const plant p = plant_at(set, half_span, n);
    double mean_power = 0;
    int count = 0;
    for (size_t k = 0; k <= n / 2; ++k) {
        const double hz = double(k) * output_rate / double(n);
        if (hz < 200.0 || hz > 8000.0) continue;
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j) mean_power += std::norm(p.h[i][j][k]);
        ++count;
    }
    mean_power /= 2.0 * count;

    const int modelling_delay = speaker_peak_tap + peak_tap;
    std::vector<cplx> c[2][2];
    for (auto& row : c)
        for (auto& v : row) v.assign(n, 0.0);
    for (size_t k = 0; k <= n / 2; ++k) {
        const double hz = double(k) * output_rate / double(n);
        const double beta = regularisation(hz) * mean_power;
        const cplx a = p.h[0][0][k], b = p.h[0][1][k], cc = p.h[1][0][k], d = p.h[1][1][k];
        // C = (H^H H + beta I)^-1 H^H, H = [[a, b], [cc, d]] (ears x speakers)
        const cplx g00 = std::conj(a) * a + std::conj(cc) * cc + beta;
        const cplx g01 = std::conj(a) * b + std::conj(cc) * d;
        const cplx g10 = std::conj(b) * a + std::conj(d) * cc;
        const cplx g11 = std::conj(b) * b + std::conj(d) * d + beta;
        const cplx det = g00 * g11 - g01 * g10;
        const cplx i00 = g11 / det, i01 = -g01 / det, i10 = -g10 / det, i11 = g00 / det;
        const cplx hh00 = std::conj(a), hh01 = std::conj(cc), hh10 = std::conj(b), hh11 = std::conj(d);
        const cplx delay = std::polar(1.0, -2.0 * pi * double(k) * modelling_delay / double(n));
        const cplx r00 = (i00 * hh00 + i01 * hh10) * delay;
        const cplx r01 = (i00 * hh01 + i01 * hh11) * delay;
        const cplx r10 = (i10 * hh00 + i11 * hh10) * delay;
        const cplx r11 = (i10 * hh01 + i11 * hh11) * delay;
        const cplx r[2][2] = {{r00, r01}, {r10, r11}};
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j) {
                c[i][j][k] = r[i][j];
                if (k > 0 && k < n / 2) c[i][j][n - k] = std::conj(r[i][j]);
            }
    }
    crosstalk_set out;
    const int fade_in = 64, fade_out = 256;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            fft(c[i][j], true);
            out.filter[i][j].assign(speaker_taps, 0.0);
            for (int t = 0; t < speaker_taps; ++t) {
                double w = 1.0;
                if (t < fade_in) w = 0.5 - 0.5 * std::cos(pi * (t + 0.5) / fade_in);
                if (t >= speaker_taps - fade_out) w = 0.5 - 0.5 * std::cos(pi * (speaker_taps - t - 0.5) / fade_out);
                out.filter[i][j][t] = c[i][j][t].real() * w;
            }
        }
    return out;
}

// Ear separation of the designed filters on the plant they were designed for:
// the worst third-octave band from 500 Hz to 4 kHz, in dB.
double worst_separation(const kemar_set& set, double half_span, const crosstalk_set& x) {
    const size_t n = design_size;
    const plant p = plant_at(set, half_span, n);
    std::vector<cplx> f[2][2];
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) f[i][j] = spectrum(x.filter[i][j], n);
    double worst = 1e9;
    for (double centre = 500.0; centre <= 4001.0; centre *= std::pow(2.0, 1.0 / 3.0)) {
        const size_t lo = size_t(centre * std::pow(2.0, -1.0 / 6.0) * n / output_rate);
        const size_t hi = size_t(centre * std::pow(2.0, 1.0 / 6.0) * n / output_rate);
        for (int side = 0; side < 2; ++side) {
            double wanted = 0, leaked = 0;
            for (size_t k = lo; k <= hi; ++k) {
                cplx ear[2];
                for (int e = 0; e < 2; ++e) ear[e] = p.h[e][0][k] * f[0][side][k] + p.h[e][1][k] * f[1][side][k];
                wanted += std::norm(ear[side]);
                leaked += std::norm(ear[1 - side]);
            }
            worst = std::min(worst, 10.0 * std::log10(wanted / leaked));
        }
    }
    return worst;
}

void build_speaker_tables(const kemar_set& set, std::array<std::vector<float>, 4>& tables, bool report) {
    for (auto& t : tables) t.assign(size_t(speaker_entries) * speaker_taps, 0.0f);
    // table order: left-to-left, left-to-right, right-to-left, right-to-right
    const int output_of[4] = {0, 1, 0, 1};
    const int side_of[4] = {0, 0, 1, 1};
    for (int angle = 1; angle < speaker_entries; ++angle) {
        const crosstalk_set x = design_crosstalk(set, angle);
        if (report && (angle == 5 || angle == 10 || angle == 15 || angle == 30))
            std::printf("crosstalk half span %2d deg: worst ear separation 500 Hz - 4 kHz %.1f dB\n", angle,
                        worst_separation(set, angle, x));
        for (int t = 0; t < 4; ++t) {
            const signal& f = x.filter[output_of[t]][side_of[t]];
            float* dst = tables[t].data() + size_t(angle) * speaker_taps;
            for (int i = 0; i < speaker_taps; ++i) dst[i] = float(f[i]);
            if (angle == 1) std::copy(dst, dst + speaker_taps, tables[t].data());  // entry 0 = entry 1
        }
    }
}

void write_table(const std::string& path, const std::vector<float>& table) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(table.data(), sizeof(float), table.size(), f) != table.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SOFA_FILE OUTPUT_DIR [--report]\n", argv[0]);
        return 2;
    }
    const bool report = argc > 3 && std::strcmp(argv[3], "--report") == 0;
    const kemar_set set = load_kemar(argv[1]);
    const std::string dir = argv[2];

    std::vector<float> left, right;
    build_hrir_tables(set, left, right);
    write_table(dir + "/hrir_table_left.bin", left);
    write_table(dir + "/hrir_table_right.bin", right);

    std::array<std::vector<float>, 4> speaker;
    build_speaker_tables(set, speaker, report);
    write_table(dir + "/speaker_filter_left_to_left.bin", speaker[0]);
    write_table(dir + "/speaker_filter_left_to_right.bin", speaker[1]);
    write_table(dir + "/speaker_filter_right_to_left.bin", speaker[2]);
    write_table(dir + "/speaker_filter_right_to_right.bin", speaker[3]);
    return 0;
}
