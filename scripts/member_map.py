"""The developers' document's map of every module member to its source file and test files.

Reads the members from the built modules, finds where each is defined in
control/ and which test files name it (the module's own, the one that names
it most first), and prints the map's section (`--write` puts it into
docs/DEVELOPERS.md between its markers). `--check`, run by
tests/test_examples.py, fails when a member is missing from the map or named
twice, when its source no longer names it, or when the test files that name it
are no longer those listed. Run with the build on the path:
  PYTHONPATH=$PWD/build/python:$PWD/build/standins /usr/bin/python3 scripts/member_map.py --write
"""
import glob
import importlib
import inspect
import os
import re
import sys
import types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULES = ["imaging", "perception", "gpio", "vocal", "integration", "mlearn", "fileio",
           "imagegen", "unique"]
MAP_FILE = os.path.join(ROOT, "docs", "DEVELOPERS.md")
BEGIN, END = "<!-- member map: begin -->", "<!-- member map: end -->"
# Tables run over every module alike; they name no member on purpose.
FUZZ = os.path.join("tests", "test_fuzz.py")
CORE = [os.path.join(ROOT, "control", "core", "module.cpp"), os.path.join(ROOT, "control", "shared", "vision.cpp")]
GENERIC_TESTS = {"test_fuzz.py", "test_leaks.py", "test_exit.py", "test_ctrl_c.py",
                 "test_install.py", "test_examples.py"}


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def members(mod):
    """(class or None, name) of the module's own members, in definition order."""
    out = []
    for name, v in vars(mod).items():
        if name.startswith("__") or isinstance(v, types.ModuleType):
            continue
        if (inspect.isclass(v) or callable(v)) and getattr(v, "__module__", None) != mod.__name__:
            continue  # imported, not the module's own
        out.append((None, name))
        if inspect.isclass(v):
            out += [(name, m) for m in vars(v) if not m.startswith("__") or m == "__init__"]
    return out


def source_of(sources, cls, name):
    """The source file that holds the member's body."""
    texts = {p: read(p) for p in sources}
    if cls:  # a method: the files that make its class first
        own = [p for p in sources if re.search(r'(cls|wrapper)\([^)]*"%s"' % cls, texts[p])]
        order = own + [p for p in sources if p not in own]
    else:
        order = list(sources)
    for p in order:
        m = re.search(r'def\("%s",\s*\{[^}]*\},\s*(\w+)[,)]' % re.escape(name), texts[p])
        if m:  # registered with a named body: the file that defines the body
            body = re.compile(r"^[^\s#/].*\b%s\s*\(" % m.group(1), re.M)
            return next((q for q in sources if body.search(texts[q])), p)
        if re.search(r'(def|set|cls)\("%s"' % re.escape(name), texts[p]):
            return p
    return next((p for p in order if '"%s"' % name in texts[p]), order[0])


def tests_of(module, cls, name):
    """The test files that name the member, relative to the root: the module's
    own (test_<module>*.py) when any does, else the others but the generic
    ones; the file that names it most first, the rest by name. The fuzz test
    when none does: it calls every public callable without naming them."""
    word = re.compile(r"\b%s\b" % re.escape(cls if name == "__init__" else name))
    files = sorted(glob.glob(os.path.join(ROOT, "tests", "test_*.py")))
    own = [f for f in files if os.path.basename(f).startswith("test_" + module)]
    others = [f for f in files if f not in own and os.path.basename(f) not in GENERIC_TESTS]
    for group in (own, others):
        counts = [(len(word.findall(read(f))), f) for f in group]
        best = max(counts, default=(0, None))
        if best[0]:
            named = [best[1]] + [f for n, f in counts if n and f != best[1]]
            return [os.path.relpath(f, ROOT) for f in named]
    return [FUZZ]


def label(cls, name):
    if not cls:
        return name
    if name == "__init__":
        return cls + "()"
    return "%s.%s" % (cls, re.sub(r"^_%s(__\w+)" % cls, r"\1", name))


def check(readme):
    """What keeps the map from matching the built modules and files."""
    body = readme[readme.index(BEGIN):readme.index(END)]
    rows = [[c.strip() for c in l.strip("|").split("|")] for l in body.splitlines()
            if l.startswith("| ") and not l.startswith("| module")]
    listed, problems = {}, []
    for module, names, src, tests in rows:
        src, tests = src.strip("`"), re.findall(r"`([^`]+)`", tests)
        for n in re.findall(r"`([^`]+)`", names):
            listed.setdefault((module, n), []).append((src, tests))
    for module in MODULES:
        mod = importlib.import_module("control." + module)
        for cls, name in members(mod):
            where = listed.pop((module, label(cls, name)), None)
            if not where or len(where) > 1:
                problems.append("%s: %s is listed %d times" % (module, label(cls, name), len(where or [])))
                continue
            src, tests = where[0]
            shown = cls if name == "__init__" else label(cls, name).split(".")[-1]
            word = re.compile(("" if shown.startswith("_") else r"\b") + re.escape(shown) + r"\b")
            path = os.path.join(ROOT, src)
            if not os.path.exists(path) or not word.search(read(path)):
                problems.append("%s: %s is not in %s" % (module, label(cls, name), src))
            found = tests_of(module, cls, name)
            if found == [FUZZ] and not os.path.exists(os.path.join(ROOT, FUZZ)):
                problems.append("%s: %s is tested nowhere" % (module, label(cls, name)))
            elif tests != found:
                problems.append("%s: %s is tested in %s, not in %s" % (
                    module, label(cls, name), ", ".join(found), ", ".join(tests)))
    problems += ["%s: %s is no member" % k for k in listed]
    return problems


def section():
    lines = [BEGIN, "", "| module | members | source | tests |", "|---|---|---|---|"]
    for module in MODULES:
        mod = importlib.import_module("control." + module)
        one = os.path.join(ROOT, "control", module + ".cpp")
        sources = [one] if os.path.exists(one) else sorted(
            glob.glob(os.path.join(ROOT, "control", module, "*.cpp")))
        sources.extend(CORE)  # the data root, folders and helpers several modules bind
        rows = {}
        for cls, name in members(mod):
            key = (source_of(sources, cls, name), tuple(tests_of(module, cls, name)))
            rows.setdefault(key, []).append("`%s`" % label(cls, name))
        for (src, tests), names in rows.items():
            lines.append("| %s | %s | `%s` | %s |" % (
                module, ", ".join(names), os.path.relpath(src, ROOT),
                ", ".join("`%s`" % t for t in tests)))
    return "\n".join(lines + ["", END])


def main():
    if "--check" in sys.argv:
        problems = check(read(MAP_FILE))
        print("\n".join(problems))
        sys.exit(1 if problems else 0)
    text = section()
    if "--write" in sys.argv:
        path = MAP_FILE
        readme = read(path)
        start, end = readme.index(BEGIN), readme.index(END) + len(END)
        with open(path, "w", encoding="utf-8") as f:
            f.write(readme[:start] + text + readme[end:])
    else:
        print(text)


if __name__ == "__main__":
    main()
