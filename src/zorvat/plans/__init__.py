"""Plans: the searches that compress a model, and the final touches applied to their results."""
from zorvat.plans.unit_plan import UnitPlan

__all__ = ["UnitPlan"]
