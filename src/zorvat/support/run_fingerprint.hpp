// What besides weights and settings decides what a training produces: the data
// it reads, the code of the model it runs, the attributes its modules hold
// besides their weights, and the random streams it draws from; and the one key
// everything a rerun may take up is found under (a search step in the step
// cache, a training loop's checkpoint), made of all of them. A result read back
// from the cache hands the random streams on as the training would have left
// them, so that the steps after it draw what they would have drawn.
#pragma once
#include "zorvat/support/masters_word.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/run_context.hpp"
#include "zorvat/support/stable_form.hpp"
#include "zorvat/support/state_digest.hpp"

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zorvat {

/// obj.method() when `obj` has a callable `method`, else None.
inline py::object call_if_defined(py::handle obj, const char *method) {
    PyObject *fn = PyObject_GetAttrString(obj.ptr(), method);
    if (!fn) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    py::object callable = py::reinterpret_steal<py::object>(fn);
    if (!PyCallable_Check(fn)) return py::none();
    return callable();
}

/// A loader's length and first batch (its checkpoint_samples() when it gives
/// them: a shuffling loader's first batch changes with every epoch). A loader
/// that is its own iterator is not read: its first batch would be lost to the
/// training. One that cannot be iterated stands by its length alone.
inline py::object split_sample(py::handle loader) {
    // A loader over a stream may have no length (len() raises TypeError).
    py::object length = py::none();
    Py_ssize_t size = PyObject_Size(loader.ptr());
    if (size >= 0) length = py::int_(size);
    else if (PyErr_ExceptionMatches(PyExc_TypeError)) PyErr_Clear();
    else throw py::error_already_set();
    py::object first = call_if_defined(loader, "checkpoint_samples");
    if (first.is_none()) {
        PyObject *iterator = PyObject_GetIter(loader.ptr());
        if (!iterator) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            return py::make_tuple(length, py::none());
        }
        py::object it = py::reinterpret_steal<py::object>(iterator);
        if (it.is(loader)) return py::make_tuple(length, py::none());
        PyObject *batch = PyIter_Next(it.ptr());
        if (!batch && PyErr_Occurred()) throw py::error_already_set();
        if (batch) first = py::reinterpret_steal<py::object>(batch);
    }
    return py::make_tuple(length, first);
}

