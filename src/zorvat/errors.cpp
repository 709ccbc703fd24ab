// The engine's own exception classes. Each is a plain subclass of one host
// exception, so handlers written for the host classes keep catching them. Beside
// them, the words a refusal says what the user gave in: this module imports
// nothing, so the framework packages, which load it first, word theirs alike.
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/kind_in_words.hpp"

namespace {
using namespace zorvat;

// The module imports nothing: each class is one row of the table below, and a
// class of two bases names the earlier row it derives from.
py::object define_error(py::module_ &m, const char *name, py::tuple bases, const char *doc) {
    return pyx::ClassBuilder(m, name, bases).doc(doc).finalize();
}

py::object define_error(py::module_ &m, const char *name, PyObject *base, const char *doc) {
    return define_error(m, name, pyx::bases(py::handle(base)), doc);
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
    py::object user_error =
        define_error(m, "ZUserError", PyExc_Exception, "Raise if user error, will be reported back to user");
    define_error(m, "GraphParsingError", PyExc_Exception, "Raise if parsing the model into a graph failed");
    define_error(m, "ZUserValueError", pyx::bases(user_error, py::handle(PyExc_ValueError)),
                 "Raise if a value the user supplied is not accepted: a user error that handlers of ValueError "
                 "catch as well.");
    // Failures the run can meet without a fault of the engine: the job reports
    // them in one line, not as an unexpected exception with its trace.
    define_error(m, "ExportFailedError", PyExc_RuntimeError,
                 "Raise if a model could not be written in one of the configured export formats.");
    define_error(m, "LostPeerError", PyExc_RuntimeError,
                 "Raise if another process of a distributed run failed, was killed or did not answer.");
    pyx::def_function(m, "kind_in_words", [](py::object given) { return kind_in_words(given); }, "given"_a,
                      "What kind of thing `given` is, for a refusal: \"None\", \"the class X\" for a class, else "
                      "its class's name after its article (\"a list\", \"an OrderedDict\").");
    pyx::def_function(m, "with_article", [](py::object name) { return with_article(str_arg(name, "name")); },
                      "name"_a, "`name` after its indefinite article: \"a list\", \"an OrderedDict\".");
}
