// Bindings of example input, bottom clauses, splits and folds. Files are
// opened with the interpreter's own `open` (so names, path objects and
// errors are the interpreter's); the bottom clauses are built by the engine
// over the background read once per call.
#include "module/examples_ops.h"

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "base/atomic_file.h"
#include "base/text.h"
#include "examples/background.h"
#include "examples/bottom_clause.h"
#include "logic/literal.h"
#include "logic/terms.h"
#include "module/classes.h"
#include "module/convert.h"

namespace marvok::py {
namespace {

constexpr Py_ssize_t kChunk = 1 << 22;  // characters per read of a background file

Ref call_method(PyObject* obj, const char* name, PyObject* arg = nullptr) {
  if (arg == nullptr) return check(PyObject_CallMethod(obj, name, nullptr));
  return check(PyObject_CallMethodOneArg(obj, str(name).get(), arg));
}

Ref open_file(PyObject* name, const char* mode) {
  refuse_descriptor(name);
  Ref open = import_attr("io", "open");
  if (mode == nullptr) return check(PyObject_CallOneArg(open.get(), name));
  return check(PyObject_CallFunction(open.get(), "Os", name, mode));
}

// Closes a file on scope exit, keeping a pending exception; `close()`
// closes it on the success path and reports a failure to close.
class FileGuard {
 public:
  explicit FileGuard(Ref f) : f_(std::move(f)) {}
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  ~FileGuard() {
    if (!f_) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Ref r(PyObject_CallMethod(f_.get(), "close", nullptr));
    if (!r) PyErr_Clear();
    PyErr_Restore(type, value, tb);
  }
  PyObject* get() const { return f_.get(); }
  void close() {
    Ref f = std::move(f_);
    call_method(f.get(), "close");
  }

 private:
  Ref f_;
};

// Reads a text file (the interpreter's default encoding and universal line
// ends) in chunks and gives its lines as str.splitlines cuts them.
template <class Emit>
void read_text_lines(PyObject* name, Emit&& emit) {
  FileGuard f(open_file(name, nullptr));
  Ref read = check(PyObject_GetAttrString(f.get(), "read"));
  Ref size = check(PyLong_FromSsize_t(kChunk));
  examples::LineSplitter splitter;
  for (;;) {
    Ref chunk = check(PyObject_CallOneArg(read.get(), size.get()));
    if (!PyUnicode_Check(chunk.get())) raise(PyExc_TypeError, "a text file must read as text");
    if (PyUnicode_GET_LENGTH(chunk.get()) == 0) break;
    splitter.feed(utf8(chunk.get()), emit);
  }
  splitter.finish(emit);
  f.close();
}

// ---------------------------------------------------------------- readers

// A pickle loader that restores plain values only: every global is refused
// except the set types, which the older protocols name as globals.
PyObject* find_plain_class(PyObject*, PyObject* args) {
  const char* module = nullptr;
  const char* name = nullptr;
  if (!PyArg_ParseTuple(args, "ss", &module, &name)) return nullptr;
  std::string_view m(module), n(name);
  if ((m == "builtins" || m == "__builtin__") && (n == "set" || n == "frozenset"))
    return Py_NewRef(n == "set" ? reinterpret_cast<PyObject*>(&PySet_Type)
                                : reinterpret_cast<PyObject*>(&PyFrozenSet_Type));
  PyObject* pickle = PyImport_ImportModule("pickle");
  if (pickle == nullptr) return nullptr;
  PyObject* error = PyObject_GetAttrString(pickle, "UnpicklingError");
  Py_DECREF(pickle);
  if (error == nullptr) return nullptr;
  PyErr_Format(error, "global '%s.%s' is forbidden: a stored table holds plain values only", module,
               name);
  Py_DECREF(error);
  return nullptr;
}

PyMethodDef find_plain_class_def = {"find_class", find_plain_class, METH_VARARGS,
                                    "Refuses every global but the set types."};

// One object from an open binary file, loaded with the restricted loader.
Ref load_plain(PyObject* file) {
  Ref base = import_attr("pickle", "Unpickler");
  Ref find = check(PyCFunction_New(&find_plain_class_def, nullptr));
  Ref ns = check(PyDict_New());
  check(PyDict_SetItemString(ns.get(), "find_class", find.get()));
  check(PyDict_SetItemString(ns.get(), "__module__", str("Marvok").get()));
  Ref cls = check(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O",
                                        "PlainUnpickler", base.get(), ns.get()));
  Ref loader = check(PyObject_CallOneArg(cls.get(), file));
  return call_method(loader.get(), "load");
}

// A stored table from the file `name`; an empty file gives an empty list
// when `empty_is_list`, else its end-of-file error.
Ref load_table_file(PyObject* name, bool empty_is_list) {
  FileGuard f(open_file(name, "rb"));
  Ref obj;
  try {
    obj = load_plain(f.get());
  } catch (const Error&) {
    if (!empty_is_list || !PyErr_ExceptionMatches(PyExc_EOFError)) throw;
    PyErr_Clear();
    obj = check(PyList_New(0));
  }
  f.close();
  return obj;
}

Ref read_examples(PyObject* name) {
  FileGuard f(open_file(name, nullptr));
  Ref out = check(PyList_New(0));
  Ref it = check(PyObject_GetIter(f.get()));
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref line(raw);
    Ref stripped = call_method(line.get(), "strip");
    if (PyObject_Length(stripped.get()) == 0) continue;
    if (PyUnicode_Check(line.get()) && PyUnicode_READ_CHAR(line.get(), 0) == '%') continue;
    check(PyList_Append(out.get(), stripped.get()));
  }
  if (PyErr_Occurred()) throw HostError();
  f.close();
  return out;
}

