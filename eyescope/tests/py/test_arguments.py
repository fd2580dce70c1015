"""Argument errors of the module's methods, records and functions read as the
interpreter words them for a plain Python function of the same signature."""
import pytest

import t24_Vistra_0v3 as tv
from conftest import TraceFile

# (owner, attribute, the parameter list of the plain Python equivalent)
METHODS = [
    ("t24_Vistra", "__init__", "self, t24_regfile, vistra_plotter=0, scope_params=0, ui=None"),
    ("t24_Vistra", "_t24_Vistra__t24_setup_data", "self"),
    ("t24_Vistra", "phy_rate", "self"),
    ("t24_Vistra", "t24_scope_dac_search", "self, lane, search_parms=0"),
    ("t24_Vistra", "t24_scope_iqc_search", "self, lane, pmix_code_space, search_parms=0"),
    ("t24_Vistra", "t24_scope_walk_pmix", "self, lane, pmix_code_space, walk_parms=0"),
    ("t24_Vistra", "t24_meas_misalign", "self, lane"),
    ("t24_Vistra", "t24_exit_scope", "self"),
    ("t24_Vistra", "t24_scope_init", "self"),
    ("t24_Vistra", "t24_scope_run", "self, scope_parms=0"),
    ("t24_scope_parms", "__init__", "self"),
    ("scope_dac_search", "__init__", "self"),
    ("scope_iqc_search", "__init__", "self"),
    ("scope_walk", "__init__", "self"),
]
FUNCTIONS = [
    ("testBit", "int_type, offset"),
    ("setBit", "int_type, offset"),
    ("toggleBit", "int_type, offset"),
]


def source_name(owner, attr):
    # A private method is written "__name" in its class body and stored mangled.
    prefix = "_%s__" % owner
    return attr[len(prefix) - 2:] if attr.startswith(prefix) else attr


def plain_class(owner, attr, params):
    ns = {}
    exec("class %s:\n    def %s(%s):\n        pass\n" % (owner, source_name(owner, attr), params), ns)
    return ns[owner]


def plain_function(name, params):
    ns = {}
    exec("def %s(%s):\n    pass\n" % (name, params), ns)
    return ns[name]


def names_of(params):
    return [p.split("=")[0].strip() for p in params.split(",")]


def bad_calls(params, bound):
    """Calls that bind to no parameter list of `params` (the first parameter
    `self` already given when `bound`), each as (label, args, kwargs)."""
    names = names_of(params)
    given = names[1:] if bound else names
    required = [n for n, p in zip(names, params.split(",")) if "=" not in p]
    too_many = tuple(range(len(given) + 1))
    calls = [
        ("one-too-many", too_many, {}),
        ("unknown-keyword", (), {"bogus": 1}),
        ("unknown-keyword-and-too-many", too_many, {"bogus": 1}),
        ("two-too-many", too_many + (9,), {}),
    ]
    if given:
        calls.append(("given-twice", (1,), {given[0]: 1}))
        calls.append(("given-twice-and-too-many", too_many, {given[0]: 1}))
    if (required[1:] if bound else required):
        calls.append(("missing", (), {}))
    return calls


def message(fn, args, kwargs):
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    return str(info.value)


def cases():
    for owner, attr, params in METHODS:
        for label, args, kwargs in bad_calls(params, bound=True):
            yield pytest.param(owner, attr, params, True, args, kwargs, id="%s.%s-%s" % (owner, attr, label))
        # Through the class, without an instance.
        for label, args, kwargs in bad_calls(params, bound=False):
            if attr != "__init__":
                yield pytest.param(owner, attr, params, False, args, kwargs,
                                   id="%s.%s-unbound-%s" % (owner, attr, label))


@pytest.mark.parametrize("owner,attr,params,bound,args,kwargs", cases())
def test_method_and_record_argument_errors(capsys, owner, attr, params, bound, args, kwargs):
    cls = getattr(tv, owner)
    plain = plain_class(owner, attr, params)
    if owner == "t24_Vistra" and attr != "__init__":
        rf = TraceFile()
        obj = tv.t24_Vistra(rf)
        plain_obj = object.__new__(plain)
    else:
        rf, obj, plain_obj = None, None, None
    if attr == "__init__":
        ours, theirs = cls, plain
    elif bound:
        ours, theirs = getattr(obj, attr), getattr(plain_obj, attr)
    else:
        ours, theirs = getattr(cls, attr), getattr(plain, attr)
    expected = message(theirs, args, kwargs)
    assert message(ours, args, kwargs) == expected
    if rf is not None:
        assert rf.log == []  # refused before any register access


@pytest.mark.parametrize("name,params", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_function_argument_errors(name, params):
    ours, theirs = getattr(tv, name), plain_function(name, params)
    for label, args, kwargs in bad_calls(params, bound=False):
        assert message(ours, args, kwargs) == message(theirs, args, kwargs), label


def test_a_call_that_binds_still_works(capsys):
    assert tv.testBit(offset=1, int_type=6) == 2
    rf = TraceFile()
    scope = tv.t24_Vistra(t24_regfile=rf, ui=None, scope_params=tv.t24_scope_parms())
    assert scope.params.debug == 0
    assert tv.t24_Vistra.t24_exit_scope.__name__ == "t24_exit_scope"
