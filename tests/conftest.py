import os
import sys

sys.path.insert(0, os.path.dirname(__file__))


def run_ascii_interpreter(script, *args):
    """Runs `script` in a new interpreter whose default file encoding is
    ASCII, with the module on its path; the finished process."""
    import subprocess
    env = dict(os.environ, LC_ALL="C", PYTHONCOERCECLOCALE="0", PYTHONUTF8="0",
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", script, *map(str, args)], env=env,
                          capture_output=True, text=True, timeout=120)
