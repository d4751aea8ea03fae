#include "interface/numpy_bridge.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/error.hpp"
#include "interface/binding.hpp"
#include "interface/call.hpp"

namespace vexlume {

namespace {

// NumPy's type numbers and flags, fixed by its C interface.
constexpr int npy_double = 12;
constexpr int npy_cdouble = 15;
constexpr int npy_array_writeable = 0x0400;

// The label that every failed array conversion names as its target.
constexpr const char* typed_array_label = "numpy.ndarray[dtype, ndim]";

// The leading fields of NumPy's array object, unchanged since NumPy 1.7.
struct ArrayFields {
    PyObject ob_base;
    char* data;
    int nd;
    Py_ssize_t* dimensions;
    Py_ssize_t* strides;
    PyObject* base;
    PyObject* descr;
    int flags;
};

ArrayFields* fields_of(PyObject* array) { return reinterpret_cast<ArrayFields*>(array); }

ViewedLayout layout_of(const ArrayFields* array) {
    ViewedLayout layout;
    layout.data = array->data;
    layout.dimensions = array->nd;
    for (int axis = 0; axis < array->nd && axis < 2; ++axis) {
        layout.shape[axis] = array->dimensions[axis];
        layout.strides[axis] = array->strides[axis];
    }
    return layout;
}

// The slots of NumPy's function table that the bridge uses.
struct NumpyApi {
    PyTypeObject* array_type;
    PyObject* (*descr_from_type)(int);
    PyObject* (*new_from_descr)(PyTypeObject*, PyObject*, int, const Py_ssize_t*,
                                const Py_ssize_t*, void*, int, PyObject*);
    unsigned char (*equiv_types)(PyObject*, PyObject*);
    int (*set_base_object)(PyObject*, PyObject*);
};

// The text of the pending Python error, which is cleared.
std::string take_python_error_text() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyRef held_type = PyRef::steal(type);
    PyRef held_value = PyRef::steal(value);
    PyRef held_traceback = PyRef::steal(traceback);
    if (!held_value) {
        return "no Python error was set";
    }
    PyRef text = PyRef::steal(PyObject_Str(held_value.get()));
    const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "an error whose text cannot be read";
    }
    return utf8;
}