namespace detail {

/// The code of one function, in a form that stays the same when its file is
/// imported again or moved: its bytecode, constants (nested code by its own
/// digest), names and argument layout; no file name or line numbers.
inline std::string code_object_digest(py::handle code) {
    py::list consts;
    for (py::handle c : code.attr("co_consts")) {
        if (PyCode_Check(c.ptr())) consts.append(py::str("code:" + code_object_digest(c)));
        else consts.append(c);
    }
    py::tuple form = py::make_tuple(code.attr("co_code"), consts, code.attr("co_names"), code.attr("co_varnames"),
                                    code.attr("co_freevars"), code.attr("co_cellvars"), code.attr("co_argcount"),
                                    code.attr("co_posonlyargcount"), code.attr("co_kwonlyargcount"),
                                    code.attr("co_flags"));
    return native_state_digest(form, "the code of a function");
}

/// The functions a class member runs: itself, a static or class method's
/// function, a property's accessors; none for anything else.
inline void member_functions(py::handle member, std::vector<py::object> &out) {
    PyObject *p = member.ptr();
    if (PyFunction_Check(p)) {
        out.push_back(py::reinterpret_borrow<py::object>(member));
    } else if (PyObject_TypeCheck(p, &PyClassMethod_Type) || PyObject_TypeCheck(p, &PyStaticMethod_Type)) {
        member_functions(py::object(member.attr("__func__")), out);
    } else if (PyObject_TypeCheck(p, &PyProperty_Type)) {
        for (const char *name : {"fget", "fset", "fdel"}) member_functions(py::object(member.attr(name)), out);
    }
}

/// The functions one class's own members run, as (member name, function) pairs
/// in the order of the names.
inline std::vector<std::pair<py::object, py::object>> class_functions(py::handle cls) {
    py::object members = cls.attr("__dict__");
    py::list names = py::module_::import("builtins").attr("sorted")(members);
    std::vector<std::pair<py::object, py::object>> found;
    for (py::handle name : names) {
        std::vector<py::object> functions;
        member_functions(py::object(members[name]), functions);
        for (py::object &f : functions) found.emplace_back(py::reinterpret_borrow<py::object>(name), f);
    }
    return found;
}

/// The names a code object and the code nested in it (comprehensions, inner
/// functions, class bodies) load as globals: those its LOAD_GLOBAL and LOAD_NAME
/// instructions name, as `dis` decodes them. A name used as an attribute
/// (`optimizer.step()`) reads no global of that name. Kept by code object, which
/// is immutable. Nesting is the compiler's, bounded by the source's own.
inline py::object global_names(py::handle code) {
    // Never destroyed: it must not be released after the interpreter is gone.
    static py::object *kept = new py::object(py::module_::import("weakref").attr("WeakKeyDictionary")());
    static py::object *instructions = new py::object(py::module_::import("dis").attr("get_instructions"));
    py::object known = kept->attr("get")(code);
    if (!known.is_none()) return known;
    py::set names;
    for (py::handle instruction : (*instructions)(code)) {
        const std::string op = text(instruction.attr("opname"));
        if (op == "LOAD_GLOBAL" || op == "LOAD_NAME" || op == "LOAD_FROM_DICT_OR_GLOBALS")
            names.add(instruction.attr("argval"));
    }
    for (py::handle c : code.attr("co_consts"))
        if (PyCode_Check(c.ptr())) names.attr("update")(global_names(c));
    py::object found = py::frozenset(names);
    (*kept)[code] = found;
    return found;
}

/// Whether a global's value is one a digest can take by its text: a number,
/// a text, a flag or none. Other values (modules, classes, functions, tensors)
/// are not read: their text may carry an address, and their state is not a
/// setting the code reads by name.
inline bool plain_global(PyObject *value) {
    return value == Py_None || PyBool_Check(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value) ||
           PyUnicode_CheckExact(value) || PyBytes_CheckExact(value);
}

/// "name=value;" for every plain value function `f` reads from its module's
/// globals, by name. Read afresh at every digest, not kept with the code: a flag
/// at the top of a script changes with no code changing.
inline std::string function_globals_part(py::handle f) {
    std::string part;
    PyObject *globals = PyFunction_GET_GLOBALS(f.ptr());
    if (!globals || !PyDict_Check(globals)) return part;
    py::list sorted_names =
        py::module_::import("builtins").attr("sorted")(global_names(py::handle(PyFunction_GET_CODE(f.ptr()))));
    for (py::handle name : sorted_names) {
        PyObject *value = PyDict_GetItemWithError(globals, name.ptr());
        if (!value) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        if (plain_global(value)) part += text(name) + "=" + repr_text(value) + ";";
    }
    return part;
}

/// The plain globals the class's own functions read (see function_globals_part).
inline std::string class_globals_part(py::handle cls) {
    std::string part;
    for (auto &[member, f] : class_functions(cls)) part += function_globals_part(f);
    return part;
}

/// Whether `cls` is one of torch's own classes: its code is the installed torch's,
/// which torch's version names.
inline bool torch_class(py::handle cls) {
    PyObject *module = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict,
                                               PYX_ID(__module__).ptr());
    if (!module) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (!PyUnicode_Check(module)) return false;
    const std::string name = text(module);
    return name == "torch" || name.rfind("torch.", 0) == 0;
}

/// The code objects of one class's own members as (name, code) pairs, by name:
/// what its part of the digest is taken from.
inline py::list class_code(py::handle cls) {
    py::list codes;
    for (auto &[name, f] : class_functions(cls))
        codes.append(py::make_tuple(name, py::handle(PyFunction_GET_CODE(f.ptr()))));
    return codes;
}

