"""Parametric curve fitting, derivatives, distance, and following"""
