"""Counterparts of the system on loopback (Python standard library only), shared by tests and demos."""