/// Whether two lists of class_code() name the same code objects (code is
/// immutable: the same object is the same code).
inline bool same_code(py::handle a, py::handle b) {
    const Py_ssize_t n = PyList_GET_SIZE(a.ptr());
    if (n != PyList_GET_SIZE(b.ptr())) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *x = PyList_GET_ITEM(a.ptr(), i), *y = PyList_GET_ITEM(b.ptr(), i);
        if (PyTuple_GET_ITEM(x, 1) != PyTuple_GET_ITEM(y, 1)) return false;
        int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(x, 0), PyTuple_GET_ITEM(y, 0), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (!eq) return false;
    }
    return true;
}

/// One class's part of the code digest. Digesting code is the costly part of a
/// loop's start, so each class's part is kept, by class, with the code objects it
/// was taken from: a member replaced or a function given other code since is
/// digested again. torch's own classes stand by torch's version.
inline std::string class_code_part(py::handle cls) {
    std::string head = text(cls.attr("__module__")) + "." + text(cls.attr("__qualname__")) + "{";
    if (torch_class(cls)) {
        py::object torch = py::module_::import("sys").attr("modules").attr("get")("torch");
        return head + "torch " + (torch.is_none() ? std::string("?") : text(torch.attr("__version__"))) + "}";
    }
    // Never destroyed: it must not be released after the interpreter is gone.
    static py::object *parts = new py::object(py::module_::import("weakref").attr("WeakKeyDictionary")());
    py::list codes = class_code(cls);
    py::object kept = parts->attr("get")(cls);
    if (!kept.is_none()) {
        py::tuple entry(kept);
        if (same_code(entry[0], codes)) return text(entry[1]);
    }
    std::string part = head;
    for (py::handle item : codes) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        part += text(pair[0]) + "=" + code_object_digest(pair[1]) + ";";
    }
    part += "}";
    // A class that takes no weak reference is digested every time.
    try {
        (*parts)[cls] = py::make_tuple(codes, py::str(part));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
    }
    return part;
}

/// The code of `classes` and of their bases, each once, as one digest: their
/// members' code and the plain globals those read (torch's classes by torch's
/// version).
inline std::string classes_code_digest(py::handle classes) {
    py::object h = py::module_::import("hashlib").attr("md5")();
    py::set seen;
    for (py::handle cls : classes) {
        if (!PyType_Check(cls.ptr())) continue;
        for (py::handle base : cls.attr("__mro__")) {
            if (base.ptr() == reinterpret_cast<PyObject *>(&PyBaseObject_Type) || seen.contains(base)) continue;
            seen.add(base);
            h.attr("update")(py::bytes(class_code_part(base)));
            if (!torch_class(base)) h.attr("update")(py::bytes("globals{" + class_globals_part(base) + "}"));
        }
    }
    return text(h.attr("hexdigest")()).substr(0, 16);
}

/// "module.qualname" of a function or class, as far as it names itself.
inline std::string code_name(py::handle f) {
    py::object module = py::getattr(f, "__module__", py::none());
    py::object name = py::getattr(f, "__qualname__", py::none());
    return (module.is_none() ? std::string() : text(module) + ".") + (name.is_none() ? std::string() : text(name));
}

} // namespace detail

/// The framework's data objects a user's training loop reaches (a loader, a
/// dataset, a random generator) as the key holds them: each by the form the
/// framework's key_data() gives it, a loader by how it draws and, as the engine
/// does not see what that loop draws, every sample of its dataset, not walked
/// field by field. A loader's
/// form is kept in `memo` (the run's: see RunContext.key_memo) by the object's
/// id, with the object kept alive so that its id is never another's: a loader
/// met again in the run, at any step's key, costs nothing.
class HeldData {
  public:
    /// `framework`: the run's framework (None: nothing is held so); `splits`: the run's data splits, whose own
    /// loaders stand for the native loaders they wrap; `run`: see unread_key_part.
    HeldData(py::object framework, py::object splits, py::object memo, py::object run)
        : framework_(std::move(framework)), splits_(std::move(splits)), memo_(std::move(memo)), run_(std::move(run)) {
        if (!PyDict_Check(memo_.ptr())) memo_ = py::dict();
        if (framework_.is_none()) return;
        // A framework that cannot say how it holds its data has its data walked as any object.
        try {
            dl_cls_ = framework_.attr("dl_cls");
            if (!py::hasattr(framework_, "key_data")) framework_ = py::none();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            framework_ = py::none();
        }
    }

