/*
 * Converts between interpreter objects and engine values: arguments as str or lists of str,
 * constant sets, numbers, buffers and file names. Where the engine needs a rule only the
 * interpreter knows, it gets an object or callback that calls back into the interpreter under the
 * GIL. Such rules include Unicode predicates, float parsing, repr, lower-casing, membership in an
 * arbitrary container and comparison with an unusual number. Files are opened through io.open, so
 * paths and errors are the interpreter's own. reading_text sends a UnicodeDecodeError to
 * place_decode_error, which raises it again naming the file and, for a regular file, the line of
 * the first undecodable byte. Interpreter failures are thrown as HostError with the Python
 * exception left pending.
 */
#include "module/convert.h"

#include <algorithm>

#include "base/text.h"

namespace marvok::py {
namespace {

// Answers the engine's text questions with Python's own str methods. Each call takes the GIL and
// builds a new str from the view, so engine code may call it after releasing the GIL.
class InterpreterText : public text::Fallback {
 public:
  bool isupper(std::string_view s) const override { return ask(s, "isupper"); }
  bool isnumeric(std::string_view s) const override { return ask(s, "isnumeric"); }
  bool isdigit(std::string_view s) const override { return ask(s, "isdigit"); }
  // Only ValueError means float() refuses the text, so that error is cleared and false returned.
  // Any other error, such as MemoryError, is thrown as HostError and left pending.
  bool float_accepts(std::string_view s) const override {
    HoldGil gil;
    Ref obj = str(s);
    Ref f(PyFloat_FromString(obj.get()));
    if (f) return true;
    if (PyErr_ExceptionMatches(PyExc_ValueError)) {
      PyErr_Clear();
      return false;
    }
    throw HostError();
  }
  std::string repr(std::string_view s) const override {
    HoldGil gil;
    Ref obj = str(s);
    Ref r = check(PyObject_Repr(obj.get()));
    return std::string(utf8(r.get()));
  }
  std::string lower(std::string_view s) const override {
    HoldGil gil;
    Ref obj = str(s);
    Ref r = check(PyObject_CallMethod(obj.get(), "lower", nullptr));
    return std::string(utf8(r.get()));
  }

 private:
  // The str predicates return bool, so identity with the True singleton is the whole test.
  static bool ask(std::string_view s, const char* method) {
    HoldGil gil;
    Ref obj = str(s);
    Ref r = check(PyObject_CallMethod(obj.get(), method, nullptr));
    return r.get() == Py_True;
  }
};

// The interpreter's `in` on the caller's container; a list, tuple or set of
// texts is read into logic::TextConstants (src/logic/terms.h) instead.
class InterpreterConstants : public logic::Constants {
 public:
  // The container is not owned, so the caller's object must outlive this one.
  explicit InterpreterConstants(PyObject* c) : container_(c) {}
  // Each test turns the argument into a str or list of str and asks the container itself. Custom
  // __contains__ methods and their errors therefore act as in Python's `in`.
  bool contains(const logic::Arg& a) const override {
    HoldGil gil;
    Ref item = to_py(a);
    return check(PySequence_Contains(container_, item.get())) == 1;
  }

 private:
  PyObject* container_;
};

// The interpreter's error for a list tested against the set `c` (a list
// cannot be hashed), in the words of the running interpreter.
std::string unhashable_message(PyObject* c) {
  // Tests an empty list against c, and a set answers with TypeError, whose message is kept. If the
  // test instead succeeds, a fixed message is used. Any other error is thrown.
  Ref probe = check(PyList_New(0));
  if (PySequence_Contains(c, probe.get()) >= 0) return "unhashable type: 'list'";
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw HostError();
  return take_error().what();
}

// read_buffer for items of type T, whose buffer formats are `formats`.
template <class T>
bool read_buffer_of(PyObject* obj, std::vector<T>* out,
                    std::initializer_list<std::string_view> formats) {
  Py_buffer view;
  // Objects without a C-contiguous buffer give false with their error cleared.
  if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return false;
  }
  // A missing format means unsigned bytes ("B"), which no caller accepts. One leading "@", "=" or
  // "<" is dropped, so "<q" matches "q". A ">" or "!" stays and is refused.
  std::string_view format = view.format ? view.format : "B";
  if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == '<'))
    format.remove_prefix(1);
  // Only 8-byte items in zero or one dimension are taken. view.len counts bytes, so a 3-item int64
  // buffer has len 24 and gives 3 values.
  bool ok = view.itemsize == 8 && view.ndim <= 1 &&
            std::find(formats.begin(), formats.end(), format) != formats.end();
  if (ok) {
    const T* p = static_cast<const T*>(view.buf);
    out->assign(p, p + view.len / 8);
  }
  PyBuffer_Release(&view);
  return ok;
}

}  // namespace

