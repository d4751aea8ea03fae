// Body of the per-point loops; included by one source file per level, each of
// which defines VEXLUME_LEVEL_NAMESPACE (field_loops_baseline, ...); its flags
// choose the instruction set and the register width (core/simd_width.hpp). It
// includes no library header on purpose: an inline function shared with other
// files could be merged by the linker with its copy compiled for a wider
// instruction set.
//
// Every sum runs in eight fixed lanes, lane l taking the points k with
// k mod 8 = l, added in a fixed order at the end. The eight lanes are held in
// registers of this level's width (four SSE2, two AVX2 or one AVX-512
// register), each doing the same operations in the same order, so every level
// gives the same bits.

#include "core/simd_width.hpp"

namespace vexlume {
namespace VEXLUME_LEVEL_NAMESPACE {

namespace {

constexpr unsigned long lanes = 8;
constexpr int width = VEXLUME_VECTOR_BYTES / 8;  // doubles per register
constexpr int parts = lanes / width;              // registers per eight lanes

typedef double Vec __attribute__((vector_size(VEXLUME_VECTOR_BYTES)));
typedef double UnalignedVec __attribute__((vector_size(VEXLUME_VECTOR_BYTES), aligned(8)));

struct Pair {
    double re;
    double im;
};

// Eight lanes, part p holding lanes [p·width, (p + 1)·width).
struct Lanes {
    Vec part[parts];
};

inline Vec load(const double* p) { return *reinterpret_cast<const UnalignedVec*>(p); }
inline void store(double* p, Vec v) { *reinterpret_cast<UnalignedVec*>(p) = v; }

inline Lanes splat(double value) {
    Lanes result;
    for (int p = 0; p < parts; ++p) result.part[p] = Vec{} + value;
    return result;
}

inline Lanes load_lanes(const double* source) {
    Lanes result;
    for (int p = 0; p < parts; ++p) result.part[p] = load(source + p * width);
    return result;
}

#define VEXLUME_LANEWISE(op)                                                        \
    inline Lanes operator op(const Lanes& a, const Lanes& b) {                      \
        Lanes result;                                                               \
        for (int p = 0; p < parts; ++p) result.part[p] = a.part[p] op b.part[p];    \
        return result;                                                              \
    }
VEXLUME_LANEWISE(+)
VEXLUME_LANEWISE(-)
VEXLUME_LANEWISE(*)
#undef VEXLUME_LANEWISE

inline Lanes& operator+=(Lanes& a, const Lanes& b) { return a = a + b; }

// Real and imaginary parts of `width` interleaved complex values, and back:
// lane lists for __builtin_shufflevector, which GCC and Clang both take.
#if VEXLUME_VECTOR_BYTES == 64
#define VEXLUME_EVEN_LANES 0, 2, 4, 6, 8, 10, 12, 14
#define VEXLUME_ODD_LANES 1, 3, 5, 7, 9, 11, 13, 15
#define VEXLUME_FIRST_HALF_LANES 0, 8, 1, 9, 2, 10, 3, 11
#define VEXLUME_SECOND_HALF_LANES 4, 12, 5, 13, 6, 14, 7, 15
#elif VEXLUME_VECTOR_BYTES == 32
#define VEXLUME_EVEN_LANES 0, 2, 4, 6
#define VEXLUME_ODD_LANES 1, 3, 5, 7
#define VEXLUME_FIRST_HALF_LANES 0, 4, 1, 5
#define VEXLUME_SECOND_HALF_LANES 2, 6, 3, 7
#else
#define VEXLUME_EVEN_LANES 0, 2
#define VEXLUME_ODD_LANES 1, 3
#define VEXLUME_FIRST_HALF_LANES 0, 2
#define VEXLUME_SECOND_HALF_LANES 1, 3
#endif

// Real and imaginary parts of eight interleaved complex values.
inline void split(const Pair* p, Lanes& re, Lanes& im) {
    for (int part = 0; part < parts; ++part) {
        const Vec low = load(&p[part * width].re);
        const Vec high = load(&p[part * width + width / 2].re);
        re.part[part] = __builtin_shufflevector(low, high, VEXLUME_EVEN_LANES);
        im.part[part] = __builtin_shufflevector(low, high, VEXLUME_ODD_LANES);
    }
}

inline void join(Pair* p, const Lanes& re, const Lanes& im) {
    for (int part = 0; part < parts; ++part) {
        store(&p[part * width].re, __builtin_shufflevector(re.part[part], im.part[part],
                                                     VEXLUME_FIRST_HALF_LANES));
        store(&p[part * width + width / 2].re,
              __builtin_shufflevector(re.part[part], im.part[part],
                                      VEXLUME_SECOND_HALF_LANES));
    }
}

inline double lane(const Lanes& acc, int l) { return acc.part[l / width][l % width]; }

inline void add_to_lane(Lanes& acc, int l, double value) { acc.part[l / width][l % width] += value; }

inline double lane_total(const Lanes& acc) {
    return ((lane(acc, 0) + lane(acc, 1)) + (lane(acc, 2) + lane(acc, 3))) +
           ((lane(acc, 4) + lane(acc, 5)) + (lane(acc, 6) + lane(acc, 7)));
}

}  // namespace

void filtered(unsigned long n, const double* b, const double* m, const void* s_in,
              const double* re, const double* im, void* out_v, double* lanes_io) {
    const Pair* s = static_cast<const Pair*>(s_in);
    Pair* out = static_cast<Pair*>(out_v);
    Lanes acc = load_lanes(lanes_io);
    const unsigned long whole = n - n % lanes;
    for (unsigned long k = 0; k < whole; k += lanes) {
        Lanes sr;
        Lanes si;
        split(s + k, sr, si);
        const Lanes bk = load_lanes(b + k);
        const Lanes mk = load_lanes(m + k);
        const Lanes fr = bk * load_lanes(re + k) + mk * sr;
        const Lanes fi = bk * load_lanes(im + k) + mk * si;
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
        add_to_lane(acc, static_cast<int>(k - whole), fr * fr + fi * fi);
    }
    for (int p = 0; p < parts; ++p) store(lanes_io + p * width, acc.part[p]);
}

double unfiltered(unsigned long n, const void* s_in, void* out_v) {
    const Pair* s = static_cast<const Pair*>(s_in);
    Pair* out = static_cast<Pair*>(out_v);
    Lanes acc = splat(0.0);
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
        add_to_lane(acc, static_cast<int>(k - whole), s[k].re * s[k].re + s[k].im * s[k].im);
    }
    return lane_total(acc);
}

// Lane index packs for __builtin_shufflevector (compiler builtins make the
// pack, so no library header is needed).
template <int... L>
struct LaneIndices {};
#if defined(__clang__)
template <typename T, T... L>
struct LaneIndexList {
    using type = LaneIndices<L...>;
};
using AllLanes = __make_integer_seq<LaneIndexList, int, width>::type;
#else
template <int count>
struct LaneCount {
    using type = LaneIndices<__integer_pack(count)...>;
};
using AllLanes = LaneCount<width>::type;
#endif

// One step of a transpose of registers held as rows: exchanges the lanes of
// a and b whose row and lane index differ in bit h.
template <int h, int... L>
inline void exchange_lanes(Vec& a, Vec& b, LaneIndices<L...>) {
    const Vec x = __builtin_shufflevector(a, b, ((L & h) ? width + L - h : L)...);
    const Vec y = __builtin_shufflevector(a, b, ((L & h) ? width + L : L + h)...);
    a = x;
    b = y;
}

template <int h = 1>
inline void transpose(Vec* v) {
    if constexpr (h < width) {
#pragma GCC unroll 8
        for (int row = 0; row < width; ++row) {
            if ((row & h) == 0) exchange_lanes<h>(v[row], v[row + h], AllLanes{});
        }
        transpose<2 * h>(v);
    }
}

void storage_order(unsigned long rows, unsigned long n, const void* const* s_in, double step,
                   double* out) {
    const auto row = [&](unsigned long r) { return static_cast<const Pair*>(s_in[r]); };
    const auto term = [step](const Pair& e) { return (e.re * e.re + e.im * e.im) * step; };
    constexpr unsigned long per_register = width / 2;  // complex values
    const Vec steps = Vec{} + step;
    unsigned long r = 0;
    // `width` rows at once, lane i holding row r + i: their points come
    // `per_register` at a time and are transposed into one register per part.
    for (; rows - r >= static_cast<unsigned long>(width); r += width) {
        Vec sum = Vec{} + 0.0;
        unsigned long k = 0;
        for (; n - k >= per_register; k += per_register) {
            Vec v[width];
#pragma GCC unroll 8
            for (int i = 0; i < width; ++i) v[i] = load(&row(r + i)[k].re);
            transpose(v);
#pragma GCC unroll 8
            for (int p = 0; p < width; p += 2) sum += (v[p] * v[p] + v[p + 1] * v[p + 1]) * steps;
        }
        for (int i = 0; i < width; ++i) {
            double total = sum[i];
            for (unsigned long tail = k; tail < n; ++tail) total += term(row(r + i)[tail]);
            out[r + i] = total;
        }
    }
    for (; r < rows; ++r) {
        double total = 0.0;
        for (unsigned long k = 0; k < n; ++k) total += term(row(r)[k]);
        out[r] = total;
    }
}

void centre(const void* x_in, unsigned long begin, unsigned long end, double offset,
            double floor, double* weight, double* moment) {
    const Pair* x = static_cast<const Pair*>(x_in);
    Lanes acc_w = splat(0.0);
    Lanes acc_m = splat(0.0);
    const double first = static_cast<double>(begin) - offset;
    Lanes t;
    for (int l = 0; l < static_cast<int>(lanes); ++l) t.part[l / width][l % width] = first + l;
    const Lanes step = splat(8.0);
    const Lanes level = splat(floor);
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
        const int l = static_cast<int>(i - whole);
        add_to_lane(acc_w, l, intensity);
        add_to_lane(acc_m, l, lane(t, l) * intensity);
    }
    *weight = lane_total(acc_w);
    *moment = lane_total(acc_m);
}

}  // namespace VEXLUME_LEVEL_NAMESPACE
}  // namespace vexlume
