#include "boundary.hpp"  // includes Python.h first

#include <numpy/arrayobject.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <variant>

#include "ant_colony.hpp"
#include "failure.hpp"
#include "platform.hpp"
#include "probabilistic.hpp"
#include "worker_pool.hpp"
#include "task.hpp"

namespace corvane::boundary {
namespace {

// ---------------------------------------------------------------------------
// Process-wide state, created under the interpreter lock and never freed.

std::atomic<std::int64_t> owning_interpreter{-1};
PyObject* module_object = nullptr;
PyObject* internal_error_class = nullptr;

PyObject* internal_error() {
    if (internal_error_class == nullptr) {
        internal_error_class =
            PyErr_NewExceptionWithDoc("native_runtime.InternalError",
                                      "A failure inside corvane's native code.\n\n"
                                      "Derives from BaseException, like SystemExit, so that an ordinary\n"
                                      "'except Exception' does not swallow a broken invariant.",
                                      PyExc_BaseException, nullptr);
    }
    return internal_error_class;
}

void set_internal_error(const char* message) {
    PyObject* error_class = internal_error();
    if (error_class == nullptr) return;  // the creation failure stays pending
    PyErr_SetString(error_class, message);
}

// A host exception where corvane needs the host to succeed becomes an
// internal failure whose message carries the host's.
[[noreturn]] void fail_with_pending_exception(const char* what) {
    PyRef pending(PyErr_GetRaisedException());
    PyRef text(pending ? PyObject_Str(pending.get()) : nullptr);
    const char* detail = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    PyErr_Clear();
    fail(std::string(what) + ": " + (detail ? detail : "unknown error"));
}

// Host failures to build a result are reported as internal failures, after
// the host's own error has been shown.
[[noreturn]] void result_conversion_failed() {
    if (PyObject* pending = PyErr_GetRaisedException()) {
        PyErr_DisplayException(pending);
        Py_DECREF(pending);
    }
    fail("the host could not create the result");
}

// Every entry point runs its body through this, so no C++ exception reaches
// the interpreter and every NULL return has an exception set.
template <class Body>
PyObject* guard(Body&& body) noexcept {
    try {
        return body();
    } catch (const HostExceptionSet&) {
    } catch (const InternalFailure& failure) {
        PyErr_Clear();
        set_internal_error(failure.message.c_str());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_Clear();
        set_internal_error(error.what());
    } catch (...) {
        PyErr_Clear();
        set_internal_error("corvane's native code failed");
    }
    return nullptr;
}

}  // namespace

PyObject* checked(PyObject* result) {
    if (result == nullptr) throw HostExceptionSet{};
    return result;
}

namespace {

[[noreturn]] void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw HostExceptionSet{};
}

// ---------------------------------------------------------------------------
// Argument binding, in the wording the host uses for Python functions.

std::string quoted_list(const std::vector<const char*>& names) {
    std::string text;
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k > 0) text += names.size() == 2 ? " and " : (k + 1 == names.size() ? ", and " : ", ");
        text += '\'';
        text += names[k];
        text += '\'';
    }
    return text;
}

void check_positional_count(const ParameterList& signature, Py_ssize_t nargs) {
    const std::size_t total = signature.names.size();
    if (static_cast<std::size_t>(nargs) <= total) return;
    const std::string takes =
        signature.required == total
            ? std::to_string(total) + (total == 1 ? " positional argument" : " positional arguments")
            : "from " + std::to_string(signature.required) + " to " + std::to_string(total) +
                  " positional arguments";
    PyErr_Format(PyExc_TypeError, "%s() takes %s but %zd %s given", signature.call_name, takes.c_str(), nargs,
                 nargs == 1 ? "was" : "were");
    throw HostExceptionSet{};
}

void bind_keyword(const ParameterList& signature, std::span<PyObject*> bound, PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "keywords must be strings");
    for (std::size_t k = 0; k < signature.names.size(); ++k) {
        if (PyUnicode_CompareWithASCIIString(key, signature.names[k]) != 0) continue;
        if (bound[k] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", signature.call_name,
                         signature.names[k]);
            throw HostExceptionSet{};
        }
        bound[k] = value;
        return;
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", signature.call_name, key);
    throw HostExceptionSet{};
}

void check_required(const ParameterList& signature, std::span<PyObject* const> bound) {
    std::vector<const char*> missing;
    for (std::size_t k = 0; k < signature.required; ++k)
        if (bound[k] == nullptr) missing.push_back(signature.names[k]);
    if (missing.empty()) return;
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", signature.call_name,
                 missing.size(), missing.size() == 1 ? "" : "s", quoted_list(missing).c_str());
    throw HostExceptionSet{};
}

