"""Engine objects in a working state for the hostile-input run: a parsed PyTorch
model with its layers, graph and splits, operators of every registered kind, a
training loop with its state and extensions, a cache. Each step that fails is
left out, so that one broken module does not hide the others' objects."""
import os
import tempfile

import torch
from torch import nn


def _model_native():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(1, 4, 3, padding=1), nn.BatchNorm2d(4), nn.ReLU(),
                         nn.Conv2d(4, 4, 3, padding=1, padding_mode="reflect"), nn.ReLU(),
                         nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(4, 3))


def build_pool():
    pool = []
    env = {}

    def step(fn):
        try:
            made = fn()
        except Exception:  # noqa: BLE001 (a broken step only removes objects)
            return
        for obj in made if isinstance(made, (list, tuple)) else [made]:
            if obj is not None:
                pool.append(obj)

    def framework():
        from zorvat_torch.framework import TorchFramework
        fw = TorchFramework()
        fw.initialize({"device": "cpu", "model_name": "hostile"})
        env["fw"] = fw
        return fw

    def splits():
        from helpers.torch_data import xy_loader
        env["splits"] = env["fw"].create_dl({"train": xy_loader(), "test": xy_loader(samples=6)})
        return list(env["splits"].values()) + [env["splits"]["train"].forward_pass]

    def model():
        env["model"] = env["fw"].parse_model(_model_native(), {"model_name": "hostile"})
        return env["model"]

    def layers():
        return list(env["model"].flat_view()) + [env["model"].layer_group]

    def graph():
        from zorvat.core.layer_select import LayersGetter
        forward = env["splits"]["train"].forward_pass
        getters = [LayersGetter.factory(p, forward, run=None) for p in ("g", "g_not", "c", "l")]
        for getter in getters:
            try:
                getter.get_from_model(env["model"])
            except Exception:  # noqa: BLE001
                pass
        graph = env["model"].graph
        return getters + [graph] + list(getattr(graph, "nodes", []) or [])

    def operators():
        from zorvat.core.forge import Forge
        flat = env["model"].flat_view()
        conv, linear = flat[0], flat[-1]
        made = [Forge(env["fw"])]
        for name, layer, params in (("tucker", conv, {"rank": [2, 1]}), ("cp", conv, {"rank": 2}),
                                    ("svd", linear, {"rank": 2}), ("l1cprune", conv, {"ratio": 0.5}),
                                    ("l2cprune", conv, {"ratio": 0.5}), ("sprune", conv, {"ratio": 0.5}),
                                    ("rcprune", conv, {"ratio": 0.5})):
            try:
                operation = Forge.make_operator(name, layer, params)
                made += [operation, made[0]._make_operator(operation)]
            except Exception:  # noqa: BLE001
                pass
        return made

    # -- executor, applicators, generators and fine-tuning policies (forge executor work)
    def forge_execution():
        from zorvat.core.forge import Forge
        from zorvat.core.forge import finetune_policy as ftp
        from zorvat.core.forge.forge import ForgeExecutor
        from zorvat.core.transmutation.base import (ABForgeApplicator, ForgePolicyBinGenerator,
                                                    ForgePolicyPivotsGenerator, NoneOperation)

        class Trainer:
            def train(self, model, epochs=None, validation=True, verbosity="low"):
                return model

        class ThreeBins(ABForgeApplicator):
            def build_generator(self):
                return ForgePolicyPivotsGenerator(self.layer_getter, (self.a, self.b),
                                                  (NoneOperation(), NoneOperation(), NoneOperation()),
                                                  absolute_pivots=self.absolute_ab)

        forge, trainer = Forge(env["fw"]), Trainer()
        policies = [ftp.NoneFineTuner(), ftp.StandardFineTuner(trainer), ftp.PredefinedFineTuner(trainer, [True]),
                    ftp.LastTuckerEveryCPFineTuner(trainer), ftp.LayerSizeFineTuner(trainer)]
        applicator = ThreeBins(forge, 0.25, 0.75, finetune_policy=policies[1])
        return policies + [policies[2].begin_fine_tuning_round([None]), ForgeExecutor(forge), applicator,
                           applicator.build_generator(), NoneOperation(),
                           ForgePolicyBinGenerator(applicator.layer_getter, [(callable, NoneOperation())])]

    def loop():
        from zorvat.core.loop.loop import TrainingLoop
        from zorvat.core.loop.loop_pubsub import ModuloTrigger, SubscriberExtension
        from zorvat_torch.losses import TorchCrossEntropyLoss
        from zorvat_torch.optim import TorchLoopOptimizer, TorchOptimizerFactory
        model = env["model"]
        optimizer = TorchLoopOptimizer(TorchOptimizerFactory({"name": "SGD", "lr": 0.01}).make(model.native_model))
        extension = SubscriberExtension(after_epoch=True)
        loop = TrainingLoop(env["splits"], model, TorchCrossEntropyLoss(), optimizer, extensions=[extension], run=None)
        return [loop, optimizer, extension, ModuloTrigger("after_epoch", 1), getattr(loop, "ml_state", None)]

    # -- loop extensions, each in the state a short fine-tune leaves it (extension module work)
    def loop_extensions():
        from zorvat.core.loop import extension as ext
        from zorvat.core.loop.loop import TrainingLoop
        from zorvat_torch.framework import TorchEMATrainer
        from zorvat_torch.losses import TorchCrossEntropyLoss, accuracy
        from zorvat_torch.optim import TorchLoopOptimizer, TorchOptimizerFactory

        class Manager:
            def save(self, loop):
                pass

        class Scheduler(ext.AbstractLRScheduler):
            def _step_lr(self, *args):
                return 0.1

        model = env["model"].clone()
        optimizer = TorchLoopOptimizer(TorchOptimizerFactory({"name": "SGD", "lr": 0.01}).make(model.native_model))
        evaluation = ext.SplitEval(accuracy, "test", eval_key="acc", after_epoch=True)
        best, keeper = ext.BestValue("greater"), ext.BestModelSelector()
        best.subscribe(evaluation)
        keeper.subscribe(best)
        steps, finisher = ext.MaxSteps(1), ext.MainLoopFinisher()
        finisher.subscribe(steps)
        made = [ext.TrainingLossMonitoring(), evaluation, best, ext.PatienceCounter(2), keeper, steps, finisher,
                ext.ComparingValue(0.5, "greater"), ext.VanishingValue(1e-6), ext.NaNBreaker(),
                ext.PrettyLogging(userinfo=True), Scheduler("native", after_epoch=True), ext.LoopTimer(),
                ext.IterateAndBreak(100), ext.Checkpoint(Manager(), before_epoch=True),
                ext.CheckpointLoadCallbacks(len), ext.EvalModelTrainer(model, TorchEMATrainer),
                ext.Tracking(split="x"), ext.Monitoring(), ext.EventPubSub(), ext.EventSubscriber(), ext.FlagPubSub()]
        TrainingLoop(env["splits"], model, TorchCrossEntropyLoss(), optimizer, extensions=made, run=None).loop()
        return made + [ext.TimeBatchesAndBreak(2)]

    # -- channel pruning: ratio functions, operations, generators and pruners (surgery module work)
    def surgery():
        from zorvat.core.forge import Forge
        from zorvat.core.transmutation import surgery as sg
        forge = Forge(env["fw"])
        pruner = sg.RatioBasedChannelPruner(forge, 0.25, 0.5)
        three_bins = sg.ABRatioBasedPruner(forge, 0.25, 0.75, method="l1_norm")
        return [sg.UniformRatios(), sg.LinearRatios(0.1, 0.9), sg.LambdaRatios(len, lower_bound=0.0),
                sg._RatioBasedPruningOperation(0.5, "slice", 2), pruner, three_bins, pruner.build_generator(),
                sg._PrunerRatios(pruner)]

    # -- decomposition: rank estimators, operations and the three-bin decomposer (fission module work)
    def fission():
        from zorvat.core.forge import Forge
        from zorvat.core.transmutation import fission as fi
        decomposer = fi.Decomposer(Forge(env["fw"]), 0.25, 0.75, linear_rank_estimator=(0.5, 2))
        return [fi.FixedRank(2), fi.ScaledRank(0.5, mixing="mean"), fi.AlphaSizeRank(0.5, rank_multiple=2),
                fi.AlphaSizeRank(0.5, for_two_layers=True), fi.EVBMFRank(), fi.MaxEVBMFRank(0.2, mixing="min"),
                fi._GivenRanks((2, 3)), fi._DecompositionOperation("tucker", fi.FixedRank(2), fi.FixedRank(3)),
                decomposer, decomposer.build_generator()]

    def cache():
        from zorvat.result_cache import ZorvatCache
        return ZorvatCache("hostile", "pool")

    for fn in (framework, splits, model, layers, graph, operators, forge_execution, loop, loop_extensions, surgery,
               fission, cache):
        step(fn)

    # -- the two-layer SVD operator ("svd2l"), on the model's first convolution
    def svd2l_operator():
        from zorvat.core.forge import Forge
        operation = Forge.make_operator("svd2l", env["model"].flat_view()[0], {"rank": 2})
        return [operation, Forge(env["fw"])._make_operator(operation)]

    step(svd2l_operator)

    # -- quantization: the neutral LSQ operator, operation factories and quantizers (precision module work)
    def quantization():
        from zorvat.core.forge import Forge
        from zorvat.core.forge.primitives.quantization import LSQ, Quantization
        from zorvat.core.transmutation import precision as pr
        forge = Forge(env["fw"])
        quantizer = pr.Quantizer(forge, q_params=pr.FORGE_MAP["lsq_8"], layer_getter="il_ill")
        three_bins = pr.ABQuantizer(forge, 0.25, 0.75, b_bin_q_params="lsq_2_inf")
        return [LSQ(env["fw"], 8, 8, "bipolar"), LSQ(env["fw"], 2, 2, "bipolar", True, "inferred"),
                Quantization(env["fw"]), pr.QuantizationOperation("lsq", wbits=2, abits=2, polarity="bipolar"),
                quantizer, three_bins, quantizer.build_generator(), three_bins.build_generator()]

    step(quantization)

    # -- batch-norm folding and the unit plan's final touch, on a clone of the model
    def fusion_and_unit_plan():
        from zorvat.core.forge import Forge
        from zorvat.core.layer_select import FixedGetter
        from zorvat.core.transmutation import fusion
        from zorvat.plans.unit_plan import UnitPlan
        model = env["model"].clone()
        getter = FixedGetter(model.flat_view()[:2])
        fusion.bn_fuse(Forge(env["fw"]), model, getter)
        return [getter.condition.conditions[1], getter,
                UnitPlan("bn_fuse", env["fw"], env["splits"], env["model"].clone(), {}, env["model"])]

    step(fusion_and_unit_plan)

    # -- the per-layer configuration reader, on the pool's model (layerwise_config module work)
    def layerwise_config():
        from zorvat.plans.layerwise_config import CustomConfig
        fresh, loaded = CustomConfig(env["model"]), CustomConfig(env["model"])
        path = os.path.join(tempfile.mkdtemp(prefix="zorvat-pool-"), "layerwise.yaml")
        with open(path, "w") as f:
            f.write("custom_compression:\n  layers:\n    '0': {precision: 2}\n")
        loaded.load(path)
        return [fresh, loaded]

    step(layerwise_config)

    # -- rank cooking: temperature scales, the two cooking generators and both backends (cooking module work)
    def cooking():
        from zorvat.core.forge import Forge
        from zorvat.core.transmutation import cooking as ck
        from zorvat.core.transmutation.fission import Decomposer
        forge = Forge(env["fw"])
        slicing = ck.RankCooking(forge, 0.5)
        redecomposing = ck.RankCooking(forge, 0.5, scaling="linear", decomposer=Decomposer(forge, 0.0, 1.0))
        return [ck.FixedTemperatures([0.5]), ck.EVBMFScale(), ck.UniformScale(), ck.LinearScale(),
                ck.ExponentialScale(), ck.SigmoidScale(), slicing, redecomposing, slicing.build_generator(),
                redecomposing.build_generator()]

    step(cooking)

    # -- trainers, the training source, the external loop and the interface validation (training sources work)
    def training_sources():
        from zorvat.training import training as tr
        from zorvat.training.external import ExternalTrainingLoop
        from zorvat.validation.trainer_validation import EngineLoopHelper, SimpleEval
        from zorvat_torch.losses import TorchCrossEntropyLoss
        params = {"optimizer": {"name": "SGD", "lr": 0.01}, "epochs": 1,
                  "loss_function": {"type": TorchCrossEntropyLoss, "kwargs": {}}}
        user_loop = ExternalTrainingLoop(lambda native, args: native, {"epochs": 1, "validation": True})
        internal = tr.InternalTrainer(env["splits"], env["fw"], params, run=None)
        external = tr.ExternalTrainer(env["fw"], user_loop, run=None)
        return [internal, internal.clone(), external, user_loop, tr.training_source,
                EngineLoopHelper(env["splits"], env["fw"], run=None, **params), SimpleEval()]

    step(training_sources)

    # -- trainer builders: parameter trees, trainers, make callbacks (helper module work)
    def trainer_builders():
        from zorvat.core.loop import helper as hp
        from zorvat_torch.losses import TorchCrossEntropyLoss
        params = {"optimizer": {"name": "SGD", "lr": 0.01}, "epochs": 1, "eval_on_loss": True,
                  "loss_function": {"type": TorchCrossEntropyLoss}}
        trainer = hp.Trainer(env["splits"], env["fw"], **params, run=None)
        tree = trainer.params_parser
        return [trainer, hp.SimpleLoop(env["splits"], env["fw"], True, **params, run=None), tree,
                tree.parse_user_values(params), hp.HelperParameter(int, 3), hp._TrueNoneToken,
                hp.ExtensionsInjection([]), hp.FixTargetModeCallback(0.5), trainer.specific_params(epochs=2)]

    step(trainer_builders)

    # -- the plan framework: a plan that checkpoints its steps, its checkpoints, a step context, a tracker
    def plan_framework():
        from zorvat.plans.plan import NoneCheckpoint, Plan, SecondBestSolutionTracker, SimpleCheckpoint

        class PoolPlan(Plan):
            checkpoint_cls = SimpleCheckpoint
            name = "pool"

            def _prepare_plan(self):
                return ()

            def _run(self, prepare_rval):
                return self.model

            def estimate_execution(self):
                return 1, 0.0

        plan = PoolPlan(env["fw"], env["splits"], env["model"].clone(), {"full_trainer": {"epochs": 1}, "target": 0.5},
                        env["model"], run=None)
        return [plan, plan.checkpoint, NoneCheckpoint(plan), plan.checkpoint.unroll_step(plan.model, 0.5),
                SecondBestSolutionTracker(run=None)]

    step(plan_framework)

    # -- the pruning searches: a uniform pruning plan on a profiled clone of the model (prune_bisect_plan work)
    def pruning_search():
        from halvorin.profiler import ComputeEvalMetric
        from zorvat.plans.prune_bisect_plan import BspUniformPlan, ModelRejectionError
        from zorvat_torch.losses import TorchCrossEntropyLoss, accuracy
        reference = env["model"].clone()
        reference.enable_profiler(env["splits"], ComputeEvalMetric(accuracy))
        config = {"full_trainer": {"optimizer": {"name": "SGD", "lr": 0.01}, "epochs": 1, "eval_freq": 1,
                                   "loss_function": {"type": TorchCrossEntropyLoss}, "eval_func": accuracy,
                                   "eval_key": None, "eval_split": "test", "best_value": "greater"},
                  "target": 0.0, "device": "cpu", "bspu": {"steps": 1}}
        return [BspUniformPlan(env["fw"], env["splits"], reference.clone(), config, reference, run=None),
                ModelRejectionError()]

    step(pruning_search)

    # -- the cooking plans: a one-temperature search and a single cook of a profiled clone (cook_bisect_plan work)
    def cooking_search():
        from halvorin.profiler import ComputeEvalMetric
        from zorvat.plans.cook_bisect_plan import BscPlan, CookingPlan
        from zorvat_torch.losses import TorchCrossEntropyLoss, accuracy
        reference = env["model"].clone()
        reference.enable_profiler(env["splits"], ComputeEvalMetric(accuracy))

        def config(**section):
            return {"full_trainer": {"optimizer": {"name": "SGD", "lr": 0.01}, "epochs": 1, "eval_freq": 1,
                                     "loss_function": {"type": TorchCrossEntropyLoss}, "eval_func": accuracy,
                                     "eval_key": None, "eval_split": "test", "best_value": "greater"},
                    "target": 0.0, "device": "cpu", "bsc": section}
        return [BscPlan(env["fw"], env["splits"], reference.clone(), config(temperature_resolution=1), reference,
                        run=None),
                CookingPlan(env["fw"], env["splits"], reference.clone(), config(temperature=0.5), reference, run=None)]

    step(cooking_search)

    # -- the outside-model search: a one-candidate source, the default verdict, a plan (outside_model_plan work)
    def outside_model_search():
        from halvorin.profiler import ComputeEvalMetric
        from zorvat.plans.outside_model_plan import ExternalPlan, ModelComparableFunction, ModelSource
        from zorvat_torch.losses import TorchCrossEntropyLoss, accuracy

        class OneCandidate(ModelSource):
            def get_candidate_space(self):
                return ["reference", "copy"]

            def get_model_candidate(self, candidate_id):
                return env["model"].clone().native_model

        reference = env["model"].clone()
        reference.enable_profiler(env["splits"], ComputeEvalMetric(accuracy))
        config = {"full_trainer": {"optimizer": {"name": "SGD", "lr": 0.01}, "epochs": 1, "eval_freq": 1,
                                   "loss_function": {"type": TorchCrossEntropyLoss}, "eval_func": accuracy,
                                   "eval_key": None, "eval_split": "test", "best_value": "greater"},
                  "device": "cpu"}
        source = OneCandidate("reference")
        return [source, ModelComparableFunction(), ExternalPlan(env["fw"], env["splits"], source, config, reference,
                                                                 run=None)]

    step(outside_model_search)

    # -- the decomposition search: a plan on a profiled clone, its step checkpoint, a factorisation memo
    #    (decompose_bisect_plan work)
    def decomposition_search():
        from halvorin.profiler import ComputeEvalMetric
        from zorvat.core.forge.primitives._factorisation import FactorisationMemo
        from zorvat.plans.decompose_bisect_plan import BsdPlan
        from zorvat_torch.losses import TorchCrossEntropyLoss, accuracy
        reference = env["model"].clone()
        reference.enable_profiler(env["splits"], ComputeEvalMetric(accuracy))
        config = {"full_trainer": {"optimizer": {"name": "SGD", "lr": 0.01}, "epochs": 1, "eval_freq": 1,
                                   "loss_function": {"type": TorchCrossEntropyLoss}, "eval_func": accuracy,
                                   "eval_key": None, "eval_split": "test", "best_value": "greater"},
                  "target": 0.0, "device": "cpu", "bsd": {"ab_pattern": ""}}
        plan = BsdPlan(env["fw"], env["splits"], reference.clone(), config, reference, run=None)
        memo = FactorisationMemo()
        memo.factorise("svd", [1.0], {}, lambda: (1.0,))
        return [plan, plan.checkpoint, memo]

    step(decomposition_search)

    # -- the quantization search: a one-shot plan on a profiled clone (quantize_bisect_plan work)
    def quantization_search():
        from halvorin.profiler import ComputeEvalMetric
        from zorvat.plans.quantize_bisect_plan import BsqPlan
        from zorvat_torch.losses import TorchCrossEntropyLoss, accuracy
        reference = env["model"].clone()
        reference.enable_profiler(env["splits"], ComputeEvalMetric(accuracy))
        config = {"full_trainer": {"optimizer": {"name": "SGD", "lr": 0.01}, "epochs": 1, "eval_freq": 1,
                                   "loss_function": {"type": TorchCrossEntropyLoss}, "eval_func": accuracy,
                                   "eval_key": None, "eval_split": "test", "best_value": "greater"},
                  "target": 0.0, "device": "cpu", "bsq": {"ab_pattern": ""}}
        return BsqPlan(env["fw"], env["splits"], reference.clone(), config, reference, run=None)

    step(quantization_search)

    # -- the layer-wise plans: a per-layer section and the rule-based settings on a profiled clone (layerwise_plan work)
    def layerwise_plans():
        from halvorin.profiler import ComputeEvalMetric
        from zorvat.plans.layerwise_config import CustomConfig
        from zorvat_torch.losses import TorchCrossEntropyLoss, accuracy
        reference = env["model"].clone()
        reference.enable_profiler(env["splits"], ComputeEvalMetric(accuracy))
        full_trainer = {"optimizer": {"name": "SGD", "lr": 0.01}, "epochs": 1, "eval_freq": 1,
                        "loss_function": {"type": TorchCrossEntropyLoss}, "eval_func": accuracy, "eval_key": None,
                        "eval_split": "test", "best_value": "greater"}
        made = []
        for section in ({"layers": {"3": {"operator": "l2cprune", "params": {"ratio": 0.5}}}},
                        {"quantization_args": {"skip_layers": [1], "skip_layers_ratio": 0.5}}):
            section = CustomConfig(reference).parse(section)
            config = {"full_trainer": full_trainer, "custom_compression": section, "device": "cpu"}
            made.append(section["plan_type"](env["fw"], env["splits"], reference.clone(), config, reference,
                                                       run=None))
        return made

    step(layerwise_plans)

    # -- the growth search: a plan on a profiled clone, one whose working model is pre-decomposed, and its
    #    depth getter (prune_bisect_plan growth work)
    def growth_search():
        from halvorin.profiler import ComputeEvalMetric
        from zorvat.plans.prune_bisect_plan import BsgPlan, _BSGGetter
        from zorvat_torch.losses import TorchCrossEntropyLoss, accuracy
        reference = env["model"].clone()
        reference.enable_profiler(env["splits"], ComputeEvalMetric(accuracy))
        config = {"full_trainer": {"optimizer": {"name": "SGD", "lr": 0.01}, "epochs": 1, "eval_freq": 1,
                                   "loss_function": {"type": TorchCrossEntropyLoss}, "eval_func": accuracy,
                                   "eval_key": None, "eval_split": "test", "best_value": "greater"},
                  "target": 0.0, "device": "cpu", "bsg": {"steps": 1}}
        plan = BsgPlan(env["fw"], env["splits"], reference.clone(), config, reference, run=None)
        decomposed = BsgPlan(env["fw"], env["splits"], reference.clone(), config, reference, run=None)
        decomposed.model = decomposed._pre_decompose_model(decomposed._untouched_given_model.clone())
        return [plan, decomposed, _BSGGetter(("tucker", "svd"))]

    step(growth_search)

    # -- the job: a user's job whose run stops at the configuration check, so that every hostile
    #    `dryrun` goes through the whole run wrapper and its error report quickly (job work)
    def jobs():
        from helpers.torch_data import xy_loader
        from zorvat.job import Job, Zorvat
        from zorvat_torch.framework import TorchFramework
        data = {"train": xy_loader(), "test": xy_loader(samples=6)}
        config = {"optimization": "not a mode", "delta": 0.1}
        return [Zorvat(TorchFramework(), data, _model_native(), config),
                Job(TorchFramework(), data, _model_native(), dict(config))]

    step(jobs)

    # -- the composer: one whose run stops at its negative target, after the reference was measured, and one
    #    whose composition stops at its missing task type (composer work)
    def composers():
        from halvorin.profiler import Device
        from zorvat.composer import Composer
        from zorvat_torch.losses import accuracy
        made = []
        for mode, extra in (("compression", {"delta": 5.0, "task_type": "classification"}), ("latency", {"delta": 0.0})):
            config = {"optimization": mode, "eval_func": accuracy, "eval_key": "accuracy", "eval_split": "test",
                      "device": Device.CPU, "delta": 0.1, "profiler_batch_size": 2, **extra}
            composer = Composer(env["fw"], env["splits"], env["model"].clone(), config, run=None)
            composer.optimization = mode
            made.append(composer)
        return made

    step(composers)

    # -- the conductor: one whose run stops at its unknown mode, and one with a completed configuration whose
    #    run stops at the sanity check (its evaluation split is missing), so that a hostile `dryrun` never
    #    starts a search; its exports write into a directory of their own (conductor work)
    def conductors():
        import tempfile

        from helpers.torch_data import xy_loader
        from zorvat.conductor import Conductor
        from zorvat_torch.framework import TorchFramework
        data = {"train": xy_loader(), "test": xy_loader(samples=6)}
        stopped = Conductor(TorchFramework(), data, _model_native(), {"optimization": "not a mode", "delta": 0.1})
        config = {"delta": 0.1, "full_trainer": {"eval_split": "nowhere", "epochs": 1},
                  "export": {"format": "native", "kwargs": {"root_path": tempfile.mkdtemp(prefix="hostile-")}}}
        completed = Conductor(TorchFramework(), data, _model_native(), config)
        completed.prepare_config()
        completed.framework.initialize(completed.config)
        completed.parse_task_type(model=completed.framework.parse_model(_model_native(), completed.config))
        return [stopped, completed]

    step(conductors)
    return pool
