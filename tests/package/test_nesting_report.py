"""Tests of the nesting report and of merging codes: the report against its definition as a plain loop over
pairs of codes, the planted nested and duplicate codes of the example table, merges of nested, duplicate,
doubly nested, chained and mutually nested codes, tables that stay as they were, and every mistake's
message."""

import re
from itertools import permutations

import numpy as np
import pandas as pd
import pytest
from hypothesis import given
from hypothesis import strategies as st

import lumo_networks as ln

COLUMNS = ["code", "relation", "other", "share", "lines", "shared", "other_lines"]


def findings_by_loop(table, codes, threshold, min_rows):
    """Every (code, relation, other) by the definitions, one ordered pair of codes at a time."""
    present = {c: table[c].to_numpy(dtype=float) > 0 for c in codes}
    found = []
    for code, other in permutations(codes, 2):
        n_code, n_other = present[code].sum(), present[other].sum()
        shared = (present[code] & present[other]).sum()
        same = n_code > 0 and (present[code] == present[other]).all()
        if same and codes.index(other) < codes.index(code):
            found.append((code, "duplicate of", other))
        elif not same and n_code >= min_rows and shared / max(n_code, 1) >= threshold and n_other > shared:
            found.append((code, "nested in", other))
    return sorted(found, key=lambda f: (codes.index(f[0]), codes.index(f[2])))


tables = st.integers(0, 12).flatmap(lambda rows: st.integers(2, 5).flatmap(lambda n_codes: st.lists(
    st.lists(st.sampled_from([0, 0, 1, 2, 0.5]), min_size=n_codes, max_size=n_codes), min_size=rows,
    max_size=rows).map(lambda values: pd.DataFrame(values, columns=[f"c{k}" for k in range(n_codes)],
                                                   dtype=float))))


@given(table=tables, threshold=st.sampled_from([0.5, 0.8, 1.0]), min_rows=st.sampled_from([1, 2, 3]))
def test_the_report_holds_what_the_definitions_find(table, threshold, min_rows):
    codes = list(table.columns)
    report = ln.nesting_report(table, codes, threshold=threshold, min_rows=min_rows)
    assert [tuple(r) for r in report[["code", "relation", "other"]].to_numpy().tolist()] == \
        findings_by_loop(table, codes, threshold, min_rows)
    for row in report.itertuples(index=False):
        code, other = table[row.code] > 0, table[row.other] > 0
        # Whole counts of lines, and a share that is one division of two of them.
        assert (row.lines, row.shared, row.other_lines) == (code.sum(), (code & other).sum(), other.sum())
        assert row.share == row.shared / row.lines


def test_the_example_tables_planted_codes():
    table = ln.example_table()
    report = ln.nesting_report(table, ln.EXAMPLE_CODES)
    assert report.columns.tolist() == COLUMNS and report.index.name == "finding"
    assert report[["code", "relation", "other"]].to_numpy().tolist() == [
        ["Testing", "duplicate of", "Prototyping"], ["Cost.Estimate", "nested in", "Cost"]]
    cost, estimate = table["Cost"] > 0, table["Cost.Estimate"] > 0
    assert report.loc[1, ["lines", "shared", "other_lines"]].tolist() == \
        [estimate.sum(), (cost & estimate).sum(), cost.sum()]
    assert report.loc[1, "share"] == 1.0


def test_the_example_table_merged():
    table = ln.example_table()
    before = table.copy()
    merged, kept = ln.merge_codes(table, ln.EXAMPLE_CODES)
    assert kept == [c for c in ln.EXAMPLE_CODES if c not in ("Testing", "Cost.Estimate")]
    # Cost.Estimate is only ever marked with Cost and Testing with Prototyping: nothing else changes.
    pd.testing.assert_frame_equal(merged, before.drop(columns=["Testing", "Cost.Estimate"]))
    pd.testing.assert_frame_equal(table, before)


def test_an_empty_report_keeps_its_columns_and_their_types():
    table = pd.DataFrame({"A": [1, 0, 1, 0, 1, 1], "B": [0, 1, 1, 0, 1, 0]})
    report = ln.nesting_report(table, ["A", "B"])
    assert report.empty and report.columns.tolist() == COLUMNS
    assert report.dtypes.astype(str).tolist() == ["str", "str", "str", "float64", "int64", "int64", "int64"]
    merged, kept = ln.merge_codes(table, ["A", "B"], report)
    assert kept == ["A", "B"]
    pd.testing.assert_frame_equal(merged, table)


