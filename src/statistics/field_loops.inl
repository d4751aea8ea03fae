// Body of the per-point loops; included by one source file per instruction
// set, each of which defines FIELD_LOOPS_NAMESPACE. It includes no library
// header on purpose: an inline function shared with other files could be
// merged by the linker with its copy compiled for a wider instruction set.

namespace vexlume {
namespace FIELD_LOOPS_NAMESPACE {

namespace {

constexpr unsigned long lanes = 8;

struct Pair {
    double re;
    double im;
};

inline double lane_total(const double* acc) {
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

}  // namespace

double filtered(unsigned long n, const double* b, const double* m, const void* s_in,
                const double* re, const double* im, void* out_v) {
    const Pair* s = static_cast<const Pair*>(s_in);
    Pair* out = static_cast<Pair*>(out_v);
    double acc[lanes] = {0, 0, 0, 0, 0, 0, 0, 0};
    const unsigned long whole = n - n % lanes;
    if (out != nullptr) {
        for (unsigned long k = 0; k < whole; k += lanes) {
            for (unsigned long l = 0; l < lanes; ++l) {
                const double fr = b[k + l] * re[k + l] + m[k + l] * s[k + l].re;
                const double fi = b[k + l] * im[k + l] + m[k + l] * s[k + l].im;
                out[k + l].re = fr;
                out[k + l].im = fi;
                acc[l] += fr * fr + fi * fi;
            }
        }
    } else {
        for (unsigned long k = 0; k < whole; k += lanes) {
            for (unsigned long l = 0; l < lanes; ++l) {
                const double fr = b[k + l] * re[k + l] + m[k + l] * s[k + l].re;
                const double fi = b[k + l] * im[k + l] + m[k + l] * s[k + l].im;
                acc[l] += fr * fr + fi * fi;
            }
        }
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
    double acc[lanes] = {0, 0, 0, 0, 0, 0, 0, 0};
    const unsigned long whole = n - n % lanes;
    for (unsigned long k = 0; k < whole; k += lanes) {
        for (unsigned long l = 0; l < lanes; ++l) {
            acc[l] += s[k + l].re * s[k + l].re + s[k + l].im * s[k + l].im;
        }
    }
    for (unsigned long k = whole; k < n; ++k) {
        acc[k - whole] += s[k].re * s[k].re + s[k].im * s[k].im;
    }
    if (out != nullptr) {
        for (unsigned long k = 0; k < n; ++k) out[k] = s[k];
    }
    return lane_total(acc);
}

void centre(const void* x_in, unsigned long begin, unsigned long end, double offset,
            double floor, double* weight, double* moment) {
    const Pair* x = static_cast<const Pair*>(x_in);
    double acc_w[lanes] = {0, 0, 0, 0, 0, 0, 0, 0};
    double acc_m[lanes] = {0, 0, 0, 0, 0, 0, 0, 0};
    double t[lanes];
    for (unsigned long l = 0; l < lanes; ++l) t[l] = static_cast<double>(begin + l) - offset;
    const unsigned long count = end > begin ? end - begin : 0;
    const unsigned long whole = count - count % lanes;
    for (unsigned long i = 0; i < whole; i += lanes) {
        for (unsigned long l = 0; l < lanes; ++l) {
            const Pair v = x[begin + i + l];
            const double intensity = (v.re * v.re + v.im * v.im) - floor;
            acc_w[l] += intensity;
            acc_m[l] += t[l] * intensity;
            t[l] += static_cast<double>(lanes);
        }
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
