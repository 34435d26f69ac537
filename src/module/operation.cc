/*
 * Defines a callable type for the module's operations that behaves like an interpreter function.
 * Each object carries interned parameter names, a tuple of defaults for the trailing optional
 * parameters, a docstring and a C body. operation_type_ready must create the type before
 * operation_new builds any object from an OpSpec. A call goes through vectorcall: call binds
 * positional and keyword arguments into one array in parameter order, raises the interpreter's own
 * TypeErrors for bad calls, fills gaps from the defaults and hands the array to the body. As a
 * class attribute an operation binds like a method, and __signature__ lets inspect show its
 * parameters.
 */
#include "module/operation.h"

#include <structmember.h>

#include <string>

namespace marvok::py {
namespace {

// The interpreter finds vectorcall through the offset published as __vectorcalloffset__, so this
// field must stay where that member says.
struct Operation {
  PyObject_HEAD vectorcallfunc vectorcall;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* params;    // tuple of str
  PyObject* defaults;  // tuple, or None
  PyObject* doc;       // str, or null for None
  // Count of leading parameters without a default; parameter i at or past it takes defaults[i -
  // nrequired].
  Py_ssize_t nrequired;
  Impl impl;
};

// Created once by operation_type_ready and kept for the life of the process.
PyTypeObject* g_type = nullptr;

Py_ssize_t count(Operation* op) { return PyTuple_GET_SIZE(op->params); }

PyObject* param_name(Operation* op, Py_ssize_t i) { return PyTuple_GET_ITEM(op->params, i); }

// The interpreter's TypeError for too many positional arguments.
void too_many(Operation* op, Py_ssize_t given) {
  Py_ssize_t n = count(op);
  std::string sig;
  bool plural;
  // With 1 of 3 parameters required and 4 given: "f() takes from 1 to 3 positional arguments but 4
  // were given"; with 1 of 1 required: "takes 1 positional argument".
  if (op->nrequired < n) {
    sig = "from " + std::to_string(op->nrequired) + " to " + std::to_string(n);
    plural = true;
  } else {
    sig = std::to_string(n);
    plural = n != 1;
  }
  PyErr_Format(PyExc_TypeError, "%U() takes %s positional argument%s but %zd %s given",
               op->qualname, sig.c_str(), plural ? "s" : "", given, given == 1 ? "was" : "were");
}

// The interpreter's TypeError naming the missing required arguments.
void missing(Operation* op, PyObject* const* vals) {
  std::vector<PyObject*> names;
  for (Py_ssize_t i = 0; i < op->nrequired; ++i)
    if (vals[i] == nullptr) names.push_back(param_name(op, i));
  Ref list(PyUnicode_FromString(""));
  if (!list) return;
  for (size_t i = 0; i < names.size(); ++i) {
    // Separators as the interpreter writes them: two names give 'a' and 'b', three give 'a', 'b',
    // and 'c'.
    const char* sep =
        i == 0 ? "" : (names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", "));
    Ref part(PyUnicode_FromFormat("%s'%U'", sep, names[i]));
    if (!part) return;
    Ref joined(PyUnicode_Concat(list.get(), part.get()));
    if (!joined) return;
    list = std::move(joined);
  }
  PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", op->qualname,
               static_cast<Py_ssize_t>(names.size()), names.size() == 1 ? "" : "s", list.get());
}

// The position of the parameter named `key`, or -1.
Py_ssize_t find_param(Operation* op, PyObject* key) {
  Py_ssize_t n = count(op);
  // Parameter names are interned, so an identity test finds most keywords before any comparison by
  // value.
  for (Py_ssize_t i = 0; i < n; ++i)
    if (param_name(op, i) == key) return i;
  for (Py_ssize_t i = 0; i < n; ++i) {
    int eq = PyUnicode_Compare(param_name(op, i), key);
    if (eq == 0) return i;
  }
  // Drops a comparison error (a key that is not a str), so the caller reports the key as
  // unexpected.
  PyErr_Clear();
  return -1;
}

