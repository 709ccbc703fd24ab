// Framework-neutral layers and the interfaces through which a framework package
// hands the engine its training machinery (optimizer/scheduler factories, loop
// optimizer). The framework package subclasses everything here; the engine only
// reads and writes layers through the neutral names declared below.
#include "zorvat/support/arguments.hpp"
#include "zorvat/support/array_shapes.hpp"
#include "zorvat/support/module.hpp"
#include "zorvat/support/weak_link.hpp"

#include <string>

namespace {
using namespace zorvat;

/// What the module takes from elsewhere at load, and its own classes once defined.
struct Deps {
    py::object ABC, Device, int_to_tuple;
    py::object logger;
    py::object property, frozenset, tuple;  // builtins
    py::object weak_ref, deepcopy;
    py::object ItemsView, ValuesView, MutableMapping;  // collections.abc
    py::object WeakLink;                    // set by define_weak_link
    py::object LayerMeta;                   // set by define_layer_meta
    py::object BaseLayer;                   // set by define_base_layer
    py::object SimpleLayer;                 // set by define_simple_layer
    py::object UnknownLayer;                // set by define_unknown_layer
    py::object BaseWeightsBiasLayer;        // set by define_weights_bias_layer
    py::object BaseConvolution;             // set by define_convolution
    py::object BaseBatchNorm;               // set by define_batch_norm
};

void load_deps(py::module_ &m, Deps &d) {
    d.ABC = py::module_::import("abc").attr("ABC");
    d.Device = py::module_::import("halvorin.profiler").attr("Device");
    d.int_to_tuple = py::module_::import("zorvat.core.tools").attr("int_to_tuple");
    d.logger = take_logger(m);
    py::module_ builtins = py::module_::import("builtins");
    d.property = builtins.attr("property");
    d.frozenset = builtins.attr("frozenset");
    d.tuple = builtins.attr("tuple");
    d.weak_ref = py::module_::import("weakref").attr("ref");
    d.deepcopy = py::module_::import("copy").attr("deepcopy");
    py::module_ abc = py::module_::import("collections.abc");
    d.ItemsView = abc.attr("ItemsView");
    d.ValuesView = abc.attr("ValuesView");
    d.MutableMapping = abc.attr("MutableMapping");
}

// Formats `fmt` through str.format with the single argument `a`, then raises `exc` with the
// result; since it never returns, callers inside value-returning lambdas need no return statement
// after it.
[[noreturn]] void raise_fmt(PyObject *exc, const char *fmt, py::handle a) {
    pyx::raise(exc, text(py::str(fmt).format(a)));
}

// A layer counts as quantized when its __quantized__() method returns anything but None;
// BaseLayer's own method returns None, so only a class that overrides it can be quantized.
bool is_quantized(py::handle layer) { return !pyx::call_method(layer, PYX_ID(__quantized__)).is_none(); }

// Every per-dimension entry of `values` compares equal to `target` (numeric ==).
bool all_equal(py::handle values, long target) {
    py::int_ t(target);
    // Stops at the first entry that differs; an empty sequence gives true. For example, (1, 1)
    // against 1 gives true and (1, 3) gives false.
    for (py::handle v : py::iter(values))
        if (!equal(v, t)) return false;
    return true;
}

// An abstract property whose declaration carries no behaviour: read gives None,
// write does nothing. `doc` says what an implementation must give.
void abstract_rw(pyx::ClassBuilder &b, const char *name, const char *doc) {
    // Both accessors ignore their arguments, so a subclass that does not override the property
    // reads None and silently drops every write.
    b.def_property(name, [](py::object) { return py::none(); }, [](py::object, py::object) {}, pyx::abstract, doc);
}
void abstract_ro(pyx::ClassBuilder &b, const char *name, const char *doc) {
    b.def_property_readonly(name, [](py::object) { return py::none(); }, pyx::abstract, doc);
}

/// A concrete layer kind of `dim` spatial dimensions, which a framework subclasses
/// with its own layers.
py::object leaf_class(py::module_ &m, const char *name, py::object base, int dim, const char *doc) {
    // DIM is set as a class attribute, which is_fully_pointwise and spatial_dimensions read back;
    // Convolution2D, for example, gets DIM 2.
    return pyx::ClassBuilder(m, name, pyx::bases(base)).doc(doc).attr("DIM", py::int_(dim)).finalize();
}

// ------------------------------------------------------- network interfaces

void define_network(py::module_ &m, const Deps &d) {
    // Every method here is a placeholder marked abstract; the docstrings are the contract that a
    // framework subclass has to fulfil.
    pyx::ClassBuilder network(m, "Network", pyx::bases(d.ABC));
    network.doc("Interface very similar to Framework, but for the objects of the network module.")
        .def("__init__", [](py::object, py::object) {}, "config"_a, pyx::abstract,
             "Must set up the framework's training machinery from `config`.")
        .def("native_optimizer_factory_from_dict", [](py::object, py::object) { return py::none(); },
             "param_dict"_a, pyx::abstract,
             "Must return a NativeOptimizerFactory described by `param_dict` (its 'name' and keyword arguments).")
        .def("native_scheduler_factory_from_dict", [](py::object, py::object) { return py::none(); },
             "param_dict"_a, pyx::abstract,
             "Must return a NativeSchedulerFactory described by `param_dict` (its 'name' and keyword arguments).");
    // These properties are read-only: the placeholder getter gives None and there is no setter.
    abstract_ro(network, "loop_optimizer_cls", "Must give the framework's LoopOptimizer class.");
    abstract_ro(network, "loop_scheduler_cls", "Must give the framework's loop scheduler class.");
    network.finalize();
}

// __dict__.copy() is shallow, so popping from the copy leaves the live instance's native_optimizer
// in place while the pickled state omits it. No __setstate__ is defined here, so an unpickled
// optimizer has no native_optimizer until one is set again.
py::dict loop_optimizer_state(py::object self) {
    py::dict state = self.attr("__dict__").attr("copy")();
    state.attr("pop")("native_optimizer");  // KeyError when it was never given one
    return state;
}

void define_loop_optimizer(py::module_ &m, const Deps &d) {
    py::object cpu = d.Device.attr("CPU");  // looked up once: the one default of every instance
    pyx::ClassBuilder(m, "LoopOptimizer", pyx::bases(d.ABC))
        .doc("Interface of the optimizer used by the training loop.")
        .def("__init__", [](py::object self, py::object native_optimizer, py::object device) {
            // Both values go into the instance's attributes, which is where loop_optimizer_state
            // finds native_optimizer to drop it.
            self.attr(PYX_ID(native_optimizer)) = native_optimizer;
            self.attr(PYX_ID(device)) = device;
        }, "native_optimizer"_a, "device"_a = cpu, "Wraps `native_optimizer`, which works on `device`.")
        .def("__getstate__", &loop_optimizer_state, "The instance state without the native optimizer, for pickling.")
        .def("optimize_step", [](py::object, py::object) { return py::none(); }, "step"_a, pyx::abstract,
             "Must run the native optimizer's update for training step `step`.")
        .def("dump_native_info", [](py::object) { return py::none(); }, pyx::abstract,
             "Must return the picklable state of the native optimizer.")
        .def("load_native_info", [](py::object self, py::object) { return self; }, "native_state"_a, pyx::abstract,
             "Must reload the native optimizer from a state that dump_native_info gave, and return the optimizer.")
        .def("checkpoint_hash", [](py::object self) { return type_name(self.attr(PYX_ID(native_optimizer))); },
             "The class name of the native optimizer, from which checkpoint signatures are computed.")
        .finalize();
}

void define_factories(py::module_ &m, const Deps &d) {
    // Each factory interface declares only `make`; Network's *_from_dict methods are documented as
    // the ones that return these factories.
    pyx::ClassBuilder(m, "NativeOptimizerFactory", pyx::bases(d.ABC))
        .doc("Factory interface that produces a native optimizer. By default it is described by a dictionary "
             "whose key 'name' names a native optimizer type and whose other entries are its keyword arguments.")
        .def("make", [](py::object, py::object) { return py::none(); }, "native_model"_a, pyx::abstract,
             "Must return a new native optimizer over the parameters of `native_model`.")
        .finalize();
    pyx::ClassBuilder(m, "NativeSchedulerFactory", pyx::bases(d.ABC))
        .doc("Factory interface that produces a native scheduler. By default it is described by a dictionary "
             "whose key 'name' names a native scheduler type and whose other entries are its keyword arguments.")
        .def("make", [](py::object, py::object) { return py::none(); }, "native_optimizer"_a, pyx::abstract,
             "Must return a new native scheduler driving `native_optimizer`.")
        .finalize();
}

// ------------------------------------------------------------ weak links

// A deep copy or a pickle carries the object itself, so that a copied tree
// links to the copy of its owner (the memo gives the copy already made) and an
// unpickled one to the unpickled owner.
py::object define_weak_link(py::module_ &m, const Deps &d) {
    // Subclassing weakref.ref makes each link callable: link() gives the object, or None once the
    // object has been collected. An empty __slots__ keeps instances free of a per-instance
    // __dict__.
    return pyx::ClassBuilder(m, "_WeakLink", pyx::bases(d.weak_ref))
        .doc("Weak reference from a part to what holds it; deep copies and pickles carry the object it points to.")
        .attr("__slots__", py::tuple())
        .def("__reduce__", [](py::object self) -> py::object {
            // The link is dereferenced at pickling time, so the pickle holds the object strongly
            // and unpickling builds a fresh link to the unpickled object.
            py::object target = self();
            // A link whose object is gone is rebuilt as None, what it reads as.
            if (target.is_none()) return py::make_tuple(py::type::of(target), py::tuple());
            // The reduce tuple (type(self), (target,)) makes unpickling call the link class with
            // the target, just as constructing the weak reference does.
            return py::make_tuple(py::type::of(self), py::make_tuple(target));
        }, "Rebuilt as a link to the object, which the pickle carries.")
        .def("__deepcopy__", [&d](py::object self, py::object memo) {
            // deepcopy with the shared memo returns the copy already made earlier in the same
            // deepcopy pass, so a copied part stays linked to its copied owner; a new link of the
            // same class is made around that copy.
            return make_link(py::type::of(self), d.deepcopy(self(), memo));
        }, "memo"_a, "A link to the deep copy of the object (the copy the memo holds when there is one).")
        .def("__repr__", [](py::object self) { return py::str("<link to {!r}>").format(self()); },
             "<link to repr(object)>.")
        .finalize();
}

// The meta entries of a layer or group. "parent" is the group that holds it:
// kept as a weak link and read as the group. Every way of reading the mapping
// shows the group (None once it is gone) and every way of writing it keeps a
// link: the dictionary storage alone holds links, and the host reads that storage
// directly in dict(), {**meta}, ==, | and the views unless they are overridden.
py::dict meta_dict(const Deps &d, py::handle self) {
    // This guards the unbound methods: _LayerMeta.get(plain_dict, ...) would otherwise act on a
    // dict that never stored links, so anything that is not a _LayerMeta raises TypeError.
    if (!is_instance(self, d.LayerMeta))
        pyx::raise(PyExc_TypeError, "a _LayerMeta method needs a _LayerMeta as self, not " + type_name(self));
    // The returned handle is the same object as self, seen as its dict storage; the PyDict_* calls
    // on it bypass every override below, which is what stops __setitem__ from calling itself.
    return py::reinterpret_borrow<py::dict>(self);
}

py::object meta_getitem(const Deps &d, py::object self, py::object key) {
    // PyDict_GetItemWithError returns a borrowed value, or NULL both when the key is absent and
    // when hashing or comparing the key failed; PyErr_Occurred tells the two cases apart.
    PyObject *value = PyDict_GetItemWithError(meta_dict(d, self).ptr(), key.ptr());
    if (!value) {
        // An absent key raises KeyError(key), as dict does; an error already raised by the key's
        // hash is kept unchanged.
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw py::error_already_set();
    }
    return link_target(d.WeakLink, value);
}

py::object meta_get(const Deps &d, py::object self, py::object key, py::object fallback) {
    PyObject *value = PyDict_GetItemWithError(meta_dict(d, self).ptr(), key.ptr());
    if (!value) {
        // Unlike __getitem__, a missing key returns the fallback (None by default), while an error
        // from hashing the key still propagates.
        if (PyErr_Occurred()) throw py::error_already_set();
        return fallback;
    }
    return link_target(d.WeakLink, value);
}

void meta_setitem(const Deps &d, py::object self, py::object key, py::object value) {
    py::dict meta = meta_dict(d, self);
    // Only a str key equal to "parent" is wrapped; PyUnicode_Check comes first, so keys of other
    // types are never compared with "parent". Every other value is stored as given, straight into
    // the storage.
    if (PyUnicode_Check(key.ptr()) && equal(key, py::str("parent"))) value = make_link(d.WeakLink, value);
    if (PyDict_SetItem(meta.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// dict.pop(key[, default]), the entry read as __getitem__ reads it.
py::object meta_pop(const Deps &d, py::object self, py::object key, py::args fallback) {
    // py::args holds what follows `key`, so pop(k, 1, 2) has two entries and is reported as "got
    // 3", counting `key` as dict.pop does.
    if (fallback.size() > 1)
        pyx::raise(PyExc_TypeError, "pop expected at most 2 arguments, got " + std::to_string(fallback.size() + 1));
    py::dict meta = meta_dict(d, self);
    PyObject *value = PyDict_GetItemWithError(meta.ptr(), key.ptr());
    if (!value) {
        if (PyErr_Occurred()) throw py::error_already_set();
        if (fallback.size() == 1) return fallback[0];
        PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw py::error_already_set();
    }
    // The entry is resolved before deletion, while the dictionary still holds the borrowed value;
    // deleting first could free a value whose only owner was the dictionary.
    py::object entry = link_target(d.WeakLink, value);
    if (PyDict_DelItem(meta.ptr(), key.ptr()) != 0) throw py::error_already_set();
    return entry;
}

py::tuple meta_popitem(const Deps &d, py::object self) {
    py::handle dict_type(reinterpret_cast<PyObject *>(&PyDict_Type));
    // dict.popitem is called unbound on the storage so that this class's own popitem is not
    // re-entered; only the value is resolved, since keys are never links.
    py::tuple item = dict_type.attr("popitem")(meta_dict(d, self));  // the last entry as stored; KeyError when empty
    return py::make_tuple(item[0], link_target(d.WeakLink, item[1]));
}

py::object meta_setdefault(const Deps &d, py::object self, py::object key, py::object fallback) {
    // The write goes through meta_setitem so a "parent" default is wrapped, and the read goes
    // through meta_getitem so the caller receives the group, not the link; an existing entry is
    // left unchanged.
    if (!meta_dict(d, self).contains(key)) meta_setitem(d, self, key, fallback);
    return meta_getitem(d, self, key);
}

// Entry by entry: the links copy themselves through the memo, and no entry
// goes through __setitem__ again.
py::object meta_deepcopy(const Deps &d, py::object self, py::object memo) {
    py::dict meta = meta_dict(d, self);
    // The empty copy is made and entered in the memo under self's address, which is CPython's
    // id(), before any entry is copied. An entry that leads back to this meta, for example through
    // the parent group, then reuses the copy instead of recursing.
    py::object copy = py::type::of(self)();
    memo[py::int_(reinterpret_cast<uintptr_t>(self.ptr()))] = copy;
    for (auto item : meta)
        if (PyDict_SetItem(copy.ptr(), item.first.ptr(), d.deepcopy(item.second, memo).ptr()) != 0)
            throw py::error_already_set();
    return copy;
}

py::dict meta_resolved(const Deps &d, py::object self) {
    // Builds a new plain dictionary in which each stored link is replaced by its object; ==, | and
    // repr all work on this form.
    py::dict out;
    for (auto item : meta_dict(d, self)) out[item.first] = link_target(d.WeakLink, item.second);
    return out;
}

/// The entries as a plain dictionary when `value` is a meta, `value` itself otherwise.
py::object resolved_if_meta(const Deps &d, py::object value) {
    // This lets meta == meta compare both sides resolved, while any other operand is compared
    // unchanged.
    return is_instance(value, d.LayerMeta) ? py::object(meta_resolved(d, value)) : value;
}

py::object meta_compare(const Deps &d, py::object self, py::object other, int op) {
    // The comparison is delegated to dict's rich comparison on the resolved form, so a meta
    // holding a link to group g under "parent" equals the plain dict {"parent": g}. The new
    // reference is stolen into the result.
    PyObject *r = PyObject_RichCompare(meta_resolved(d, self).ptr(), resolved_if_meta(d, other).ptr(), op);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The method lambdas capture `d` by reference; `d` is the never-destroyed Deps from module init,
// so the captures stay valid, and d.WeakLink is read at call time, after PyInit has set it.
py::object define_layer_meta(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "_LayerMeta", pyx::bases(py::reinterpret_borrow<py::object>(
                                                  reinterpret_cast<PyObject *>(&PyDict_Type))))
        .doc("The meta entries of a layer or group: a dictionary whose \"parent\" entry is held weakly and read "
             "as the group itself (None once the group is gone).")
        .def("__init__", [&d](py::object self, py::args args, py::kwargs kwargs) {
            // MutableMapping.update stores each entry with self[key] = value, so a "parent" given
            // to the constructor is wrapped like any later write; dict's own initialisation would
            // store it bare.
            d.MutableMapping.attr("update")(self, *args, **kwargs);
        }, "The entries of dict(*args, **kwargs); a parent group is kept as a weak link.")
        .def("__getitem__", [&d](py::object self, py::object key) { return meta_getitem(d, self, key); }, "key"_a,
             "The entry of `key`; the parent group itself for \"parent\".")
        .def("get", [&d](py::object self, py::object key, py::object fallback) {
            return meta_get(d, self, key, fallback);
        }, "key"_a, "default"_a = py::none(), "The entry of `key`, `default` when there is none.")
        .def("__setitem__", [&d](py::object self, py::object key, py::object value) {
            meta_setitem(d, self, key, value);
        }, "key"_a, "value"_a, "Sets the entry of `key`; a parent group is kept as a weak link.")
        // Overridden, though it iterates as dict does: the host then builds dict(meta)
        // and {**meta} through keys() and __getitem__, not from the storage.
        .def("__iter__", [&d](py::object self) {
            return py::reinterpret_steal<py::object>(PyDict_Type.tp_iter(meta_dict(d, self).ptr()));
        }, "An iterator over the keys.")
        .def("items", [&d](py::object self) { return d.ItemsView(self); },
             "A live view of the (key, entry) pairs, the parent group itself for \"parent\".")
        .def("values", [&d](py::object self) { return d.ValuesView(self); },
             "A live view of the entries, the parent group itself for \"parent\".")
        .def("pop", [&d](py::object self, py::object key, py::args fallback) {
            return meta_pop(d, self, key, fallback);
        }, "key"_a, "Removes the entry of `key` and returns it (the parent group itself for \"parent\"); the "
                    "default given after `key` when there is none, else KeyError.")
        .def("popitem", [&d](py::object self) { return meta_popitem(d, self); },
             "Removes the last entry and returns it as (key, entry); KeyError when empty.")
        .def("setdefault", [&d](py::object self, py::object key, py::object fallback) {
            return meta_setdefault(d, self, key, fallback);
        }, "key"_a, "default"_a = py::none(), "The entry of `key`, set to `default` first when there is none.")
        .def("update", [&d](py::object self, py::args args, py::kwargs kwargs) {
            // This takes the same path as __init__: every entry, the keyword ones included, passes
            // through __setitem__.
            d.MutableMapping.attr("update")(self, *args, **kwargs);
        }, "Sets the entries of a mapping or of (key, value) pairs, then the keyword ones, each as __setitem__ does.")
        .def("__ior__", [&d](py::object self, py::object other) {
            // Accepts any mapping or iterable of pairs, not only dicts, and returns self, so `m |=
            // x` rebinds m to the same meta.
            d.MutableMapping.attr("update")(self, other);
            return self;
        }, "other"_a, "meta |= other: update(other), returning the meta.")
        .def("__or__", [&d](py::object self, py::object other) -> py::object {
            // Only dicts, metas included, are merged; any other operand gets NotImplemented, so
            // Python can try the right operand's __ror__ or else raise TypeError.
            if (!PyDict_Check(other.ptr())) return pyx::not_implemented();
            // The result is a plain dict built from the resolved entries, so its "parent" holds
            // the group strongly; for example, meta | {"x": 1} gives {"parent": g, "x": 1}.
            py::dict merged = meta_resolved(d, self);
            merged.attr("update")(other);
            return merged;
        }, "other"_a, "A new plain dictionary: the entries, then those of `other`.")
        .def("__eq__", [&d](py::object self, py::object other) { return meta_compare(d, self, other, Py_EQ); },
             "other"_a, "Equal to a mapping of the same entries, the parent group itself for \"parent\".")
        .def("__ne__", [&d](py::object self, py::object other) { return meta_compare(d, self, other, Py_NE); },
             "other"_a, "The negation of ==.")
        .attr("__hash__", py::none())
        .def("copy", [&d](py::object self) { return py::type::of(self)(meta_dict(d, self)); },
             "A new meta of the same entries, linking to the same parent.")
        .def("__deepcopy__", [&d](py::object self, py::object memo) { return meta_deepcopy(d, self, memo); },
             "memo"_a, "A deep copy whose parent link goes to the copy of the parent.")
        .def("__repr__", [&d](py::object self) { return py::repr(meta_resolved(d, self)); },
             "The entries as a dictionary shows them, the parent group itself for \"parent\".")
        .finalize();
}

// ------------------------------------------------------------------ layers

void base_layer_init(const Deps &d, py::object self, py::object native_layer) {
    // Each layer gets its own new, empty meta rather than a shared one; model starts as None until
    // the layer is placed.
    self.attr(PYX_ID(native_layer)) = native_layer;
    self.attr(PYX_ID(meta)) = d.LayerMeta();
    self.attr(PYX_ID(model)) = py::none();
}

py::object base_absorb_native(py::object self, py::object other) {
    // The classes are compared by identity, so an instance of a subclass does not count as the
    // same type; a mismatch fails through pyx::check with both class names.
    py::handle mine = py::type::of(self), theirs = py::type::of(other);
    if (!mine.is(theirs))
        pyx::check(false, "Cannot absorb native, layer " + class_name(mine) + " should be of same type " +
                              class_name(theirs));
    // Only the native layer and the meta entries native_parent and native_id are taken over; the
    // rest of self's meta, its parent included, is kept. Both entries must be present in other's
    // meta, or meta_getitem raises KeyError.
    py::object other_meta = other.attr(PYX_ID(meta));
    self.attr(PYX_ID(native_layer)) = other.attr(PYX_ID(native_layer));
    py::object meta = self.attr(PYX_ID(meta));
    meta["native_parent"] = other_meta["native_parent"];
    meta["native_id"] = other_meta["native_id"];
    return self;
}

py::object define_base_layer(py::module_ &m, const Deps &d) {
    pyx::ClassBuilder layer(m, "BaseLayer", pyx::bases(d.ABC));
    def_weak_attribute(layer, "model", d.WeakLink, "The model whose layer tree holds this layer (held weakly), or None.");
    return layer
        .doc("Base class for the layers that the engine's model parser produces.")
        .def("__init__", [&d](py::object self, py::object native_layer) { base_layer_init(d, self, native_layer); },
             "native_layer"_a, "A layer standing for `native_layer`, not yet placed.")
        .def("absorb_native", &base_absorb_native, "other"_a,
             "Makes this layer stand for the native layer of `other`, a layer of exactly the same class.")
        .def("__quantized__", [](py::object) { return py::none(); },
             "The QuantizationStub of a quantized layer, None for a layer that is not quantized.")
        .def("kvorx_format", [](py::object) { return pyx::not_implemented(); },
             "The layer's description in the kvorx runtime format; NotImplemented for a layer without one.")
        .def("flat_view", [](py::object self) {
            // A single layer flattens to a one-element list holding itself.
            py::list out;
            out.append(self);
            return out;
        }, "A list holding this layer alone.")
        .def_classmethod("_build_native", [](py::object cls, py::args, py::kwargs) -> py::object {
            // This is the default for every layer class that does not override _build_native, so
            // build on such a class fails with TypeError naming the class.
            raise_fmt(PyExc_TypeError, "Layer type <{}> does not know how to construct a corresponding native layer",
                      cls.attr("__name__"));
        }, "A new native layer built from the arguments; a layer class that cannot build one raises TypeError.")
        .def_classmethod("_build_init", [](py::object cls, py::object native_layer) { return cls(native_layer); },
                         "native_layer"_a, "A new layer of this class standing for `native_layer`.")
        .def_classmethod("build", [](py::object cls, py::args args, py::kwargs kwargs) {
            // build splits construction into two overridable steps: _build_native makes the
            // framework object from the arguments, and _build_init wraps it, by default through
            // cls(native_layer).
            py::object native = cls.attr("_build_native")(*args, **py::dict(kwargs));
            return cls.attr("_build_init")(native);
        }, "A new layer of this class around a native layer built from the arguments.")
        .def("__repr__", [](py::object self) {
            return py::str("<{}{}>").format(is_quantized(self) ? "Q" : "", type_name(self));
        }, "<ClassName>, with a Q before the name when the layer is quantized.")
        .finalize();
}

py::object simple_build_native(const Deps &d, py::object cls, py::kwargs kwargs) {
    py::object native_cls = cls.attr("native_layer_cls");
    // native_map is read only when native_layer_cls is set. When the class is NotImplemented, map
    // takes that same NotImplemented, so the check below handles both missing cases alike.
    py::object map = native_cls.ptr() == Py_NotImplemented ? native_cls : cls.attr("native_map");
    // With either attribute left as NotImplemented, BaseLayer._build_native runs and raises
    // TypeError naming cls; the keywords are not passed on because that method only reports the
    // error.
    if (map.ptr() == Py_NotImplemented) return pyx::super(d.SimpleLayer, cls).attr("_build_native")();
    py::set unknown;
    // Every key that native_map lacks is gathered first, so the error lists all unknown keys at
    // once, for example {'bogus', 'typo'}, and nothing is built.
    for (auto item : kwargs)
        if (!map.contains(item.first)) unknown.add(item.first);
    if (py::len(unknown) > 0)
        pyx::raise(PyExc_TypeError, text(py::str("Unknown params given at construction of <{}>: {}")
                                             .format(cls.attr("__name__"), unknown)));
    py::dict native_kwargs;
    // Each neutral keyword is renamed to the framework keyword that native_map gives. For example,
    // with native_map {"in_dimensions": "in_features"}, build(in_dimensions=4) calls
    // native_layer_cls(in_features=4).
    for (auto item : kwargs) native_kwargs[map[item.first]] = item.second;
    return native_cls(**native_kwargs);
}

// Turns the abstract property `name` of `cls`, when it still is one, into a
// property that reads and writes the native layer's attribute that native_map
// gives for it.
void define_mapped_property(const Deps &d, py::object cls, py::object name) {
    py::object abstract = cls.attr("__abstractmethods__");
    // Only names still listed in __abstractmethods__ are replaced, so a property that the subclass
    // already implemented concretely is kept.
    if (!abstract.contains(name)) return;
    // The getter hands `name` to _get_native_x, which is looked up on the layer at each access, so
    // a subclass override of it is honoured.
    py::cpp_function getter([name](py::object layer) { return pyx::call_method(layer, PYX_ID(_get_native_x), name); },
                            "self"_a, "The native layer's attribute that native_map names.");
    py::cpp_function setter([name](py::object layer, py::object value) {
        pyx::call_method(layer, PYX_ID(_set_native_x), name, value);
    }, "self"_a, "value"_a);
    py::setattr(cls, name, d.property(getter, setter));
    // __abstractmethods__ is a frozenset that is not recomputed after class creation, so the name
    // is removed by storing a new set without it. Otherwise ABC would keep refusing to instantiate
    // the class.
    py::set rest;
    for (py::handle n : abstract)
        if (!equal(n, name)) rest.add(n);
    cls.attr("__abstractmethods__") = d.frozenset(rest);
}

py::object define_simple_layer(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "SimpleLayer", pyx::bases(d.BaseLayer))
        .doc("Getters and setters from the neutral layer to the native layer are generated from native_map, and a "
             "native layer can be built from the engine's code by passing keywords that are mapped from their "
             "neutral names to their framework names. Works only when native_layer_cls and native_map are both "
             "supplied.")
        .attr("native_layer_cls", pyx::not_implemented())
        .attr("native_map", pyx::not_implemented())
        .def_classmethod("_build_native", [&d](py::object cls, py::kwargs kwargs) {
            // Only keyword arguments are accepted, because each one has to be renamed through
            // native_map.
            return simple_build_native(d, cls, kwargs);
        }, "A native_layer_cls built from neutral keyword arguments renamed through native_map.")
        .def_classmethod("build", [](py::object cls, py::kwargs kwargs) {
            // This overrides BaseLayer.build to take keywords only, matching _build_native.
            py::object native = cls.attr("_build_native")(**py::dict(kwargs));
            return cls.attr("_build_init")(native);
        }, "A new layer of this class around a native layer built from neutral keyword arguments.")
        .def_classmethod("_define_abstract_property", [&d](py::object cls, py::object name) {
            define_mapped_property(d, cls, name);
        }, "name"_a, "Makes the abstract property `name` read and write the native attribute native_map names.")
        .def_classmethod("_define_all_mapped_properties", [](py::object cls) {
            // Iterating native_map yields its keys, the neutral names. Each goes through the
            // class's own _define_abstract_property, so a subclass may override that step.
            for (py::handle key : py::iter(cls.attr("native_map"))) cls.attr("_define_abstract_property")(key);
        }, "Makes every abstract property that native_map names read and write its native attribute.")
        .def("_get_native_x", [](py::object self, py::object name) {
            // native_map is read through the instance, so an instance attribute of that name would
            // shadow the class one; a name missing from the map raises KeyError.
            return py::getattr(self.attr(PYX_ID(native_layer)), self.attr(PYX_ID(native_map))[name]);
        }, "name"_a, "The native layer's attribute that native_map gives for `name`.")
        .def("_set_native_x", [](py::object self, py::object name, py::object value) {
            py::setattr(self.attr(PYX_ID(native_layer)), self.attr(PYX_ID(native_map))[name], value);
        }, "name"_a, "value"_a, "Sets the native layer's attribute that native_map gives for `name`.")
        .finalize();
}

py::object unknown_layer_repr(py::object self) {
    // info may be absent on an instance that skipped __init__, hence the default; a None info,
    // whether given or missing, falls back to the native layer's repr.
    py::object info = pyx::getattr_or(self, PYX_ID(info), Py_None);
    py::object shown = info.is_none() ? py::object(self.attr(PYX_ID(native_layer))) : info;
    return py::str("<{}[{}]>").format(type_name(self), py::repr(shown));
}

py::object define_unknown_layer(py::module_ &m, const Deps &d) {
    return pyx::ClassBuilder(m, "UnknownLayer", pyx::bases(d.BaseLayer))
        .doc("A native layer that none of the engine's layer abstractions describes.")
        .def("__init__", [&d](py::object self, py::object native_layer, py::object info) {
            // BaseLayer's initialisation runs first, so native_layer, meta and model are set
            // before info.
            pyx::super(d.UnknownLayer, self).attr("__init__")(native_layer);
            self.attr(PYX_ID(info)) = info;
        }, "native_layer"_a, "info"_a = py::none(), "A layer standing for `native_layer`, with what is known of it.")
        .def("absorb_native", [&d](py::object self, py::object other) {
            // BaseLayer.absorb_native has already checked that both layers are of exactly the same
            // class; other's info is copied after its native layer is taken.
            py::object layer = pyx::super(d.UnknownLayer, self).attr("absorb_native")(other);
            layer.attr(PYX_ID(info)) = other.attr(PYX_ID(info));
            return layer;
        }, "other"_a, "As BaseLayer.absorb_native, taking `other`'s info too.")
        .def("__repr__", &unknown_layer_repr, "<ClassName[info]>, or the native layer's repr when there is no info.")
        .finalize();
}

void define_plain_layers(py::module_ &m, const Deps &d) {
    // Adds nothing to UnknownLayer but its own class, so graph-parser nodes can be told apart by
    // type.
    pyx::ClassBuilder(m, "GraphLayer", pyx::bases(d.UnknownLayer))
        .doc("A layer that only the graph parser knows (for example an addition node).")
        .finalize();
    // IdentityLayer leaves native_layer_cls and native_map as NotImplemented, so
    // IdentityLayer.build raises TypeError unless a subclass supplies both.
    pyx::ClassBuilder(m, "IdentityLayer", pyx::bases(d.SimpleLayer))
        .doc("A layer that does nothing and lets its input pass through.")
        .finalize();
}

py::object weights_bias_repr(const Deps &d, py::object self) {
    // The quantization check calls __quantized__ on every repr.
    const char *q = is_quantized(self) ? "Q" : "";
    std::string name = type_name(self);
    py::object shape = layer_weights_shape(self);
    // A shape is converted to a tuple so it prints like (16, 3, 3, 3), whatever sequence type
    // layer_weights_shape returns; a None shape prints as None.
    if (!shape.is_none()) shape = d.tuple(shape);
    return py::str("<{}{} {}>").format(q, name, py::str(shape));
}

py::object define_weights_bias_layer(py::module_ &m, const Deps &d) {
    pyx::ClassBuilder wb(m, "BaseWeightsBiasLayer", pyx::bases(d.SimpleLayer));
    wb.doc("Base class for layers with weights and biases.")
        .def("__repr__", [&d](py::object self) { return weights_bias_repr(d, self); },
             "<ClassName weights-shape>, with a Q before the name when the layer is quantized.")
        .def("to_cpu", [](py::object) { return py::none(); }, pyx::abstract,
             "Must move the layer's data to CPU memory.");
    abstract_rw(wb, "weights", "Must give and set the weight tensor.");
    abstract_rw(wb, "bias", "Must give and set the bias tensor, None for a layer without a bias.");
    // use_bias reads the bias property, so it follows whatever the subclass returns; with the
    // placeholder bias it is False.
    wb.def_property_readonly("use_bias", [](py::object self) { return !self.attr(PYX_ID(bias)).is_none(); },
                             "Whether the layer has a bias.")
        .def("norm", [](py::object, py::object) { return py::none(); }, "n"_a, pyx::abstract,
             "Must return a 1-D numpy array: the ln-norm of each output channel's weights.");
    return wb.finalize();
}

bool is_fully_pointwise(const Deps &d, py::object self) {
    // DIM sets how many entries int_to_tuple produces. For example, Convolution2D with kernel_size
    // 1, stride 1 and padding 0 widens each to two entries and gives true, while kernel_size (1,
    // 3) gives false.
    py::object dim = self.attr(PYX_ID(DIM));
    bool k = all_equal(d.int_to_tuple(self.attr(PYX_ID(kernel_size)), "n"_a = dim), 1);
    bool s = all_equal(d.int_to_tuple(self.attr(PYX_ID(stride)), "n"_a = dim), 1);
    bool p = all_equal(d.int_to_tuple(self.attr(PYX_ID(padding)), "n"_a = dim), 0);
    // All three checks run before they are combined, so each attribute is read and widened even
    // when an earlier one has already failed.
    return k && s && p;
}

py::object convolution_kvorx_format(py::object self) {
    // A quantized layer delegates its whole description to its stub. The stub's result must hold a
    // 'quant_type' entry that is neither None nor NotImplemented; a missing entry raises from the
    // lookup itself.
    py::object stub = pyx::call_method(self, PYX_ID(__quantized__));
    if (!stub.is_none()) {
        py::object desc = pyx::call_method(stub, PYX_ID(kvorx_format));
        py::object qt = desc["quant_type"];
        if (equal(qt, py::none()) || equal(qt, pyx::not_implemented()))
            pyx::check(false, "a quantized layer needs a 'quant_type'");
        return desc;
    }
    py::dict desc;
    // layer_type is the class name of the native layer, that is, the framework's own class.
    desc["layer_type"] = type_name(self.attr(PYX_ID(native_layer)));
    desc["in_channels"] = self.attr(PYX_ID(in_channels));
    desc["out_channels"] = self.attr(PYX_ID(out_channels));
    desc["kernels"] = self.attr(PYX_ID(kernel_size));
    // An unquantized layer is described with 32 activation bits and 32 weight bits and a None
    // quant_type, which is exactly the value the quantized branch rejects.
    desc["quant_a_bits"] = 32;
    desc["quant_w_bits"] = 32;
    desc["quant_type"] = py::none();
    return desc;
}

py::object define_convolution(py::module_ &m, const Deps &d) {
    struct Geometry {
        const char *name, *doc;
    };
    // The seven geometry names become abstract read-write properties in table order; a framework
    // subclass implements them, for example through native_map, since the base class derives from
    // SimpleLayer.
    static constexpr Geometry kGeometry[] = {
        {"in_channels", "Must give and set the number of input channels."},
        {"out_channels", "Must give and set the number of output channels."},
        {"kernel_size", "Must give and set the kernel size (an int or one per spatial dimension)."},
        {"stride", "Must give and set the stride (an int or one per spatial dimension)."},
        {"padding", "Must give and set the padding (an int or one per spatial dimension)."},
        {"dilation", "Must give and set the dilation (an int or one per spatial dimension)."},
        {"groups", "Must give and set the number of groups."},
    };
    pyx::ClassBuilder conv(m, "BaseConvolution", pyx::bases(d.BaseWeightsBiasLayer));
    // DIM 0 on the base class; the leaf classes set 1 to 3.
    conv.doc("Base class for a convolutional layer.").attr("DIM", py::int_(0));
    for (const auto &g : kGeometry) abstract_rw(conv, g.name, g.doc);
    conv.def("is_fully_pointwise", [&d](py::object self) { return is_fully_pointwise(d, self); },
             "Whether kernel and stride are 1 and padding 0 in every spatial dimension.")
        .def("kvorx_format", &convolution_kvorx_format,
             "The kvorx description of the layer, or its quantization stub's when the layer is quantized.");
    return conv.finalize();
}

// The number of spatial dimensions a layer class declares in DIM.
py::ssize_t spatial_dimensions(py::handle layer) {
    // The attribute is named in both error messages, for example "Convolution2D.DIM".
    const std::string what = type_name(layer) + ".DIM";
    const auto dim = int_arg<py::ssize_t>(layer.attr(PYX_ID(DIM)), what, false);
    // A negative DIM would give a negative tuple size, so it raises ValueError instead.
    if (dim < 0)
        pyx::raise(PyExc_ValueError, what + " must be a number of spatial dimensions (0 or more), not " +
                                         std::to_string(dim));
    return dim;
}

py::tuple no_output_padding(py::object self) {
    const py::ssize_t dim = spatial_dimensions(self);
    // One zero per spatial dimension: DIM 2 gives (0, 0), and the DIM 0 inherited from
    // BaseConvolution gives ().
    py::tuple zeros(static_cast<size_t>(dim));
    for (size_t i = 0; i < static_cast<size_t>(dim); ++i) zeros[i] = py::int_(0);
    return zeros;
}

void define_convolution_leaves(py::module_ &m, const Deps &d) {
    py::object Fwd = pyx::ClassBuilder(m, "BaseForwardConvolution", pyx::bases(d.BaseConvolution))
                         .doc("Base class for a forward (not transposed) convolution layer.")
                         .finalize();
    // The forward leaves differ only in DIM, which sets how many entries the per-dimension
    // settings widen to.
    leaf_class(m, "Convolution1D", Fwd, 1, "A convolution over one spatial dimension.");
    leaf_class(m, "Convolution2D", Fwd, 2, "A convolution over two spatial dimensions.");
    leaf_class(m, "Convolution3D", Fwd, 3, "A convolution over three spatial dimensions.");
    // output_padding widens a transposed layer's output (it settles which of the input
    // sizes a strided forward convolution folds together the layer inverts), so a
    // replacement that drops it gives another output shape. It reads zeros here, the
    // value of a framework whose transposed layers have no such setting; a framework
    // that has one maps it and overrides this.
    py::object Tr = pyx::ClassBuilder(m, "BaseTransposedConvolution", pyx::bases(d.BaseConvolution))
                        .doc("Base class for a transposed convolution layer (its weights hold input channels first).")
                        .def_property_readonly("output_padding", &no_output_padding,
                                               "The extra size of the output in each spatial dimension: zeros "
                                               "unless overridden.")
                        .finalize();
    // The transposed leaves also differ only in DIM, which here also sets the length of
    // output_padding.
    leaf_class(m, "ConvolutionTranspose1D", Tr, 1, "A transposed convolution over one spatial dimension.");
    leaf_class(m, "ConvolutionTranspose2D", Tr, 2, "A transposed convolution over two spatial dimensions.");
    leaf_class(m, "ConvolutionTranspose3D", Tr, 3, "A transposed convolution over three spatial dimensions.");
}

py::object define_batch_norm(py::module_ &m, const Deps &d) {
    pyx::ClassBuilder bn(m, "BaseBatchNorm", pyx::bases(d.BaseWeightsBiasLayer));
    // DIM is 0 here as well; the BatchNorm leaves set 1 to 3.
    bn.doc("Base class for a batch normalization layer.").attr("DIM", py::int_(0));
    abstract_rw(bn, "dimensions", "Must give and set the size of the axis that is normalized.");
    abstract_rw(bn, "running_var", "Must give and set the running variance.");
    abstract_rw(bn, "running_mean", "Must give and set the running mean.");
    abstract_rw(bn, "eps", "Must give and set the epsilon added to the variance.");
    // This concrete method replaces BaseWeightsBiasLayer's abstract norm, so batch-norm subclasses
    // need not define it, and every call raises.
    bn.def("norm", [](py::object, py::object) -> py::object {
        pyx::raise(PyExc_RuntimeError, "'norm' has no meaning for batch normalization layer");
    }, "n"_a, "Always raises RuntimeError: a batch normalization has no channel norm.");
    return bn.finalize();
}

void define_batch_norm_leaves(py::module_ &m, const Deps &d) {
    leaf_class(m, "BatchNorm1D", d.BaseBatchNorm, 1, "A batch normalization of (batch, channels[, length]) inputs.");
    leaf_class(m, "BatchNorm2D", d.BaseBatchNorm, 2, "A batch normalization of images.");
    leaf_class(m, "BatchNorm3D", d.BaseBatchNorm, 3, "A batch normalization of volumes.");
}

void define_linear(py::module_ &m, const Deps &d) {
    // Neither Linear nor any of its bases sets DIM, so spatial_dimensions cannot be used on it.
    pyx::ClassBuilder linear(m, "Linear", pyx::bases(d.BaseWeightsBiasLayer));
    linear.doc("Base class for a linear layer.");
    abstract_rw(linear, "in_dimensions", "Must give and set the input size.");
    abstract_rw(linear, "out_dimensions", "Must give and set the output size.");
    linear.finalize();
}

// ---------------------------------------------------------- quantization

py::object stub_repr(py::object self) {
    // getattr_or with None keeps repr working on a stub whose __init__ did not run; a missing name
    // or layer prints as "None".
    return py::str("QStub[{}]({})")
        .format(py::str(pyx::getattr_or(self, PYX_ID(name), Py_None)),
                py::str(pyx::getattr_or(self, PYX_ID(_layer), Py_None)));
}

void define_quantization_stub(py::module_ &m, const Deps &d) {
    pyx::ClassBuilder stub(m, "QuantizationStub", pyx::bases(d.ABC));
    stub.doc("Stub returned when a layer is a quantized version of itself (layer.__quantized__() returns it); "
             "defines the few abstract operations the engine wants to know about a quantized layer.")
        .def("__init__", [](py::object self, py::object layer, py::object name) {
            // The layer is stored under _layer, the attribute stub_repr shows.
            self.attr(PYX_ID(_layer)) = layer;
            self.attr(PYX_ID(name)) = name;
        }, "layer"_a, "name"_a = py::none(), "The stub of quantized `layer`, optionally named.")
        .def("prepare_for_export", [](py::object) { return py::none(); }, pyx::abstract,
             "Must prepare the quantized layer for export.");
    abstract_ro(stub, "weights_nbits", "Must give the number of bits of the weights.");
    abstract_ro(stub, "activations_nbits", "Must give the number of bits of the activations.");
    stub.def("kvorx_format", [](py::object) { return py::none(); }, pyx::abstract,
             "Must return the kvorx description of the quantized layer, with its 'quant_type'.")
        .def("__repr__", &stub_repr, "QStub[name](layer).")
        .finalize();
}

py::object quantization_stub_of(py::object layer) {
    py::object stub = pyx::call_method(layer, PYX_ID(__quantized__));
    // A layer whose __quantized__() gives None raises RuntimeError here instead of returning None,
    // so callers can call stub methods on the result directly.
    if (stub.is_none()) raise_fmt(PyExc_RuntimeError, "Layer {} is not quantized", layer);
    return stub;
}

// ----------------------------------------------------- module functions

void define_isquantized(py::module_ &m) {
    pyx::def_function(m, "isquantized", [](py::object layer) { return is_quantized(layer); }, "layer"_a,
                      "Whether `layer.__quantized__()` gives anything other than None.");
}

void define_abstract_properties_decorator(py::module_ &m) {
    pyx::def_function(m, "define_abstract_properties", [](py::object cls) {
        // Requires cls to define _define_all_mapped_properties, which SimpleLayer and its
        // subclasses do; returning cls lets the function be applied as
        // @define_abstract_properties.
        cls.attr("_define_all_mapped_properties")();
        return cls;
    }, "cls"_a, "Class decorator: makes every abstract property that `cls.native_map` names a working property.");
}

void define_quantization_functions(py::module_ &m) {
    pyx::def_function(m, "get_quantization_stub", &quantization_stub_of, "layer"_a,
                      "The QuantizationStub of `layer`; RuntimeError when the layer is not quantized.");
    pyx::def_function(m, "prepare_quantization_export", [](py::object layer) {
        // The stub is resolved first, so an unquantized layer raises before prepare_for_export is
        // reached.
        pyx::call_method(quantization_stub_of(layer), PYX_ID(prepare_for_export));
    }, "layer"_a, "Prepares quantized `layer` for export; RuntimeError when the layer is not quantized.");
}

} // namespace

PYBIND11_MODULE(network, m) {
    // Never destroyed: its Python references must not be released after the interpreter is gone.
    Deps &deps = *new Deps;
    // Imports come first: define_loop_optimizer reads d.Device while defining its default
    // argument.
    load_deps(m, deps);
    define_network(m, deps);
    define_loop_optimizer(m, deps);
    define_factories(m, deps);
    // Each class slot is stored right after its definition and before any later define_* uses it
    // as a base; for example, define_simple_layer needs deps.BaseLayer, and define_convolution
    // needs deps.BaseWeightsBiasLayer.
    deps.WeakLink = define_weak_link(m, deps);
    deps.LayerMeta = define_layer_meta(m, deps);
    // BaseLayer.__init__ creates a d.LayerMeta for every layer, so the meta class has to be
    // defined before any layer can be built.
    deps.BaseLayer = define_base_layer(m, deps);
    define_isquantized(m);
    deps.SimpleLayer = define_simple_layer(m, deps);
    define_abstract_properties_decorator(m);
    deps.UnknownLayer = define_unknown_layer(m, deps);
    define_plain_layers(m, deps);
    deps.BaseWeightsBiasLayer = define_weights_bias_layer(m, deps);
    // define_convolution_leaves and define_batch_norm_leaves read the base class slot set on the
    // line just before them.
    deps.BaseConvolution = define_convolution(m, deps);
    define_convolution_leaves(m, deps);
    deps.BaseBatchNorm = define_batch_norm(m, deps);
    define_batch_norm_leaves(m, deps);
    define_linear(m, deps);
    define_quantization_stub(m, deps);
    define_quantization_functions(m);
}
