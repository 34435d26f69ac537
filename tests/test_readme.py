"""The documentation's Python examples run as written and print what it shows.

The pages are README.md, every docs/*.md and bench/README.md. Every
```python block of docs/ runs on its own, as a reader would paste it alone:
in a fresh interpreter and a fresh copy of the repository's data, so a
block that needs a name, an import or a file of an earlier block fails.
The blocks of README.md and of bench/README.md read as one session each:
they run in order in one interpreter with one namespace, in one copy of
the data. What a block prints to standard output must equal the ```text
block that follows it (a block without one must print nothing); trailing
blanks of a line do not count. Progress bars and notes on standard error
are not compared. A block runs in the copy's root (the repository root)
unless its line just before says `<!-- run in data/NAME -->` or
`<!-- run in a new folder -->` (a new empty folder in that root): then it
runs there, and so do the blocks after it until the next such line.

Every relative link of the pages leads to a file that exists, and to a
heading of it when it names one.

`python tests/test_readme.py [PAGE ...]` prints what each block prints now,
to update a page after a deliberate change."""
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
BENCH_README = os.path.join(ROOT, "bench", "README.md")
# The pages whose blocks go on from one another; every other block stands alone.
SESSIONS = ("README.md", "bench/README.md")
WHERE = re.compile(r"<!-- run in (.+?) -->")


def pages():
    """The documentation pages, as paths relative to the repository root."""
    docs = os.path.join(ROOT, "docs")
    found = ["README.md"]
    if os.path.isdir(docs):
        found += sorted("docs/" + f for f in os.listdir(docs) if f.endswith(".md"))
    if os.path.exists(BENCH_README):
        found.append("bench/README.md")
    return found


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
    """The python blocks: dicts of line, where (the block's own marker),
    folder (the marker in force), code and expected output."""
    blocks, out, folder = read_blocks(path), [], ""
    for k, (info, line, text, before) in enumerate(blocks):
        if info != "python":
            continue
        where = WHERE.fullmatch(before.strip())
        folder = where.group(1) if where else folder
        nxt = blocks[k + 1] if k + 1 < len(blocks) else None
        expected = nxt[2] if nxt and nxt[0] == "text" else ""
        out.append({"line": line, "where": where.group(1) if where else "", "folder": folder,
                    "code": text, "expected": expected})
    return out


# Runs in a fresh interpreter: executes the blocks in order in one namespace,
# each in its folder, and writes what each printed (or its traceback) as JSON.
RUNNER = r"""
import contextlib, io, json, os, sys, tempfile, traceback
root, page, blocks_file, results_file = sys.argv[1:5]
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
            exec(compile(block["code"], "%s:%d" % (page, block["line"]), "exec"), namespace)
    except BaseException:
        error = traceback.format_exc()
    results.append({"out": out.getvalue(), "error": error})
json.dump(results, open(results_file, "w"))
"""


def run_examples(blocks, page="README.md"):
    """What each block of a page prints: the blocks of a session in order in
    one interpreter, any other block alone."""
    if page in SESSIONS:
        return run_session(blocks, page)
    return [run_session([dict(block, where=block["folder"])], page)[0] for block in blocks]


def run_session(blocks, page):
    """What each block prints when all run in order in a fresh interpreter,
    in a fresh copy of the repository's data."""
    with tempfile.TemporaryDirectory(prefix="marvok-docs-") as root:
        shutil.copytree(os.path.join(ROOT, "data"), os.path.join(root, "data"))
        blocks_file = os.path.join(root, "blocks.json")
        results_file = os.path.join(root, "results.json")
        with open(blocks_file, "w") as f:
            json.dump(blocks, f)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        done = subprocess.run([sys.executable, "-c", RUNNER, root, page, blocks_file, results_file],
                              env=env, capture_output=True, text=True, timeout=600)
        if done.returncode != 0 or not os.path.exists(results_file):
            raise RuntimeError("the examples of %s did not run:\n%s" % (page, done.stderr[-4000:]))
        with open(results_file) as f:
            return json.load(f)


def lines_of(text):
    """The lines of a text without trailing blanks, which editors may strip."""
    return [line.rstrip() for line in text.splitlines()]


PAGES = pages()
BLOCKS = {page: examples(os.path.join(ROOT, page)) for page in PAGES}
CASES = [(page, k) for page in PAGES for k in range(len(BLOCKS[page]))]


