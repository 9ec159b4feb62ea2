"""Row-wise L2 normalization"""