    /// The originals of what a deep copy of a training loop's argument set made, as the copy's own memo pairs
    /// them (id of each copy -> its original: see ExternalTrainingLoop.training_args): a loader, dataset or
    /// generator of the copy is held by its original's form, read once in the run whatever holds it. A set
    /// copied without that memo (a subclass's own copy_args) has its data read at every key, as new.
    void copied_from(py::handle originals) {
        if (PyDict_Check(originals.ptr())) copies_ = py::reinterpret_borrow<py::dict>(originals);
    }

    /// The form `value` is held by, or a null object for one the framework does not hold.
    py::object form(py::handle value);

  private:
    py::object framework_, splits_, memo_, run_, dl_cls_;
    py::dict copies_;
};

/// Settings, attributes and the user's code as the one key takes them: a
/// class by the code of its members and bases (as the model's classes are
/// taken), a function by its code, the values its closure holds, its defaults
/// and the plain globals it reads, a method by its function and the object it
/// is bound to, and any other object by the one walk of a user's object (see
/// StableForm): by its class and its fields, its items, its content or its state.
/// The same code imported again, in another process, takes the same form;
/// an edit in place, under the same name, does not.
class KeyForm : public StableForm {
  public:
    /// `fields`: whether any other object is taken by its fields too (else by its class alone, as a loop's
    /// extensions are: their fields link them to one another and to the loop that runs them).
    /// `held`: the framework's data objects the walk meets are held by their forms there (see HeldData).
    /// `framework`: the one asked to describe a user's object (see StableForm).
    KeyForm(std::string what, bool drop_checkpoint, py::object framework, bool fields = true,
            HeldData *held = nullptr)
        : StableForm(std::move(what), drop_checkpoint, std::move(framework)), fields_(fields), held_(held) {}

  protected:
    py::object held(py::handle value) override { return held_ ? held_->form(value) : py::object(); }

    py::object code(py::handle value) override {
        PyObject *p = value.ptr();
        if (PyType_Check(p))
            return py::make_tuple("class", py::str(detail::code_name(value)),
                                  py::str(detail::classes_code_digest(py::make_tuple(value))));
        if (PyMethod_Check(p)) {
            auto level = walk_.enter(value);
            return py::make_tuple("method", of(py::object(value.attr("__func__"))),
                                  of(py::object(value.attr("__self__"))));
        }
        // A function met again inside itself (a recursive inner function holds itself in its closure).
        if (!on_path_.insert(p).second) return py::make_tuple("function", py::str(detail::code_name(value)), "...");
        Leave leave{on_path_, p};
        auto level = walk_.enter(value);
        py::list cells;
        if (PyObject *closure = PyFunction_GET_CLOSURE(p)) {
            for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(closure); i < n; ++i) {
                // Held while it is read: a text the walk asks for may set the cell anew.
                py::object held = py::reinterpret_borrow<py::object>(PyCell_GET(PyTuple_GET_ITEM(closure, i)));
                cells.append(held ? of(held) : py::str("<empty>"));
            }
        }
        py::tuple form = py::make_tuple(
            "function", py::str(detail::code_name(value)),
            py::str(detail::code_object_digest(py::handle(PyFunction_GET_CODE(p)))),
            of(py::object(value.attr("__defaults__"))), of(py::object(value.attr("__kwdefaults__"))), cells,
            py::str(detail::function_globals_part(value)));
        py::list data = held_globals(value);
        return data.empty() ? py::object(form) : py::object(py::make_tuple(form, data));
    }

    /// (name, form) of each global the function reads that the framework holds (a loader, a generator of the
    /// script's), as the framework holds it: a generator at the top of a script is read by its state as the
    /// run started, as one in a closure is.
    py::list held_globals(py::handle f) {
        py::list found;
        PyObject *globals = PyFunction_GET_GLOBALS(f.ptr());
        if (!held_ || !globals || !PyDict_Check(globals)) return found;
        py::list names = py::module_::import("builtins").attr("sorted")(
            detail::global_names(py::handle(PyFunction_GET_CODE(f.ptr()))));
        for (py::handle name : names) {
            PyObject *value = PyDict_GetItemWithError(globals, name.ptr());
            if (!value) {
                if (PyErr_Occurred()) throw py::error_already_set();
                continue;
            }
            if (detail::plain_global(value)) continue;
            py::object kept = py::reinterpret_borrow<py::object>(value);  // held while the framework reads it
            if (py::object form = held_->form(kept)) found.append(py::make_tuple(name, form));
        }
        return found;
    }

    /// Without `fields`, an object whose text names its address and that runs no code of its own when called
    /// is taken by its class alone; with them, every object by its class and its fields.
    py::object object(py::handle value) override {
        if (fields_ || runs_own_code(value)) return py::object();
        PyObject *p = value.ptr();
        if (Py_TYPE(p)->tp_repr != PyBaseObject_Type.tp_repr && repr_text(value).find("0x") == std::string::npos)
            return py::object();
        return py::make_tuple("object", code(py::type::of(value)));
    }

    /// Whether `value` is an object whose own code runs when it is called (a
    /// loss, an evaluation function's wrapper), which its fields set up.
    static bool runs_own_code(py::handle value) {
        PyObject *call = PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())), "__call__");
        if (!call) {
            PyErr_Clear();
            return false;
        }
        bool own = PyFunction_Check(call);
        Py_DECREF(call);
        return own;
    }

  private:
    bool fields_;
    HeldData *held_;
};

