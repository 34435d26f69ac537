import linecache
import os
import shutil
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

DATA = os.path.join(os.path.dirname(__file__), "..", "data")

ID_WIDTH = 40


def _short(text):
    text = " ".join(text.split())
    return text if len(text) <= ID_WIDTH else text[: ID_WIDTH - 3] + "..."


def _lambda_body(fn):
    """The source text of a one-line lambda's body, or None."""
    code = fn.__code__
    spots = [p for p in code.co_positions() if None not in p]
    if not spots or min(p[0] for p in spots) != max(p[1] for p in spots):
        return None
    text = linecache.getline(code.co_filename, spots[0][0])
    text = text[min(p[2] for p in spots):max(p[3] for p in spots)]
    start = text.find("lambda")
    if start >= 0:
        text = text[text.find(":", start) + 1:]
    return text.strip() or None


def pytest_make_parametrize_id(config, val, argname):
    """Readable ids for parametrized tests: a lambda shows its body, a
    function its name, a container a short repr, instead of argname0."""
    if getattr(val, "__name__", None) == "<lambda>":
        body = _lambda_body(val)
        return _short(body) if body else None
    if callable(val) and hasattr(val, "__name__"):
        return val.__name__
    if isinstance(val, (list, tuple, dict, set, frozenset)) or val is None:
        return _short(repr(val))
    return None

def outcome(f, *args):
    """("ok", what f(*args) gives), or ("error", the error's type name, its
    words): both are part of the behaviour the engine tests compare."""
    try:
        return ("ok", f(*args))
    except Exception as e:
        return ("error", type(e).__name__, str(e))


def run_ascii_interpreter(script, *args):
    """Runs `script` in a new interpreter whose default file encoding is
    ASCII, with the module on its path; the finished process."""
    import subprocess
    env = dict(os.environ, LC_ALL="C", PYTHONCOERCECLOCALE="0", PYTHONUTF8="0",
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", script, *map(str, args)], env=env,
                          capture_output=True, text=True, timeout=120)


@pytest.fixture
def family(tmp_path, monkeypatch):
    """The bottom clauses of data/family, built in a temporary working
    directory that holds copies of its files."""
    import Marvok

    for name in ("BK.pl", "pos_example.f", "neg_example.n"):
        shutil.copy(os.path.join(DATA, "family", name), tmp_path)
    monkeypatch.chdir(tmp_path)
    return Marvok.bottom_clause_generation(container="memory", tqdm_disable=True)
