"""The README's Python examples run as written and print what it shows.

Every ```python block of README.md runs, in order, in one interpreter with
one namespace (as a reader would type them into one session), and what it
prints to standard output must equal the ```text block that follows it (a
block without one must print nothing); trailing blanks of a line do not
count. Progress bars and notes on standard error are not compared. The blocks run in a copy of the repository's data,
starting in the copy's root (the repository root); a block whose line just
before says `<!-- run in data/NAME -->` or `<!-- run in a new folder -->`
(a new empty folder in that root) runs there, and so do the blocks after
it until the next such line.

`python tests/test_readme.py` prints what each block prints now, to update
the README after a deliberate change."""
import difflib
import importlib.util
import inspect
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "README.md")
WHERE = re.compile(r"<!-- run in (.+?) -->")


def read_blocks(path=README):
    """The fenced blocks of a Markdown file: (info string, first line number, text, preceding line)."""
    blocks, lines = [], open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        if lines[i].startswith("```"):
            info, start, body = lines[i][3:].strip(), i + 1, []
            before = lines[i - 1] if i else ""
            i += 1
            while not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            blocks.append((info, start + 1, "".join(line + "\n" for line in body), before))
        i += 1
    return blocks


def examples(path=README):
    """The python blocks: dicts of line, where, code and expected output."""
    blocks, out = read_blocks(path), []
    for k, (info, line, text, before) in enumerate(blocks):
        if info != "python":
            continue
        where = WHERE.fullmatch(before.strip())
        nxt = blocks[k + 1] if k + 1 < len(blocks) else None
        expected = nxt[2] if nxt and nxt[0] == "text" else ""
        out.append({"line": line, "where": where.group(1) if where else "", "code": text,
                    "expected": expected})
    return out


# Runs in a fresh interpreter: executes the blocks in order in one namespace,
# each in its folder, and writes what each printed (or its traceback) as JSON.
RUNNER = r"""
import contextlib, io, json, os, sys, tempfile, traceback
root, blocks_file, results_file = sys.argv[1:4]
blocks = json.load(open(blocks_file))
namespace = {"__name__": "__main__"}
results = []
folder = root
for block in blocks:
    where = block["where"]
    if where == "a new folder":
        folder = tempfile.mkdtemp(dir=root)
    elif where:
        folder = os.path.join(root, where)
    os.chdir(folder)
    out = io.StringIO()
    error = None
    try:
        with contextlib.redirect_stdout(out):
            exec(compile(block["code"], "README.md:%d" % block["line"], "exec"), namespace)
    except BaseException:
        error = traceback.format_exc()
    results.append({"out": out.getvalue(), "error": error})
json.dump(results, open(results_file, "w"))
"""


def run_examples(blocks):
    """What each block prints when all run in order in a fresh interpreter, in a
    copy of the repository's data."""
    with tempfile.TemporaryDirectory(prefix="marvok-readme-") as root:
        shutil.copytree(os.path.join(ROOT, "data"), os.path.join(root, "data"))
        blocks_file = os.path.join(root, "blocks.json")
        results_file = os.path.join(root, "results.json")
        with open(blocks_file, "w") as f:
            json.dump(blocks, f)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        done = subprocess.run([sys.executable, "-c", RUNNER, root, blocks_file, results_file],
                              env=env, capture_output=True, text=True, timeout=600)
        if done.returncode != 0 or not os.path.exists(results_file):
            raise RuntimeError("the README examples did not run:\n" + done.stderr[-4000:])
        with open(results_file) as f:
            return json.load(f)


def lines_of(text):
    """The lines of a text without trailing blanks, which editors may strip."""
    return [line.rstrip() for line in text.splitlines()]


BLOCKS = examples()


@pytest.fixture(scope="module")
def results():
    return run_examples(BLOCKS)


@pytest.mark.parametrize("k", range(len(BLOCKS)), ids=["README.md:%d" % b["line"] for b in BLOCKS])
def test_example_prints_what_the_readme_shows(results, k):
    got, block = results[k], BLOCKS[k]
    if "import pandas" in block["code"] and importlib.util.find_spec("pandas") is None:
        pytest.skip("pandas is not installed")
    assert got["error"] is None, got["error"]
    want, printed = lines_of(block["expected"]), lines_of(got["out"])
    if printed != want:
        diff = difflib.unified_diff(want, printed, "README", "printed", lineterm="")
        pytest.fail("block at README.md:%d prints otherwise:\n%s" % (block["line"], "\n".join(diff)))


def test_every_benchmark_is_listed_and_every_listed_one_exists():
    text = open(README, encoding="utf-8").read()
    listed = set(re.findall(r"^- `(bench_\w+\.py)", text, re.M))
    shipped = {f for f in os.listdir(os.path.join(ROOT, "bench")) if re.fullmatch(r"bench_\w+\.py", f)}
    assert listed == shipped


def test_operation_table_names_real_operations_and_parameters():
    import Marvok

    text = open(README, encoding="utf-8").read()
    section = text[text.index("## The public operations"):]
    section = section[:section.index("\n## ", 1)]
    rows = [line for line in section.splitlines() if line.startswith("| `")]
    assert len(rows) >= 10
    for row in rows:
        cells = row.split("|")
        for name in re.findall(r"`([\w.]+)`", cells[1]):
            target = Marvok
            for part in name.split("."):
                target = getattr(target, part)
            params = re.findall(r"`(\w+)=", cells[3]) if len(cells) > 3 else []
            if params:
                signature = inspect.signature(target).parameters
                assert set(params) <= set(signature), (name, set(params) - set(signature))


if __name__ == "__main__":
    for block, got in zip(BLOCKS, run_examples(BLOCKS)):
        print("=== README.md:%d" % block["line"])
        print(got["error"] or got["out"], end="")
