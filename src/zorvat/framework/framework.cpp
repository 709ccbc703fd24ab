// The one object through which the engine reaches a deep-learning framework.
// A framework package derives from Framework and supplies the concrete
// classes; the engine only ever talks to these abstractions.
#include "zorvat/support/module.hpp"

#include <string>
#include <vector>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load.
struct Deps {
    // Lets the engine reach a deep-learning framework through one object, whose concrete parts a
    // framework package supplies as a subclass. `initialize` builds the network through
    // `create_network` and can start the distributed manager. `create_dl` pairs each split of a
    // dataset mapping with its forward pass, using `forward_pass_per_split` and `split_entry`, and
    // builds one loader per split. The base `object_digest` delegates to the first loaded subclass
    // with its own. `QUANTIZATION` is a registry on the class. `Deps` is filled once at load, and
    // the bound lambdas hold it by reference for the life of the process.
    py::object ABC;
    py::object logger;
    // The class `create_dl` catches from a loader class, to raise it again with the split's name
    // in front.
    py::object ZUserError;
};

/// The body of an abstract member: an implementation replaces it, and a call
/// through super() gives None.
py::object nothing(py::object) { return py::none(); }

// The two hooks start as None; `initialize` later replaces them with `pyx::not_implemented()`, so
// a subclass must set them after calling it.
void framework_init(py::object self) {
    self.attr(PYX_ID(network)) = py::none();
    self.attr(PYX_ID(get_accuracy)) = py::none();
    self.attr(PYX_ID(get_loss_evaluator_cls)) = py::none();
}

/// Whether the framework class `cls` describes a user's objects itself: an object_digest of its own, not the base's.
bool describes_objects(py::handle cls, py::handle base) {
    // The first class in the MRO whose own `__dict__` holds `object_digest` decides. For
    // `Sub(Framework)` without one, the walk reaches `Framework` itself and gives false; a class
    // that inherits from a package's class that has one gives true.
    for (py::handle klass : cls.attr("__mro__")) {
        if (klass.attr("__dict__").contains("object_digest")) return !klass.is(base);
    }
    return false;
}

/// The base's object_digest: the framework package the process has loaded describes the object, by the first
/// subclass of Framework found (each class met once) with an object_digest of its own, called on its class;
/// TypeError, naming the object, where no loaded package describes one.
py::object package_object_digest(py::object, py::object value, py::object own) {
    // Starts from `Framework` itself, not from the class it was called on, so a call through any
    // subclass searches every loaded package. The walk is depth-first, through a stack of classes.
    // `met` keeps a class reached through two bases from being checked twice, and the first class
    // found with its own `object_digest` wins.
    py::object base = py::module_::import("zorvat.framework.framework").attr("Framework");
    std::vector<py::object> open{base};
    py::set met;
    while (!open.empty()) {
        py::object klass = open.back();
        open.pop_back();
        for (py::handle sub : klass.attr("__subclasses__")()) {
            if (met.contains(sub)) continue;
            met.add(sub);
            if (describes_objects(sub, base)) return sub.attr("object_digest")(value, own);
            open.push_back(py::reinterpret_borrow<py::object>(sub));
        }
    }
    // Reached when no class below `Framework`, at any depth, defines its own `object_digest`, for
    // example when only a test's framework that relies on the base is loaded.
    pyx::raise(PyExc_TypeError, "no framework package loaded in this process describes a " + type_name(value));
}

void initialize(py::object self, py::object config) {
    // The network is made first: if that fails, nothing of the old state is touched.
    py::object network = pyx::call_method(self, PYX_ID(create_network), config);
    self.attr(PYX_ID(network)) = network;
    self.attr(PYX_ID(get_accuracy)) = pyx::not_implemented();
    self.attr(PYX_ID(get_loss_evaluator_cls)) = pyx::not_implemented();
    // `use_horovod` defaults to false. When it is set, `device` is read by subscript, so a
    // configuration without one fails here, after the network was already replaced.
    if (truthy(config.attr("get")("use_horovod", false))) {
        py::object device = config[py::str("device")];
        self.attr(PYX_ID(horovod_manager)).attr("initialize")(device);
    }
}