void bind_positional(const ParameterList& signature, std::span<PyObject*> bound, PyObject* const* args,
                     Py_ssize_t nargs) {
    check_positional_count(signature, nargs);
    for (Py_ssize_t k = 0; k < nargs; ++k) bound[static_cast<std::size_t>(k)] = args[k];
}

}  // namespace

void detail::bind_into(const ParameterList& signature, std::span<PyObject*> bound, PyObject* args,
                       PyObject* kwargs) {
    bind_positional(signature, bound, PySequence_Fast_ITEMS(args), PyTuple_GET_SIZE(args));
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &key, &value)) bind_keyword(signature, bound, key, value);
    }
    check_required(signature, bound);
}

void detail::bind_into(const ParameterList& signature, std::span<PyObject*> bound, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames) {
    bind_positional(signature, bound, args, nargs);
    if (kwnames != nullptr) {
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k)
            bind_keyword(signature, bound, PyTuple_GET_ITEM(kwnames, k), args[nargs + k]);
    }
    check_required(signature, bound);
}

// ---------------------------------------------------------------------------
// Value conversion. A TypeError gets the argument prefix; any other error
// passes unchanged.

namespace {

[[noreturn]] void conversion_failed(const char* name) {
    PyRef first(PyErr_GetRaisedException());
    if (!first || !Py_IS_TYPE(first.get(), reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
        PyErr_SetRaisedException(first.release());  // steals
        throw HostExceptionSet{};
    }
    PyErr_Format(PyExc_TypeError, "argument '%s': %S", name, first.get());
    if (PyRef cause{PyException_GetCause(first.get())}) {
        PyRef wrapped(PyErr_GetRaisedException());
        PyException_SetCause(wrapped.get(), cause.release());  // steals
        PyErr_SetRaisedException(wrapped.release());           // steals
    }
    throw HostExceptionSet{};
}

[[noreturn]] void refuse_object(PyObject* value, const char* expected, const char* name) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", Py_TYPE(value)->tp_name,
                 expected);
    conversion_failed(name);
}

}  // namespace

std::uint64_t to_uint64(PyObject* value, const char* name) {
    PyRef index;
    if (!PyLong_Check(value)) {
        index = PyRef(PyNumber_Index(value));
        if (!index) conversion_failed(name);
        value = index.get();
    }
    const unsigned long long result = PyLong_AsUnsignedLongLong(value);
    if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) conversion_failed(name);
    return result;
}

std::int64_t to_int64(PyObject* value, const char* name) {
    const long long result = PyLong_AsLongLong(value);
    if (result == -1 && PyErr_Occurred()) conversion_failed(name);
    return result;
}

double to_double(PyObject* value, const char* name) {
    if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
    const double result = PyFloat_AsDouble(value);
    if (result == -1.0 && PyErr_Occurred()) conversion_failed(name);
    return result;
}

namespace {

// NumPy is imported on the first array conversion, not with the module.
void require_numpy() {
    if (PyArray_ImportNumPyAPI() != 0) fail_with_pending_exception("NumPy's array interface cannot be loaded");
}

template <class T>
MatrixView<T> to_matrix_view(PyObject* value, int type_number, const char* expected, const char* name) {
    require_numpy();
    if (!PyArray_Check(value)) refuse_object(value, expected, name);
    auto* array = reinterpret_cast<PyArrayObject*>(value);
    PyRef wanted(reinterpret_cast<PyObject*>(PyArray_DescrFromType(type_number)));
    if (!wanted) fail("NumPy has no descriptor for a 64-bit type");
    if (PyArray_NDIM(array) != 2 ||
        !PyArray_EquivTypes(PyArray_DESCR(array), reinterpret_cast<PyArray_Descr*>(wanted.get())))
        refuse_object(value, expected, name);
    const npy_intp* shape = PyArray_DIMS(array);
    const npy_intp* strides = PyArray_STRIDES(array);
    return {static_cast<const std::byte*>(PyArray_DATA(array)), static_cast<std::uint64_t>(shape[0]),
            static_cast<std::uint64_t>(shape[1]), static_cast<std::int64_t>(strides[0]),
            static_cast<std::int64_t>(strides[1])};
}

// ---------------------------------------------------------------------------
// Result conversion.

PyObject* to_array(const IntMatrix& matrix) {
    require_numpy();
    constexpr auto limit = static_cast<std::uint64_t>(NPY_MAX_INTP);
    if (matrix.rows > limit || matrix.cols > limit) fail("result matrix too large for NumPy");
    npy_intp shape[2] = {static_cast<npy_intp>(matrix.rows), static_cast<npy_intp>(matrix.cols)};
    PyObject* array = PyArray_SimpleNew(2, shape, NPY_INT64);
    if (array == nullptr) result_conversion_failed();
    if (matrix.size() != 0)
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), matrix.data.data(),
                    matrix.size() * sizeof(std::int64_t));
    return array;
}