// ---------------------------------------------------------------- bottom clauses

// The background of one call: read and indexed at the first example that
// needs it, then shared by every example of the call.
class BackgroundSource {
 public:
  BackgroundSource(PyObject* file, const logic::Constants& constants)
      : file_(file), constants_(constants) {}

  examples::BottomClauseEngine& engine() {
    if (!engine_) load();
    return *engine_;
  }

  // The number of passes that `depth` asks for, at most the useful ones.
  int64_t passes(PyObject* depth) {
    if (passes_ >= 0) return passes_;
    int64_t cap = engine().useful_passes();
    if (PyLong_CheckExact(depth) || PyBool_Check(depth)) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(depth, &overflow);
      if (v == -1 && PyErr_Occurred()) throw HostError();
      passes_ = overflow > 0 ? cap : overflow < 0 || v <= 0 ? 0 : std::min<int64_t>(v, cap);
    } else if (PyFloat_CheckExact(depth)) {
      double d = PyFloat_AS_DOUBLE(depth);
      if (std::isnan(d) || d <= 0)
        passes_ = 0;
      else if (d >= static_cast<double>(cap))
        passes_ = cap;
      else
        passes_ = static_cast<int64_t>(std::ceil(d));
    } else {
      int64_t k = 0;
      while (k < cap) {
        Ref i = check(PyLong_FromLongLong(k));
        if (!check(PyObject_RichCompareBool(i.get(), depth, Py_LT))) break;
        ++k;
      }
      passes_ = k;
    }
    return passes_;
  }

 private:
  void load() {
    examples::BackgroundBuilder builder(constants_);
    if (PyList_CheckExact(file_)) {
      Ref items = check(PySequence_List(file_));
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* line = PyList_GET_ITEM(items.get(), i);
        if (!PyUnicode_Check(line))
          raise(PyExc_TypeError, std::string("background lines must be texts, not '") +
                                     Py_TYPE(line)->tp_name + "'");
        builder.add_line(utf8(line));
      }
    } else {
      read_text_lines(file_, [&](std::string_view line) { builder.add_line(text::strip(line)); });
    }
    bg_.emplace(builder.finish());
    engine_ = std::make_unique<examples::BottomClauseEngine>(*bg_);
  }

  PyObject* file_;
  const logic::Constants& constants_;
  std::optional<examples::Background> bg_;
  std::unique_ptr<examples::BottomClauseEngine> engine_;
  int64_t passes_ = -1;
};

bool depth_is_zero(PyObject* depth) {
  if (PyLong_CheckExact(depth) || PyBool_Check(depth)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(depth, &overflow);
    if (v == -1 && PyErr_Occurred()) throw HostError();
    return overflow == 0 && v == 0;
  }
  if (PyFloat_CheckExact(depth)) return PyFloat_AS_DOUBLE(depth) == 0.0;
  Ref zero = check(PyLong_FromLong(0));
  return check(PyObject_RichCompareBool(depth, zero.get(), Py_EQ)) == 1;
}

bool any_pass(PyObject* depth) {
  if (PyLong_CheckExact(depth) || PyBool_Check(depth)) {
    Ref zero = check(PyLong_FromLong(0));
    return check(PyObject_RichCompareBool(zero.get(), depth, Py_LT)) == 1;
  }
  if (PyFloat_CheckExact(depth)) return 0.0 < PyFloat_AS_DOUBLE(depth);
  Ref zero = check(PyLong_FromLong(0));
  return check(PyObject_RichCompareBool(zero.get(), depth, Py_LT)) == 1;
}