/// The forward pass of every split: a mapping is taken as it is; a single forward
/// pass serves the "train" split and the others get None.
py::object forward_pass_per_split(py::object native_ds, py::object forward_pass) {
    // Only a `dict` (or a subclass of it) is taken as per-split; any other mapping counts as a
    // single forward pass. With keys train, val and test and a single pass, the result is {train:
    // fp, val: None, test: None}.
    if (py::isinstance<py::dict>(forward_pass)) return forward_pass;
    py::dict per_split;
    py::str train("train");
    for (py::handle name : native_ds.attr("keys")()) per_split[name] = equal(name, train) ? forward_pass : py::none();
    return per_split;
}

// One (split name, native dataset) entry of native_ds.items(): a pair, as a
// tuple or a list. Anything else is refused before its parts are read.
py::tuple split_entry(py::handle item) {
    // Only a tuple or a list of exactly two items is accepted. The length is given in the refusal
    // only for these, since other objects need not have one.
    const bool sequence = PyTuple_Check(item.ptr()) || PyList_Check(item.ptr());
    if (!sequence || PySequence_Size(item.ptr()) != 2)
        pyx::raise(PyExc_TypeError, "native_ds must be a mapping whose items() are (split name, native dataset) "
                                    "pairs, not " + type_name(item) +
                                        (sequence ? " of length " + std::to_string(PySequence_Size(item.ptr()))
                                                  : std::string()));
    // A list pair is copied into a tuple, so both kinds are indexed alike below.
    return py::tuple(py::reinterpret_borrow<py::object>(item));
}

py::dict create_dl(const Deps &d, py::object self, py::object native_ds, py::object forward_pass) {
    // Only an `items` attribute is required: any object that has it is treated as a mapping of
    // splits.
    if (!py::hasattr(native_ds, "items"))
        pyx::raise(PyExc_TypeError, "native_ds must be a mapping of split names to native datasets, not " +
                                        type_name(native_ds));
    if (forward_pass.is_none()) {
        d.logger.attr("debug")("Defaulting to (x,y) ForwardPass for training dataset");
        forward_pass = self.attr(PYX_ID(fp_cls))("model_input_pattern"_a = py::make_tuple(0, "_"),
                                                  "expecting_common_inputs"_a = true);
    }
    forward_pass = forward_pass_per_split(native_ds, forward_pass);
    py::object dl_cls = self.attr(PYX_ID(dl_cls));
    py::dict splits;
    for (py::handle item : native_ds.attr("items")()) {
        py::tuple pair = split_entry(item);
        // The per-split table is built from `native_ds`'s keys, so this lookup fails only when the
        // caller passed its own dict that lacks this split.
        py::object split_fp = forward_pass[pair[0]];  // KeyError names the split
        try {
            py::object loader = dl_cls(pair[1], split_fp);
            // A loader class that keeps its split's name gets it, for the lines it says about its data.
            if (py::hasattr(dl_cls, "split")) loader.attr("split") = pair[0];
            splits[pair[0]] = loader;
        } catch (py::error_already_set &e) {
            // The loader class says what it cannot take; which split held it is known here.
            if (!e.matches(d.ZUserError)) throw;
            // Only a ZUserError is reworded, to "data_splits[<split as repr_text renders it>]:
            // <text>". Any other error passes through unchanged, and the splits built before it
            // are dropped.
            pyx::raise(d.ZUserError, "data_splits[" + repr_text(pair[0]) + "]: " + text(e.value()));
        }
    }
    // Keyed by split name, in the order `native_ds.items()` yields them.
    return splits;
}

py::object conv_depthwise_cls(py::object, py::object convlayer) {
    // The exact runtime type of `convlayer`, so a subclass instance gives the subclass.
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(convlayer.ptr())));
}