PyObject* to_result(const Solution& solution) {
    PyRef array(to_array(solution.assignment));
    PyRef score(PyFloat_FromDouble(solution.score));
    if (!score) result_conversion_failed();
    PyObject* pair = PyTuple_New(2);
    if (pair == nullptr) result_conversion_failed();
    PyTuple_SET_ITEM(pair, 0, array.release());  // steals
    PyTuple_SET_ITEM(pair, 1, score.release());  // steals
    return pair;
}

// ---------------------------------------------------------------------------
// Ctrl-C while a solve waits for the pool: the waiting thread holds the
// interpreter lock, so it is the one that must look for signals.

void check_signals() {
    if (PyErr_CheckSignals() != 0) throw HostExceptionSet{};
}

// ---------------------------------------------------------------------------
// One solve at a time. A solve keeps the interpreter lock throughout, but its
// wait poll can run Python code (a signal handler, or finalisers when the poll
// collects garbage) that lets other threads in. One of them starting a solve
// must then wait here with the lock released: waiting for the pool instead, it
// would hold the interpreter lock that the running solve needs to go on.
// Read and written only under the interpreter lock.

bool solve_running = false;
unsigned long solve_owner = 0;

// In a fork child the owner, unless it is the forking thread, no longer exists.
void forget_solve_after_fork() { solve_running = false; }

class SolveTurn {
public:
    SolveTurn() {
        const unsigned long self = PyThread_get_thread_ident();
        if (solve_running && solve_owner == self)
            raise(PyExc_RuntimeError,
                  "solve() was called from a signal handler or finaliser while this thread was already "
                  "solving");
        while (solve_running) {
            PyThreadState* saved = PyEval_SaveThread();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            PyEval_RestoreThread(saved);
            if (PyErr_CheckSignals() != 0) throw HostExceptionSet{};
        }
        solve_running = true;
        solve_owner = self;
    }
    ~SolveTurn() { solve_running = false; }
    SolveTurn(const SolveTurn&) = delete;
    SolveTurn& operator=(const SolveTurn&) = delete;
    SolveTurn(SolveTurn&&) = delete;
    SolveTurn& operator=(SolveTurn&&) = delete;
};

// ---------------------------------------------------------------------------
// The three classes. Each instance wraps one record, built complete by
// tp_new and never changed.

template <class Payload>
struct Instance {
    PyObject_HEAD
    Payload payload;
};

template <class Payload>
void instance_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<Instance<Payload>*>(self)->payload.~Payload();
    type->tp_free(self);
    Py_DECREF(type);  // heap types are owned by their instances
}

template <class Payload>
PyObject* new_instance(PyTypeObject* type, Payload payload) {
    PyObject* self = checked(type->tp_alloc(type, 0));
    new (&reinterpret_cast<Instance<Payload>*>(self)->payload) Payload(std::move(payload));
    return self;
}

PyTypeObject* task_type();

// Task -------------------------------------------------------------------

constexpr Signature<6> task_signature{"Task.__new__", {"m", "n", "c", "b_ij", "b_total", "omega"}, 6};

constexpr const char* int_matrix_name = "2-D int64 numpy.ndarray";
constexpr const char* real_matrix_name = "2-D float64 numpy.ndarray";

[[noreturn]] void raise_validation(ValidationMessage message) {
    PyRef text(checked(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()))));
    PyErr_SetObject(PyExc_ValueError, text.get());
    throw HostExceptionSet{};
}

PyObject* task_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        const auto [m_arg, n_arg, c_arg, b_ij_arg, b_total_arg, omega_arg] = bind(task_signature, args, kwargs);
        const std::uint64_t m = to_uint64(m_arg, "m");
        const std::uint64_t n = to_uint64(n_arg, "n");
        // Each matrix is copied as soon as it is converted: a later conversion
        // can run Python code (an __index__, another thread) that frees or
        // rewrites the memory an earlier array viewed.
        auto c = take_matrix(m, n, to_matrix_view<std::int64_t>(c_arg, NPY_INT64, int_matrix_name, "c"));
        auto b_ij =
            take_matrix(m, n, to_matrix_view<std::int64_t>(b_ij_arg, NPY_INT64, int_matrix_name, "b_ij"));
        const std::int64_t b_total = to_int64(b_total_arg, "b_total");
        auto omega =
            take_matrix(m, n, to_matrix_view<double>(omega_arg, NPY_FLOAT64, real_matrix_name, "omega"));
        auto built = make_task(m, n, std::move(c), std::move(b_ij), b_total, std::move(omega));
        if (auto* message = std::get_if<ValidationMessage>(&built)) raise_validation(*message);
        return new_instance(type, std::get<Task>(std::move(built)));
    });
}