Ref list_of_texts(const std::vector<std::string_view>& texts) {
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  for (size_t i = 0; i < texts.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), str(texts[i]).release());
  return list;
}

// The table entry of one example.
Ref bottom_clause(BackgroundSource& src, PyObject* example, PyObject* depth,
                  const logic::Constants& constants) {
  std::string_view text = text_arg(example, "replace");
  logic::Literal lit = logic::read_literal(text);
  if (depth_is_zero(depth)) return str(logic::head_template(text, constants));
  if (!any_pass(depth)) return check(PyList_New(0));
  examples::BottomClauseEngine& engine = src.engine();
  return list_of_texts(engine.build_views(text, lit, src.passes(depth)));
}

// A BottomClauseFile written whole or not at all (see AtomicFile): the
// target is opened for appending first, so a name that cannot be written
// fails before any bottom clause is built; the table is pickled into the new
// file beside it, which replaces the target once complete.
class StoredTable {
 public:
  explicit StoredTable(PyObject* name) : out_(path_of(name)) {}

  void commit(PyObject* table) {
    if (out_.fd() >= 0) {
      Ref dump = import_attr("pickle", "dump");
      Ref open = import_attr("io", "open");
      Ref args = check(Py_BuildValue("(is)", out_.fd(), "wb"));
      Ref kwargs = check(Py_BuildValue("{s:O}", "closefd", Py_False));
      FileGuard f(check(PyObject_Call(open.get(), args.get(), kwargs.get())));
      check(PyObject_CallFunctionObjArgs(dump.get(), table, f.get(), nullptr));
      f.close();
    } else {
      Ref dumps = import_attr("pickle", "dumps");
      Ref bytes = check(PyObject_CallOneArg(dumps.get(), table));
      out_.write(std::string_view(PyBytes_AS_STRING(bytes.get()),
                                  static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()))));
    }
    out_.commit();
  }

 private:
  AtomicFile out_;
};

void fill_table(BackgroundSource& src, PyObject* table, PyObject* examples, PyObject* depth,
                const logic::Constants& constants, PyObject* tqdm_disable) {
  Ref tqdm = import_attr("tqdm", "tqdm");
  Ref args = check(PyTuple_Pack(1, examples));
  Ref kwargs = check(PyDict_New());
  check(PyDict_SetItemString(kwargs.get(), "disable", tqdm_disable));
  Ref bar = check(PyObject_Call(tqdm.get(), args.get(), kwargs.get()));
  Ref it = check(PyObject_GetIter(bar.get()));
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref example(raw);
    check(PyErr_CheckSignals());
    Ref value = bottom_clause(src, example.get(), depth, constants);
    check(PyDict_SetItem(table, example.get(), value.get()));
  }
  if (PyErr_Occurred()) throw HostError();
}

// One example set into a table, stored or kept in memory.
Ref build_side(BackgroundSource& src, const logic::Constants& constants, PyObject* depth,
               PyObject* example_set, PyObject* dictionary_name, PyObject* container,
               PyObject* tqdm_disable) {
  Ref examples = PyList_Check(example_set) ? borrow(example_set) : read_examples(example_set);
  Ref table = check(PyDict_New());
  Ref dict = str("dict");
  if (check(PyObject_RichCompareBool(container, dict.get(), Py_EQ))) {
    StoredTable out(dictionary_name);
    fill_table(src, table.get(), examples.get(), depth, constants, tqdm_disable);
    out.commit(table.get());
    return borrow(dictionary_name);
  }
  if (!truth(container)) {
    Ref print = import_attr("builtins", "print");
    Ref line = str("-------- Assuming container as memory --------");
    check(PyObject_CallOneArg(print.get(), line.get()));
  }
  fill_table(src, table.get(), examples.get(), depth, constants, tqdm_disable);
  return table;
}

// ---------------------------------------------------------------- splits and folds

Ref shuffle_in_place(PyObject* list) {
  Ref shuffle = import_attr("random", "shuffle");
  return check(PyObject_CallOneArg(shuffle.get(), list));
}

Ref keys_of(PyObject* table) {
  Ref keys = call_method(table, "keys");
  return check(PySequence_List(keys.get()));
}