void** load_array_api_table() {
    auto failed = [] {
        fail("Failed to access NumPy array API capsule: " + take_python_error_text());
    };
    PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
    if (!numpy) failed();
    PyRef version = PyRef::steal(PyObject_GetAttrString(numpy.get(), "__version__"));
    if (!version) failed();
    PyRef numpy_lib = PyRef::steal(PyImport_ImportModule("numpy.lib"));
    if (!numpy_lib) failed();
    PyRef parsed = PyRef::steal(
        PyObject_CallMethod(numpy_lib.get(), "NumpyVersion", "O", version.get()));
    if (!parsed) failed();
    PyRef major_object = PyRef::steal(PyObject_GetAttrString(parsed.get(), "major"));
    if (!major_object) failed();
    const long major = PyLong_AsLong(major_object.get());
    if (major == -1 && PyErr_Occurred() != nullptr) failed();

    const char* multiarray_name =
        major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
    PyRef multiarray = PyRef::steal(PyImport_ImportModule(multiarray_name));
    if (!multiarray) failed();
    PyRef capsule = PyRef::steal(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
    if (!capsule) failed();
    if (!PyCapsule_CheckExact(capsule.get())) {
        fail("Failed to access NumPy array API capsule: _ARRAY_API is not a capsule");
    }
    void* table = PyCapsule_GetPointer(capsule.get(), PyCapsule_GetName(capsule.get()));
    if (table == nullptr) failed();
    // NumPy keeps the table alive for the life of the process.
    return static_cast<void**>(table);
}

// The C ABI versions whose table layout and array fields this bridge knows,
// as NumPy's PyArray_GetNDArrayCVersion (slot 0) reports them.
constexpr unsigned numpy1_abi_version = 0x01000009;
constexpr unsigned numpy2_abi_version = 0x02000000;
// PyArray_GetNDArrayCFeatureVersion (slot 211) reports the C API feature
// version; PyArray_SetBaseObject, the newest slot used here, came with NumPy
// 1.7, feature version 7. (NumPy 1.26 reports 17, NumPy 2.4 reports 21.)
constexpr unsigned oldest_feature_version = 7;

std::string hexadecimal(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Reads the slots the bridge uses, after checking that the table is one whose
// slot numbers we know: a NumPy of another C ABI may have moved them.
NumpyApi read_array_api(void** table) {
    const std::string failure = "Failed to access NumPy array API capsule: ";
    using VersionFunction = unsigned (*)();
    if (table[0] == nullptr) {
        fail(failure + "its C ABI version function (slot 0) is missing");
    }
    const unsigned abi = reinterpret_cast<VersionFunction>(table[0])();
    if (abi != numpy1_abi_version && abi != numpy2_abi_version) {
        fail(failure + "NumPy's C ABI version is " + hexadecimal(abi) + ", but only " +
             hexadecimal(numpy1_abi_version) + " (NumPy 1.x) and " +
             hexadecimal(numpy2_abi_version) + " (NumPy 2.x) are supported");
    }
    if (table[211] == nullptr) {
        fail(failure + "its C API feature version function (slot 211) is missing");
    }
    const unsigned feature = reinterpret_cast<VersionFunction>(table[211])();
    if (feature < oldest_feature_version) {
        fail(failure + "NumPy's C API feature version is " + std::to_string(feature) +
             ", but at least " + std::to_string(oldest_feature_version) +
             " (NumPy 1.7) is needed");
    }
    for (int slot : {2, 45, 94, 182, 282}) {
        if (table[slot] == nullptr) {
            fail(failure + "slot " + std::to_string(slot) + " of the table is empty");
        }
    }
    NumpyApi api;
    api.array_type = static_cast<PyTypeObject*>(table[2]);
    api.descr_from_type = reinterpret_cast<decltype(api.descr_from_type)>(table[45]);
    api.new_from_descr = reinterpret_cast<decltype(api.new_from_descr)>(table[94]);
    api.equiv_types = reinterpret_cast<decltype(api.equiv_types)>(table[182]);
    api.set_base_object = reinterpret_cast<decltype(api.set_base_object)>(table[282]);
    return api;
}

// Loaded at the first use and kept for the process. Like every lazily made
// object of this module it relies on the interpreter lock, which every caller
// holds (an abi3 module never runs on a free-threaded interpreter). Importing
// NumPy runs Python code and may let another thread in to load the table too;
// both read the same table, and the result is stored with no Python code
// between the test of `loaded` and the store, so the lock makes it atomic.
const NumpyApi& numpy_api() {
    static NumpyApi api;
    static bool loaded = false;
    if (!loaded) {
        const NumpyApi read = read_array_api(load_array_api_table());
        if (!loaded) {
            api = read;
            loaded = true;
        }
    }
    return api;
}

template <class T>
constexpr int type_number() {
    return std::is_same_v<T, double> ? npy_double : npy_cdouble;
}

template <class T>
bool has_element_type(const NumpyApi& api, PyObject* descr) {
    PyRef wanted = PyRef::steal(api.descr_from_type(type_number<T>()));
    if (!wanted) {
        python_api_failed();
    }
    return descr == wanted.get() || api.equiv_types(descr, wanted.get()) != 0;
}

// ---- the owner object that keeps a result buffer alive ----

struct BufferOwner {
    PyObject ob_base;
    void* buffer;
};

void buffer_owner_dealloc(PyObject* self) {
    std::free(reinterpret_cast<BufferOwner*>(self)->buffer);
    PyTypeObject* type = Py_TYPE(self);
    auto free_instance = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_instance(self);
    Py_DECREF(type);
}

// Made at the first result and kept for the process; guarded by the
// interpreter lock like the NumPy table above. Making the type can run the
// garbage collector and so other threads; a type made meanwhile by another
// thread is kept, and ours dropped.
PyTypeObject* buffer_owner_type() {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) {
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(buffer_owner_dealloc)},
            {Py_tp_doc, const_cast<char*>("Keeps a buffer of the native code alive on the "
                                          "Python heap for as long as an array uses it.")},
            {0, nullptr},
        };
        static PyType_Spec spec = {
            "vexlume_runtime.BufferOwner", sizeof(BufferOwner), 0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
        PyObject* made = PyType_FromSpec(&spec);
        if (made == nullptr) return nullptr;
        if (type == nullptr) {
            type = reinterpret_cast<PyTypeObject*>(made);
        } else {
            Py_DECREF(made);
        }
    }
    return type;
}

template <class T>
PyRef make_owner(Buffer<T>& buffer) {
    PyTypeObject* type = buffer_owner_type();
    if (type == nullptr) {
        fail("Failed to create slice container: " + take_python_error_text());
    }
    auto allocate = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyRef owner = PyRef::steal(allocate(type, 0));
    if (!owner) {
        fail("Failed to create slice container: " + take_python_error_text());
    }
    auto* fields = reinterpret_cast<BufferOwner*>(owner.get());
    fields->buffer = buffer.release();
    return owner;
}