def test_a_table_without_lines_has_nothing_to_report():
    report = ln.nesting_report(pd.DataFrame({"A": [], "B": []}, dtype=float), ["A", "B"])
    assert report.empty and report.columns.tolist() == COLUMNS


def test_code_names_keep_their_type():
    table = pd.DataFrame({1: [1] * 6, 2: [1] * 5 + [0]})
    report = ln.nesting_report(table, [1, 2])
    assert report["code"].tolist() == [2] and report["other"].tolist() == [1]
    assert report["code"].dtype == np.int64


@pytest.mark.parametrize("threshold, min_rows, expected", [
    (0.95, 5, [["Sub", "nested in", "Parent"]]),
    (1.0, 5, []),            # one line of Sub lacks Parent
    (0.95, 21, []),          # Sub is on 20 lines
    (0.9, 20, [["Sub", "nested in", "Parent"]]),
])
def test_threshold_and_min_rows(threshold, min_rows, expected):
    # Sub on 20 lines, 19 of them with Parent (a share of 0.95), Parent on 30.
    sub = [1] * 20 + [0] * 20
    parent = [1] * 19 + [0] + [1] * 11 + [0] * 9
    table = pd.DataFrame({"Parent": parent, "Sub": sub})
    report = ln.nesting_report(table, ["Parent", "Sub"], threshold=threshold, min_rows=min_rows)
    assert report[["code", "relation", "other"]].to_numpy().tolist() == expected


def test_a_nested_codes_lines_are_marked_with_its_parent_by_the_larger_value():
    table = pd.DataFrame({"speaker": list("ABABABAB"), "Parent": [2, 1, 1, 1, 1, 0, 1, 1],
                          "Sub": [1, 3, 1, 1, 1, 1, 0, 0]})
    report = ln.nesting_report(table, ["Parent", "Sub"], threshold=0.8)
    assert report[["code", "other"]].to_numpy().tolist() == [["Sub", "Parent"]]
    merged, kept = ln.merge_codes(table, ["Parent", "Sub"], report)
    assert kept == ["Parent"]
    assert merged.columns.tolist() == ["speaker", "Parent"]
    assert merged["Parent"].tolist() == [2, 3, 1, 1, 1, 1, 1, 1]
    assert merged["speaker"].tolist() == list("ABABABAB")


def test_of_duplicates_the_first_is_kept():
    table = pd.DataFrame({"A": [1, 0, 1, 1], "B": [1, 0, 1, 1], "C": [0, 1, 0, 1], "D": [1, 0, 1, 1]})
    report = ln.nesting_report(table, ["A", "B", "C", "D"])
    assert report[["code", "relation", "other"]].to_numpy().tolist() == [
        ["B", "duplicate of", "A"], ["D", "duplicate of", "A"], ["D", "duplicate of", "B"]]
    merged, kept = ln.merge_codes(table, ["A", "B", "C", "D"], report)
    assert kept == ["A", "C"]
    pd.testing.assert_frame_equal(merged, table[["A", "C"]])


def test_a_code_nested_in_two_parents_marks_both():
    table = pd.DataFrame({"P": [1, 1, 1, 1, 1, 1, 0, 0], "Q": [1, 1, 1, 1, 0, 0, 1, 1],
                          "S": [1, 1, 1, 1, 1, 0, 0, 0]})
    report = ln.nesting_report(table, ["P", "Q", "S"], threshold=0.8)
    assert report[["code", "other"]].to_numpy().tolist() == [["S", "P"], ["S", "Q"]]
    merged, kept = ln.merge_codes(table, ["P", "Q", "S"], report)
    assert kept == ["P", "Q"]
    assert merged["P"].tolist() == [1, 1, 1, 1, 1, 1, 0, 0]
    assert merged["Q"].tolist() == [1, 1, 1, 1, 1, 0, 1, 1]  # S's fifth line was not on Q


