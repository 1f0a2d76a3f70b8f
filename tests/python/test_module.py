"""The module's face: its stubs name exactly what it has, and help() tells how to use it."""
import ast
import os
import pydoc

import korvane

STUBS = os.path.join(os.path.dirname(__file__), "..", "..", "python", "korvane.pyi")


def stub_names():
    tree = ast.parse(open(STUBS).read())
    top, members = set(), {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            top.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            top.add(node.target.id)
        if isinstance(node, ast.ClassDef):
            members[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
            members[node.name] |= {n.target.id for n in node.body if isinstance(n, ast.AnnAssign)}
            for base in node.bases:
                members[node.name] |= members.get(getattr(base, "id", ""), set())
    return top, members


def public(names):
    return {n for n in names if not n.startswith("_") or n in ("__sub__", "__getitem__", "__iter__", "__len__",
                                                                "__contains__", "__enter__", "__exit__")}


def test_stubs_match_the_module():
    top, members = stub_names()
    aliases = {"Format", "Kind", "StateValue", "Bucket", "PyValue", "_View"}
    assert public(dir(korvane)) - {"annotations"} == public(top - aliases)
    for cls in ("Channel", "Value", "Sample", "Delta", "Subscription", "Process", "ProcessSampler", "History"):
        have = public(dir(getattr(korvane, cls))) - {"__init__"}
        assert have == public(members[cls]) - {"__init__", "__eq__", "__hash__"}, cls
    assert {"message", "status", "operation"} <= members["Error"]
    assert "pid" in members["ProcessGone"] and "pid" in members["AccessDenied"]


def test_help_tells_how_to_use_it():
    text = pydoc.render_doc(korvane, renderer=pydoc.plaintext)
    for words in ("korvane.subscribe(", "sub.sample() - before", "NotFoundError", "value_in(\"ms\")",
                  "release the GIL", "class Sample", "to_json", "percentile",
                  "korvane.processes(interval=1.0)", "class Process", "ProcessGone"):
        assert words in text, words
    assert korvane.channels.__doc__.startswith("channels(group: object = None")
    assert "Registers the channels with the hub" in korvane.subscribe.__doc__