py::object parse_model(py::object self, py::object native_model, py::object config) {
    // `get` gives None for a configuration without `model_name`, and the Model is then named None.
    return self.attr(PYX_ID(mdl_cls))(native_model, "name"_a = config.attr("get")("model_name"));
}

// A fresh list on each call, so a caller that appends to it changes no other caller's list.
py::list no_callbacks(py::object) { return py::list(); }

py::object quantization(py::object cls, py::object name) {
    // Looked up through `cls`, so a subclass without its own `QUANTIZATION` reads and writes the
    // one dict defined on `Framework`, shared with every such subclass.
    py::object table = cls.attr(PYX_ID(QUANTIZATION));
    if (!table.contains(name))
        pyx::raise(PyExc_NotImplementedError, py::str("Quantization method '{}' is not implemented for framework '{}'")
                                                  .format(name, cls.attr("__name__")));
    return table[name];
}

py::object register_quantization_method(const Deps &d, py::object cls, py::object quantization_cls) {
    py::object table = cls.attr(PYX_ID(QUANTIZATION));
    py::object name = quantization_cls.attr(PYX_ID(NAME));
    // A second class with the same NAME replaces the first after the warning: the last one
    // registered wins.
    if (table.contains(name)) d.logger.attr("warning")("Overriding quantization method '%s'", name);
    table[name] = quantization_cls;
    // Handing the class back lets it be used as `@Framework.register_quantization_method` on the
    // class itself.
    return quantization_cls;
}

void define_framework(py::module_ &m, const Deps &d) {
    // `QUANTIZATION` is created once here, as a class attribute, not per instance.
    pyx::ClassBuilder(m, "Framework", pyx::bases(d.ABC))
        .doc("Interface a framework package implements so that the engine can reach its models, layers, "
             "data loaders, losses and distributed manager.")
        .attr("QUANTIZATION", py::dict())
        .def("__init__", &framework_init, "Starts with no network and no accuracy or loss hooks.")
        .def("initialize", &initialize, "config"_a,
             "Creates the network from `config`, resets the hooks, and sets up the distributed manager "
             "on `config['device']` when `use_horovod` is set.")
        .def("create_network", [](py::object, py::object) { return py::none(); }, "config"_a, pyx::abstract,
             "Must return the framework's Network built from the job configuration.")
        .def("create_dl", [&d](py::object self, py::object native_ds, py::object forward_pass) {
            // The lambda reads `d` at call time, which is why `Deps` must outlive the module's
            // initialisation.
            return create_dl(d, self, native_ds, forward_pass);
        }, "native_ds"_a, "forward_pass"_a = py::none(),
             "One data loader per split of `native_ds`; without a forward pass the training split reads (x, y). "
             "A ZUserError of the loader class is raised again with the split's name before its text.")
        .def("key_data", [](py::object, py::object, py::object) { return py::none(); }, "value"_a,
             "splits"_a = py::none(),
             "How the rerun key holds `value`, met in what a user's training loop reaches: a data loader of "
             "dl_cls (the key reads how it draws and the data it can draw, once a run; a loader of `splits`, the "
             "run's own, where it wraps `value`), a plain form (a random generator by its state: the run keeps "
             "the form it met first, as it started), or None to walk it as any object. None here: a framework "
             "that has data objects says how they are held.")
        .def_classmethod("object_digest", &package_object_digest, "value"_a, "own"_a = py::none(),
             "The digest (a text) of what a user's object holds (a setting, a metric, a closure's value, a "
             "sample), as the rerun key takes it, by the framework's one walk of a user's object; `own`, when "
             "given, is called with each object that is no plain value, container, array or tensor (and the class "
             "of each object walked by its fields), and a text it gives stands for that object. TypeError where "
             "the object holds what the walk does not describe, in words that name where. A framework package "
             "gives its own, callable on its class (a static method); this base asks the framework package the "
             "process has loaded, for a framework of its own that describes none (a test's), and for the keys "
             "of what is handed no framework (a training loop).")
        .def_property_readonly("horovod_manager", &nothing, pyx::abstract,
                               "Must give the framework's distributed-run manager.")
        .def_property_readonly("mdl_cls", &nothing, pyx::abstract,
                               "Must give the Model class wrapping the framework's native models.")
        .def_property_readonly("dl_cls", &nothing, pyx::abstract,
                               "Must give the data loader class, built as dl_cls(native dataset, forward pass).")
        .def_property_readonly("fp_cls", &nothing, pyx::abstract,
                               "Must give the ForwardPass class that feeds batches to a native model.")
        .def_property_readonly("knowledge_distillation_cls", &nothing, pyx::abstract,
                               "Must give the framework's KnowledgeDistillation loss class.")
        .def_property_readonly("conv2d_cls", &nothing, pyx::abstract,
                               "Must give the framework's native 2-D convolution class.")
        .def_property_readonly("identity_layer_cls", &nothing, pyx::abstract,
                               "Must give the framework's native identity layer class.")
        .def("get_conv_forward_cls", [](py::object, py::object) { return py::none(); }, "convlayer"_a,
             pyx::abstract, "Must return the native class computing the forward pass of `convlayer`.")
        .def("get_conv_depthwise_cls", &conv_depthwise_cls, "convlayer"_a,
             "The native class of a depthwise version of `convlayer`: by default its own class.")
        .def("parse_model", &parse_model, "native_model"_a, "config"_a,
             "Wraps `native_model` in the framework's Model, named by the configuration's `model_name`.")
        .def("get_default_trainer_pre_make_callbacks", &no_callbacks,
             "Callbacks the trainer runs before it makes its training loop; none by default.")
        .def("get_default_trainer_post_make_callbacks", &no_callbacks,
             "Callbacks the trainer runs after it made its training loop; none by default.")
        .def_classmethod("quantization", &quantization, "name"_a,
                         "The quantization method registered under `name`; NotImplementedError when there is none.")
        .def_classmethod("register_quantization_method", [&d](py::object cls, py::object quantization_cls) {
            // Called on the class, so the registry reached is that class's `QUANTIZATION` as
            // Python attribute lookup finds it.
            return register_quantization_method(d, cls, quantization_cls);
        }, "quantization_cls"_a,
             "Registers a quantization class under its NAME (a name already taken is overridden with a "
             "warning) and returns it, so that it serves as a class decorator.")
        .finalize();
}