// Vectorcall: binds the arguments to the parameters, fills the defaults and runs the body.
PyObject* call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  Operation* op = reinterpret_cast<Operation*>(self);
  Py_ssize_t n = count(op);
  Py_ssize_t given = PyVectorcall_NARGS(nargsf);
  if (given > n) {
    too_many(op, given);
    return nullptr;
  }
  // One slot per parameter, null until a positional, keyword or default value fills it.
  PyObject* vals[32] = {nullptr};
  for (Py_ssize_t i = 0; i < given; ++i) vals[i] = args[i];
  // Keyword values follow the positional ones in args, in the order of kwnames.
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t i = find_param(op, key);
    if (i < 0) {
      PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", op->qualname,
                   key);
      return nullptr;
    }
    // The slot was already filled by position or by an earlier keyword.
    if (vals[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", op->qualname,
                   key);
      return nullptr;
    }
    vals[i] = args[given + k];
  }
  for (Py_ssize_t i = 0; i < op->nrequired; ++i) {
    if (vals[i] == nullptr) {
      missing(op, vals);
      return nullptr;
    }
  }
  // The stored default objects themselves go to the body, so a list or map default changed by one
  // call is seen by the next, as with a function.
  for (Py_ssize_t i = op->nrequired; i < n; ++i)
    if (vals[i] == nullptr) vals[i] = PyTuple_GET_ITEM(op->defaults, i - op->nrequired);
  if (op->impl == nullptr) {
    PyErr_Format(PyExc_NotImplementedError, "%U is not implemented yet", op->name);
    return nullptr;
  }
  return op->impl(vals);
}

// As a class attribute an operation is a method: bound to the instance.
PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // Fetched from the class the operation itself comes back; from an instance a bound method passes
  // the instance as the first argument.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

// GC support: the defaults may hold user objects.
int traverse(PyObject* self, visitproc visit, void* arg) {
  Operation* op = reinterpret_cast<Operation*>(self);
  // Each instance of this heap type holds a reference to its type, which dealloc releases.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(op->defaults);
  return 0;
}

int clear(PyObject* self) {
  Operation* op = reinterpret_cast<Operation*>(self);
  // Only defaults can hold user objects and so form cycles; the strings are released in dealloc.
  Py_CLEAR(op->defaults);
  return 0;
}

