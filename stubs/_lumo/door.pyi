"""Door temporal pooling and EMA smoothing"""
