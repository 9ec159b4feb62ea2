"""Centering, confidence intervals and two-group statistics"""
