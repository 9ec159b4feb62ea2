import array
import ast
import os
import re
import sys

import numpy as np
import pytest

import _lumo
from _lumo import adjacency, normalization

from elf import read_dynamic
from registry import (
    FLOAT,
    FUNCTIONS,
    HELP,
    INDEX_RESULT,
    INT,
    MATRIX,
    MATRIX_RESULT,
    MEMBERS,
    MODULE_HELP,
    SEGMENT_IDS,
    STRINGS,
    SUBMODULE_HELP,
    SUBMODULES,
    TYPED_DICTS,
    VECTOR,
    VECTOR_RESULT,
    Function,
)
from support import assert_fresh


def test_module_help_text():
    assert _lumo.__doc__ == MODULE_HELP


@pytest.mark.parametrize("name, doc", SUBMODULE_HELP.items())
def test_submodules_are_attributes_and_loaded_modules(name, doc):
    sub = getattr(_lumo, name)
    assert sub.__doc__ == doc
    assert sys.modules[f"_lumo.{name}"] is sub


def test_submodules_are_created_in_registry_order():
    order = [k for k, v in vars(_lumo).items() if type(v) is type(_lumo)]
    assert order == list(SUBMODULES)


@pytest.mark.parametrize("name", SUBMODULES)
def test_every_function_and_class_is_registered_in_order(name):
    # Other test modules skip a function that is missing from a build; this is where its absence fails.
    public = [k for k in vars(getattr(_lumo, name)) if not k.startswith("__")]
    assert public == [m.name for m in MEMBERS if m.submodule == name]


def test_every_member_has_its_help_text_in_the_registry():
    assert list(HELP) == [m.qualname for m in MEMBERS]


@pytest.mark.parametrize("member", MEMBERS, ids=lambda m: m.qualname)
def test_help_text_is_the_contract_text(member):
    obj = getattr(getattr(_lumo, member.submodule), member.name)
    if not isinstance(member, Function):
        assert obj.__doc__ == HELP[member.qualname]
        return
    (_, help_text, _), = obj.__nb_signature__
    assert help_text == HELP[member.qualname]
    # help() shows the signature, then the help text after a blank line; without one, the signature alone.
    signature, _, rest = obj.__doc__.partition("\n\n")
    assert signature.startswith(f"{member.name}(") and "\n" not in signature
    assert rest == (HELP[member.qualname] or "")


# The types of the module's own signature texts (what it converts to), as the registry and the stubs name
# them (what it converts from): the stubs write their parameters out through a pattern file, so this is
# what keeps their names, order, defaults and kinds the module's.
STUB_TYPE = {
    "int": INT,
    "float": FLOAT,
    "bool": "bool",
    "str": "str",
    "ndarray[dtype=float64, shape=(*), order='C', device='cpu']": VECTOR,
    "ndarray[dtype=float64, shape=(*), order='C', device='cpu'] | None": f"{VECTOR} | None",
    "ndarray[dtype=float64, shape=(*, *), order='C', device='cpu']": MATRIX,
    "collections.abc.Sequence[int]": SEGMENT_IDS,
    "collections.abc.Sequence[str]": STRINGS,
}
STUB_RESULT = {
    "int": "int",
    "float": "float",
    "list[str]": "list[str]",
    "numpy.ndarray[dtype=float64, shape=(*)]": VECTOR_RESULT,
    "numpy.ndarray[dtype=float64, shape=(*, *)]": MATRIX_RESULT,
    "numpy.ndarray[dtype=int64, shape=(*, *)]": INDEX_RESULT,
    "_lumo.modeling.GroupStatsResult": "GroupStatsResult",
    "_lumo.nesting.NestingCandidatesResult": "NestingCandidatesResult",
}