// Frees an operation object.
void dealloc(PyObject* self) {
  Operation* op = reinterpret_cast<Operation*>(self);
  PyTypeObject* tp = Py_TYPE(self);
  // Untracked before any field is cleared, so the collector never visits a half-freed object; tp
  // was saved since the type reference is dropped last.
  PyObject_GC_UnTrack(self);
  clear(self);
  Py_CLEAR(op->name);
  Py_CLEAR(op->qualname);
  Py_CLEAR(op->module);
  Py_CLEAR(op->params);
  Py_CLEAR(op->doc);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// "<operation NAME>".
PyObject* repr(PyObject* self) {
  Operation* op = reinterpret_cast<Operation*>(self);
  return PyUnicode_FromFormat("<operation %U>", op->qualname);
}

// __defaults__: the tuple of defaults (the shared objects themselves), or None.
PyObject* get_defaults(PyObject* self, void*) {
  Operation* op = reinterpret_cast<Operation*>(self);
  // The stored tuple itself (or None), so callers see the very default objects that call passes
  // on.
  return Py_NewRef(op->defaults);
}

// Builds a new inspect.Signature on each access, every parameter positional-or-keyword.
PyObject* get_signature(PyObject* self, void*) {
  // An inspect.Signature, so help() and inspect show the parameters.
  Operation* op = reinterpret_cast<Operation*>(self);
  Ref inspect(PyImport_ImportModule("inspect"));
  if (!inspect) return nullptr;
  Ref param_cls(PyObject_GetAttrString(inspect.get(), "Parameter"));
  Ref sig_cls(PyObject_GetAttrString(inspect.get(), "Signature"));
  if (!param_cls || !sig_cls) return nullptr;
  Ref kind(PyObject_GetAttrString(param_cls.get(), "POSITIONAL_OR_KEYWORD"));
  Ref params(PyList_New(0));
  if (!kind || !params) return nullptr;
  for (Py_ssize_t i = 0; i < count(op); ++i) {
    Ref kw(PyDict_New());
    if (!kw) return nullptr;
    // defaults is None only when every parameter is required, and then this branch is never taken.
    if (i >= op->nrequired &&
        PyDict_SetItemString(kw.get(), "default",
                             PyTuple_GET_ITEM(op->defaults, i - op->nrequired)) < 0)
      return nullptr;
    Ref pargs(PyTuple_Pack(2, param_name(op, i), kind.get()));
    if (!pargs) return nullptr;
    Ref p(PyObject_Call(param_cls.get(), pargs.get(), kw.get()));
    if (!p || PyList_Append(params.get(), p.get()) < 0) return nullptr;
  }
  return PyObject_CallOneArg(sig_cls.get(), params.get());
}

// __vectorcalloffset__ tells the interpreter where this heap type's vectorcall pointer sits.
PyMemberDef members[] = {
    {"__name__", T_OBJECT, offsetof(Operation, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(Operation, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(Operation, module), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(Operation, doc), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Operation, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyVectorcall_Call as tp_call sends every call path through call.
PyType_Slot slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(descr_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_members, members},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// METHOD_DESCRIPTOR lets the interpreter pass an instance as first argument without making a bound
// method; instances come only from operation_new.
PyType_Spec spec = {
    "Marvok.operation",
    sizeof(Operation),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

// A new default value; each list or map is one shared object per parameter.
Ref make_default(const Default& d) {
  // Each call makes new objects, so no two parameters share a list or map; kRequired yields an
  // empty Ref.
  switch (d.kind) {
    case Default::kStr:
      return Ref(PyUnicode_FromString(d.text));
    case Default::kInt:
      return Ref(PyLong_FromLong(d.number));
    case Default::kFloat:
      return Ref(PyFloat_FromDouble(d.real));
    case Default::kBool:
      return Ref(PyBool_FromLong(d.number));
    case Default::kList:
      return Ref(PyList_New(0));
    case Default::kDict:
      return Ref(PyDict_New());
    case Default::kRequired:
      break;
  }
  return Ref();
}

}  // namespace

int operation_type_ready() {
  if (g_type != nullptr) return 0;
  g_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return g_type ? 0 : -1;
}

PyObject* operation_new(const OpSpec& spec_in, const char* qualname) {
  Py_ssize_t n = static_cast<Py_ssize_t>(spec_in.params.size());
  // nrequired counts the leading kRequired entries; each later parameter takes its default from
  // make_default.
  Py_ssize_t nrequired = 0;
  while (nrequired < n && spec_in.params[nrequired].value.kind == Default::kRequired) ++nrequired;
  Ref params(PyTuple_New(n));
  Ref defaults(PyTuple_New(n - nrequired));
  if (!params || !defaults) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Interned so find_param's identity test matches interned keyword names.
    PyObject* pname = PyUnicode_InternFromString(spec_in.params[i].name);
    if (!pname) return nullptr;
    PyTuple_SET_ITEM(params.get(), i, pname);
    if (i >= nrequired) {
      Ref d = make_default(spec_in.params[i].value);
      if (!d) return nullptr;
      PyTuple_SET_ITEM(defaults.get(), i - nrequired, d.release());
    }
  }
  Operation* op = PyObject_GC_New(Operation, g_type);
  if (!op) return nullptr;
  op->vectorcall = call;
  op->name = PyUnicode_FromString(spec_in.name);
  op->qualname = PyUnicode_FromString(qualname);
  op->module = PyUnicode_FromString("Marvok");
  op->params = params.release();
  // Like a function without defaults, __defaults__ is then None.
  op->defaults = nrequired == n ? Py_NewRef(Py_None) : defaults.release();
  op->nrequired = nrequired;
  op->impl = spec_in.impl;
  op->doc = spec_in.doc != nullptr ? PyUnicode_FromString(spec_in.doc) : nullptr;
  // Tracked before the checks: if a string failed, Py_DECREF runs dealloc, whose Py_CLEAR calls
  // skip the null fields.
  PyObject_GC_Track(op);
  PyObject* self = reinterpret_cast<PyObject*>(op);
  if (!op->name || !op->qualname || !op->module || (spec_in.doc != nullptr && !op->doc)) {
    Py_DECREF(self);
    return nullptr;
  }
  return self;
}

}  // namespace marvok::py
