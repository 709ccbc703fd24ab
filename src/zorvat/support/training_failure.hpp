// The one rule for a trained model that failed: its training met a metric or a
// loss that was not finite (the loop said so when it happened), or its weights
// are not finite. Everything that judges a trained model reads it here: the
// search steps and what they store, the configured and quantized trainings, the
// outside models, the second best and the verdict. A failed model is never the
// result, never "target met", and nothing a rerun takes up.
//
// What a failed training hands on is one rule too (`trained_by_the_rule`, which
// both trainers apply to every training they run): the model goes on with the
// weights it had before that training, never those of an earlier epoch of it,
// the failure noted on it. A search counts such a step as missing the target;
// the modes that hand back the model the user configured (custom, quantization)
// hand back that one, and the next fine-tuning or training never starts from
// NaN weights. The engine's loop looks at the weights after every epoch (one
// fused pass): weights that are not finite fail the training there, whatever
// its loss says; a user's loop is looked at when it returns.
//
// The training loop keeps why a training failed in the record of its run
// (the RunContext the loop is handed, whose methods alone write it), by the identity of
// the model it handed back and only while that model lives: the model itself,
// which may be a user's object, carries no mark. A note goes with the model
// wherever the run makes another from it (a trainer hands back a copy, the
// fine-tuned layers go back into the model, a configured model is cloned for its
// training), and a training that goes well after a failed one does not lift it:
// a fine-tuning is a training. Outside a run there is no record: a training is
// then judged by its weights alone.
#pragma once
#include "zorvat/support/finite_state.hpp"
#include "zorvat/support/run_context.hpp"

#include <string>

namespace zorvat {

/// Why the weights of a model fail it, as the console says it.
inline constexpr const char *kWeightsNotFinite = "its weights are not finite (NaN or infinity)";

/// What to lower when a training diverged, where the run `run` (a RunContext) sets it: the engine's own loop
/// takes its learning rate from 'full_trainer', a user's own loop from the argument set the user handed it.
/// Outside a run (None), the loop the process registered as its training source is the one that trains.
inline std::string divergence_advice(py::handle run) {
    return run_context::engine_loop_trains(run) ? "lower the learning rate ('lr' of the 'optimizer' in 'full_trainer')"
               : "lower the learning rate your training function reads from its argument set (the one your "
                 "ExternalTrainingLoop in 'external_training_loop' holds)";
}

/// Where a training the console announces takes its data and what marks it: the engine's own loop prints its
/// progress lines, a user's own loop prints what it prints.
inline std::string how_it_trains() {
    const bool own = truthy(py::module_::import("zorvat.training").attr("training_source_is_zorvat")());
    return own ? " on the \"train\" split (from \"Starting ... [0%]\" to \"Done ... [100%]\")"
               : " with your own training loop ('external_training_loop')";
}

/// Why a trained model failed, or nothing (an empty `why`).
struct TrainingFailure {
    std::string why;     // "its loss __loss__ became nan", ...
    bool said = false;   // the training said it on the console when it happened
    std::string what;    // the training that failed, where the record names it ("fine-tuning after operator 2")
    explicit operator bool() const { return !why.empty(); }
};

namespace detail {

/// None when the weights of `model` are finite (or it cannot show them), else a text naming those that are not
/// (the model's non_finite_weights: one fused pass over its state).
inline py::object non_finite_weights(py::handle model) {
    if (model.is_none()) return py::none();
    if (py::hasattr(model, "non_finite_weights")) return model.attr("non_finite_weights")();
    if (py::hasattr(model, "dump_native_info") && !model_is_finite(model)) return py::str("its weights");
    return py::none();
}

/// Whether the weights of `model` fail it; a model that cannot show its weights has none to judge.
inline bool weights_fail(py::handle model) { return !non_finite_weights(model).is_none(); }

} // namespace detail

/// The warning of a training whose weights were found not finite when it was judged: `opening` says which and
/// when ("The training stopped: after epoch 2 its weights are not finite"), `named` names them (from
/// non_finite_weights), and the advice says where the run `run` (a RunContext, or None) sets the learning rate.
inline std::string weights_failure_line(py::handle run, const std::string &opening, const std::string &named) {
    std::string line = opening + " (NaN or infinite values in " + named + "): the training diverged, or its "
                       "loss hides NaN values (as torch.nan_to_num does), and its model counts as failed; " +
                       divergence_advice(run);
    if (run_context::engine_loop_trains(run))
        line += ", or for a fine-tuning the one in the 'loop_params' of 'finetune_policy'";
    return line;
}

/// Notes on the training `loop` why it failed, said on the console as it
/// happened: the first reason stays, for what fails a training first is its cause.
inline void note_loop_failure(py::handle loop, const std::string &why) {
    if (pyx::getattr_or(loop, PYX_ID(_training_failure), Py_None).is_none())
        loop.attr(PYX_ID(_training_failure)) = py::str(why);
}

/// What the training `loop` noted of its failure, or "".
inline std::string noted_loop_failure(py::handle loop) {
    py::object noted = pyx::getattr_or(loop, PYX_ID(_training_failure), Py_None);
    return noted.is_none() ? std::string() : text(noted);
}

/// Whether, and why, the training `loop` failed: a metric or a loss that was not
/// finite, which the loop noted when it said it, or its model ending with
/// weights that are not finite.
inline TrainingFailure loop_failure(py::handle loop) {
    std::string noted = noted_loop_failure(loop);
    if (!noted.empty()) return {noted, true, {}};
    if (detail::weights_fail(pyx::getattr_or(loop, PYX_ID(model), Py_None))) return {kWeightsNotFinite, false, {}};
    return {};
}

/// Notes in the record of `run` (a RunContext, or None outside a run: nothing is noted) that the training which
/// handed back `model` failed, and why (said when it happened): RunContext.note_training_outcome. `what` names
/// the training that failed when it was not a training of the model itself (a fine-tuning between its changes),
/// for the judges that say it later; such a note takes the place of the one the loop made of the same failure.
inline void note_training_outcome(py::handle run, py::handle model, const std::string &why,
                                  const std::string &what = "") {
    if (run.is_none() || why.empty() || model.is_none()) return;
    run.attr("note_training_outcome")(model, why, what.empty() ? py::object(py::none()) : py::object(py::str(what)));
}

/// Whether, and why, the training of `model` failed: what its training noted in
/// the record of `run` (a RunContext, or None), else its weights (a model that
/// cannot show them is judged by the notes alone).
inline TrainingFailure training_failure(py::handle run, py::handle model) {
    if (model.is_none()) return {};
    if (!run.is_none()) {
        py::object noted = run.attr("noted_failure")(model);
        if (!noted.is_none()) {
            py::object what = noted[py::int_(1)];
            return {text(noted[py::int_(0)]), true, what.is_none() ? std::string() : text(what)};
        }
    }
    if (detail::weights_fail(model)) return {kWeightsNotFinite, false, {}};
    return {};
}

/// What the record of a run notes of a model that has failed, set aside while a further training of it runs
/// (a fine-tuning after a failed one): that training is then judged by what it did itself, and is said so,
/// failed or done. put_back() notes the first failure again, which stays the model's.
class FailureSetAside {
  public:
    FailureSetAside(py::handle run, py::handle model) {
        if (!run.is_none()) aside_ = run.attr("set_aside_failure")(model);
    }