/// What a key holds for something it cannot describe the same way in every
/// process (a structure that holds itself, a value whose text fails, a sample
/// whose state shows nowhere): a part no other training has, so that nothing is
/// taken up for it, and the training goes on as with the cache off. The run log
/// says what made such a key, `what` and its `cause` (none where `what` says it),
/// once per run (`run`, a RunContext, holds it as one notice of the line, however
/// many keys of the run, a step's or its training loop's, meet it; None: see
/// run_context::say_once).
inline std::string unread_key_part(const std::string &what, const std::string &cause, py::handle run) {
    const std::string line = "A rerun takes up nothing this training leaves: the key its work is kept under cannot "
                             "read " + what + (cause.empty() ? "" : " (" + cause + ")");
    run_context::say_once(run, py::make_tuple("unread key part", line), line, "zorvat.run_fingerprint", "debug");
    return "unread-" + text(py::module_::import("uuid").attr("uuid4")().attr("hex"));
}

/// unread_key_part of a part whose reading raised `e`.
inline std::string unread_key_part(const std::string &what, py::error_already_set &e, py::handle run) {
    // The walk of a user's object says in words what it could not read; any other error by its kind too.
    const std::string kind = type_name(e.value());
    return unread_key_part(what, (kind == "Undescribed" ? "" : kind + ": ") + text(e.value()), run);
}

/// Whether a digest is the part unread_key_part gave, which no other key holds.
inline bool unread_part(const std::string &digest) { return digest.rfind("unread-", 0) == 0; }

/// What `make` gives for one part of the key, named `what`, or a part no other training has where the user's
/// objects it reads raise (see unread_key_part: `run` says so): every key part is made through here, so that
/// no user object ends a run. An error of the user's data (ZUserError) is said as such.
template <typename Make>
std::string guarded_key_part(const std::string &what, py::handle run, Make &&make) {
    try {
        return make();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception) || e.matches(error_class("ZUserError"))) throw;
        return unread_key_part(what, e, run);
    }
}

/// One part of the key: `value` in the form KeyForm gives it (`fields`: see
/// KeyForm), as one digest, or a part no other training has when it cannot be
/// read (see unread_key_part: `run` says so). `what` names it in the run log; `framework`, `held`: see KeyForm.
inline std::string key_part_digest(py::handle value, const std::string &what, py::handle run, py::handle framework,
                                   bool fields = true, HeldData *held = nullptr) {
    return guarded_key_part(what, run, [&] {
        KeyForm form(what, false, py::reinterpret_borrow<py::object>(framework), fields, held);
        return native_state_digest(form.of(value), what);
    });
}

