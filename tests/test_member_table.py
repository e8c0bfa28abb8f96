"""The member table and what is generated from it: the checked-in files are what the table gives,
and one table line is all a member needs for its binding, method table entry and stub line."""

from __future__ import annotations

import importlib.util
import inspect
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from velmor.core import running_guard as rg

REPO = Path(__file__).resolve().parent.parent
SCRIPT = REPO / "scripts" / "gen_members.py"

spec = importlib.util.spec_from_file_location("gen_members", SCRIPT)
gen = importlib.util.module_from_spec(spec)
sys.modules["gen_members"] = gen
spec.loader.exec_module(gen)

TABLE = gen.read_table(gen.TABLE.read_text(encoding="utf-8"))


@pytest.mark.skipif(not any(shutil.which(name) for name in gen.CLANG_FORMAT), reason="clang-format is not installed")
def test_generated_files_are_fresh():
    result = subprocess.run([sys.executable, str(SCRIPT), "--check"], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


def test_checked_in_stub_is_the_tables():
    assert (REPO / "python" / "velmor" / "core" / "running_guard.pyi").read_text(encoding="utf-8") == \
        gen.render_stub(TABLE)


def test_the_module_has_the_tables_members_in_order():
    functions = [n for n, v in vars(rg).items() if callable(v) and not isinstance(v, type) and not n.startswith("__")]
    assert [m.name for m in TABLE.functions] == functions
    own = [n for n in vars(rg.UsageTracker) if n == "__init__" or not n.startswith("__") and not n.startswith("_abc")]
    assert [m.name for m in TABLE.members] == own


@pytest.mark.parametrize("member", TABLE.functions + TABLE.members, ids=lambda m: m.qualname)
def test_each_member_binds_as_the_table_declares(member):
    owner = rg.UsageTracker if member.owner else rg
    function = getattr(owner, member.name)
    signature = inspect.signature(function)
    assert [(p.name, None if p.default is inspect.Parameter.empty else repr(p.default))
            for p in signature.parameters.values()] == [(p.name, p.default) for p in member.parameters]
    if member.doc:
        assert function.__doc__ == member.doc
    # One argument too many is refused in the interpreter's words, under the table's qualname.
    count = len(member.parameters) + 1
    with pytest.raises(TypeError, match=rf"^{member.qualname.replace('.', '[.]')}\(\) takes "):
        function(*([None] * count))


NEW_MEMBER = """
function  answer  answer(question: str, loudly: bool = False, times: int = 2, unit: str = "x") -> str  -- Answer it.
class     Thing(Base)  -- A thing.
method    thing_poke  poke(self, how: float = 0.5) -> None
static    thing_make  make() -> Thing
"""


def test_one_table_line_gives_declaration_entry_method_def_and_stub():
    table = gen.read_table(NEW_MEMBER)
    header, source, stub = gen.render_header(table), gen.render_source(table), gen.render_stub(table)
    assert "PyObject* answer(PyObject* module, const ModuleState& st, PyObject* question, PyObject* loudly, " \
           "PyObject* times, PyObject* unit);" in header
    assert "X(answer_times, PyLong_FromLongLong(2LL))" in header
    assert 'X(answer_unit, PyUnicode_FromString("x"))' in header
    assert "X(answer_loudly" not in header  # True, False and None need no state field
    assert 'X(poke, "poke")' in header and 'X(make, "make")' in header
    assert ('"answer", names, 1, args, nargs, kwnames' in source
            and 'std::array<const char*, 4> names{"question", "loudly", "times", "unit"}' in source)
    assert "a[1] != nullptr ? a[1] : Py_False" in source
    assert "a[2] != nullptr ? a[2] : st.defaults.answer_times" in source
    assert '"Thing.poke", names, 1,' in source
    assert '"answer(question, loudly=False, times=2, unit=\'x\')\\n--\\n\\nAnswer it."' in source
    assert '{{"make", RG_FASTCALL(entries::thing_make), kFastKw, "make()\\n--\\n\\n"}, true}' in source
    assert 'def answer(question: str, loudly: bool = False, times: int = 2, unit: str = "x") -> str:\n' \
           '    """Answer it."""\n' in stub
    assert "    @staticmethod\n    def make() -> Thing: ...\n" in stub


@pytest.mark.parametrize(
    "text, message",
    [
        ("function  f  f(a, *rest) -> None", "only plain parameters"),
        ("function  f  f(a=[]) -> None", "not a bool, int, float, str or None"),
        ("function  f  f(a=b) -> None", "not a literal"),
        ("function  f  f(a -> None", "not a Python signature"),
        ("class C(B)\nmethod  c_m  m(x) -> None", "first parameter is self"),
        ("method  c_m  m(self) -> None", "needs a class line"),
        ("function  f  f() -> None\nfunction  f  g() -> None", "share the cxx"),
        ("function  f  _g() -> None\nfunction  g  g() -> None", "share the state_name"),
        ("frobnicate  f  f() -> None", "unknown line kind"),
    ],
)
def test_table_mistakes_are_refused(text, message):
    with pytest.raises(gen.TableError, match=message):
        gen.read_table(text)