void install_text_fallback() {
  // Static storage keeps the pointer handed to the engine valid for the rest of the process.
  static const InterpreterText fallback;
  text::set_text_fallback(&fallback);
}

Ref to_py(const logic::Arg& a) {
  if (logic::is_text(a)) return str(logic::text_of(a));
  return to_py_list(std::get<logic::SubList>(a));
}

Ref to_py_list(const std::vector<std::string>& texts) {
  return new_list(texts.size(), [&](size_t i) { return str(texts[i]); });
}

Ref to_py(const logic::ArgList& args) {
  return new_list(args.size(), [&](size_t i) { return to_py(args[i]); });
}

// A list qualifies only when every item is a str, subclasses included. On the first other item,
// false is returned and the partial items are dropped, leaving out unchanged.
bool from_py(PyObject* obj, logic::Arg* out) {
  if (PyUnicode_Check(obj)) {
    *out = std::string(utf8(obj));
    return true;
  }
  if (!PyList_Check(obj)) return false;
  logic::SubList items;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
    PyObject* item = PyList_GET_ITEM(obj, i);
    if (!PyUnicode_Check(item)) return false;
    items.emplace_back(utf8(item));
  }
  *out = std::move(items);
  return true;
}

// Only the exact built-in types qualify, so a subclass with its own __contains__ takes the
// interpreter path. PySequence_Fast gives the list or tuple itself, or a new list for a set. keep
// holds it so the UTF-8 views stay valid. Any item not exactly a str gives none.
std::optional<std::vector<std::string_view>> exact_texts(PyObject* c, Ref* keep) {
  if (!(PyList_CheckExact(c) || PyTuple_CheckExact(c) || PyAnySet_CheckExact(c))) return {};
  *keep = check(PySequence_Fast(c, "texts"));
  std::vector<std::string_view> texts;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(keep->get()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(keep->get(), i);
    if (!PyUnicode_CheckExact(item)) return {};
    texts.push_back(utf8(item));
  }
  return texts;
}

// For ["a", "b"] the engine gets a hash set of "a" and "b". For a set or frozenset it also gets
// Python's own TypeError message, because testing a list against a Python set raises instead of
// answering false.
std::unique_ptr<logic::Constants> constants_from(PyObject* c) {
  Ref keep;
  if (auto texts = exact_texts(c, &keep)) {
    auto set = std::make_unique<logic::TextConstants>();
    for (std::string_view t : *texts) set->add(std::string(t));
    if (PyAnySet_CheckExact(c)) set->refuse_sub_lists(unhashable_message(c));
    return set;
  }
  return std::make_unique<InterpreterConstants>(c);
}

// Only TextConstants answers without calling back into the interpreter.
bool native(const logic::Constants& constants) {
  return dynamic_cast<const logic::TextConstants*>(&constants) != nullptr;
}

std::vector<std::string_view> texts_of(PyObject* iterable, std::vector<Ref>* keep,
                                       const char* method) {
  // PySequence_Tuple accepts any iterable and consumes a generator once. The tuple goes into keep,
  // so the returned views into its str items outlive this call.
  Ref seq = check(PySequence_Tuple(iterable));
  std::vector<std::string_view> out;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(text_arg(items[i], method));
  keep->push_back(std::move(seq));
  return out;
}

bool read_buffer(PyObject* obj, std::vector<int64_t>* out) {
  return read_buffer_of(obj, out, {"q", "l"});
}

bool read_buffer(PyObject* obj, std::vector<double>* out) {
  return read_buffer_of(obj, out, {"d"});
}

