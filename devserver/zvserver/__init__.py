"""Local stand-in for the Zelvory backend (demo and tests)."""