template <class T>
PyRef publish_array(OwnedArray<T>&& result) {
    const NumpyApi& api = numpy_api();
    T* data = result.buffer.data() + result.origin;
    Py_ssize_t dimensions[2];
    Py_ssize_t byte_strides[2];
    for (int axis = 0; axis < result.ndim; ++axis) {
        dimensions[axis] = static_cast<Py_ssize_t>(result.extents[axis]);
        byte_strides[axis] = result.strides[axis] * static_cast<Py_ssize_t>(sizeof(T));
    }
    PyRef owner = make_owner(result.buffer);  // frees the buffer if anything below fails
    PyObject* descr = api.descr_from_type(type_number<T>());
    if (descr == nullptr) {
        python_api_failed();
    }
    PyRef array = PyRef::steal(api.new_from_descr(api.array_type, descr, result.ndim, dimensions,
                                                  byte_strides, data, npy_array_writeable,
                                                  nullptr));
    if (!array) {
        python_api_failed();
    }
    if (api.set_base_object(array.get(), owner.release()) < 0) {
        python_api_failed();
    }
    return array;
}

// True when `object` is an ndarray of element type T with `Dimensions` axes.
// Reads no data pointer, extent or stride.
template <class T, int Dimensions>
bool is_typed_array(const NumpyApi& api, PyObject* object) {
    return PyObject_TypeCheck(object, api.array_type) && fields_of(object)->nd == Dimensions &&
           has_element_type<T>(api, fields_of(object)->descr);
}

}  // namespace

template <class T, int Dimensions>
std::optional<HeldArray<T, Dimensions>> HeldArray<T, Dimensions>::accept(PyObject* object,
                                                                         const char* parameter) {
    if (!is_typed_array<T, Dimensions>(numpy_api(), object)) {
        raise_conversion_error(object, typed_array_label);
        return std::nullopt;
    }
    HeldArray held;
    held.array_ = PyRef::borrow(object);
    held.parameter_ = parameter;
    return held;
}

template <class T, int Dimensions>
bool HeldArray<T, Dimensions>::matches(PyObject* object) {
    return is_typed_array<T, Dimensions>(numpy_api(), object);
}

template <class T, int Dimensions>
void HeldArray<T, Dimensions>::check_unchanged() const {
    // A later argument's conversion ran Python code, which may have given the
    // array new contents (ndarray.__setstate__) of another element type or
    // number of axes; its memory must never be read as the type we accepted.
    if (!is_typed_array<T, Dimensions>(numpy_api(), array_.get())) {
        fail(std::string("argument '") + parameter_ +
             "' changed its element type or number of dimensions while later arguments "
             "were converted");
    }
}

template <class T, int Dimensions>
void HeldArray<T, Dimensions>::make_view() {
    const ArrayFields* array = fields_of(array_.get());
    constexpr Py_ssize_t size = sizeof(T);
    std::size_t extents[2] = {1, 1};
    Py_ssize_t byte_strides[2] = {0, 0};
    bool empty = false;
    bool whole_elements = reinterpret_cast<std::uintptr_t>(array->data) % alignof(double) == 0;
    for (int axis = 0; axis < Dimensions; ++axis) {
        extents[axis] = static_cast<std::size_t>(array->dimensions[axis]);
        empty = empty || extents[axis] == 0;
        // The stride of an axis of length one is never used to address anything.
        byte_strides[axis] = extents[axis] > 1 ? array->strides[axis] : 0;
        whole_elements = whole_elements && byte_strides[axis] % size == 0;
    }

    const T* data = reinterpret_cast<const T*>(array->data);
    std::ptrdiff_t element_strides[2] = {byte_strides[0] / size, byte_strides[1] / size};

    if (!whole_elements && !empty) {
        // Copy into aligned memory in index order. Only an element axis that
        // runs backwards through contiguous memory (byte stride minus one
        // element) stays reversed, so that a computation walking memory order
        // sees the same order as it does for the same layout without the copy;
        // the alignment of the memory never decides the order.
        const std::size_t rows = Dimensions == 2 ? extents[0] : 1;
        const std::size_t cols = Dimensions == 2 ? extents[1] : extents[0];
        const Py_ssize_t row_step = Dimensions == 2 ? byte_strides[0] : 0;
        const Py_ssize_t col_step = Dimensions == 2 ? byte_strides[1] : byte_strides[0];
        check(rows <= SIZE_MAX / cols, "rows * cols of an input fits in memory");
        aligned_copy_ = Buffer<T>::uninitialized(rows * cols);
        const std::ptrdiff_t row_stride = static_cast<std::ptrdiff_t>(cols);
        const std::ptrdiff_t col_stride = col_step == -size ? -1 : 1;
        const std::ptrdiff_t first = col_stride < 0 ? static_cast<std::ptrdiff_t>(cols - 1) : 0;
        T* copy = aligned_copy_.data() + first;
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t j = 0; j < cols; ++j) {
                const char* source = array->data + static_cast<Py_ssize_t>(i) * row_step +
                                     static_cast<Py_ssize_t>(j) * col_step;
                std::memcpy(copy + static_cast<std::ptrdiff_t>(i) * row_stride +
                                static_cast<std::ptrdiff_t>(j) * col_stride,
                            source, sizeof(T));
            }
        }
        data = copy;
        if constexpr (Dimensions == 2) {
            element_strides[0] = row_stride;
            element_strides[1] = col_stride;
        } else {
            element_strides[0] = col_stride;
        }
    }

    viewed_ = layout_of(array);
    if constexpr (Dimensions == 1) {
        view_ = View1<T>{data, extents[0], element_strides[0]};
    } else {
        view_ = View2<T>{data, extents[0], extents[1], element_strides[0], element_strides[1]};
    }
    has_view_ = true;
}