Ref pick(PyObject* table, PyObject* keys) {
  Ref out = check(PyDict_New());
  Ref it = check(PyObject_GetIter(keys));
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref key(raw);
    Ref value = check(PyObject_GetItem(table, key.get()));
    check(PyDict_SetItem(out.get(), key.get(), value.get()));
  }
  if (PyErr_Occurred()) throw HostError();
  return out;
}

Ref split_one(PyObject* data, PyObject* shuffle, PyObject* test_size) {
  Ref table = PyUnicode_Check(data) ? load_table_file(data, false) : borrow(data);
  Ref keys = keys_of(table.get());
  if (truth(shuffle)) shuffle_in_place(keys.get());
  Ref n = check(PyLong_FromSsize_t(PyList_GET_SIZE(keys.get())));
  Ref one = check(PyLong_FromLong(1));
  Ref zero = check(PyLong_FromLong(0));
  Ref size;
  if (check(PyObject_RichCompareBool(test_size, one.get(), Py_GT))) {
    size = check(PyNumber_Subtract(n.get(), test_size));
    if (check(PyObject_RichCompareBool(size.get(), zero.get(), Py_LT))) size = borrow(zero.get());
  } else {
    Ref rest = check(PyNumber_Subtract(one.get(), test_size));
    Ref product = check(PyNumber_Multiply(rest.get(), n.get()));
    size = check(PyNumber_Long(product.get()));
    if (check(PyObject_RichCompareBool(size.get(), n.get(), Py_GT))) size = borrow(n.get());
  }
  Ref head_slice = check(PySlice_New(nullptr, size.get(), nullptr));
  Ref tail_slice = check(PySlice_New(size.get(), nullptr, nullptr));
  Ref head = check(PyObject_GetItem(keys.get(), head_slice.get()));
  Ref tail = check(PyObject_GetItem(keys.get(), tail_slice.get()));
  Ref training = pick(table.get(), head.get());
  Ref test = pick(table.get(), tail.get());
  return check(PyTuple_Pack(2, training.get(), test.get()));
}

Ref select_keys(PyObject* dict_1, PyObject* label) {
  Ref out = check(PyDict_New());
  Ref it = check(PyObject_GetIter(label));
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref key(raw);
    if (!check(PySequence_Contains(dict_1, key.get()))) continue;
    Ref value = check(PyObject_GetItem(dict_1, key.get()));
    check(PyDict_SetItem(out.get(), key.get(), value.get()));
  }
  if (PyErr_Occurred()) throw HostError();
  return out;
}

Ref folds_one(PyObject* data, PyObject* folds, PyObject* shuffle) {
  Ref table = PyDict_CheckExact(data) ? borrow(data) : load_table_file(data, true);
  Ref keys = keys_of(table.get());
  if (check(PyObject_RichCompareBool(shuffle, Py_True, Py_EQ))) shuffle_in_place(keys.get());
  Ref array_split = import_attr("numpy", "array_split");
  Ref parts = check(PyObject_CallFunctionObjArgs(array_split.get(), keys.get(), folds, nullptr));
  Ref fold = check(PyDict_New());
  Ref it = check(PyObject_GetIter(parts.get()));
  long number = 0;
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref part(raw);
    Ref index = check(PyLong_FromLong(number++));
    Ref chosen = select_keys(table.get(), part.get());
    check(PyDict_SetItem(fold.get(), index.get(), chosen.get()));
  }
  if (PyErr_Occurred()) throw HostError();
  return check(PyTuple_Pack(2, fold.get(), table.get()));
}

Ref background_lines(PyObject* file) {
  if (PyList_CheckExact(file)) return borrow(file);
  Ref out = check(PyList_New(0));
  read_text_lines(file, [&](std::string_view line) {
    if (line.empty()) return;
    check(PyList_Append(out.get(), str(text::strip(line)).get()));
  });
  return out;
}

}  // namespace

PyObject* op_read_example(PyObject* const* a) {
  return guarded([&]() -> PyObject* { return read_examples(a[0]).release(); });
}

PyObject* op_read_pickle(PyObject* const* a) {
  return guarded([&]() -> PyObject* { return load_table_file(a[0], true).release(); });
}

PyObject* op_E1ATEDE(PyObject* const* a) {
  return guarded([&]() -> PyObject* { return select_keys(a[0], a[1]).release(); });
}

PyObject* op_EE8JRAI(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    auto constants = constants_from(a[3]);
    BackgroundSource src(a[0], *constants);
    return bottom_clause(src, a[1], a[2], *constants).release();
  });
}