def split_parameters(text):
    """The parameters of a signature text, split at the commas outside brackets."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c in "[(":
            depth += 1
        elif c in "])":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    return parts + [text[start:].strip()] if text.strip() else parts


@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.qualname)
def test_signature_has_the_registry_parameters(function):
    (text, _, defaults), = getattr(getattr(_lumo, function.submodule), function.name).__nb_signature__
    m = re.fullmatch(rf"def {function.name}\((.*)\) -> (.*)", text)
    assert m, text
    params = []
    for part in split_parameters(m[1]):
        p = re.fullmatch(r"(\w+): (.*?)(?: = \\(\d+))?", part)
        params.append((p[1], STUB_TYPE[p[2]]) if p[3] is None else (p[1], STUB_TYPE[p[2]], defaults[int(p[3])]))
    want = [p[:2] if len(p) == 2 else (*p[:2], ast.literal_eval(p[2])) for p in function.params]
    assert params == want
    assert [type(p[2]) for p in params if len(p) == 3] == [type(p[2]) for p in want if len(p) == 3]
    if m[2] == "dict":
        assert function.returns in TYPED_DICTS
    else:
        assert STUB_RESULT[m[2]] == function.returns


def test_dotted_import_after_import():
    from _lumo.adjacency import choose_two

    assert choose_two(4) == 6


def test_keyword_and_positional_calls_agree():
    np.testing.assert_array_equal(
        adjacency.connection_indices(4), adjacency.connection_indices(len=4, row=-1, diagonal=False)
    )


@pytest.mark.parametrize(
    "call",
    [
        lambda: adjacency.choose_two(),
        lambda: adjacency.choose_two(3.0),
        lambda: adjacency.choose_two(2**31),
        lambda: adjacency.choose_two(-(2**31) - 1),
        lambda: adjacency.choose_two(None),
        lambda: adjacency.choose_two(n=3, m=1),
        lambda: adjacency.n_connections(3, 1),
        lambda: adjacency.n_connections(3, 0),
        lambda: adjacency.n_connections(3, np.bool_(True)),
        lambda: adjacency.n_connections(3, None),
        lambda: adjacency.code_connections([1.0, 2.0]),
        lambda: adjacency.code_connections(np.ones((2, 2))),
        lambda: adjacency.network_to_vector(np.ones(4)),
        lambda: adjacency.code_connections(None),
        lambda: adjacency.connection_names("abc"),
        lambda: adjacency.connection_names(b"ab"),
        lambda: adjacency.connection_names(["a", 1]),
        lambda: adjacency.connection_names(["\ud800"]),
    ],
)
def test_unconvertible_arguments_are_refused_with_type_error(call):
    with pytest.raises(TypeError, match=r"\(\): incompatible function arguments\. The following argument "
                                         r"types are supported:\n"):
        call()


@pytest.mark.parametrize("value", [np.int64(3), np.int32(3), True, 3])
def test_int_parameters_take_index_objects(value):
    assert adjacency.choose_two(value) == int(value) * (int(value) - 1) // 2


def test_read_only_arrays_are_accepted():
    v = np.arange(4.0)
    v.setflags(write=False)
    np.testing.assert_array_equal(adjacency.code_connections(v), [0, 0, 2, 0, 3, 6])
    np.testing.assert_array_equal(adjacency.code_connections(np.broadcast_to(2.0, (3,))), [4, 4, 4])


SWAPPED = ">" if sys.byteorder == "little" else "<"


@pytest.mark.parametrize("dtype", ["f8", "i4", "f4", "u2"])
@pytest.mark.parametrize("order", ["C", "F", "strided"])
def test_byte_swapped_arrays_convert_like_native_ones(dtype, order):
    m = np.array([[3.0, 4.0, 0.0], [1.0, 2.0, 2.0]])
    native = m.astype(dtype)
    swapped = native.astype(np.dtype(dtype).newbyteorder(SWAPPED))
    if order == "F":
        swapped = np.asfortranarray(swapped)
    elif order == "strided":
        swapped = np.repeat(swapped, 2, axis=1)[:, ::2]
    before = swapped.copy()
    for function, arg, native_arg in [(normalization.normalize_networks, swapped, native),
                                      (adjacency.code_connections, swapped[0], native[0])]:
        out = function(arg)
        assert_fresh(out, arg)
        assert np.array_equal(out.view(np.int64), function(native_arg).view(np.int64))
    assert swapped.dtype.byteorder == SWAPPED and np.array_equal(swapped, before)  # left as it was


@pytest.mark.parametrize("call", [lambda a: adjacency.code_connections(a), lambda a: adjacency.network_to_vector(a[0])],
                         ids=["matrix for a vector", "vector for a matrix"])
def test_byte_swapped_arrays_of_the_wrong_dimensions_are_refused(call):
    with pytest.raises(TypeError, match=r"\(\): incompatible function arguments"):
        call(np.ones((3, 3), dtype=SWAPPED + "f8"))


@pytest.mark.parametrize("exporter", [np.ascontiguousarray, memoryview, lambda v: array.array("d", v)],
                         ids=["numpy", "memoryview", "array"])
def test_float64_buffers_are_read_in_place_and_let_go_after_the_call(exporter):
    arg = exporter(np.arange(4.0))
    refs = sys.getrefcount(arg)
    np.testing.assert_array_equal(adjacency.code_connections(arg), [0, 0, 2, 0, 3, 6])
    assert sys.getrefcount(arg) == refs


def test_a_held_buffer_is_released_once_the_call_returns():
    # A memoryview cannot be released while a buffer taken from it is held, nor can its bytearray grow.
    raw = bytearray(np.arange(4.0).tobytes())
    view = memoryview(raw).cast("d")
    np.testing.assert_array_equal(adjacency.code_connections(view), [0, 0, 2, 0, 3, 6])
    view.release()
    raw.extend(bytes(8))


def test_signature_texts_show_the_parameter_types():
    sig = adjacency.network_to_vector.__nb_signature__[0][0]
    assert (
        "x: ndarray[dtype=float64, shape=(*, *), order='C', device='cpu'], full: bool = \\0, "
        "diagonal: bool = \\1) -> numpy.ndarray[dtype=float64, shape=(*)]"
    ) in sig
    names_sig = adjacency.connection_names.__nb_signature__[0][0]
    assert "v: collections.abc.Sequence[str]" in names_sig and names_sig.endswith("-> list[str]")


def test_help_shows_signature_then_help_text():
    assert adjacency.choose_two.__doc__ == "choose_two(n: int) -> int\n\n" + HELP["adjacency.choose_two"]


def test_module_needs_no_blas_lapack_or_fortran_runtime():
    # The module's dense algebra is its own, in one order of operations on every machine. Armadillo still
    # declares the BLAS and LAPACK routines and nothing provides them, so a call to one would be an undefined
    # Fortran-style symbol here (and the import, which binds every symbol, would already have failed).
    module = read_dynamic(_lumo.__file__)
    foreign = sorted(s for s in module.undefined
                     if re.match(r"^([a-z][a-z0-9]*_$|cblas_|openblas|gotoblas|_gfortran)", s))
    assert not foreign, foreign
    libraries = r"^lib(open)?blas|^liblapack|^libgfortran|^libquadmath"
    assert not [name for name in module.needed if re.match(libraries, name)], module.needed


def test_result_survives_its_input_and_is_freshly_owned():
    x = np.arange(9.0).reshape(3, 3)
    out = adjacency.network_to_vector(x)
    assert_fresh(out, x, ndim=1)
    assert type(out.base).__name__ == "PyCapsule"  # the buffer's owner, released with the array
    del x
    out[0] = 42.0  # writable memory of its own
    assert out[0] == 42.0


def _resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


@pytest.mark.skipif(os.environ.get("LUMO_SANITIZED") == "1",
                    reason="ASan keeps freed memory in quarantine; LeakSanitizer checks native leaks")
def test_result_buffers_are_released_with_their_last_view():
    x = np.arange(4000.0)  # 7,998,000 pairs: a 64 MB result
    adjacency.code_connections(x)
    before = _resident_bytes()
    for _ in range(20):
        out = adjacency.code_connections(x)
        view = out[::2]
        del out
        assert view[1] == 2.0  # v[1] * v[2], still readable after the base went
        del view
    assert _resident_bytes() - before < 200_000_000
