"""lumo_networks.accumulate: the three window models against their definitions written as plain loops, against
the composition of the core's calls bit for bit, the labels of the result, and the checks at the door."""

import itertools
import re

import numpy as np
import pandas as pd
import pytest
from hypothesis import given
from hypothesis import strategies as st

import lumo_networks as ln
from _lumo import adjacency, door

CODES = ["Cost", "Design", "Testing", "Users"]


def interleaved_table():
    """Two conversations that interleave in the table, named by two columns each (site, chat), and units named
    by two columns (team, speaker) with string ids; one speaker talks in both conversations; counts above 1;
    an order column that reorders the lines of one conversation."""
    rows = [
        # site, chat, team, speaker, step, Cost, Design, Testing, Users
        ("north", "c1", "red", "ana", 1, 1, 0, 0, 0),
        ("north", "c2", "red", "ana", 2, 0, 1, 1, 0),
        ("north", "c1", "red", "ben", 3, 0, 0, 2, 0),
        ("north", "c1", "blue", "cas", 5, 0, 1, 0, 1),
        ("north", "c2", "blue", "cas", 1, 3, 0, 0, 1),
        ("north", "c1", "red", "ana", 4, 1, 1, 0, 0),
        ("north", "c2", "red", "ben", 3, 0, 0, 0, 1),
        ("north", "c1", "blue", "cas", 6, 0, 0, 0, 0),
        ("south", "c1", "red", "ana", 1, 0, 1, 1, 1),
        ("north", "c2", "red", "ana", 4, 1, 0, 1, 0),
    ]
    return pd.DataFrame(rows, columns=["site", "chat", "team", "speaker", "step"] + CODES)


def loop_counts(table, codes, units, conversations, window, model, order=None):
    """Each unit's counts by the definitions, one line and one pair at a time."""
    def key(row, names):
        return tuple(row[n] for n in names)

    rows = [row for _, row in table.iterrows()]
    positions = range(len(rows))
    if order is not None:  # a stable sort: ties keep table order
        positions = sorted(positions, key=lambda i: rows[i][order])
    pairs = list(itertools.combinations(range(len(codes)), 2))
    pairs.sort(key=lambda p: (p[1], p[0]))  # the core's order: by the second code, then the first
    totals = {}
    for i in positions:
        conversation = [r for r in positions if key(rows[r], conversations) == key(rows[i], conversations)]
        upto = conversation[:conversation.index(i) + 1]
        lines = upto if window is None else upto[-window:]
        values = [[float(rows[r][c]) for c in codes] for r in lines]
        own = [float(rows[i][c]) for c in codes]
        counts = []
        for a, b in pairs:
            in_window = any(v[a] > 0 for v in values) and any(v[b] > 0 for v in values)
            if model == "window":
                counts.append(float(in_window))
            elif model == "context":
                counts.append(float(in_window and (own[a] > 0 or own[b] > 0)))
            else:
                counts.append(sum(v[a] * v[b] for v in values))
        unit = key(rows[i], units)
        totals[unit] = [t + c for t, c in zip(totals.get(unit, [0.0] * len(pairs)), counts)]
    return totals


@pytest.mark.parametrize("model", ["context", "window", "line"])
@pytest.mark.parametrize("window", [1, 2, 3, None])
def test_models_count_as_their_definitions(model, window):
    table = interleaved_table()
    acc = ln.accumulate(table, codes=CODES, units=["team", "speaker"], conversations=["site", "chat"],
                        window=window, model=model, order="step")
    expected = loop_counts(table, CODES, ["team", "speaker"], ["site", "chat"], window, model, order="step")
    assert sorted(acc.counts.index) == sorted(expected)
    for unit, counts in expected.items():
        assert acc.counts.loc[unit].tolist() == counts, unit


