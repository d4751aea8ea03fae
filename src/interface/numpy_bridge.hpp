// The NumPy array bridge: typed acceptance of input arrays, read-only strided
// views of them, writable views of output arrays the caller gives, and
// zero-copy publishing of owned result buffers.
//
// NumPy's C interface is loaded from its _ARRAY_API capsule at the first
// array conversion, so importing the module does not import NumPy.
#pragma once

#include "interface/py_ref.hpp"

#include <optional>

#include "core/buffer.hpp"
#include "core/ensemble_view.hpp"
#include "core/view.hpp"

namespace vexlume {

// The data pointer, shape and strides an array had when its view was made,
// to tell whether Python code that ran since gave it new memory or layout.
struct ViewedLayout {
    const char* data = nullptr;
    int dimensions = 0;
    Py_ssize_t shape[2] = {0, 0};
    Py_ssize_t strides[2] = {0, 0};
};

// An input array held for one call: a reference of our own and, once made, a
// view of its elements. Arrays whose data or strides are not aligned to the
// element size are read through an aligned copy made with the view, since the
// view addresses whole elements only.
//
// Holding and viewing are separate steps. Converting an argument can run
// Python code (a seed's __index__) that gives an array we already hold new
// contents, freeing the memory it had; so every argument is accepted first,
// and only after the last conversion are the views made (make_views), with
// no Python code between reading an array's layout and the computation.
template <class T, int Dimensions>
class HeldArray {
public:
    using View = std::conditional_t<Dimensions == 1, View1<T>, View2<T>>;

    // Null with the bad-call TypeError set when `object` is not an ndarray of
    // element type T with `Dimensions` axes. Reads none of its layout.
    static std::optional<HeldArray> accept(PyObject* object, const char* parameter);
    // Whether `object` is such an array (accept would take it); sets no error.
    static bool matches(PyObject* object);

    // Fails, naming the parameter, when the array no longer has element type
    // T and `Dimensions` axes.
    void check_unchanged() const;
    // Reads the data pointer, extents and strides (and makes the aligned copy
    // where needed). Runs no Python code.
    void make_view();

    // The view made by make_view; fails before it.
    const View& view() const;

    // After Python code ran during the computation: fails, naming the
    // parameter, when the array's memory, shape, strides or element type
    // are no longer those its view was made from.
    void check_still_viewed() const;

private:
    PyRef array_;
    const char* parameter_ = "";
    Buffer<T> aligned_copy_;
    View view_;
    ViewedLayout viewed_;
    bool has_view_ = false;
};

// A 2-D array of realisations held for one call, read where it lies: any
// strides, and element type complex128, complex64, float64, float32 or a
// signed or unsigned integer of 8 to 64 bits, in native byte order.
class HeldEnsemble {
public:
    // Null with a TypeError set naming the parameter when `object` is not
    // such an array. Reads none of its layout.
    static std::optional<HeldEnsemble> accept(PyObject* object, const char* parameter);

    void check_unchanged() const;
    void make_view();
    const EnsembleView& view() const;
    void check_still_viewed() const;

private:
    PyRef array_;
    const char* parameter_ = "";
    ElementType type_ = ElementType::Complex128;
    EnsembleView view_;
    bool viewed_ = false;
};

// A 2-D output array held for one call: the computation writes its elements
// in place, so it must be writable and address whole, aligned elements (no
// copy can stand between); any strides, negative ones included.
template <class T>
class HeldOutputArray {
public:
    // Null with a bad-call exception set naming the parameter when `object`
    // is not a writable ndarray of element type T with two axes: TypeError
    // for the type, ValueError for a read-only array. Reads none of its layout.
    static std::optional<HeldOutputArray> accept(PyObject* object, const char* parameter);

    void check_unchanged() const;
    // Fails, naming the parameter, when the elements are not whole and aligned.
    void make_view();
    const OutputView2<T>& view() const;
    void check_still_viewed() const;

private:
    PyRef array_;
    const char* parameter_ = "";
    OutputView2<T> view_;
    ViewedLayout viewed_;
    bool has_view_ = false;
};

// After the last argument conversion: checks every held array, then makes
// every view. The checks come first because they call into NumPy, and no
// call of any kind may come between reading one array's layout and the
// computation.
template <class... Held>
void make_views(Held&... held) {
    (held.check_unchanged(), ...);
    (held.make_view(), ...);
}

// A new NumPy array over the result's buffer, which it keeps alive through a
// small owner object; the buffer is handed over, never copied.
PyRef publish(OwnedArray<double>&& result);
PyRef publish(OwnedArray<Complex>&& result);

}  // namespace vexlume
