"""Stand-ins for the maker's support packages (profiler, logging, encryption)."""