def test_a_chain_passes_the_lines_along():
    # a in b and b in c, with only those two rows merged: a's last line reaches c through b.
    table = pd.DataFrame({"a": [1, 1, 0, 0, 1], "b": [1, 1, 1, 0, 0], "c": [0, 1, 1, 1, 0]})
    report = pd.DataFrame({"code": ["a", "b"], "relation": ["nested in", "nested in"], "other": ["b", "c"]})
    merged, kept = ln.merge_codes(table, ["a", "b", "c"], report)
    assert kept == ["c"]
    assert merged["c"].tolist() == [1, 1, 1, 1, 1]


def test_codes_nested_in_each_other_merge_the_smaller_into_the_larger():
    # X on 20 lines, Y on 19, 18 shared: each is nested in the other at a threshold of 0.9.
    x = [1] * 18 + [1, 1] + [0] + [0] * 9
    y = [1] * 18 + [0, 0] + [1] + [0] * 9
    table = pd.DataFrame({"Y": y, "X": x})
    report = ln.nesting_report(table, ["Y", "X"], threshold=0.9)
    assert report[["code", "other"]].to_numpy().tolist() == [["Y", "X"], ["X", "Y"]]
    merged, kept = ln.merge_codes(table, ["Y", "X"], report)
    assert kept == ["X"]
    assert merged["X"].tolist() == [1] * 21 + [0] * 9


A, B, C = [1, 1, 0, 0], [0, 1, 1, 0], [0, 0, 1, 1]


@pytest.mark.parametrize("rows, c, kept, merged", [
    ([("a", "b"), ("b", "a")], C, ["a", "c"], [1, 1, 1, 0]),                 # as many lines: the first is kept
    ([("a", "b"), ("b", "c"), ("c", "a")], C, ["a"], [1, 1, 1, 1]),
    ([("a", "b"), ("b", "c"), ("c", "a")], [1, 0, 1, 1], ["c"], [1, 1, 1, 1]),  # c on the most lines
    ([("a", "b"), ("b", "a"), ("b", "c")], C, ["c"], [1, 1, 1, 1]),          # a row leads out of the cycle
])
def test_a_cycle_of_rows_keeps_one_of_its_codes(rows, c, kept, merged):
    table = pd.DataFrame({"a": A, "b": B, "c": c})
    report = pd.DataFrame({"code": [r[0] for r in rows], "other": [r[1] for r in rows]})
    result, codes = ln.merge_codes(table, ["a", "b", "c"], report)
    assert codes == kept
    assert result[kept[0]].tolist() == merged
    assert result.columns.tolist() == kept


def test_merge_makes_its_own_report_with_the_options_given():
    table = pd.DataFrame({"Parent": [1] * 19 + [0] + [1] * 11 + [0] * 9, "Sub": [1] * 20 + [0] * 20})
    assert ln.merge_codes(table, ["Parent", "Sub"])[1] == ["Parent"]
    assert ln.merge_codes(table, ["Parent", "Sub"], threshold=1.0)[1] == ["Parent", "Sub"]
    assert ln.merge_codes(table, ["Parent", "Sub"], min_rows=21)[1] == ["Parent", "Sub"]


def test_merge_never_changes_its_arguments():
    table = pd.DataFrame({"P": [1, 1, 1, 1, 1, 1, 0, 0], "S": [1, 1, 1, 1, 1, 0, 0, 1], "n": range(8)})
    report = ln.nesting_report(table, ["P", "S"], threshold=0.8)
    table_before, report_before = table.copy(), report.copy()
    merged, _ = ln.merge_codes(table, ["P", "S"], report)
    pd.testing.assert_frame_equal(table, table_before)
    pd.testing.assert_frame_equal(report, report_before)
    assert merged is not table and not np.shares_memory(merged["P"].to_numpy(), table["P"].to_numpy())
    assert merged["P"].tolist() == [1, 1, 1, 1, 1, 1, 0, 1]


# Mistakes

TABLE = pd.DataFrame({"Cost": [1, 0, 1], "Testing": [0, 1, 1], "name": ["x", "y", "z"]})