@st.composite
def coded_tables(draw):
    n = draw(st.integers(1, 14))
    n_codes = draw(st.integers(2, 4))
    cell = st.integers(0, 3) if draw(st.booleans()) else st.sampled_from([0, 1])
    data = {"unit": draw(st.lists(st.sampled_from(["u", "v", "w"]), min_size=n, max_size=n)),
            "conversation": draw(st.lists(st.sampled_from(["a", "b"]), min_size=n, max_size=n))}
    for j in range(n_codes):
        data[f"code{j}"] = draw(st.lists(cell, min_size=n, max_size=n))
    return pd.DataFrame(data), [f"code{j}" for j in range(n_codes)]


@given(coded_tables(), st.sampled_from(["context", "window", "line"]), st.sampled_from([1, 2, 4, None]))
def test_models_count_as_their_definitions_on_drawn_tables(drawn, model, window):
    table, codes = drawn
    acc = ln.accumulate(table, codes=codes, units="unit", conversations="conversation", window=window, model=model)
    expected = loop_counts(table, codes, ["unit"], ["conversation"], window, model)
    assert {u: acc.counts.loc[u].tolist() for u in acc.counts.index} == {u[0]: c for u, c in expected.items()}


def test_a_line_links_its_codes_to_the_line_before_and_the_link_goes_to_its_unit():
    # A marks Cost, then B, in the same conversation, marks Testing: with a window of two lines B's line
    # links Testing with Cost, and the connection is B's alone.
    table = pd.DataFrame({"speaker": ["A", "B"], "chat": [1, 1], "Cost": [1, 0], "Testing": [0, 1]})
    acc = ln.accumulate(table, codes=["Cost", "Testing"], units="speaker", conversations="chat", window=2)
    assert acc.counts["Cost & Testing"].to_dict() == {"A": 0.0, "B": 1.0}
    # Each line on its own (the line model) links nothing across lines.
    line = ln.accumulate(table, codes=["Cost", "Testing"], units="speaker", conversations="chat", window=2,
                         model="line")
    assert line.counts["Cost & Testing"].to_dict() == {"A": 0.0, "B": 0.0}


def test_a_window_never_reaches_into_another_conversation():
    table = pd.DataFrame({"speaker": ["A", "B"], "chat": [1, 2], "Cost": [1, 0], "Testing": [0, 1]})
    acc = ln.accumulate(table, codes=["Cost", "Testing"], units="speaker", conversations="chat", window=None,
                        model="window")
    assert acc.counts["Cost & Testing"].tolist() == [0.0, 0.0]


def composition(table, codes, units, conversations, window, **pooling):
    """The line model as the core's calls compose it: the lines sorted into conversations (conversations in
    order of appearance, each in table order), code_connections per line, lookback_block (or ema_block)
    within the conversations, and each unit's pooled rows added one after the other in that order."""
    conversation_ids = pd.factorize(table[conversations], sort=False)[0]
    order = np.argsort(conversation_ids, kind="stable")
    values = table[codes].to_numpy(dtype=float)[order]
    segments = conversation_ids[order].tolist()
    vectors = np.array([adjacency.code_connections(v) for v in values])
    if "alpha" in pooling:
        pooled = door.ema_block(vectors, alpha=pooling["alpha"], segment_ids=segments)
    else:
        pooled = door.lookback_block(vectors, lookback_size=window, segment_ids=segments, **pooling)
    sums = {}
    for unit, row in zip(table[units].to_numpy()[order], pooled):
        sums[unit] = sums[unit] + row if unit in sums else 0.0 + row
    return sums


def fractional_table(rng, n=300):
    units = rng.choice(["ana", "ben", "cas", "dee"], n)
    chats = rng.choice(["x", "y", "z"], n)
    values = rng.random((n, 5)) * (rng.random((n, 5)) < 0.5)
    table = pd.DataFrame(values, columns=[f"c{j}" for j in range(5)])
    return table.assign(unit=units, chat=chats)


U = np.finfo(np.float64).eps / 2  # the unit roundoff


def gamma(n):
    return n * U / (1 - n * U)


