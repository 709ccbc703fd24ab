// The engine's own exception classes. Each is a plain subclass of one host
// exception, so handlers written for the host classes keep catching them.
#include "zorvat/support/module.hpp"

namespace {
using namespace zorvat;

// The module imports nothing and no class refers to another: each class is one
// row of the table below.
void define_error(py::module_ &m, const char *name, PyObject *base, const char *doc) {
    pyx::ClassBuilder(m, name, pyx::bases(py::handle(base))).doc(doc).finalize();
}
} // namespace

PYBIND11_MODULE(errors, m) {
    define_error(m, "NotSupportedError", PyExc_RuntimeError,
                 "Raise if a certain behaviour is not supported by design. This differs from "
                 "NotImplementedError, which is raised when an implementation is not yet complete "
                 "or to force a subclass to implement an abstract method.");
    define_error(m, "CheckpointExtensionLoadError", PyExc_RuntimeError,
                 "Raise if an extension loaded from a checkpoint is trying to find itself in a fresh "
                 "loop reference.");
    define_error(m, "UnrecognizedInputError", PyExc_ValueError,
                 "Raise if the user's ForwardPass asked for our default implementation but the format "
                 "of the output\nof their data loader does not respect it");
    define_error(m, "HorovodImportError", PyExc_ImportError,
                 "Raise if trying to initialize horovod but it is not installed");
    define_error(m, "ZUserError", PyExc_Exception, "Raise if user error, will be reported back to user");
    define_error(m, "GraphParsingError", PyExc_Exception, "Raise if parsing the model into a graph failed");
}
