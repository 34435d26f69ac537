// Bindings of example input, bottom clauses, splits and folds. Files are
// opened with the interpreter's own `open` (so names, path objects and
// errors are the interpreter's); the bottom clauses are built by the engine
// over the background read once per call.
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "base/atomic_file.h"
#include "base/parallel.h"
#include "base/text.h"
#include "examples/background.h"
#include "examples/bottom_clause.h"
#include "examples/table_fill.h"
#include "logic/literal.h"
#include "logic/terms.h"
#include "module/classes.h"
#include "module/convert.h"
#include "module/examples_host.h"
#include "module/operations.h"

namespace marvok::py {
namespace {

constexpr Py_ssize_t kChunk = 1 << 22;  // characters per read of a background file

// Reads a text file (the interpreter's default encoding and universal line
// ends) in chunks and gives its lines as str.splitlines cuts them, without
// a byte-order mark at the start of the file. With `release`, `emit` is
// engine work and runs without the GIL.
template <class Emit>
void read_text_lines(PyObject* name, bool release, Emit&& emit) {
  reading_text(name, [&] {
    FileGuard f(open_file(name, nullptr));
    Ref read = check(PyObject_GetAttrString(f.get(), "read"));
    Ref size = check(PyLong_FromSsize_t(kChunk));
    examples::LineSplitter splitter;
    for (bool first = true;; first = false) {
      Ref chunk = call(read.get(), size.get());
      if (!PyUnicode_Check(chunk.get())) raise(PyExc_TypeError, "a text file must read as text");
      if (PyUnicode_GET_LENGTH(chunk.get()) == 0) break;
      std::string_view text = utf8(chunk.get());
      if (first) text = text::without_bom(text);
      maybe_without_gil(release, [&] { splitter.feed(text, emit); });
    }
    splitter.finish(emit);
    f.close();
  });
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

// The ExampleAtoms of an ExampleFile: its lines stripped, blank lines and
// lines starting with "%" left out; a byte-order mark at the start of the
// file is not part of the first line.
Ref read_examples(PyObject* name) {
  return reading_text(name, [&] {
    FileGuard f(open_file(name, nullptr));
    Ref out = check(PyList_New(0));
    bool first = true;
    iterate(f.get(), [&](PyObject* line) {
      Ref unmarked;
      if (std::exchange(first, false) && PyUnicode_Check(line)) {
        unmarked = without_mark(line);
        line = unmarked.get();
      }
      Ref stripped = call_method(line, "strip");
      if (PyObject_Length(stripped.get()) == 0) return;
      if (PyUnicode_Check(line) && PyUnicode_READ_CHAR(line, 0) == '%') return;
      check(PyList_Append(out.get(), stripped.get()));
    });
    f.close();
    return out;
  });
}

// ---------------------------------------------------------------- bottom clauses

// The background of one call: read and indexed at the first example that
// needs it, then shared by every example of the call.
class BackgroundSource {
 public:
  BackgroundSource(PyObject* file, const logic::Constants& constants)
      : file_(file), constants_(constants) {}

  examples::Builders& builders() {
    if (!builders_) load();
    return *builders_;
  }

 private:
  // Reads and indexes the background; the engine's part runs without the
  // GIL unless the ConstantList is the caller's own object.
  void load() {
    examples::BackgroundBuilder builder(constants_);
    bool release = native(constants_);
    if (PyList_CheckExact(file_)) {
      iterate(own_copy(file_).get(), [&](PyObject* line) {
        if (PyUnicode_Check(line)) {
          builder.add_line(utf8(line));
          return;
        }
        // The scan first asks whether a term occurs in the line: bytes and
        // values that are no containers refuse that, when the scan gets there.
        try {
          contains_step(line, "");
        } catch (const Error& e) {
          if (e.kind() != ErrorKind::kHost || !PyErr_ExceptionMatches(PyExc_TypeError)) throw;
          Error refused = take_error();
          builder.add_refused(refused.kind(), refused.what());
          return;
        }
        raise(PyExc_TypeError,
              std::string("background lines must be texts, not '") + Py_TYPE(line)->tp_name + "'");
      });
    } else {
      interrupt::Ticker ticker;
      read_text_lines(file_, release, [&](std::string_view line) {
        ticker.tick();
        builder.add_line(text::strip(line));
      });
    }
    maybe_without_gil(release, [&] { builders_.emplace(builder.finish()); });
  }

  PyObject* file_;
  const logic::Constants& constants_;
  std::optional<examples::Builders> builders_;
};

// The table entry of one example.
Ref bottom_clause(BackgroundSource& src, PyObject* example, const Number& depth,
                  const logic::Constants& constants) {
  std::string_view text = text_arg(example, "replace");
  logic::Literal lit = logic::read_literal(text);
  if (examples::depth_is_zero(depth)) return str(logic::head_template(text, constants));
  if (!examples::any_pass(depth)) return check(PyList_New(0));
  examples::Builders& builders = src.builders();
  return list_of_texts(builders.engine().build_views(text, lit, builders.passes(depth)));
}

// A BottomClauseFile written whole or not at all (see AtomicFile): a name
// that cannot be written fails before any bottom clause is built; the table
// is pickled into the new file beside it, which takes the target's name once
// complete (a new name stays absent until then).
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

// The bottom clause of each example into `table`, under a progress bar.
// With a native ConstantList, a plain depth and several threads the
// clauses are built ahead by workers (examples::fill_ahead); the first
// example, which reads the background, is built in its turn.
void fill_table(BackgroundSource& src, PyObject* table, PyObject* examples, const Number& depth,
                const logic::Constants& constants, PyObject* tqdm_disable) {
  auto one = [&](PyObject* example) {
    check_signals();
    Ref value = bottom_clause(src, example, depth, constants);
    check(PyDict_SetItem(table, example, value.get()));
  };
  Ref bar = progress(examples, tqdm_disable);
  const unsigned threads = parallel::default_threads();
  if (threads < 2 || !native(constants) || !PyList_CheckExact(examples) ||
      depth.kind == Number::kOther || examples::depth_is_zero(depth) ||
      !examples::any_pass(depth) || PyList_GET_SIZE(examples) < 2) {
    iterate(bar.get(), one);
    return;
  }
  Ref snapshot = own_items(examples);
  InterpreterFill fill(snapshot.get(), bar.get(), one, table);
  if (fill.next(0) == InterpreterFill::Next::kEnd) return;
  fill.build_in_turn();
  examples::Builders& builders = src.builders();
  const int64_t passes = builders.passes(depth);
  parallel::Pool pool(threads);
  examples::fill_ahead(fill, static_cast<size_t>(PyTuple_GET_SIZE(snapshot.get())), 1, builders,
                       passes, pool, [](const std::function<void()>& work) { without_gil(work); });
}

// One example set into a table, stored or kept in memory.
Ref build_side(BackgroundSource& src, const logic::Constants& constants, const Number& depth,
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
  if (!truth(container)) print("-------- Assuming container as memory --------");
  fill_table(src, table.get(), examples.get(), depth, constants, tqdm_disable);
  return table;
}

// ---------------------------------------------------------------- splits and folds

// random.shuffle(list) on the interpreter's process-wide generator.
void shuffle_in_place(PyObject* list) { call(import_attr("random", "shuffle").get(), list); }

// list(table.keys()).
Ref keys_of(PyObject* table) {
  Ref keys = call_method(table, "keys");
  return check(PySequence_List(keys.get()));
}

// A new map of table[key] for each of `keys`, in their order.
Ref pick(PyObject* table, PyObject* keys) {
  Ref out = check(PyDict_New());
  iterate(keys, [&](PyObject* key) {
    Ref value = check(PyObject_GetItem(table, key));
    check(PyDict_SetItem(out.get(), key, value.get()));
  });
  return out;
}

// One table cut into (training, test) after the first (1 - test_size) of
// its keys (or all but test_size of them when test_size > 1).
Ref split_one(PyObject* data, PyObject* shuffle, PyObject* test_size) {
  Ref table = PyUnicode_Check(data) ? load_table_file(data, false) : borrow(data);
  Ref keys = keys_of(table.get());
  if (truth(shuffle)) shuffle_in_place(keys.get());
  Ref n = py_int(PyList_GET_SIZE(keys.get()));
  Ref one = py_int(1);
  Ref zero = py_int(0);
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

// A new map of dict_1[key] for each key of `label` that dict_1 holds.
Ref select_keys(PyObject* dict_1, PyObject* label) {
  Ref out = check(PyDict_New());
  iterate(label, [&](PyObject* key) {
    if (!check(PySequence_Contains(dict_1, key))) return;
    Ref value = check(PyObject_GetItem(dict_1, key));
    check(PyDict_SetItem(out.get(), key, value.get()));
  });
  return out;
}

// One table cut into numbered folds by numpy's array_split: (folds, table).
Ref folds_one(PyObject* data, PyObject* folds, PyObject* shuffle) {
  Ref table = PyDict_CheckExact(data) ? borrow(data) : load_table_file(data, true);
  Ref keys = keys_of(table.get());
  if (check(PyObject_RichCompareBool(shuffle, Py_True, Py_EQ))) shuffle_in_place(keys.get());
  Ref parts = call(import_attr("numpy", "array_split").get(), keys.get(), folds);
  Ref fold = check(PyDict_New());
  long number = 0;
  iterate(parts.get(), [&](PyObject* part) {
    Ref chosen = select_keys(table.get(), part);
    check(PyDict_SetItem(fold.get(), py_int(number++).get(), chosen.get()));
  });
  return check(PyTuple_Pack(2, fold.get(), table.get()));
}

// The background's lines: the caller's list, or the file's non-empty lines stripped.
Ref background_lines(PyObject* file) {
  if (PyList_CheckExact(file)) return borrow(file);
  Ref out = check(PyList_New(0));
  read_text_lines(file, false, [&](std::string_view line) {
    if (line.empty()) return;
    check(PyList_Append(out.get(), str(text::strip(line)).get()));
  });
  return out;
}

}  // namespace

// read_example: the ExampleAtoms of an ExampleFile.
Ref read_example_file(const read_example_file_args& a) { return read_examples(a.file_name); }

// read_pickle: a stored BottomClauseTable; an empty file gives an empty list.
Ref read_stored_table(const read_stored_table_args& a) {
  GcPause pause;
  return load_table_file(a.pos, true);
}

// E1ATEDE: the entries of dict_1 whose keys are in label, in label's order.
Ref select_table_entries(const select_table_entries_args& a) {
  return select_keys(a.dict_1, a.label);
}

// EE8JRAI: the bottom clause of one example over a background file.
Ref build_bottom_clause(const build_bottom_clause_args& a) {
  auto constants = constants_from(a.constant);
  BackgroundSource src(a.file_name, *constants);
  return bottom_clause(src, a.example, number_of(a.depth), *constants);
}

// A37410C: the BottomClauseTable of one example set, stored in a file or kept in memory.
Ref build_bottom_clause_table(const build_bottom_clause_table_args& a) {
  GcPause pause;
  auto constants = constants_from(a.constant_set);
  BackgroundSource src(a.file, *constants);
  return build_side(src, *constants, number_of(a.depth), a.example_set, a.dictionary_name,
                    a.container, a.tqdm_disable);
}

// bottom_clause_generation: the positive and negative BottomClauseTables
// (or their file names), over one background read once.
Ref generate_bottom_clauses(const generate_bottom_clauses_args& a) {
  GcPause pause;
  auto constants = constants_from(a.constant_set);
  BackgroundSource src(a.file, *constants);
  Ref pos = check(PyList_New(0));
  Ref neg = check(PyList_New(0));
  const Number depth = number_of(a.depth);
  if (truth(a.positive_example))
    pos = build_side(src, *constants, depth, a.positive_example, a.positive_file_dictionary,
                     a.container, a.tqdm_disable);
  if (truth(a.negative_example))
    neg = build_side(src, *constants, depth, a.negative_example, a.negative_file_dictionary,
                     a.container, a.tqdm_disable);
  return check(PyTuple_Pack(2, pos.get(), neg.get()));
}

// R4PQW0Y: one table split into new training and test maps.
Ref split_table(const split_table_args& a) {
  GcPause pause;
  return split_one(a.data, a.shuffle, a.test_size);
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

// marvok_train_test_split: training and test maps of both sides.
Ref split_training_and_test(const split_training_and_test_args& a) {
  GcPause pause;
  static const int slots[2][2] = {{0, 1}, {2, 3}};  // (train, test) of each side
  auto parts = both_sides(a.positive_file_dictionary, a.negative_file_dictionary, slots,
                          [&](PyObject* side) { return split_one(side, a.shuffle, a.test_size); });
  return check(PyTuple_Pack(4, parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get()));
}

// marvok_folds_generation: one table cut into numbered folds, with the table.
Ref split_table_into_folds(const split_table_into_folds_args& a) {
  GcPause pause;
  return folds_one(a.data, a.folds, a.shuffle);
}

// marvok_folds: the MarvokFold of both sides' folds and tables.
Ref make_folds(const make_folds_args& a) {
  GcPause pause;
  static const int slots[2][2] = {{0, 2}, {1, 3}};  // (fold table, table) of each side
  auto parts = both_sides(a.positive_file_dictionary, a.negative_file_dictionary, slots,
                          [&](PyObject* side) { return folds_one(side, a.folds, a.shuffle); });
  PyObject* record = class_object("MarvokFold");
  if (record == nullptr) raise(PyExc_SystemError, "the MarvokFold class is not ready");
  return call(record, parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get());
}

// read_constants_bk: appends to `constants` the terms at the positions that
// `relation` gives for each background fact's predicate, each term once.
Ref read_background_constants(const read_background_constants_args& a) {
  Ref lines = background_lines(a.file);
  iterate(lines.get(), [&](PyObject* line) {
    std::string_view text = text_arg(line, "replace");
    Ref predicate = str(logic::parse_literal(text).predicate);
    if (!check(PySequence_Contains(a.relation, predicate.get()))) return;
    Ref args = to_py(logic::read_literal(text).args);
    Ref positions = check(PyObject_GetItem(a.relation, predicate.get()));
    Ref selected = check(PyList_New(0));
    iterate(positions.get(), [&](PyObject* position) {
      check(PyList_Append(selected.get(), check(PyObject_GetItem(args.get(), position)).get()));
    });
    iterate(selected.get(), [&](PyObject* term) {
      if (!check(PySequence_Contains(a.constants, term))) call_method(a.constants, "append", term);
    });
  });
  return borrow(a.constants);
}

}  // namespace marvok::py
