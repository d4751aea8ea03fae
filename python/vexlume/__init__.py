"""Quantum-noise measurements of optical pulse ensembles."""