@pytest.mark.parametrize("options, pooling", [
    ({"mean": True}, {"aggregate_mean": True}),
    ({"weighting": "linear", "mean": True}, {"weighting_linear": True, "aggregate_mean": True}),
])
@pytest.mark.parametrize("window", [1, 3, 40])
def test_line_model_means_are_the_composition_of_the_core_calls_bit_for_bit(options, pooling, window):
    # The mean over a window is the core's own pooling, each unit's pooled rows added in line order.
    table = fractional_table(np.random.default_rng(11))
    codes = [f"c{j}" for j in range(5)]
    acc = ln.accumulate(table, codes=codes, units="unit", conversations="chat", window=window, model="line",
                        **options)
    expected = composition(table, codes, "unit", "chat", window, **pooling)
    for unit, row in expected.items():
        assert np.array_equal(acc.counts.loc[unit].to_numpy(), row), unit


@pytest.mark.parametrize("options, pooling", [({}, {}), ({"weighting": "linear"}, {"weighting_linear": True})])
@pytest.mark.parametrize("window", [1, 3, 40])
def test_line_model_sums_of_whole_numbers_are_the_composition_bit_for_bit(options, pooling, window):
    rng = np.random.default_rng(14)
    table = fractional_table(rng)
    codes = [f"c{j}" for j in range(5)]
    table[codes] = rng.integers(0, 4, (len(table), 5)) * (rng.random((len(table), 5)) < 0.5)
    acc = ln.accumulate(table, codes=codes, units="unit", conversations="chat", window=window, model="line",
                        **options)
    for unit, row in composition(table, codes, "unit", "chat", window, **pooling).items():
        assert np.array_equal(acc.counts.loc[unit].to_numpy(), row), unit


@pytest.mark.parametrize("options, pooling", [({}, {}), ({"weighting": "linear"}, {"weighting_linear": True})])
@pytest.mark.parametrize("window", [1, 3, 40, None])
def test_line_model_sums_of_fractions_differ_from_the_composition_by_rounding_only(options, pooling, window):
    # The same terms (each a weight times one product of two code values, rounded alike) added in another
    # order: two sums of the same N non-negative terms differ by at most 2 gamma(N) times their sum.
    table = fractional_table(np.random.default_rng(11))
    codes = [f"c{j}" for j in range(5)]
    acc = ln.accumulate(table, codes=codes, units="unit", conversations="chat", window=window, model="line",
                        **options)
    length = window or table["chat"].value_counts().max()
    for unit, row in composition(table, codes, "unit", "chat", length, **pooling).items():
        terms = int((table["unit"] == unit).sum()) * length
        np.testing.assert_array_less(np.abs(acc.counts.loc[unit].to_numpy() - row), 2 * gamma(terms) * row + 1e-300)


def test_line_model_smoothed_is_the_composition_with_ema_block_bit_for_bit():
    table = fractional_table(np.random.default_rng(12))
    codes = [f"c{j}" for j in range(5)]
    acc = ln.accumulate(table, codes=codes, units="unit", conversations="chat", window=None, model="line",
                        ema_alpha=0.3)
    for unit, row in composition(table, codes, "unit", "chat", None, alpha=0.3).items():
        assert np.array_equal(acc.counts.loc[unit].to_numpy(), row), unit


def test_line_model_in_blocks_is_the_whole_table_at_once(monkeypatch):
    # Blocks of whole conversations bound the memory; they must not change a bit.
    import lumo_networks._accumulate as accumulate_module

    table = fractional_table(np.random.default_rng(13), n=2000)
    codes = [f"c{j}" for j in range(5)]
    whole = ln.accumulate(table, codes=codes, units="unit", conversations="chat", window=7, model="line",
                          weighting="linear")
    monkeypatch.setattr(accumulate_module, "BLOCK_BYTES", 8 * 10 * 50)  # blocks of about 50 lines
    blocked = ln.accumulate(table, codes=codes, units="unit", conversations="chat", window=7, model="line",
                            weighting="linear")
    assert np.array_equal(whole.counts.to_numpy(), blocked.counts.to_numpy())