@pytest.fixture(scope="module")
def results():
    """What the blocks of each page print, run once per page on first use."""
    done = {}

    def of(page):
        if page not in done:
            done[page] = run_examples(BLOCKS[page], page)
        return done[page]
    return of


@pytest.mark.parametrize("page,k", CASES,
                         ids=["%s:%d" % (p, BLOCKS[p][k]["line"]) for p, k in CASES])
def test_example_prints_what_the_page_shows(results, page, k):
    block = BLOCKS[page][k]
    uses_pandas = any("import pandas" in b["code"] for b in BLOCKS[page][:k + 1])
    if uses_pandas and importlib.util.find_spec("pandas") is None:
        pytest.skip("pandas is not installed")
    got = results(page)[k]
    assert got["error"] is None, got["error"]
    want, printed = lines_of(block["expected"]), lines_of(got["out"])
    if printed != want:
        diff = difflib.unified_diff(want, printed, page, "printed", lineterm="")
        pytest.fail("block at %s:%d prints otherwise:\n%s" % (page, block["line"], "\n".join(diff)))


def slug(heading):
    """The anchor a Markdown renderer gives a heading: lower case, punctuation
    dropped, blanks made hyphens."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(path):
    """The anchors of the headings of a Markdown file (fenced blocks skipped)."""
    found, fenced = set(), False
    for line in open(path, encoding="utf-8"):
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced and line.startswith("#"):
            found.add(slug(line.lstrip("#")))
    return found


LINK = re.compile(r"\]\(([^)\s]+)\)")


@pytest.mark.parametrize("page", PAGES + ["src/module/README.md"])
def test_every_relative_link_leads_somewhere(page):
    path = os.path.join(ROOT, page)
    text = open(path, encoding="utf-8").read()
    text = re.sub(r"```.*?```", "", text, flags=re.S)
    broken = []
    for target in LINK.findall(text):
        if re.match(r"[a-z]+:", target):
            continue
        name, _, anchor = target.partition("#")
        goal = os.path.normpath(os.path.join(os.path.dirname(path), name)) if name else path
        if not os.path.exists(goal):
            broken.append(target)
        elif anchor and (not goal.endswith(".md") or anchor not in anchors(goal)):
            broken.append(target)
    assert not broken, broken


def test_every_benchmark_is_listed_and_every_listed_one_exists():
    text = open(BENCH_README, encoding="utf-8").read()
    listed = set(re.findall(r"^- `(bench_\w+\.py)", text, re.M))
    shipped = {f for f in os.listdir(os.path.join(ROOT, "bench")) if re.fullmatch(r"bench_\w+\.py", f)}
    assert listed == shipped


def operation_rows():
    """The rows of the README's table of public operations, split into cells."""
    text = open(README, encoding="utf-8").read()
    section = text[text.index("## The public operations"):]
    section = section[:section.index("\n## ", 1)]
    return [line.split("|") for line in section.splitlines() if line.startswith("| [`")
            or line.startswith("| `")]


def test_operation_table_names_real_operations_and_parameters():
    import Marvok

    rows = operation_rows()
    assert len(rows) >= 10
    for cells in rows:
        for name in re.findall(r"`([\w.]+)`", cells[1]):
            target = Marvok
            for part in name.split("."):
                target = getattr(target, part)
            params = re.findall(r"`(\w+)=", cells[3]) if len(cells) > 3 else []
            if params:
                signature = inspect.signature(target).parameters
                assert set(params) <= set(signature), (name, set(params) - set(signature))


def test_operation_table_lists_every_operation_with_a_name_of_words():
    import Marvok

    kind = type(Marvok.marvok_learn)
    named = {n for n in dir(Marvok) if isinstance(getattr(Marvok, n), kind)
             and not re.fullmatch(r"[A-Z0-9]{7}", n)}
    listed = {name for cells in operation_rows() for name in re.findall(r"`([\w.]+)`", cells[1])}
    assert named <= listed, named - listed


if __name__ == "__main__":
    for page in sys.argv[1:] or PAGES:
        for block, got in zip(BLOCKS[page], run_examples(BLOCKS[page], page)):
            print("=== %s:%d" % (page, block["line"]))
            print(got["error"] or got["out"], end="")