/// The key's read of `loader` (its key_read(): what is known of its data before anything trains, and the record
/// of what its trainings draw), kept by `run` (a RunContext: RunContext.key_read), or made afresh outside a run
/// (None); None for a loader that reads nothing for a key.
inline py::object loader_key_read(py::handle loader, py::handle run) {
    if (!run.is_none()) return run.attr("key_read")(loader);
    return call_if_defined(loader, "key_read");
}

/// The training data of `loader` as one digest, of what is known before a training draws: the digest of its
/// key's read (see loader_key_read: the dataset's kind and length) and how it draws and groups the samples, as
/// the read's sampling() gives it (its batch size, its sampler with the indices or weights it draws by, the
/// state of its own generator as the run started, its collate function's code, whether it drops a short last
/// batch): the same data drawn otherwise train otherwise; else its length and first batch. The samples a
/// training draws are not in it: what it stands for is stored with what its trainings drew, and a rerun checks
/// those again (see drawn_holds). `whole`, for a loader whose draws the engine does not see (one a user's own
/// loop iterates): every sample of its dataset read once a run, in it too. What the read could not describe
/// (its `unread`) gives a part no other key has, at every key. `run`: see unread_key_part; `framework`: see
/// KeyForm.
inline std::string training_data_digest(py::handle loader, py::handle run, py::handle framework, bool whole = false) {
    py::object read = loader_key_read(loader, run);
    if (read.is_none())
        return "s" + native_state_digest(split_sample(loader), "the first batch of the training split");
    std::string samples = whole ? text(read.attr("whole_digest")()) : "";
    py::object unread = pyx::getattr_or(read, PYX_ID(unread), Py_None);
    if (!unread.is_none()) return unread_key_part(text(unread), "", run);
    py::object sampling = read.attr("sampling")();
    std::string drawn = key_part_digest(sampling, "how the training split is drawn", run, framework);
    return "d" + native_state_digest(py::str(text(read.attr("digest")) + "__" + samples + "__" + drawn));
}

/// Starts the record of what a training draws of `loader` from now on (its key's read's open_draws()): (the
/// read, the record's token), for drawn_by and draws_closed; None where the read records nothing (a stream,
/// another framework's loader, no read) or `run` keys nothing.
inline py::object draws_opened(py::handle loader, py::handle run) {
    // A run that keys nothing records nothing: its trainings read as they would without the engine.
    if (loader.is_none() || (!run.is_none() && !truthy(run.attr("keys")))) return py::none();
    py::object read = loader_key_read(loader, run);
    if (read.is_none()) return py::none();
    py::object open = pyx::getattr_or(read, PYX_ID(open_draws), Py_None);
    py::object token = open.is_none() ? py::object(py::none()) : open();
    return token.is_none() ? py::object(py::none()) : py::object(py::make_tuple(read, token));
}

/// What the training under `opened` (see draws_opened) drew, to be stored with it: None where it could not be
/// recorded, said once in `run` as any part the key cannot read (such a training is not stored).
inline py::object drawn_by(py::handle opened, py::handle run) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(opened);
    py::object drawn = pair[0].attr("drawn")(pair[1]);
    if (drawn.is_none()) unread_key_part(text(pair[0].attr("why_undrawn")(pair[1])), "", run);
    return drawn;
}

inline void draws_closed(py::handle opened) {
    if (opened.is_none()) return;
    py::tuple pair = py::reinterpret_borrow<py::tuple>(opened);
    pair[0].attr("close_draws")(pair[1]);
}

/// Whether a stored training's draws (`drawn`, None where none were stored) hold for `loader` now: its key's
/// read reads those samples again and compares (see KeyRead.holds); a loader whose read records nothing holds
/// whatever was stored. In a distributed run the master's answer is every process's.
inline bool drawn_holds(py::handle loader, py::handle run, py::handle drawn) {
    py::object read = loader.is_none() ? py::object(py::none()) : loader_key_read(loader, run);
    py::object holds = read.is_none() ? py::object(py::none()) : pyx::getattr_or(read, PYX_ID(holds), Py_None);
    py::object answer = holds.is_none() ? py::object(py::bool_(true)) : holds(drawn);
    return truthy(masters_word(py::bool_(truthy(answer)), "whether a stored training's samples are as it drew them"));
}

