"""
Nested-code candidates: which codes are coded on lines that also carry another
"""
