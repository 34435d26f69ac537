/*
 * Builds the module's classes from one heap-type spec and attaches to each, as methods, the
 * operation-table entries that class owns. Every instance carries an instance dictionary, a
 * weak-reference list and two slots that only Clause uses. class_new stores the Clause, Marvok and
 * MarvokFold types in file globals. class_object, new_record, is_clause and the mark accessors all
 * read those globals, so each works only after class_new has run for its name. Only
 * clause_set_marks writes a Clause's group-marker state and only clause_marks reads it; clear and
 * dealloc release it along with the dictionary.
 */
#include "module/classes.h"

#include <structmember.h>

#include <cstring>

#include "module/operation.h"

namespace marvok::py {
namespace {

// The same layout serves all four classes. The members table below finds dict and weaklist by
// offsetof, so those offsets must follow this struct.
struct Instance {
  PyObject_HEAD PyObject* dict;
  PyObject* weaklist;
  PyObject* first;  // Clause only: the body piece whose marks are held
  PyObject* marks;  // Clause only: bytes
};

// Each is set by class_new and stays null until its class is made. The readers below check for
// null rather than assume it.
PyTypeObject* g_clause = nullptr;
PyObject* g_record = nullptr;  // the Marvok result record class
PyObject* g_fold = nullptr;    // the MarvokFold record class

// GC support for the instance dictionary.
int traverse(PyObject* self, visitproc visit, void* arg) {
  Instance* in = reinterpret_cast<Instance*>(self);
  // Instances of a heap type own a reference to it, which dealloc drops, so the collector must see
  // it.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(in->dict);
  return 0;
}

// Py_CLEAR nulls each slot before dropping it, so a second call from dealloc after the collector
// has cleared is harmless.
int clear(PyObject* self) {
  Instance* in = reinterpret_cast<Instance*>(self);
  Py_CLEAR(in->dict);
  Py_CLEAR(in->first);
  Py_CLEAR(in->marks);
  return 0;
}

// Frees an instance.
void dealloc(PyObject* self) {
  // The type is read first because self is gone after tp_free. The instance's reference to its
  // heap type is dropped last.
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (reinterpret_cast<Instance*>(self)->weaklist) PyObject_ClearWeakRefs(self);
  clear(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// These offsets tell PyType_FromSpec where the dictionary and the weak-reference list live.
PyMemberDef members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(Instance, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Instance, weaklist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_getset, getset},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_members, members},
    {0, nullptr},
};

// The interpreter keeps a pointer to the type's name: static storage.
const char* full_name(const char* name) {
  // Each full name is "Marvok." plus the short name, and full + 7 skips those seven characters.
  // For example, "Clause" matches "Marvok.Clause"; an unknown name gives nullptr.
  static const char* const names[] = {"Marvok.Clause", "Marvok.Meta", "Marvok.Marvok",
                                      "Marvok.MarvokFold"};
  for (const char* full : names)
    if (std::strcmp(full + 7, name) == 0) return full;
  return nullptr;
}

}  // namespace

PyObject* class_new(const char* name) {
  const char* full = full_name(name);
  if (full == nullptr) {
    PyErr_Format(PyExc_SystemError, "unknown class %s", name);
    return nullptr;
  }
  PyType_Spec spec = {full, sizeof(Instance), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
  Ref type(PyType_FromSpec(&spec));
  if (!type) return nullptr;
  // Every method entry owned by this class becomes an attribute; for owner Clause and attribute A
  // the qualified name is "Clause.A". On failure the returned nullptr lets Ref drop the half-built
  // type.
  for (const Entry& m : module_table()) {
    if (m.kind != Entry::kMethod || std::strcmp(m.owner, name) != 0) continue;
    std::string qual = std::string(name) + "." + m.attr;
    Ref op(operation_new(m.spec, qual.c_str()));
    if (!op || PyObject_SetAttrString(type.get(), m.attr, op.get()) < 0) return nullptr;
  }
  // The types are remembered only after every method is attached, so a failed class_new leaves its
  // global null.
  if (std::strcmp(name, "Clause") == 0) g_clause = reinterpret_cast<PyTypeObject*>(type.get());
  if (std::strcmp(name, "Marvok") == 0) g_record = type.get();
  if (std::strcmp(name, "MarvokFold") == 0) g_fold = type.get();
  return type.release();
}

PyObject* class_object(const char* name) {
  if (std::strcmp(name, "Clause") == 0) return reinterpret_cast<PyObject*>(g_clause);
  if (std::strcmp(name, "Marvok") == 0) return g_record;
  if (std::strcmp(name, "MarvokFold") == 0) return g_fold;
  return nullptr;
}

// The record class is called with seven positional arguments: H, the five metrics in order, then
// time_learn.
Ref new_record(PyObject* h, PyObject* const metrics[5], PyObject* time_learn) {
  if (g_record == nullptr) raise(PyExc_SystemError, "the Marvok class is not ready");
  return check(PyObject_CallFunctionObjArgs(g_record, h, metrics[0], metrics[1], metrics[2],
                                            metrics[3], metrics[4], time_learn, nullptr));
}

bool is_clause(PyObject* obj) { return g_clause != nullptr && PyObject_TypeCheck(obj, g_clause); }

// The piece is borrowed. The view points into the stored bytes and is empty when none were stored;
// it stays valid only until the next clause_set_marks.
bool clause_marks(PyObject* obj, PyObject** first, std::string_view* marks) {
  if (!is_clause(obj)) return false;
  Instance* in = reinterpret_cast<Instance*>(obj);
  if (in->first == nullptr) return false;
  *first = in->first;
  *marks = in->marks == nullptr
               ? std::string_view()
               : std::string_view(PyBytes_AS_STRING(in->marks),
                                  static_cast<size_t>(PyBytes_GET_SIZE(in->marks)));
  return true;
}

// Objects that are not a Clause are ignored. The bytes are built before either slot changes, so a
// failure leaves both slots as they were. Empty marks store no bytes object.
void clause_set_marks(PyObject* obj, PyObject* first, std::string_view marks) {
  if (!is_clause(obj)) return;
  Instance* in = reinterpret_cast<Instance*>(obj);
  Ref bytes;  // none when the text had no group
  if (!marks.empty())
    bytes = check(PyBytes_FromStringAndSize(marks.data(), static_cast<Py_ssize_t>(marks.size())));
  Py_XSETREF(in->first, Py_NewRef(first));
  Py_XSETREF(in->marks, bytes.release());
}

}  // namespace marvok::py