void define_eval_model_native_trainer(py::module_ &m, const Deps &d) {
    // An abstract contract with no shared state: `update` folds the weights in, and
    // `dump_native_info` and `load_native_info` are the checkpoint pair.
    pyx::ClassBuilder(m, "EvalModelNativeTrainer", pyx::bases(d.ABC))
        .doc("Native trainer of a moving-average copy of the model being trained.")
        .def("update", [](py::object, py::object, py::object, py::object) { return py::none(); },
             "interval"_a, "interval_nb"_a, "training_model"_a, pyx::abstract,
             "Must fold the weights of `training_model` into the average at step `interval_nb` of `interval`.")
        .def("dump_native_info", &nothing, pyx::abstract,
             "Must return the native state of the averaged model, for a checkpoint.")
        .def("load_native_info", [](py::object, py::object) { return py::none(); }, "native_state"_a,
             pyx::abstract, "Must restore the averaged model from a state dump_native_info() gave.")
        .finalize();
}

} // namespace

PYBIND11_MODULE(framework, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    // `ABC` must be set before `define_framework` runs, since both classes are built on it at
    // definition time.
    deps.ABC = py::module_::import("abc").attr("ABC");
    deps.logger = take_logger(m);
    // Importing `zorvat.errors` here means that module must load before this one can.
    deps.ZUserError = py::module_::import("zorvat.errors").attr("ZUserError");
    // Must follow the filling of `deps`: the classes' methods keep a reference to it and read its
    // fields when they are called.
    define_framework(m, deps);
    define_eval_model_native_trainer(m, deps);
}