PyObject* task_validate(PyObject* self, PyObject*) {
    return guard([&] {
        if (auto message = validate(reinterpret_cast<Instance<Task>*>(self)->payload))
            raise_validation(*message);
        return Py_NewRef(Py_True);
    });
}

PyMethodDef task_methods[] = {
    {"validate", task_validate, METH_NOARGS, "validate($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr} /* sentinel */
};

// Solvers -------------------------------------------------------------------

const Task& to_task(PyObject* value) {
    PyTypeObject* type = task_type();
    if (!PyObject_TypeCheck(value, type)) refuse_object(value, "Task", "task");
    return reinterpret_cast<Instance<Task>*>(value)->payload;
}

template <class Parameters>
PyObject* solver_solve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       const Signature<1>& signature) {
    return guard([&] {
        const auto [task_arg] = bind(signature, args, nargs, kwnames);
        const Task& task = to_task(task_arg);
        const SolveTurn turn;
        const Solution best = solve(reinterpret_cast<Instance<Parameters>*>(self)->payload, task);
        return to_result(best);
    });
}

constexpr Signature<6> ant_colony_signature{
    "AntColonyAssignmentSolver.__new__", {"num_ants", "kmax", "alpha", "beta", "rho", "initial_pheromone"}, 0};
constexpr Signature<1> ant_colony_solve_signature{"AntColonyAssignmentSolver.solve", {"task"}, 1};

PyObject* ant_colony_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        const auto [num_ants, kmax, alpha, beta, rho, initial_pheromone] = bind(ant_colony_signature, args, kwargs);
        AntColonyParameters parameters;
        if (num_ants) parameters.num_ants = to_uint64(num_ants, "num_ants");
        if (kmax) parameters.kmax = to_uint64(kmax, "kmax");
        if (alpha) parameters.alpha = to_double(alpha, "alpha");
        if (beta) parameters.beta = to_double(beta, "beta");
        if (rho) parameters.rho = to_double(rho, "rho");
        if (initial_pheromone) parameters.initial_pheromone = to_double(initial_pheromone, "initial_pheromone");
        return new_instance(type, parameters);
    });
}

PyObject* ant_colony_solve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return solver_solve<AntColonyParameters>(self, args, nargs, kwnames, ant_colony_solve_signature);
}

constexpr Signature<1> probabilistic_signature{"ProbabilisticAssignmentSolver.__new__", {"kmax"}, 0};
constexpr Signature<1> probabilistic_solve_signature{"ProbabilisticAssignmentSolver.solve", {"task"}, 1};

PyObject* probabilistic_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        const auto [kmax] = bind(probabilistic_signature, args, kwargs);
        ProbabilisticParameters parameters;
        if (kmax) parameters.kmax = to_uint64(kmax, "kmax");
        return new_instance(type, parameters);
    });
}

PyObject* probabilistic_solve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return solver_solve<ProbabilisticParameters>(self, args, nargs, kwnames, probabilistic_solve_signature);
}

constexpr const char* solve_doc = "solve($self, task)\n--\n\n";

PyMethodDef ant_colony_methods[] = {
    {"solve", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ant_colony_solve)),
     METH_FASTCALL | METH_KEYWORDS, solve_doc},
    {nullptr, nullptr, 0, nullptr} /* sentinel */
};

PyMethodDef probabilistic_methods[] = {
    {"solve", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probabilistic_solve)),
     METH_FASTCALL | METH_KEYWORDS, solve_doc},
    {nullptr, nullptr, 0, nullptr} /* sentinel */
};

// ---------------------------------------------------------------------------
// Class creation.

struct ClassDescription {
    const char* name;
    const char* text_signature;
    Py_ssize_t basic_size;
    newfunc constructor;
    destructor dealloc;
    PyMethodDef* methods;
    PyObject* created = nullptr;  ///< the class object once made
};

ClassDescription task_class{"Task", "(m, n, c, b_ij, b_total, omega)", sizeof(Instance<Task>), task_new,
                            instance_dealloc<Task>, task_methods};
