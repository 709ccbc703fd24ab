"""PyTorch binding of the Zorvat engine: framework object, layers, model, data, losses and exports."""