    /// Notes the failure set aside on the model it was taken from and on `made`, the model the training left
    /// (a note that training made on it gives way: the first failure is the cause).
    void put_back(py::handle made) {
        if (!aside_.is_none()) aside_.attr("put_back")(made);
    }

  private:
    py::object aside_ = py::none();
};

/// Hands what the record of `run` (a RunContext, or None) notes of the training of `from` on to `to`, a model
/// made from it (its copy, the model a training of it handed back, the model that took its trained layers): a
/// failed training fails every model made from its model, whichever object a judge is given.
inline void carry_training_failure(py::handle run, py::handle from, py::handle to) {
    if (run.is_none() || from.is_none() || to.is_none() || from.is(to)) return;
    run.attr("carry_training_failure")(from, to);
}

/// Trains `model`, in the run `run` (a RunContext, or None), by calling `train()`, which returns the trained
/// model (the same object, trained in place, or another), and hands on what the one rule keeps of a failed
/// training: a training that failed (a metric, a loss or weights not finite) gives back the model it started
/// from, the weights `model` had before it put back into the trained model (and into `model`, where it was
/// trained in place), the failure noted on both, so that every judge still reads the training as failed. The
/// training is judged by what it did itself: what the run noted of `model` before (a failed fine-tuning) is set
/// aside while it runs and noted again after, the first failure staying the cause. A model that cannot show or
/// take its weights (none, a native object, an architecture the user's loop changed) is handed on as the
/// training left it. Costs a copy of the weights a training.
template <class Train> py::object trained_by_the_rule(py::handle run, py::handle model, Train &&train) {
    const bool weighs = !model.is_none() && py::hasattr(model, "dump_native_info");
    py::object before = weighs ? model.attr("dump_native_info")() : py::object(py::none());
    FailureSetAside earlier(run, model);
    py::object trained;
    try {
        trained = train();
    } catch (...) {
        try {
            earlier.put_back(model);
        } catch (py::error_already_set &) {
        }
        throw;
    }
    const TrainingFailure failure =
        before.is_none() || trained.is_none() ? TrainingFailure{} : training_failure(run, trained);
    if (failure) {
        try {
            trained.attr("load_native_info")(before);
            py::object native = pyx::getattr_or(model, PYX_ID(native_model), Py_None);
            if (!model.is(trained) && !native.is(pyx::getattr_or(trained, PYX_ID(native_model), Py_None)))
                model.attr("load_native_info")(before);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;  // judged as failed by its weights all the same
        }
        note_training_outcome(run, trained, failure.why);
        if (!model.is(trained)) note_training_outcome(run, model, failure.why);
    }
    earlier.put_back(trained);
    return trained;
}

} // namespace zorvat