ClassDescription ant_colony_class{"AntColonyAssignmentSolver",
                                  "(num_ants=20, kmax=100, alpha=1.0, beta=2.0, rho=0.1, initial_pheromone=1.0)",
                                  sizeof(Instance<AntColonyParameters>), ant_colony_new,
                                  instance_dealloc<AntColonyParameters>, ant_colony_methods};
ClassDescription probabilistic_class{"ProbabilisticAssignmentSolver", "(kmax=100)",
                                     sizeof(Instance<ProbabilisticParameters>), probabilistic_new,
                                     instance_dealloc<ProbabilisticParameters>, probabilistic_methods};

// The host warns about a type name without a module prefix while it creates
// the type; the bare name is wanted (it is what messages show), so the
// warning is silenced for the creation and __module__ is set right after.
PyRef create_type_quietly(PyType_Spec* type_spec) {
    PyRef warnings(checked(PyImport_ImportModule("warnings")));
    PyRef catcher(checked(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr)));
    PyRef entered(checked(PyObject_CallMethod(catcher.get(), "__enter__", nullptr)));
    PyRef ignored(
        PyObject_CallMethod(warnings.get(), "simplefilter", "sO", "ignore", PyExc_DeprecationWarning));
    PyRef type(ignored ? PyType_FromSpec(type_spec) : nullptr);
    PyRef pending(PyErr_GetRaisedException());
    PyRef exited(PyObject_CallMethod(catcher.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
    if (pending) {
        PyErr_SetRaisedException(pending.release());
        throw HostExceptionSet{};
    }
    if (!exited) throw HostExceptionSet{};
    return type;
}

PyObject* class_object(ClassDescription& description) {
    if (description.created != nullptr) return description.created;
    // The host copies tp_doc into the type, so this string need not outlive it.
    const std::string doc = std::string(description.name) + description.text_signature + "\n--\n\n";
    PyType_Slot slots[] = {
        {Py_tp_base, &PyBaseObject_Type},
        {Py_tp_new, reinterpret_cast<void*>(description.constructor)},
        {Py_tp_dealloc, reinterpret_cast<void*>(description.dealloc)},
        {Py_tp_doc, const_cast<char*>(doc.c_str())},
        {Py_tp_methods, description.methods},
        {0, nullptr},
    };
    PyType_Spec type_spec{description.name, static_cast<int>(description.basic_size), 0, Py_TPFLAGS_DEFAULT,
                          slots};
    PyRef type = create_type_quietly(&type_spec);
    PyRef module_name(checked(PyUnicode_FromString("corvane")));
    if (PyObject_SetAttrString(type.get(), "__module__", module_name.get()) != 0) throw HostExceptionSet{};
    description.created = type.release();
    return description.created;
}

PyTypeObject* task_type() {
    try {
        return reinterpret_cast<PyTypeObject*>(class_object(task_class));
    } catch (const HostExceptionSet&) {
        // Needed during a conversion: failing to make the class is internal.
        fail_with_pending_exception("the Task class cannot be created");
    }
}

// ---------------------------------------------------------------------------
// Module.

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "corvane", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

void add_class(PyObject* module, ClassDescription& description) {
    PyObject* type = class_object(description);
    PyRef all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw HostExceptionSet{};
        PyErr_Clear();
        all = PyRef(checked(PyList_New(0)));
        if (PyObject_SetAttrString(module, "__all__", all.get()) != 0) throw HostExceptionSet{};
    }
    PyRef name(checked(PyUnicode_FromString(description.name)));
    if (PyList_Append(all.get(), name.get()) != 0) throw HostExceptionSet{};
    if (PyObject_SetAttrString(module, description.name, type) != 0) throw HostExceptionSet{};
}

void claim_interpreter() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) throw HostExceptionSet{};
    std::int64_t expected = -1;
    if (!owning_interpreter.compare_exchange_strong(expected, id) && expected != id)
        raise(PyExc_ImportError,
              "corvane cannot be used from more than one interpreter; sub-interpreters are not supported");
}

PyObject* initialise() {
    claim_interpreter();
    if (module_object != nullptr) return Py_NewRef(module_object);
    PyRef module(checked(PyModule_Create2(&module_definition, PYTHON_API_VERSION)));
    for (ClassDescription* description : {&task_class, &ant_colony_class, &probabilistic_class})
        add_class(module.get(), *description);
    set_wait_poll(check_signals);
    platform::at_fork_child(&forget_solve_after_fork);
    module_object = module.release();
    return Py_NewRef(module_object);
}

}  // namespace
}  // namespace corvane::boundary

PyMODINIT_FUNC PyInit_corvane() { return corvane::boundary::guard(corvane::boundary::initialise); }
