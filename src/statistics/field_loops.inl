// Body of the per-point loops; included by one source file per instruction
// set, each of which defines FIELD_LOOPS_NAMESPACE. It includes no library
// header on purpose: an inline function shared with other files could be
// merged by the linker with its copy compiled for a wider instruction set.
// (The narrower sets pass eight-lane vectors between inlined helpers only,
// hence -Wno-psabi for them.)
//
// The loops work on eight points at a time in the compiler's generic vector
// type, which becomes four SSE2, two AVX2 or one AVX-512 register: the same
// operations in the same order on every instruction set.

namespace vexlume {
namespace FIELD_LOOPS_NAMESPACE {

namespace {

constexpr unsigned long lanes = 8;

typedef double Lanes __attribute__((vector_size(64)));
typedef double UnalignedLanes __attribute__((vector_size(64), aligned(8)));
typedef long LaneIndex __attribute__((vector_size(64)));

struct Pair {
    double re;
    double im;
};

inline Lanes load(const double* p) { return *reinterpret_cast<const UnalignedLanes*>(p); }
inline void store(double* p, Lanes v) { *reinterpret_cast<UnalignedLanes*>(p) = v; }

// Real and imaginary parts of eight interleaved complex values.
inline void split(const Pair* p, Lanes& re, Lanes& im) {
    const Lanes low = load(&p[0].re);
    const Lanes high = load(&p[4].re);
    re = __builtin_shuffle(low, high, LaneIndex{0, 2, 4, 6, 8, 10, 12, 14});
    im = __builtin_shuffle(low, high, LaneIndex{1, 3, 5, 7, 9, 11, 13, 15});
}

inline void join(Pair* p, Lanes re, Lanes im) {
    store(&p[0].re, __builtin_shuffle(re, im, LaneIndex{0, 8, 1, 9, 2, 10, 3, 11}));
    store(&p[4].re, __builtin_shuffle(re, im, LaneIndex{4, 12, 5, 13, 6, 14, 7, 15}));
}

inline double lane_total(const Lanes acc) {
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

}  // namespace

double filtered(unsigned long n, const double* b, const double* m, const void* s_in,
                const double* re, const double* im, void* out_v) {
    const Pair* s = static_cast<const Pair*>(s_in);
    Pair* out = static_cast<Pair*>(out_v);
    Lanes acc = {0, 0, 0, 0, 0, 0, 0, 0};
    const unsigned long whole = n - n % lanes;
    for (unsigned long k = 0; k < whole; k += lanes) {
        Lanes sr;
        Lanes si;
        split(s + k, sr, si);
        const Lanes bk = load(b + k);
        const Lanes mk = load(m + k);
        const Lanes fr = bk * load(re + k) + mk * sr;
        const Lanes fi = bk * load(im + k) + mk * si;
        if (out != nullptr) join(out + k, fr, fi);
        acc += fr * fr + fi * fi;
    }
    for (unsigned long k = whole; k < n; ++k) {
        const double fr = b[k] * re[k] + m[k] * s[k].re;
        const double fi = b[k] * im[k] + m[k] * s[k].im;
        if (out != nullptr) {
            out[k].re = fr;
            out[k].im = fi;
        }
        acc[k - whole] += fr * fr + fi * fi;
    }
    return lane_total(acc);
}

double unfiltered(unsigned long n, const void* s_in, void* out_v) {
    const Pair* s = static_cast<const Pair*>(s_in);
    Pair* out = static_cast<Pair*>(out_v);
    Lanes acc = {0, 0, 0, 0, 0, 0, 0, 0};
    const unsigned long whole = n - n % lanes;
    for (unsigned long k = 0; k < whole; k += lanes) {
        Lanes sr;
        Lanes si;
        split(s + k, sr, si);
        if (out != nullptr) join(out + k, sr, si);
        acc += sr * sr + si * si;
    }
    for (unsigned long k = whole; k < n; ++k) {
        if (out != nullptr) out[k] = s[k];
        acc[k - whole] += s[k].re * s[k].re + s[k].im * s[k].im;
    }
    return lane_total(acc);
}

void centre(const void* x_in, unsigned long begin, unsigned long end, double offset,
            double floor, double* weight, double* moment) {
    const Pair* x = static_cast<const Pair*>(x_in);
    Lanes acc_w = {0, 0, 0, 0, 0, 0, 0, 0};
    Lanes acc_m = {0, 0, 0, 0, 0, 0, 0, 0};
    const double first = static_cast<double>(begin) - offset;
    Lanes t = {first, first + 1, first + 2, first + 3, first + 4, first + 5, first + 6, first + 7};
    const Lanes step = {8, 8, 8, 8, 8, 8, 8, 8};
    const Lanes level = {floor, floor, floor, floor, floor, floor, floor, floor};
    const unsigned long count = end > begin ? end - begin : 0;
    const unsigned long whole = count - count % lanes;
    for (unsigned long i = 0; i < whole; i += lanes) {
        Lanes xr;
        Lanes xi;
        split(x + begin + i, xr, xi);
        const Lanes intensity = (xr * xr + xi * xi) - level;
        acc_w += intensity;
        acc_m += t * intensity;
        t += step;
    }
    for (unsigned long i = whole; i < count; ++i) {
        const Pair v = x[begin + i];
        const double intensity = (v.re * v.re + v.im * v.im) - floor;
        acc_w[i - whole] += intensity;
        acc_m[i - whole] += t[i - whole] * intensity;
    }
    *weight = lane_total(acc_w);
    *moment = lane_total(acc_m);
}

}  // namespace FIELD_LOOPS_NAMESPACE
}  // namespace vexlume
