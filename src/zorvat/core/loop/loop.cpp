// The framework-neutral training loop: epochs over the batches of one main split,
// every step published as an event to the loop's extensions, and the loop's side
// of checkpointing.
#include "zorvat/support/module.hpp"
#include "zorvat/support/object_access.hpp"
#include "zorvat/support/state_digest.hpp"

#include <string>
#include <vector>

namespace {
namespace py = pybind11;
using namespace pybind11::literals;

using zorvat::instance_dict;
using zorvat::truthy;

// Digest of the weights the loop starts from. A checkpoint is written mid-run
// (after the weights moved) and read by a fresh loop built from the starting
// weights, so the signature must name the start, not the present.
py::object starting_weights_digest(py::handle loop) {
    py::object known = pyx::getattr_or(loop, PYX_ID(_weights_digest), Py_None);
    if (!known.is_none()) return known;
    return py::str(zorvat::native_state_digest(
        pyx::call_method(loop.attr(PYX_ID(model)), PYX_ID(dump_native_info))));
}

void publish(py::handle loop, const char *event) {
    pyx::call_method(loop.attr(PYX_ID(event_publisher)), PYX_ID(publish), py::str(event));
}

// Which selector get_extension / pop_extension use, and the extensions it picks.
struct Selection {
    enum class By { name, instance_type, obj } by;
    std::vector<size_t> positions;
};

Selection select_extensions(py::handle self, py::handle name, py::handle instance_type, py::handle obj) {
    Selection sel;
    if (truthy(name)) sel.by = Selection::By::name;
    else if (truthy(instance_type)) sel.by = Selection::By::instance_type;
    else if (truthy(obj)) sel.by = Selection::By::obj;
    else pyx::raise(PyExc_RuntimeError, "One of 'name', 'instance_type' or 'obj' has to be defined");
    py::list extensions = self.attr(PYX_ID(_extensions));
    for (size_t i = 0; i < extensions.size(); ++i) {
        py::handle ext = extensions[i];
        bool match = false;
        switch (sel.by) {
        case Selection::By::name: match = py::object(ext.attr(PYX_ID(name))).equal(name); break;
        case Selection::By::instance_type: {
            int r = PyObject_IsInstance(ext.ptr(), instance_type.ptr());
            if (r < 0) throw py::error_already_set();
            match = r == 1;
            break;
        }
        case Selection::By::obj: match = ext.is(obj); break;
        }
        if (match) sel.positions.push_back(i);
    }
    if (sel.positions.size() > 1) {
        std::string what;
        switch (sel.by) {
        case Selection::By::name: what = "named " + std::string(py::str(name)); break;
        case Selection::By::instance_type:
            what = "of instance " + std::string(py::str(instance_type.attr("__name__")));
            break;
        case Selection::By::obj: what = "identical to " + std::string(py::repr(obj)); break;
        }
        pyx::raise(PyExc_ValueError, "Found more than one extension " + what);
    }
    return sel;
}

} // namespace