def test_presence_models_are_the_composition_of_the_core_calls():
    # The window model: codes present in the window, from lookback_block on the lines' presence, then
    # code_connections of that presence; the context model takes away the pairs present in the window
    # but on neither of the line's own codes.
    rng = np.random.default_rng(5)
    n = 400
    table = pd.DataFrame(rng.integers(0, 3, (n, 6)) * (rng.random((n, 6)) < 0.4), columns=list("abcdef"))
    table = table.assign(unit=rng.integers(0, 9, n), chat=rng.integers(0, 5, n))
    codes = list("abcdef")
    order = np.argsort(table["chat"].to_numpy(), kind="stable")
    presence = (table[codes].to_numpy()[order] > 0).astype(float)
    segments = table["chat"].to_numpy()[order].tolist()
    in_window = (door.lookback_block(presence, lookback_size=5, segment_ids=segments) > 0).astype(float)
    per_line = {
        "window": np.array([adjacency.code_connections(p) for p in in_window]),
        "context": np.array([adjacency.code_connections(p) - adjacency.code_connections(p - q)
                             for p, q in zip(in_window, presence)]),
    }
    for model, vectors in per_line.items():
        acc = ln.accumulate(table, codes=codes, units="unit", conversations="chat", window=5, model=model)
        units = table["unit"].to_numpy()[order]
        for unit in acc.counts.index:
            assert np.array_equal(acc.counts.loc[unit].to_numpy(), vectors[units == unit].sum(axis=0)), (model, unit)


def test_result_is_labelled_by_units_and_connections():
    acc = ln.accumulate(interleaved_table(), codes=CODES, units=["team", "speaker"], conversations=["site", "chat"])
    assert acc.counts.index.names == ["team", "speaker"]
    assert list(acc.counts.index) == [("blue", "cas"), ("red", "ana"), ("red", "ben")]
    assert list(acc.counts.columns) == adjacency.connection_names(CODES)
    assert acc.counts.columns.name == "connection"
    assert all(dtype == np.float64 for dtype in acc.counts.dtypes)
    assert list(acc.code_counts.columns) == CODES and acc.code_counts.index.equals(acc.counts.index)
    # ana has five lines, with Cost, Design and Testing on three of them and Users on one.
    assert acc.code_counts.loc[("red", "ana")].tolist() == [3, 3, 3, 1]
    assert acc.lines.loc[("red", "ana")] == 5 and acc.lines.sum() == 10
    assert acc.settings["units"] == ["team", "speaker"] and acc.settings["model"] == "context"


def test_unit_ids_of_any_hashable_kind_that_do_not_sort_keep_their_order_of_appearance():
    table = pd.DataFrame({"who": ["b", 1, "b", (2, 3)], "chat": 1, "x": [1, 0, 1, 1], "y": [1, 1, 0, 1]})
    acc = ln.accumulate(table, codes=["x", "y"], units="who", conversations="chat", window=1, model="line")
    assert list(acc.counts.index) == ["b", 1, (2, 3)]
    assert acc.counts["x & y"].tolist() == [1.0, 0.0, 1.0]


def test_bool_columns_and_nullable_integers_count_as_numbers():
    table = pd.DataFrame({"who": ["a", "a"], "chat": 1, "x": [True, True],
                          "y": pd.array([1, 2], dtype="Int64")})
    acc = ln.accumulate(table, codes=["x", "y"], units="who", conversations="chat", window=2, model="line")
    assert acc.counts["x & y"].tolist() == [1.0 + (1.0 + 2.0)]