@pytest.mark.parametrize("call, error, message", [
    (lambda: ln.nesting_report(TABLE.to_numpy(), ["Cost", "Testing"]), TypeError,
     "table must be a pandas DataFrame, not ndarray"),
    (lambda: ln.nesting_report(TABLE, "Cost"), TypeError, "codes must be a list of column names (one per code)"),
    (lambda: ln.nesting_report(TABLE, ["Cost"]), ValueError,
     "codes: nesting compares codes with each other, give at least two, got 1"),
    (lambda: ln.nesting_report(TABLE, ["Cost", "Cost"]), ValueError, "codes: column 'Cost' is named more than once"),
    (lambda: ln.nesting_report(TABLE, ["Cost", "Testin"]), ValueError,
     "codes: the table has no column 'Testin'; did you mean 'Testing'? (its columns: 'Cost', 'Testing', 'name')"),
    (lambda: ln.nesting_report(TABLE, ["Cost", "name"]), ValueError,
     "code column 'name' is not numeric (dtype str), 'x' in row 0: a code column holds 0/1 flags, counts or bools"),
    (lambda: ln.nesting_report(TABLE.assign(Cost=[1.0, np.nan, 0.0]), ["Cost", "Testing"]), ValueError,
     "code column 'Cost' has a missing value in row 1"),
    (lambda: ln.nesting_report(TABLE.assign(Cost=[1, -2, 0]), ["Cost", "Testing"]), ValueError,
     "code column 'Cost' has a negative value (-2) in row 1: codes are non-negative numbers"),
    (lambda: ln.nesting_report(TABLE.assign(Cost=[1, np.inf, 0]), ["Cost", "Testing"]), ValueError,
     "code column 'Cost' has an infinite value in row 1: codes are non-negative numbers"),
    (lambda: ln.nesting_report(TABLE, ["Cost", "Testing"], threshold=0), ValueError,
     "threshold must be in (0, 1], such as 0.95, not 0"),
    (lambda: ln.nesting_report(TABLE, ["Cost", "Testing"], threshold=1.5), ValueError,
     "threshold must be in (0, 1], such as 0.95, not 1.5"),
    (lambda: ln.nesting_report(TABLE, ["Cost", "Testing"], threshold=float("nan")), ValueError,
     "threshold must be in (0, 1], such as 0.95, not nan"),
    (lambda: ln.nesting_report(TABLE, ["Cost", "Testing"], threshold="0.9"), TypeError,
     "threshold must be a number in (0, 1], such as 0.95, not str '0.9'"),
    (lambda: ln.nesting_report(TABLE, ["Cost", "Testing"], threshold=True), TypeError,
     "threshold must be a number in (0, 1], such as 0.95, not bool True"),
    (lambda: ln.nesting_report(TABLE, ["Cost", "Testing"], min_rows=0), ValueError,
     "min_rows must be an int from 1 to 2147483647, not 0"),
    (lambda: ln.nesting_report(TABLE, ["Cost", "Testing"], min_rows=2**31), ValueError,
     "min_rows must be an int from 1 to 2147483647, not 2147483648"),
    (lambda: ln.nesting_report(TABLE, ["Cost", "Testing"], min_rows=2.0), TypeError,
     "min_rows must be a positive int, not float 2.0"),
    (lambda: ln.merge_codes(TABLE, ["Cost", "Testing"], {"code": ["Cost"]}), TypeError,
     "report must be a DataFrame made by nesting_report, not dict"),
    (lambda: ln.merge_codes(TABLE, ["Cost", "Testing"], pd.DataFrame({"code": ["Cost"]})), ValueError,
     "report has no column 'other': give a table made by nesting_report"),
    (lambda: ln.merge_codes(TABLE, ["Cost", "Testing"], pd.DataFrame({"code": ["Cost"], "other": ["Data"]})),
     ValueError, "report row 0 names code 'Data', which is not one of codes"),
    (lambda: ln.merge_codes(TABLE, ["Cost", "Testing"], pd.DataFrame({"code": ["Cost"], "other": ["Cost"]})),
     ValueError, "report row 0 merges code 'Cost' into itself"),
    (lambda: ln.merge_codes(TABLE, ["Cost", "name"], pd.DataFrame({"code": ["name"], "other": ["Cost"]})),
     ValueError, "code column 'name' is not numeric (dtype str), 'x' in row 0: a code column holds 0/1 flags, counts "
                 "or bools"),
])
def test_mistakes_are_named_before_any_work(call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call()