PyObject* op_A37410C(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    auto constants = constants_from(a[1]);
    BackgroundSource src(a[0], *constants);
    return build_side(src, *constants, a[2], a[3], a[4], a[5], a[6]).release();
  });
}

PyObject* op_bottom_clause_generation(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    PyObject *file = a[0], *container = a[1], *positive = a[2], *negative = a[3];
    PyObject *constant_set = a[4], *depth = a[5], *pos_name = a[6], *neg_name = a[7];
    PyObject* tqdm_disable = a[9];
    auto constants = constants_from(constant_set);
    BackgroundSource src(file, *constants);
    Ref pos = check(PyList_New(0));
    Ref neg = check(PyList_New(0));
    if (truth(positive))
      pos = build_side(src, *constants, depth, positive, pos_name, container, tqdm_disable);
    if (truth(negative))
      neg = build_side(src, *constants, depth, negative, neg_name, container, tqdm_disable);
    return PyTuple_Pack(2, pos.get(), neg.get());
  });
}

PyObject* op_R4PQW0Y(PyObject* const* a) {
  return guarded([&]() -> PyObject* { return split_one(a[0], a[1], a[2]).release(); });
}

// Runs `one` on each side whose argument tests true; the two results of a
// side land at `slots[side]` of four new empty maps otherwise.
template <class One>
std::array<Ref, 4> both_sides(PyObject* pos, PyObject* neg, const int slots[2][2], One one) {
  std::array<Ref, 4> parts;
  for (Ref& p : parts) p = check(PyDict_New());
  PyObject* sides[2] = {pos, neg};
  for (int side = 0; side < 2; ++side) {
    if (!truth(sides[side])) continue;
    Ref pair = one(sides[side]);
    parts[slots[side][0]] = borrow(PyTuple_GET_ITEM(pair.get(), 0));
    parts[slots[side][1]] = borrow(PyTuple_GET_ITEM(pair.get(), 1));
  }
  return parts;
}

PyObject* op_marvok_train_test_split(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    PyObject *test_size = a[0], *shuffle = a[1];
    static const int slots[2][2] = {{0, 1}, {2, 3}};  // (train, test) of each side
    auto parts = both_sides(a[2], a[3], slots,
                            [&](PyObject* side) { return split_one(side, shuffle, test_size); });
    return PyTuple_Pack(4, parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get());
  });
}

PyObject* op_marvok_folds_generation(PyObject* const* a) {
  return guarded([&]() -> PyObject* { return folds_one(a[0], a[1], a[2]).release(); });
}

PyObject* op_marvok_folds(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    PyObject *folds = a[0], *shuffle = a[1];
    static const int slots[2][2] = {{0, 2}, {1, 3}};  // (fold table, table) of each side
    auto parts = both_sides(a[2], a[3], slots,
                            [&](PyObject* side) { return folds_one(side, folds, shuffle); });
    PyObject* record = class_object("MarvokFold");
    if (record == nullptr) raise(PyExc_SystemError, "the MarvokFold class is not ready");
    return PyObject_CallFunctionObjArgs(record, parts[0].get(), parts[1].get(), parts[2].get(),
                                        parts[3].get(), nullptr);
  });
}

PyObject* op_read_constants_bk(PyObject* const* a) {
  return guarded([&]() -> PyObject* {
    PyObject *file = a[0], *constants = a[1], *relation = a[2];
    Ref lines = background_lines(file);
    Ref it = check(PyObject_GetIter(lines.get()));
    while (PyObject* raw = PyIter_Next(it.get())) {
      Ref line(raw);
      std::string_view text = text_arg(line.get(), "replace");
      Ref predicate = str(logic::parse_literal(text).predicate);
      if (!check(PySequence_Contains(relation, predicate.get()))) continue;
      Ref args = to_py(logic::read_literal(text).args);
      Ref positions = check(PyObject_GetItem(relation, predicate.get()));
      Ref selected = check(PyList_New(0));
      Ref pos_it = check(PyObject_GetIter(positions.get()));
      while (PyObject* p = PyIter_Next(pos_it.get())) {
        Ref position(p);
        Ref term = check(PyObject_GetItem(args.get(), position.get()));
        check(PyList_Append(selected.get(), term.get()));
      }
      if (PyErr_Occurred()) throw HostError();
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(selected.get()); ++i) {
        PyObject* term = PyList_GET_ITEM(selected.get(), i);
        if (check(PySequence_Contains(constants, term))) continue;
        call_method(constants, "append", term);
      }
    }
    if (PyErr_Occurred()) throw HostError();
    return Py_NewRef(constants);
  });
}

}  // namespace marvok::py
