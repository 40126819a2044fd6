// control.unique: Chinese numerals in a text, found and turned into numbers.
//
// Everything is computed with the interpreter's objects and rules. The fast
// paths work on the string's code points and on 64-bit integers; each one is
// taken only where it gives exactly what the general path (the same steps on
// interpreter objects) gives, and falls back to it otherwise: texts that are
// not plain str, instances whose class has its own attribute access or
// descriptors for the fields, tables that are not plain dicts of str -> int,
// methods, builtins or re a script replaced, values that outgrow 64 bits.
// A KeyError of a fast path is set, not thrown: a script that meets many
// unknown numerals would otherwise pay for C++ unwinding at each.
#include "unique.h"

CTL_MODULE(unique, module) {
  using namespace unique;
  ctl::Module m(module);
  auto state = std::make_shared<State>();
  py::object re = m.import("re");
  m.set("re", re);
  remember_re(*state, re);

  ctl::ClassBuilder cls = m.cls("Number_Convert");
  def_constructor(cls, state);
  def_operate(cls, state);
  def_num_convert3(cls, state);
  remember_methods(*state, cls.done());
}
