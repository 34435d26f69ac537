/*
 * Opens files through the interpreter's io.open, closes them on every path and writes a target
 * whole or not at all. open_file refuses integer names before calling open, so a name is never
 * taken as a descriptor. FileGuard closes its file on scope exit without disturbing a pending
 * exception. AtomicFile probes the target by opening it for appending, then makes a new file
 * beside the resolved path; its commit renames that file over the target, and its destructor
 * removes whatever an uncommitted write left.
 */
#include "module/files.h"

namespace marvok::py {

void refuse_descriptor(PyObject* name) {
  // PyIndex_Check is true for int, bool and any object with __index__, so all of these are
  // refused.
  if (PyIndex_Check(name))
    raise(PyExc_TypeError, std::string("a file name must be a text or a path, not '") +
                               Py_TYPE(name)->tp_name + "'");
}

Ref open_file(PyObject* name, const char* mode) {
  refuse_descriptor(name);
  Ref open = import_attr("io", "open");
  if (mode == nullptr) return call(open.get(), name);
  return call(open.get(), name, str(mode).get());
}

FileGuard::~FileGuard() {
  if (!f_) return;
  PyObject *type, *value, *tb;
  // The pending exception is set aside so that close runs cleanly, and a failure to close never
  // replaces it.
  PyErr_Fetch(&type, &value, &tb);
  Ref r(PyObject_CallMethod(f_.get(), "close", nullptr));
  if (!r) PyErr_Clear();
  PyErr_Restore(type, value, tb);
}

void FileGuard::close() {
  Ref f = std::move(f_);
  call_method(f.get(), "close");
}

AtomicFile::AtomicFile(PyObject* name, bool binary) : binary_(binary) {
  refuse_descriptor(name);
  os_ = import_attr("os");
  Ref path_mod = check(PyObject_GetAttrString(os_.get(), "path"));
  path_ = call_method(os_.get(), "fsdecode", name);
  real_ = call_method(path_mod.get(), "realpath", path_.get());
  existed_ = truth(call_method(path_mod.get(), "lexists", real_.get()).get());
  // Appending creates an empty file where none existed; this is why existed_ is read first and the
  // destructor removes it.
  FileGuard probe(open_file(path_.get(), "ab"));
  probe.close();
  // A target that is not a regular file gets no new file beside it, and commit writes it directly.
  if (!truth(call_method(path_mod.get(), "isfile", real_.get()).get())) return;
  Ref dir = call_method(path_mod.get(), "dirname", real_.get());
  Ref base = call_method(path_mod.get(), "basename", real_.get());
  Ref pid = call_method(os_.get(), "getpid");
  Ref open = import_attr("io", "open");
  Ref mode = str(binary ? "xb" : "x");
  // Mode "x" fails with FileExistsError on a taken name, so up to 100 numbered names are tried; if
  // all are taken, tmp_file_ stays empty and the target is written directly.
  for (int attempt = 0; attempt < 100; ++attempt) {
    Ref leaf = check(PyUnicode_FromFormat(".%U.%S.%d.tmp", base.get(), pid.get(), attempt));
    Ref tmp = call_method(path_mod.get(), "join", dir.get(), leaf.get());
    Ref f(PyObject_CallFunctionObjArgs(open.get(), tmp.get(), mode.get(), nullptr));
    if (f) {
      tmp_name_ = std::move(tmp);
      tmp_file_ = std::move(f);
      break;
    }
    if (PyErr_ExceptionMatches(PyExc_FileExistsError)) {
      PyErr_Clear();
      continue;
    }
    if (!PyErr_ExceptionMatches(PyExc_OSError)) throw HostError();
    PyErr_Clear();  // no new file here: the target is written directly
    break;
  }
  if (tmp_file_) {
    Ref shutil = import_attr("shutil");
    // The new file takes the target's permission bits, so os.replace keeps them; a failure here is
    // ignored.
    Ref r(PyObject_CallMethod(shutil.get(), "copymode", "OO", real_.get(), tmp_name_.get()));
    if (!r) PyErr_Clear();
  }
}

AtomicFile::~AtomicFile() {
  if (committed_ || !os_) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (tmp_file_) {
    Ref r(PyObject_CallMethod(tmp_file_.get(), "close", nullptr));
    if (!r) PyErr_Clear();
  }
  if (tmp_name_) {
    Ref r(PyObject_CallMethod(os_.get(), "remove", "O", tmp_name_.get()));
    if (!r) PyErr_Clear();
  }
  if (!existed_ && real_) {  // the empty file made by the probe
    Ref r(PyObject_CallMethod(os_.get(), "remove", "O", real_.get()));
    if (!r) PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
}

}  // namespace marvok::py