template <class T, int Dimensions>
const typename HeldArray<T, Dimensions>::View& HeldArray<T, Dimensions>::view() const {
    check(has_view_, "a view is made before it is used");
    return view_;
}

namespace {

[[noreturn]] void changed_during_call(const char* parameter) {
    fail(std::string("argument '") + parameter +
         "' was changed while the call ran (new memory, shape or element type, from the "
         "progress callback); inputs must stay unchanged until the call returns");
}

bool same_layout(const ArrayFields* array, const ViewedLayout& viewed) {
    if (array->nd != viewed.dimensions || array->data != viewed.data) return false;
    for (int axis = 0; axis < viewed.dimensions; ++axis) {
        if (array->dimensions[axis] != viewed.shape[axis] ||
            array->strides[axis] != viewed.strides[axis]) {
            return false;
        }
    }
    return true;
}

}  // namespace

template <class T, int Dimensions>
void HeldArray<T, Dimensions>::check_still_viewed() const {
    check(has_view_, "a view is made before it is used");
    if (!is_typed_array<T, Dimensions>(numpy_api(), array_.get()) ||
        !same_layout(fields_of(array_.get()), viewed_)) {
        changed_during_call(parameter_);
    }
}

// ---- output arrays, written in place ----

template <class T>
std::optional<HeldOutputArray<T>> HeldOutputArray<T>::accept(PyObject* object,
                                                             const char* parameter) {
    if (!is_typed_array<T, 2>(numpy_api(), object)) {
        raise_conversion_error(object, typed_array_label);
        return std::nullopt;
    }
    if ((fields_of(object)->flags & npy_array_writeable) == 0) {
        PyErr_Format(PyExc_ValueError, "%s must be a writable array", parameter);
        return std::nullopt;
    }
    HeldOutputArray held;
    held.array_ = PyRef::borrow(object);
    held.parameter_ = parameter;
    return held;
}

template <class T>
void HeldOutputArray<T>::check_unchanged() const {
    if (!is_typed_array<T, 2>(numpy_api(), array_.get()) ||
        (fields_of(array_.get())->flags & npy_array_writeable) == 0) {
        fail(std::string("argument '") + parameter_ +
             "' changed its element type, number of dimensions or writability while later "
             "arguments were converted");
    }
}

template <class T>
void HeldOutputArray<T>::make_view() {
    const ArrayFields* array = fields_of(array_.get());
    constexpr Py_ssize_t size = sizeof(T);
    std::size_t extents[2];
    std::ptrdiff_t element_strides[2];
    bool whole_elements = reinterpret_cast<std::uintptr_t>(array->data) % alignof(T) == 0;
    for (int axis = 0; axis < 2; ++axis) {
        extents[axis] = static_cast<std::size_t>(array->dimensions[axis]);
        // The stride of an axis of length one is never used to address anything.
        const Py_ssize_t stride = extents[axis] > 1 ? array->strides[axis] : 0;
        whole_elements = whole_elements && stride % size == 0;
        element_strides[axis] = stride / size;
    }
    if (!whole_elements && extents[0] > 0 && extents[1] > 0) {
        fail(std::string("argument '") + parameter_ +
             "' must address whole, aligned elements to be written in place");
    }
    viewed_ = layout_of(array);
    view_ = OutputView2<T>{reinterpret_cast<T*>(array->data), extents[0], extents[1],
                           element_strides[0], element_strides[1]};
    has_view_ = true;
}