def test_counts_per_time_add_up_to_the_unit_counts():
    table = interleaved_table()
    acc = ln.accumulate(table, codes=CODES, units="speaker", conversations=["site", "chat"], time="step",
                        groups="team")
    assert acc.time_counts.index.names == ["speaker", "step"]
    summed = acc.time_counts.groupby(level="speaker").sum()
    pd.testing.assert_frame_equal(summed, acc.counts, check_exact=True)
    pd.testing.assert_frame_equal(acc.time_code_counts.groupby(level="speaker").sum(), acc.code_counts,
                                  check_exact=True)
    # Only the (unit, time) pairs that have lines appear.
    assert len(acc.time_counts) == len(table[["speaker", "step"]].drop_duplicates())


def test_time_bins_cut_each_conversation_into_equal_parts():
    # Conversations of 4 and 2 lines, cut into two bins: lines 1-2 and 3-4 of the first, 1 and 2 of the second;
    # a's lines fall into bins 0, 1 and 0, b's into 0, 1 and 1.
    table = pd.DataFrame({"who": ["a", "b", "a", "b", "a", "b"], "chat": [1, 1, 1, 1, 2, 2],
                          "x": [1, 1, 1, 1, 1, 1], "y": [1, 0, 0, 0, 0, 1]})
    acc = ln.accumulate(table, codes=["x", "y"], units="who", conversations="chat", window=1, time_bins=2,
                        model="line")
    assert acc.time_code_counts["y"].to_dict() == {("a", 0): 1, ("a", 1): 0, ("b", 0): 0, ("b", 1): 1}
    assert acc.time_code_counts["x"].to_dict() == {("a", 0): 2, ("a", 1): 1, ("b", 0): 1, ("b", 1): 2}


def test_groups_are_the_value_on_each_units_lines():
    acc = ln.accumulate(interleaved_table(), codes=CODES, units="speaker", conversations="chat", groups="team")
    assert acc.groups.to_dict() == {"ana": "red", "ben": "red", "cas": "blue"}
    assert acc.groups.name == "team"
    means = acc.mean_networks()
    assert list(means.index) == ["blue", "red"]
    np.testing.assert_array_equal(means.loc["red"], acc.networks().loc[["ana", "ben"]].mean())


def test_groups_named_by_several_columns_are_tuples():
    north = interleaved_table().query("site == 'north'")
    acc = ln.accumulate(north, codes=CODES, units="speaker", conversations="chat", groups=["site", "team"])
    assert acc.groups.to_dict() == {"ana": ("north", "red"), "ben": ("north", "red"), "cas": ("north", "blue")}
    assert acc.groups.name == ("site", "team")


def test_accumulate_leaves_its_table_alone():
    table = interleaved_table()
    before = table.copy(deep=True)
    ln.accumulate(table, codes=CODES, units="speaker", conversations="chat", order="step", groups="team",
                  time="step")
    pd.testing.assert_frame_equal(table, before)


def test_results_share_no_memory_with_the_table():
    table = pd.DataFrame({"who": ["a", "b"], "chat": 1, "x": [1.0, 1.0], "y": [1.0, 0.0]})
    acc = ln.accumulate(table, codes=["x", "y"], units="who", conversations="chat")
    for frame in (acc.counts, acc.code_counts):
        assert not np.shares_memory(frame.to_numpy(), table["x"].to_numpy())


def bad(**changes):
    """accumulate's arguments on a small good table, with some changed."""
    table = pd.DataFrame({"who": ["a", "b", "a"], "chat": [1, 1, 2], "team": ["r", "r", "r"], "turn": [1, 2, 3],
                          "Cost": [1, 0, 1], "Design": [0, 1, 1]})
    arguments = dict(table=table, codes=["Cost", "Design"], units="who", conversations="chat")
    for name, value in changes.items():
        if name.startswith("cell_"):
            column, row = name[5:].rsplit("_", 1)
            numeric = pd.api.types.is_numeric_dtype(table[column]) and not isinstance(value, str)
            table[column] = table[column].astype(float if numeric else object)
            table.loc[int(row), column] = np.nan if numeric and value is None else value
        else:
            arguments[name] = value
    return arguments