PYBIND11_MODULE(loop, m) {
    py::object pubsub = py::module_::import("zorvat.core.loop.loop_pubsub");
    py::object console_log = py::module_::import("zorvat.console_log");
    py::object tools = py::module_::import("zorvat.core.tools");
    py::object Device = py::module_::import("halvorin.profiler").attr("Device");
    py::object cast_list = tools.attr("cast_list");
    py::object logger = console_log.attr("getLogger")(m.attr("__name__"));
    m.attr("logger") = logger;

    // The state records, messages and events belong to the loop; they are
    // defined by loop_pubsub, which loads first.
    for (const char *name : {"StateRecord", "TrainingLoopState", "StateMessage", "TrainingLoopEvent",
                             "_StateMessageTuple", "_TrainingLoopEventTuple", "_empty_record",
                             "TrainingLoopReturnValue"})
        m.attr(name) = pubsub.attr(name);
    py::object EventPublisher = pubsub.attr("EventPublisher");
    py::object PublisherExtension = pubsub.attr("PublisherExtension");
    py::object TrainingLoopState = pubsub.attr("TrainingLoopState");
    py::object TrainingLoopReturnValue = pubsub.attr("TrainingLoopReturnValue");

    // ------------------------------------------------------------ TrainingStep
    pyx::ClassBuilder step_b(m, "TrainingStep");
    step_b.doc("What the optimizer gets for one batch: the loss function, the native model and the batch.")
        .attr("__slots__", py::make_tuple("loss_function", "model", "batch", "loss_dict"))
        .def("__init__", [](py::object self, py::object loss_function, py::object model, py::object batch) {
            self.attr(PYX_ID(loss_function)) = loss_function;
            self.attr(PYX_ID(model)) = model;
            self.attr(PYX_ID(batch)) = batch;
            self.attr(PYX_ID(loss_dict)) = py::none();
        }, "loss_function"_a, "model"_a, "batch"_a)
        .def("compute", [](py::object self) {
            py::object result = self.attr(PYX_ID(loss_function))(self.attr(PYX_ID(model)), self.attr(PYX_ID(batch)));
            py::object loss;
            py::object loss_dict;
            if (PyDict_Check(result.ptr())) {
                // A "__loss__" left from an earlier call is a total, not a part:
                // adding it in would count the parts twice.
                loss = py::int_(0);
                py::list values;
                for (auto item : py::reinterpret_borrow<py::dict>(result)) {
                    if (PyUnicode_Check(item.first.ptr()) && std::string(py::str(item.first)) == "__loss__") continue;
                    values.append(item.second);
                }
                for (py::handle v : values) {
                    PyObject *sum = PyNumber_Add(loss.ptr(), v.ptr());
                    if (!sum) throw py::error_already_set();
                    loss = py::reinterpret_steal<py::object>(sum);
                }
                if (PyObject_SetItem(result.ptr(), py::str("__loss__").ptr(), loss.ptr()) < 0)
                    throw py::error_already_set();
                loss_dict = result;
            } else {
                loss = result;
                py::dict d;
                d["__loss__"] = loss;
                loss_dict = d;
            }
            self.attr(PYX_ID(loss_dict)) = loss_dict;
            return loss;
        });
    py::object TrainingStep = step_b.finalize();

    // ------------------------------------------------------------ TrainingLoop
    pyx::ClassBuilder loop_b(m, "TrainingLoop");
    loop_b.doc("Epochs over the batches of a main data split; every step is an event for the loop's extensions.")
        .def("__init__", [cast_list, EventPublisher, PublisherExtension, TrainingLoopState](
                 py::object self, py::object data_splits, py::object model, py::object loss_function,
                 py::object optimizer, py::object main_split, py::object device, py::object extensions) {
            self.attr(PYX_ID(data_splits)) = data_splits;
            self.attr(PYX_ID(_main_split)) = main_split;
            self.attr(PYX_ID(device)) = device;
            self.attr(PYX_ID(model)) = model;
            self.attr(PYX_ID(loss_function)) = loss_function;
            self.attr(PYX_ID(optimizer)) = optimizer;
            self.attr(PYX_ID(_extensions)) = py::list();
            for (py::handle ext : cast_list(extensions)) pyx::call_method(self, PYX_ID(add_extension), ext);
            py::object events = EventPublisher();
            events.attr(PYX_ID(main_loop)) = self;
            self.attr(PYX_ID(event_publisher)) = events;
            py::object rvp = PublisherExtension("publish_behavior"_a = "only_sub");
            rvp.attr(PYX_ID(main_loop)) = self;
            self.attr(PYX_ID(return_value_publisher)) = rvp;
            self.attr(PYX_ID(state)) = TrainingLoopState();
            self.attr(PYX_ID(reloading)) = false;
            self.attr(PYX_ID(corrupted)) = false;
        }, "data_splits"_a, "model"_a, "loss_function"_a, "optimizer"_a, "main_split"_a = "train",
             "device"_a = Device.attr("CPU"), "extensions"_a = py::none())
        .def_property_readonly("epochs", [](py::object self) { return self.attr(PYX_ID(state)).attr(PYX_ID(epochs)); })
        .def_property_readonly("iterations", [](py::object self) {
            return self.attr(PYX_ID(state)).attr(PYX_ID(iterations));
        })
        .def_property_readonly("current_epoch_nb", [](py::object self) {
            return py::int_(self.attr(PYX_ID(epochs))) - py::int_(1);
        })
        .def_property_readonly("current_iteration_nb", [](py::object self) {
            return py::int_(self.attr(PYX_ID(iterations))) - py::int_(1);
        })
        .def_property_readonly("main_split", [](py::object self) -> py::object {
            return self.attr(PYX_ID(data_splits))[self.attr(PYX_ID(_main_split))];
        })
        .def("loop", [logger, TrainingStep, TrainingLoopReturnValue](py::object self) -> py::object {
            if (pyx::getattr_or(self, PYX_ID(_weights_digest), Py_None).is_none() &&
                py::hasattr(self.attr(PYX_ID(model)), "dump_native_info"))
                self.attr(PYX_ID(_weights_digest)) = starting_weights_digest(self);
            if (truthy(self.attr(PYX_ID(corrupted))))
                logger.attr("warning")("This loop is marked as corrupted and it is being ran!");
            if (truthy(self.attr(PYX_ID(reloading)))) {
                logger.attr("debug")("Training loop reloading");
                publish(self, "at_reloading");
            } else {
                logger.attr("debug")("Training loop starting");
                // By position over the live list: a setup may add a companion.
                py::list extensions = self.attr(PYX_ID(_extensions));
                for (size_t i = 0; i < extensions.size(); ++i) pyx::call_method(extensions[i], PYX_ID(setup));
                publish(self, "before_training");
            }
            py::object key = self.attr(PYX_ID(_main_split));
            int has = PySequence_Contains(self.attr(PYX_ID(data_splits)).ptr(), key.ptr());
            if (has < 0) throw py::error_already_set();
            if (!has)
                pyx::raise(PyExc_KeyError,
                           "'data_splits' dictionary does not contain main loop split key given as '" +
                               std::string(py::str(key)) + "'");
            while (!truthy(self.attr(PYX_ID(state)).attr(PYX_ID(finished)))) {
                pyx::call_method(self.attr(PYX_ID(state)), PYX_ID(new_epoch));
                publish(self, "before_epoch");
                for (py::handle batch : self.attr(PYX_ID(main_split))) {
                    py::object state = self.attr(PYX_ID(state));
                    pyx::call_method(state, PYX_ID(new_batch), batch);
                    publish(self, "before_iteration");
                    py::object step = TrainingStep(self.attr(PYX_ID(loss_function)),
                                                   self.attr(PYX_ID(model)).attr(PYX_ID(native_model)),
                                                   state.attr(PYX_ID(current_batch)));
                    pyx::call_method(self.attr(PYX_ID(optimizer)), PYX_ID(optimize_step), step);
                    state.attr(PYX_ID(loss_dict)) = step.attr(PYX_ID(loss_dict));
                    publish(self, "after_iteration");
                    if (truthy(self.attr(PYX_ID(state)).attr(PYX_ID(finished)))) break;
                }
                publish(self, "after_epoch");
            }
            publish(self, "after_training");
            py::object rvp = self.attr(PYX_ID(return_value_publisher));
            py::object rv = pyx::call_method(TrainingLoopReturnValue(), PYX_ID(update), rvp, self.attr(PYX_ID(model)));
            pyx::call_method(rvp, PYX_ID(publish), rv);
            return rv.attr(PYX_ID(rval));
        })
        .def("add_extension", [](py::object self, py::object extension) {
            extension.attr(PYX_ID(main_loop)) = self;
            self.attr(PYX_ID(_extensions)).attr("append")(extension);
        }, "extension"_a)
        .def("extensions", [](py::object self) { return py::iter(self.attr(PYX_ID(_extensions))); })
        .def("get_extension", [](py::object self, py::object name, py::object instance_type, py::object obj,
                                 py::object unfound) -> py::object {
            Selection sel = select_extensions(self, name, instance_type, obj);
            if (sel.positions.empty()) return unfound;
            return self.attr(PYX_ID(_extensions))[py::int_(sel.positions[0])];
        }, "name"_a = py::none(), "instance_type"_a = py::none(), "obj"_a = py::none(), "unfound"_a = py::none())
        .def("pop_extension", [](py::object self, py::object name, py::object instance_type, py::object obj,
                                 py::object unfound) -> py::object {
            Selection sel = select_extensions(self, name, instance_type, obj);
            if (sel.positions.empty()) return unfound;
            return self.attr(PYX_ID(_extensions)).attr("pop")(sel.positions[0]);
        }, "name"_a = py::none(), "instance_type"_a = py::none(), "obj"_a = py::none(), "unfound"_a = py::none())
        .def("change_main_split", [logger](py::object self, py::object new_split, py::object new_split_name) {
            std::string message = "Changing loop main split";
            if (!new_split_name.is_none()) {
                message += " from " + std::string(py::str(self.attr(PYX_ID(_main_split)))) + " to " +
                           std::string(py::str(new_split_name));
                self.attr(PYX_ID(_main_split)) = new_split_name;
            }
            logger.attr("debug")(message);
            py::object splits = self.attr(PYX_ID(data_splits));
            if (PyObject_SetItem(splits.ptr(), self.attr(PYX_ID(_main_split)).ptr(), new_split.ptr()) < 0)
                throw py::error_already_set();
        }, "new_split"_a, "new_split_name"_a = py::none())
        .def("get_timestamp", [](py::object self) {
            return "e" + std::string(py::str(self.attr(PYX_ID(current_epoch_nb)))) + "_i" +
                   std::string(py::str(self.attr(PYX_ID(current_iteration_nb))));
        })
        // ---- checkpointing
        .def("__checkpoint_hash__", [](py::object self) {
            py::object model = self.attr(PYX_ID(model));
            std::string sig = py::str(pyx::call_method(model, PYX_ID(checkpoint_hash)));
            // Same architecture is not same model: a fine-tune that starts from
            // other weights must never resume this loop.
            sig += "__" + std::string(py::str(starting_weights_digest(self)));
            py::object loader = self.attr(PYX_ID(data_splits))[self.attr(PYX_ID(_main_split))];
            sig += "__" + std::string(py::str(pyx::call_method(loader, PYX_ID(checkpoint_hash))));
            sig += "__" + std::string(py::str(pyx::call_method(self.attr(PYX_ID(optimizer)), PYX_ID(checkpoint_hash))));
            std::vector<std::pair<std::string, py::object>> hashed;
            for (py::handle ext : self.attr(PYX_ID(_extensions)))
                if (py::hasattr(ext, "__checkpoint_hash__"))
                    hashed.emplace_back(std::string(py::str(py::type::of(ext).attr("__name__"))),
                                        py::reinterpret_borrow<py::object>(ext));
            // Code-point order of UTF-8 text is byte order; stable keeps list order.
            std::stable_sort(hashed.begin(), hashed.end(),
                             [](const auto &a, const auto &b) { return a.first < b.first; });
            py::object text = py::str(sig);
            for (auto &[cls_name, ext] : hashed) {
                PyObject *joined = PyNumber_Add(py::str(text + py::str("__")).ptr(),
                                                pyx::call_method(ext, PYX_ID(__checkpoint_hash__)).ptr());
                if (!joined) throw py::error_already_set();
                text = py::reinterpret_steal<py::object>(joined);
            }
            return text;
        })
        .def("__checkpoint_dump__", [](py::object self) {
            py::dict dumped;
            dumped["model"] = pyx::call_method(self.attr(PYX_ID(model)), PYX_ID(dump_native_info));
            py::dict splits;
            py::object data_splits = self.attr(PYX_ID(data_splits));
            for (py::handle key : data_splits)
                splits[key] = pyx::call_method(data_splits[key], PYX_ID(dump_native_info));
            dumped["data_splits"] = splits;
            dumped["optimizer"] = pyx::call_method(self.attr(PYX_ID(optimizer)), PYX_ID(dump_native_info));
            return dumped;
        })
        .def("__checkpoint_load__", [](py::object self, py::object fresh_loop, py::object dumped_state) {
            fresh_loop.attr(PYX_ID(corrupted)) = true;
            self.attr(PYX_ID(model)) =
                pyx::call_method(fresh_loop.attr(PYX_ID(model)), PYX_ID(load_native_info), dumped_state["model"]);
            py::dict splits;
            py::object fresh_splits = fresh_loop.attr(PYX_ID(data_splits));
            py::object dumped_splits = dumped_state["data_splits"];
            for (py::handle key : fresh_splits)
                splits[key] = pyx::call_method(fresh_splits[key], PYX_ID(load_native_info), dumped_splits[key]);
            self.attr(PYX_ID(data_splits)) = splits;
            self.attr(PYX_ID(loss_function)) = fresh_loop.attr(PYX_ID(loss_function));
            self.attr(PYX_ID(optimizer)) = pyx::call_method(fresh_loop.attr(PYX_ID(optimizer)), PYX_ID(load_native_info),
                                                            dumped_state["optimizer"]);
            self.attr(PYX_ID(reloading)) = true;
        }, "fresh_loop"_a, "dumped_state"_a)
        .def("__getstate__", [](py::object self) {
            py::dict state = instance_dict(self).attr("copy")();
            for (const char *key : {"data_splits", "model", "loss_function", "optimizer"}) state.attr("pop")(key, py::none());
            return state;
        })
        .def("__setstate__", [](py::object self, py::object state) {
            if (PyObject_GenericSetDict(self.ptr(), state.ptr(), nullptr) < 0) throw py::error_already_set();
            for (py::handle ext : self.attr(PYX_ID(_extensions))) ext.attr(PYX_ID(main_loop)) = self;
            self.attr(PYX_ID(event_publisher)).attr(PYX_ID(main_loop)) = self;
            self.attr(PYX_ID(return_value_publisher)).attr(PYX_ID(main_loop)) = self;
        }, "state"_a);
    loop_b.finalize();
}
