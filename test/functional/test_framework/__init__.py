"""A small framework for testing qmar-node whole, with real processes on loopback."""