@pytest.mark.parametrize("arguments, error, message", [
    (bad(codes=["Cost", "Dezign"]), ValueError,
     "codes: the table has no column 'Dezign'; did you mean 'Design'? (its columns: 'who', 'chat', 'team', 'turn', "
     "'Cost', 'Design')"),
    (bad(units="speaker"), ValueError, "units: the table has no column 'speaker'"),
    (bad(codes=["Cost"]), ValueError, "codes: a network needs at least two codes, got 1"),
    (bad(codes="Cost"), TypeError, "codes must be a list of column names (one per code)"),
    (bad(codes=["Cost", "Cost"]), ValueError, "codes: column 'Cost' is named more than once"),
    (bad(codes=["Cost", "team"]), ValueError,
     "code column 'team' is not numeric (dtype str), 'r' in row 0: a code column holds 0/1 flags, counts or bools"),
    (bad(cell_Design_2="yes"), ValueError,  # one stray word makes a read CSV column text
     "code column 'Design' is not numeric (dtype object), 'yes' in row 2: a code column holds 0/1 flags, counts or "
     "bools"),
    (bad(cell_Design_1=None), ValueError, "code column 'Design' has a missing value in row 1"),
    (bad(cell_Design_2=-1), ValueError,
     "code column 'Design' has a negative value (-1) in row 2: codes are non-negative numbers"),
    (bad(cell_Cost_0=np.inf), ValueError,
     "code column 'Cost' has an infinite value in row 0: codes are non-negative numbers"),
    (bad(window=0), ValueError, "window must be a positive int or None, not 0"),
    (bad(window=2.5), TypeError, "window must be a positive int or None, not float 2.5"),
    (bad(model="lines"), ValueError, "model must be one of 'context', 'window', 'line', not 'lines'"),
    (bad(cell_who_2=None), ValueError, "unit column 'who' has a missing value in row 2"),
    (bad(cell_chat_0=np.nan), ValueError, "conversation column 'chat' has a missing value in row 0"),
    (bad(time="turn", cell_turn_1=None), ValueError, "time column 'turn' has a missing value in row 1"),
    (bad(groups="team", cell_team_2="b"), ValueError,
     "unit 'a' has lines in two groups of 'team': 'r' (row 0) and 'b' (row 2)"),
    (bad(time="turn", time_bins=2), ValueError, "give time or time_bins, not both"),
    (bad(weighting="linear"), ValueError,
     "weighting, mean and ema_alpha apply to the line model, not to model='context'"),
    (bad(model="line", ema_alpha=0.5), ValueError,
     "ema_alpha smooths over the whole conversation so far: pass window=None with it"),
    (bad(model="line", window=None, ema_alpha=1.5), ValueError, "ema_alpha must be in (0, 1], not 1.5"),
    (bad(table=[[1, 0]]), TypeError,
     "table must be a pandas DataFrame, a Dask DataFrame or the path of a Parquet dataset, not list"),
    (bad(workers=2), ValueError,
     "workers applies to a run on a Dask cluster (a Dask DataFrame or a Parquet path), not to a pandas DataFrame"),
])
def test_mistakes_are_named_before_anything_is_computed(arguments, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}"):
        ln.accumulate(**arguments)


def test_a_table_without_rows_is_refused():
    table = pd.DataFrame({"who": [], "chat": [], "x": [], "y": []})
    with pytest.raises(ValueError, match="^the table has no rows$"):
        ln.accumulate(table, codes=["x", "y"], units="who", conversations="chat")


def test_rows_are_named_by_the_tables_own_index():
    table = pd.DataFrame({"who": ["a", "b"], "chat": 1, "x": [1, -2], "y": [0, 1]}, index=["first", "second"])
    with pytest.raises(ValueError, match=re.escape("code column 'x' has a negative value (-2) in row 'second'")):
        ln.accumulate(table, codes=["x", "y"], units="who", conversations="chat")
