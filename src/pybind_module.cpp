// The _core extension module: each area of src/pybind_module/ bound in turn, and an init that refuses a
// sub-interpreter.

// The module parts check that they are compiled here, in the one translation unit that owns them.
#define VUSK_NIMBAT_PYBIND_MODULE

#include <pybind11/pybind11.h>

#include "pybind_module/admission.hpp"
#include "pybind_module/argument_errors.hpp"
#include "pybind_module/close_wait.hpp"
#include "pybind_module/common.hpp"
#include "pybind_module/details.hpp"
#include "pybind_module/entry_guard.hpp"
#include "pybind_module/error_texts.hpp"
#include "pybind_module/future_waits.hpp"
#include "pybind_module/introspection.hpp"
#include "pybind_module/providers.hpp"
#include "pybind_module/python_gate.hpp"
#include "pybind_module/run_async.hpp"
#include "pybind_module/run_loop.hpp"
#include "pybind_module/run_pipeline.hpp"
#include "pybind_module/run_submit.hpp"
#include "pybind_module/run_sync.hpp"
#include "pybind_module/session.hpp"
#include "pybind_module/waits.hpp"

namespace {

// Raised by the module's init in a sub-interpreter.
constexpr const char* kSubinterpreterRefusal =
    "vusk_tolvane_nimbat_async._core cannot be imported in a sub-interpreter: sub-interpreters are not "
    "supported; import it in the main interpreter";

}  // namespace

// pybind11's init of _core, under a name of its own: PyInit__core below calls it once it may. Each area of
// src/pybind_module/ binds its own part, in this order.
PYBIND11_MODULE(_core_in_main_interpreter, m) {
    using namespace vusk::pybind_module;
    // From 3.13 a sub-interpreter's import may run PyInit__core below in the main interpreter and only this
    // body in its own, so the refusal is made here too.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) throw py::import_error(kSubinterpreterRefusal);
    m.doc() = "Python bindings for vusk_tolvane_nimbat_async.";
    bind_error_texts();
    bind_admission(m);
    bind_node_arg(m);
    // Each docstring from here on opens with the signature that inspect.signature() reads (the text up to
    // "--" and a blank line, which __doc__ leaves out); pybind11's own signature line would hide it, so it
    // is off. `run` is given as its positional form: a signature cannot show output_names' default in front
    // of input_feed, which has none.
    py::options options;
    options.disable_function_signatures();
    py::class_<InferenceSession> session = bind_session_class(m);
    bind_construction(session);
    bind_run_sync(session);
    bind_run_async(session);
    bind_run_pipeline(m, session);
    bind_run_submit(session);
    bind_close_wait(session);
    bind_run_loop(session);
    bind_introspection(m, session);
    bind_details(session);
    bind_argument_errors(session);
    refuse_pickling(session, "InferenceSession");
    bind_call_kinds(m);
    m.attr("__version__") = VUSK_VERSION;
    bind_future_waits(m);
    bind_python_gate();
    bind_waits();
}

// pybind11's init takes the interpreter lock through PyGILState_Ensure, which in a sub-interpreter finds the
// main interpreter's state for this thread and waits for ever for the lock this thread already holds under
// the sub-interpreter's: refuse before it.
extern "C" PYBIND11_EXPORT PyObject* PyInit__core() {
    // Only plain C API calls are made up to this test, as nothing of pybind11 may run yet.
    // PyInterpreterState_Get needs the interpreter lock, which the import machinery holds when it
    // calls an init function.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        // A null return with an exception set is how an init function reports failure. The error
        // is set directly because a C++ exception must not leave through the C code that called
        // this function.
        PyErr_SetString(PyExc_ImportError, kSubinterpreterRefusal);
        return nullptr;
    }
    // The macro above names its function PyInit_ plus its first argument, which gives this name.
    // The import system looks for PyInit__core and so finds the checking wrapper first; the
    // result, null on failure included, is passed on unchanged.
    return PyInit__core_in_main_interpreter();
}