inline py::object HeldData::form(py::handle value) {
    PyObject *p = value.ptr();
    if (framework_.is_none() || PyType_Check(p) || PyFunction_Check(p) || PyMethod_Check(p) || PyCFunction_Check(p) ||
        PyModule_Check(p))
        return py::object();
    py::object original = copies_.attr("get")(py::int_(reinterpret_cast<uintptr_t>(p)), value);
    py::int_ id(reinterpret_cast<uintptr_t>(original.ptr()));
    if (PyObject *kept = PyDict_GetItemWithError(memo_.ptr(), id.ptr()))
        return py::reinterpret_borrow<py::tuple>(kept)[1];
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object form = framework_.attr("key_data")(original, splits_);
    if (form.is_none()) return py::object();
    if (is_instance(form, dl_cls_)) {
        // What cannot be read gives this key a part of its own, and is read again at the next key.
        std::string digest;
        try {
            digest = training_data_digest(form, run_, framework_, true);
        } catch (py::error_already_set &e) {
            // A sample the dataset fails to give is the user's to mend, said as such (see the read's own line).
            if (!e.matches(PyExc_Exception) || e.matches(error_class("ZUserError"))) throw;
            return py::str(unread_key_part("a loader or dataset your training loop reads", e, run_));
        }
        if (unread_part(digest)) return py::str(digest);
        form = py::make_tuple("data", py::str(digest));
    }
    // Kept as first met: a generator draws on as the run trains, and is held by its state as the run started.
    memo_[id] = py::make_tuple(original, form);
    return form;
}

/// Holds, in `run`'s memo (see RunContext.key_memo), what the user's training loop `loop` reaches of the data
/// as the run starts, before anything trains: the loaders and datasets its fields, its train function's closure
/// and defaults and its argument set reach, each read, and the generators there, each by its state then. Every
/// key of the run holds them so, whatever the loop's own checks and trainings draw from them after. What it
/// cannot read is said once, as at any key (see unread_key_part), and read again at each key.
inline void hold_loop_data(py::handle framework, py::handle splits, py::handle loop, py::handle run) {
    if (loop.is_none() || run.is_none()) return;
    HeldData held(py::reinterpret_borrow<py::object>(framework), py::reinterpret_borrow<py::object>(splits),
                  run.attr("key_memo")(), py::reinterpret_borrow<py::object>(run));
    py::object fields = pyx::getattr_or(loop, PYX_ID(__dict__), Py_None);
    key_part_digest(py::make_tuple(py::type::of(loop), fields), "your training loop", run, framework, true, &held);
}

/// The code of every class `model` runs, as one digest: the classes its
/// module_classes() names (the classes of its native modules) and their bases,
/// or the class of its native model when it names none. Editing a forward
/// changes it, and so does a number, text or flag that one of those classes'
/// functions reads from its module's globals; importing the same file again
/// does not.
inline std::string forward_code_digest(py::handle model) {
    py::object classes = call_if_defined(model, "module_classes");
    if (classes.is_none()) {
        py::object native = pyx::getattr_or(model, PYX_ID(native_model), Py_None);
        if (native.is_none()) return "";
        classes = py::make_tuple(py::type::of(native));
    }
    return detail::classes_code_digest(classes);
}


/// The states of the random streams a training draws from: Python's `random`,
/// numpy's global generator and, once torch is loaded, torch's CPU generator.
inline py::dict capture_random_states() {
    py::dict states;
    states["random"] = py::module_::import("random").attr("getstate")();
    states["numpy"] = py::module_::import("numpy").attr("random").attr("get_state")();
    py::object torch = py::module_::import("sys").attr("modules").attr("get")("torch");
    if (!torch.is_none()) states["torch"] = torch.attr("get_rng_state")();
    return states;
}

/// Sets the random streams to `states` as capture_random_states() gave them;
/// a stream the mapping does not name is left as it is.
inline void restore_random_states(py::handle states) {
    if (!PyDict_Check(states.ptr()))
        pyx::raise(PyExc_TypeError, "the stored random states must be a dict, not " + type_name(states));
    py::dict given = py::reinterpret_borrow<py::dict>(states);
    if (given.contains("random")) py::module_::import("random").attr("setstate")(given["random"]);
    if (given.contains("numpy")) py::module_::import("numpy").attr("random").attr("set_state")(given["numpy"]);
    if (given.contains("torch")) py::module_::import("torch").attr("set_rng_state")(given["torch"]);
}

