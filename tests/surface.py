"""A module's surface against its table: the module's own classes and
functions in order, each class's bases, docstring and own methods in order,
and each function's or method's signature and docstring.

A table is a list of rows, in definition order:
  (name, bases, doc)                  a class; bases a tuple of classes
  (name, signature, doc)              a module function
  ("Class.member", signature, doc)    a method, after its class
A doc of ... stands for a docstring whose words the table leaves to the
module's own tests.
Signatures are compared as inspect.signature prints them, with the qualified
names that error messages show; that calls bind to them as to a def with the
same signature (the same TypeErrors) is tests/test_core.py's business.
"""
import inspect
import types


def doc(*lines, indent=8, blank=False):
    """A docstring laid out the house way: a line break (two with blank),
    each line indented and ended by a line break, then the indent alone."""
    pad = " " * indent
    return "\n" + ("\n" if blank else "") + "".join(pad + line + "\n" for line in lines) + pad


def mangled(cls_name, member):
    """The name a class body stores a private member under."""
    private = member.startswith("__") and not member.endswith("__")
    return "_%s%s" % (cls_name.lstrip("_"), member) if private else member


def own_members(cls):
    return [k for k, v in vars(cls).items()
            if callable(v) and (not k.startswith("__") or k == "__init__")]


def check(module, table):
    """Compares module with table; what it imports is not its own."""
    top = [row[0] for row in table if "." not in row[0]]
    found = [k for k, v in vars(module).items()
             if not k.startswith("__") and not isinstance(v, types.ModuleType)
             and (inspect.isclass(v) or callable(v))
             and getattr(v, "__module__", module.__name__) == module.__name__]
    assert found == top
    for name, sig, text in table:
        owner, _, member = name.rpartition(".")
        if not owner:
            obj = getattr(module, name)
            if inspect.isclass(obj):
                assert obj.__bases__ == sig, name
                same_doc(obj, text, name)
                assert own_members(obj) == [mangled(name, r[0].partition(".")[2]) for r in table
                                            if r[0].startswith(name + ".")], name
                continue
        else:
            obj = vars(getattr(module, owner))[mangled(owner, member)]
        assert obj.__qualname__ == name and str(inspect.signature(obj)) == sig, name
        same_doc(obj, text, name)


def same_doc(obj, text, name):
    if text is ...:
        assert isinstance(obj.__doc__, str) and obj.__doc__.strip(), name
    else:
        assert obj.__doc__ == text, name
