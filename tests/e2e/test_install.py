"""The install a newcomer gets: the README's install line, as CI runs it,
puts a stripped qvl that runs into the prefix."""
import os
import re
import shlex
import subprocess

from conftest import QVL_BIN

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")


def install_words(text, prefix_word):
    """The words of the `cmake --install` line, its prefix replaced."""
    [line] = re.findall(r"^\s*(cmake --install build --prefix \S+[^#\n]*)", text, flags=re.M)
    words = [w for w in shlex.split(line) if not w.startswith(">")]
    words[words.index("--prefix") + 1] = prefix_word
    return words


def test_the_readme_install_line_installs_a_stripped_qvl(tmp_path):
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = install_words(f.read(), "PREFIX")
    with open(os.path.join(ROOT, ".ci", "run")) as f:
        ci = install_words(f.read().replace('"$prefix"', "$prefix"), "PREFIX")
    assert ci == readme
    build = os.path.dirname(os.path.abspath(QVL_BIN))
    words = [w if w != "build" else build for w in readme]
    words[words.index("PREFIX")] = str(tmp_path)
    subprocess.run(words, check=True, capture_output=True, timeout=300)
    installed = tmp_path / "bin" / "qvl"
    sections = subprocess.run(["readelf", "-S", "-W", str(installed)], capture_output=True, check=True).stdout
    assert b".debug_" not in sections
    version = subprocess.run([str(installed), "--version"], capture_output=True, timeout=60)
    assert version.returncode == 0 and version.stdout.startswith(b"qvl "), version