Number number_of(PyObject* obj) {
  Number n;
  if (IntRead i = read_int(obj); i.kind != IntRead::kOther) {
    // A value outside int64 keeps only the side it overflows on: kAbove or kBelow.
    n.kind = i.fits() ? Number::kInt : i.kind == IntRead::kAbove ? Number::kAbove : Number::kBelow;
    n.integer = i.value;
  } else if (PyFloat_CheckExact(obj)) {
    n.kind = Number::kReal;
    n.real = PyFloat_AS_DOUBLE(obj);
  } else {
    // Anything else, such as a float subclass, is compared by the interpreter as int(k) op obj.
    // obj is captured as a raw pointer.
    n.host = [obj](int64_t k, Order op) {
      // Indexed by Order, so Order's enumerators must stay in the order LT, LE, EQ, GT, GE.
      static const int kOps[] = {Py_LT, Py_LE, Py_EQ, Py_GT, Py_GE};
      return check(PyObject_RichCompareBool(py_int(k).get(), obj, kOps[static_cast<int>(op)])) == 1;
    };
  }
  return n;
}

void refuse_descriptor(PyObject* name) {
  // Anything with __index__, bool included, would be taken by open as a descriptor, so it is
  // refused with TypeError naming its type.
  if (PyIndex_Check(name))
    raise(PyExc_TypeError, std::string("a file name must be a text or a path, not '") +
                               Py_TYPE(name)->tp_name + "'");
}

Ref open_file(PyObject* name, const char* mode) {
  refuse_descriptor(name);
  Ref open = import_attr("io", "open");
  // Without a mode, open gets the name alone and uses its text-mode defaults. The "Os" format
  // passes the mode as a str.
  if (mode == nullptr) return check(PyObject_CallOneArg(open.get(), name));
  return check(PyObject_CallFunction(open.get(), "Os", name, mode));
}

FileGuard::~FileGuard() {
  // The file is closed only when the current thread state is the one held at construction. Around
  // close the pending exception is saved and restored, and a failure to close is dropped so the
  // first error survives. A forced unwind during close goes to park_forever instead of leaving the
  // destructor.
  if (!f_ || attached_state() != held_) return;  // a thread being ended leaves the file
  try {
    SavedError pending;
    pending.save();
    Ref r(PyObject_CallMethod(f_.get(), "close", nullptr));
    if (!r) PyErr_Clear();
    pending.restore();
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
}

void FileGuard::close() {
  // The file is moved out first, so the destructor then sees none and never closes twice. Unlike
  // in the destructor, a failure to close is thrown here.
  Ref f = std::move(f_);
  call_method(f.get(), "close");
}

Ref read_text(PyObject* name) {
  // Reading and closing happen inside reading_text, so a decode error from either names the file.
  // The result is then checked to be a str, and a leading mark is dropped.
  Ref text = reading_text(name, [&] {
    FileGuard f(open_file(name));
    Ref t = call_method(f.get(), "read");
    f.close();
    return t;
  });
  if (!PyUnicode_Check(text.get())) raise(PyExc_TypeError, "a text file must read as text");
  return without_mark(text.get());
}

namespace {

// The pending exception, taken and normalised, with its traceback.
Ref take_exception() {
  // Normalising turns a lazily stored error into an instance, and the traceback is attached to it
  // before type and tb are dropped. The result is null when nothing was pending.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref(value);
}

// A new UnicodeDecodeError of `error`'s codec for `data` (or `error`'s own
// object when null) from byte `start` on, whose reason is `error`'s
// followed by `where`.
Ref decode_error(PyObject* error, PyObject* data, Py_ssize_t start, const std::string& where) {
  Py_ssize_t end = 0, own_start = 0;
  Ref encoding = check(PyObject_GetAttrString(error, "encoding"));
  Ref reason = check(PyUnicodeDecodeError_GetReason(error));
  Ref object = data != nullptr ? borrow(data) : check(PyUnicodeDecodeError_GetObject(error));
  if (PyUnicodeDecodeError_GetStart(error, &own_start) != 0 ||
      PyUnicodeDecodeError_GetEnd(error, &end) != 0)
    throw HostError();
  if (data == nullptr) start = own_start;
  end = start + (end - own_start);
  Ref placed = check(PyUnicode_FromFormat("%U (%s)", reason.get(), where.c_str()));
  return check(PyObject_CallFunction(PyExc_UnicodeDecodeError, "OOnnO", encoding.get(),
                                     object.get(), start, end, placed.get()));
}

// The first decoding error of the whole regular file `name` in the codec of
// `error`, named "file NAME, line N" by `shown`; null when the file is no
// regular file or now decodes.
Ref file_decode_error(PyObject* name, PyObject* error, const std::string& shown) {
  Ref regular = call(import_attr("os.path", "isfile").get(), name);
  if (!truth(regular.get())) return {};
  Ref data;
  {
    // The file is read again in binary mode so its raw bytes can be decoded whole.
    FileGuard f(open_file(name, "rb"));
    data = call_method(f.get(), "read");
    f.close();
  }
  Ref encoding = check(PyObject_GetAttrString(error, "encoding"));
  const std::string codec(utf8(encoding.get()));
  if (!PyBytes_Check(data.get())) return {};
  const char* bytes = PyBytes_AS_STRING(data.get());
  // A strict decode of the whole file in the error's codec. If it succeeds, no placement is
  // returned.
  Ref whole(PyUnicode_Decode(bytes, PyBytes_GET_SIZE(data.get()), codec.c_str(), "strict"));
  if (whole) return {};
  if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw HostError();
  Ref first = take_exception();
  Py_ssize_t start = 0;
  // Decoding only the bytes before the first bad one gives the text ahead of it. The line at that
  // text's end is the line reported.
  if (PyUnicodeDecodeError_GetStart(first.get(), &start) != 0) throw HostError();
  Ref before = check(PyUnicode_Decode(bytes, start, codec.c_str(), "strict"));
  const std::string_view text = utf8(before.get());
  const size_t line = text::line_number(text, text.size());
  return decode_error(first.get(), data.get(), start,
                      "file " + shown + ", line " + std::to_string(line));
}

}  // namespace

// Any other exception returns untouched. The file is shown by the repr of its path. If building
// the placed error fails, that failure is cleared and the original is raised as it was. In every
// case HostError is thrown.
void place_decode_error(PyObject* name) {
  if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return;
  Ref error = take_exception();
  Ref placed;
  try {
    const std::string shown(utf8(check(PyObject_Repr(check(PyOS_FSPath(name)).get())).get()));
    placed = file_decode_error(name, error.get(), shown);
    if (!placed) placed = decode_error(error.get(), nullptr, 0, "file " + shown);
  } catch (const Error&) {
    PyErr_Clear();
  }
  if (placed) {
    // PyException_SetContext steals a reference, so the original is released into it.
    PyException_SetContext(placed.get(), error.release());
    PyErr_SetObject(PyExc_UnicodeDecodeError, placed.get());
  } else {
    PyErr_SetObject(PyExc_UnicodeDecodeError, error.get());
  }
  throw HostError();
}

Ref without_mark(PyObject* text) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  // Only one leading U+FEFF is dropped; otherwise the same str is returned.
  if (n > 0 && PyUnicode_READ_CHAR(text, 0) == 0xFEFF)
    return check(PyUnicode_Substring(text, 1, n));
  return borrow(text);
}

