// Ensembles as they lie in memory, and the failure of a realisation that is
// not finite: what the measurement computes on and the Python interface
// hands over and reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>

#include "core/error.hpp"
#include "core/view.hpp"

namespace vexlume {

// The element types an ensemble may be stored in; each is converted to
// complex128 row by row as it is read.
enum class ElementType {
    Complex128, Complex64, Float64, Float32,
    Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64,
};

// An ensemble as it lies in memory: N rows of P elements of one type, at any
// byte strides (negative, zero or unaligned). Nothing is copied to make one.
struct EnsembleView {
    const char* data = nullptr;  // element (0, 0)
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::ptrdiff_t row_stride = 0;  // bytes
    std::ptrdiff_t col_stride = 0;  // bytes
    ElementType type = ElementType::Complex128;

    static EnsembleView of(View2<Complex> view) {
        constexpr auto size = static_cast<std::ptrdiff_t>(sizeof(Complex));
        return EnsembleView{reinterpret_cast<const char*>(view.data), view.rows, view.cols,
                            view.row_stride * size, view.col_stride * size,
                            ElementType::Complex128};
    }

    // Rows that the kernel reads where they are: complex128, contiguous and
    // aligned.
    bool rows_in_place() const {
        return type == ElementType::Complex128 &&
               (col_stride == static_cast<std::ptrdiff_t>(sizeof(Complex)) || cols <= 1) &&
               reinterpret_cast<std::uintptr_t>(data) % alignof(Complex) == 0 &&
               row_stride % static_cast<std::ptrdiff_t>(alignof(Complex)) == 0;
    }
};

// A realisation that holds a NaN or an infinity, found while it was read:
// `row` counts from the first row of the whole ensemble (first_row + local
// index), `point` is the index within the row.
// Its type information lives in the core, as InternalFailure's does.
class [[gnu::visibility("default")]] NonFiniteInput : public InternalFailure {
public:
    NonFiniteInput(std::uint64_t row, std::size_t point,
                   std::source_location where = std::source_location::current());
    ~NonFiniteInput() override;
    std::uint64_t row() const noexcept { return row_; }
    std::size_t point() const noexcept { return point_; }

private:
    std::uint64_t row_;
    std::size_t point_;
};

}  // namespace vexlume