/// Puts the random streams back as they were when it was made, however its scope ends: what the engine runs
/// for itself (a pass timed on random inputs, an epoch trained to time it) leaves a user who seeded torch the
/// run they would have had without it.
class RandomStreamsKept {
  public:
    RandomStreamsKept() : states_(capture_random_states()) {}
    ~RandomStreamsKept() {
        py::error_scope keep;  // an error on its way out stays the one raised
        try {
            restore_random_states(states_);
        } catch (py::error_already_set &) {
        }
    }
    RandomStreamsKept(const RandomStreamsKept &) = delete;
    RandomStreamsKept &operator=(const RandomStreamsKept &) = delete;

  private:
    py::dict states_;
};

/// The stream a training draws its initial weights, shuffles and dropout from
/// (torch's generator, once torch is loaded), as one digest: the seed a run
/// started from and everything drawn since show in it. Python's and numpy's
/// streams are restored with a stored step but not signed: a process starts
/// them from the system's entropy unless the script seeds them, and a signature
/// holding them would never be found again by another process of a script that
/// seeds torch alone.
inline std::string seeded_stream_digest() {
    py::object torch = py::module_::import("sys").attr("modules").attr("get")("torch");
    if (torch.is_none()) return "";
    return native_state_digest(torch.attr("get_rng_state")(), "torch's random state");
}

/// What the model's modules hold besides their weights and code (a flag or a
/// scale `forward` reads), as the model's module_states() gives it; "" for a
/// model that names none. Attributes no digest can stand for (a structure that
/// holds itself, a value whose text fails) give a digest no other training has:
/// nothing is taken up for them, and the training goes on, as it does with the
/// cache off, where every loop still takes this digest when it starts. `run`:
/// see unread_key_part; `framework`: see KeyForm.
inline std::string module_state_digest(py::handle model, py::handle run, py::handle framework) {
    py::object states = call_if_defined(model, "module_states");
    if (states.is_none()) return "";
    return key_part_digest(states, "the modules' attributes", run, framework);
}

/// What a training of `model` starts from besides its weights, settings and
/// data: the code of the model's classes, its modules' other attributes and
/// the random stream, as "c=<digest>__s=<digest>__r=<digest>". Taken as the
/// training starts: the stream moves as it trains. `run`: see unread_key_part; `framework`: see KeyForm.
inline std::string training_start_digest(py::handle model, py::handle run, py::handle framework) {
    return "c=" + forward_code_digest(model) + "__s=" + module_state_digest(model, run, framework) +
           "__r=" + seeded_stream_digest();
}

/// Everything that decides what a training produces, as resume_key takes it.
struct ResumeKeyParts {
    std::string names;     // what the entry is: a plan's step, a loop's model, loader and optimizer (text)
    std::string weights;   // the weights the training starts from
    std::string settings;  // its settings: hyperparameters, loss, stop conditions, the plan's own
    std::string data;      // the training data
    std::string start;     // training_start_digest() as the training started
};

/// The one key a training's result is kept and found under, whatever takes it
/// up (the step cache, a training loop's checkpoint):
/// `<names>__w=<weights>__t=<settings>__d=<data>__c=<code>__s=<attributes>__r=<stream>`.
/// A rerun takes up an entry only when all of it is the same.
inline std::string resume_key(const ResumeKeyParts &parts) {
    return parts.names + "__w=" + parts.weights + "__t=" + parts.settings + "__d=" + parts.data + "__" + parts.start;
}

/// `key` as the master process made it, in a distributed run (every process makes its key at the same point
/// and takes the master's); `key` itself in any other. The processes of one training draw from streams of
/// their own (the master alone evaluates and measures), so each would key it otherwise; a rerun must take the
/// same steps up in every process, or none, and the master's stored entries are the ones there are.
inline py::object masters_key(py::object key) { return masters_word(key, "rerun key"); }

} // namespace zorvat