std::string path_of(PyObject* name) {
  refuse_descriptor(name);
  PyObject* raw = nullptr;
  // PyUnicode_FSConverter takes str, bytes or a path object and encodes with the filesystem
  // encoding. The bytes are copied out before bytes releases them.
  if (!PyUnicode_FSConverter(name, &raw)) throw HostError();
  Ref bytes(raw);
  return std::string(PyBytes_AS_STRING(raw), static_cast<size_t>(PyBytes_GET_SIZE(raw)));
}

std::function<std::string(std::string_view)> file_encoder() {
  Ref locale = import_attr("locale", nullptr);
  // The preferred encoding is read without setting the locale. codecs.lookup then gives its
  // canonical name, so an alias such as "UTF8" becomes "utf-8" and gets no encoder.
  Ref name = call_method(locale.get(), "getpreferredencoding", Py_False);
  Ref codecs = import_attr("codecs", "lookup");
  Ref info = check(PyObject_CallOneArg(codecs.get(), name.get()));
  Ref canonical = check(PyObject_GetAttrString(info.get(), "name"));
  std::string encoding(utf8(canonical.get()));
  if (encoding == "utf-8") return nullptr;
  // Encodes strictly, so a character the encoding lacks throws. It calls the interpreter, so the
  // GIL must be held.
  return [encoding](std::string_view text) {
    Ref s = str(text);
    Ref b = check(PyUnicode_AsEncodedString(s.get(), encoding.c_str(), "strict"));
    return std::string(PyBytes_AS_STRING(b.get()), static_cast<size_t>(PyBytes_GET_SIZE(b.get())));
  };
}

}  // namespace marvok::py
