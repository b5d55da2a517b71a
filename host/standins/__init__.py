"""Stand-ins for deliverables that are not built yet (tests and the reference host)."""