template <class T>
const OutputView2<T>& HeldOutputArray<T>::view() const {
    check(has_view_, "a view is made before it is used");
    return view_;
}

template <class T>
void HeldOutputArray<T>::check_still_viewed() const {
    check(has_view_, "a view is made before it is used");
    if (!is_typed_array<T, 2>(numpy_api(), array_.get()) ||
        !same_layout(fields_of(array_.get()), viewed_)) {
        changed_during_call(parameter_);
    }
}

// ---- ensembles of any layout and element type ----

namespace {

struct EnsembleType {
    int type_number;
    ElementType type;
};

// NumPy's type numbers; on LP64 Linux long and long long are both 64 bits.
constexpr EnsembleType ensemble_types[] = {
    {15, ElementType::Complex128}, {14, ElementType::Complex64}, {12, ElementType::Float64},
    {11, ElementType::Float32},    {1, ElementType::Int8},       {3, ElementType::Int16},
    {5, ElementType::Int32},       {7, ElementType::Int64},      {9, ElementType::Int64},
    {2, ElementType::UInt8},       {4, ElementType::UInt16},     {6, ElementType::UInt32},
    {8, ElementType::UInt64},      {10, ElementType::UInt64},
};
static_assert(sizeof(long) == 8 && sizeof(long long) == 8);

std::optional<ElementType> ensemble_type_of(const NumpyApi& api, PyObject* object) {
    if (!PyObject_TypeCheck(object, api.array_type) || fields_of(object)->nd != 2) {
        return std::nullopt;
    }
    PyObject* descr = fields_of(object)->descr;
    for (const EnsembleType& candidate : ensemble_types) {
        PyRef wanted = PyRef::steal(api.descr_from_type(candidate.type_number));
        if (!wanted) python_api_failed();
        if (descr == wanted.get() || api.equiv_types(descr, wanted.get()) != 0) {
            return candidate.type;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<HeldEnsemble> HeldEnsemble::accept(PyObject* object, const char* parameter) {
    const std::optional<ElementType> type = ensemble_type_of(numpy_api(), object);
    if (!type) {
        PyErr_Format(PyExc_TypeError,
                     "%s must be a 2-D array of complex128, complex64, float64, float32 or "
                     "integer values in native byte order",
                     parameter);
        return std::nullopt;
    }
    HeldEnsemble held;
    held.array_ = PyRef::borrow(object);
    held.parameter_ = parameter;
    held.type_ = *type;
    return held;
}

void HeldEnsemble::check_unchanged() const {
    if (ensemble_type_of(numpy_api(), array_.get()) != type_) {
        fail(std::string("argument '") + parameter_ +
             "' changed its element type or number of dimensions while later arguments "
             "were converted");
    }
}

void HeldEnsemble::make_view() {
    const ArrayFields* array = fields_of(array_.get());
    view_ = EnsembleView{array->data,
                         static_cast<std::size_t>(array->dimensions[0]),
                         static_cast<std::size_t>(array->dimensions[1]),
                         array->strides[0],
                         array->strides[1],
                         type_};
    viewed_ = true;
}

const EnsembleView& HeldEnsemble::view() const {
    check(viewed_, "a view is made before it is used");
    return view_;
}

void HeldEnsemble::check_still_viewed() const {
    check(viewed_, "a view is made before it is used");
    const ViewedLayout viewed{view_.data, 2,
                              {static_cast<Py_ssize_t>(view_.rows),
                               static_cast<Py_ssize_t>(view_.cols)},
                              {view_.row_stride, view_.col_stride}};
    if (ensemble_type_of(numpy_api(), array_.get()) != type_ ||
        !same_layout(fields_of(array_.get()), viewed)) {
        changed_during_call(parameter_);
    }
}

template class HeldArray<double, 1>;
template class HeldArray<double, 2>;
template class HeldArray<Complex, 1>;
template class HeldArray<Complex, 2>;
template class HeldOutputArray<Complex>;

PyRef publish(OwnedArray<double>&& result) { return publish_array(std::move(result)); }
PyRef publish(OwnedArray<Complex>&& result) { return publish_array(std::move(result)); }

}  // namespace vexlume
