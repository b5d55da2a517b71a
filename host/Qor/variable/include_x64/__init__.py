"""Simulated motion library for the motor driver boards (the real library is a
platform component that cannot be installed here).  See FAS_EziMOTIONPlusE."""
