// libswipl, opened with dlopen on first use: the functions the bridge
// calls and Prolog's home directory, or why the library cannot be used.
// Nothing links against libswipl, so a machine without SWI-Prolog can
// still load the module and gets a clear message.
#pragma once
#include <SWI-Prolog.h>
#include <SWI-Stream.h>

#include <string>

namespace marvok::prolog {

// Every libswipl function the bridge uses: X(field, PL_name).
#define MARVOK_PL_FUNCTIONS(X)                                             \
  X(initialise, PL_initialise)                                             \
  X(is_initialised, PL_is_initialised)                                     \
  X(action, PL_action)                                                     \
  X(thread_self, PL_thread_self)                                           \
  X(thread_attach_engine, PL_thread_attach_engine)                         \
  X(open_foreign_frame, PL_open_foreign_frame)                             \
  X(discard_foreign_frame, PL_discard_foreign_frame)                       \
  X(rewind_foreign_frame, PL_rewind_foreign_frame)                         \
  X(close_foreign_frame, PL_close_foreign_frame)                           \
  X(new_term_ref, PL_new_term_ref)                                         \
  X(new_term_refs, PL_new_term_refs)                                       \
  X(chars_to_term, PL_chars_to_term)                                       \
  X(predicate, PL_predicate)                                               \
  X(open_query, PL_open_query)                                             \
  X(next_solution, PL_next_solution)                                       \
  X(cut_query, PL_cut_query)                                               \
  X(exception, PL_exception)                                               \
  X(get_nchars, PL_get_nchars)                                             \
  X(unify_chars, PL_unify_chars)                                           \
  X(put_int64, PL_put_int64)                                               \
  X(register_foreign_in_module, PL_register_foreign_in_module)             \
  X(mark_string_buffers, PL_mark_string_buffers)                           \
  X(release_string_buffers_from_mark, PL_release_string_buffers_from_mark) \
  X(new_atom, PL_new_atom)                                                 \
  X(new_atom_nchars, PL_new_atom_nchars)                                   \
  X(new_functor_sz, PL_new_functor_sz)                                     \
  X(put_atom_nchars, PL_put_atom_nchars)                                   \
  X(put_variable, PL_put_variable)                                         \
  X(put_term, PL_put_term)                                                 \
  X(cons_functor_v, PL_cons_functor_v)                                     \
  X(unify, PL_unify)                                                       \
  X(unify_atom, PL_unify_atom)                                             \
  X(get_atom, PL_get_atom)                                                 \
  X(get_int64, PL_get_int64)                                               \
  X(new_module, PL_new_module)                                             \
  X(assert_term, PL_assert)                                                \
  X(handle_signals, PL_handle_signals)                                     \
  X(get_arg, PL_get_arg_sz)                                                \
  X(unify_stream, PL_unify_stream)                                         \
  X(open_string_stream, Sopen_string)                                      \
  X(set_encoding, Ssetenc)                                                 \
  X(changed_cwd, PL_changed_cwd)                                           \
  X(raise_exception, PL_raise_exception)                                   \
  X(close_stream, Sclose)

// The libswipl functions, looked up with dlsym.
struct Api {
#define MARVOK_API_FIELD(field, name) decltype(&::name) field = nullptr;
  MARVOK_PL_FUNCTIONS(MARVOK_API_FIELD)
#undef MARVOK_API_FIELD
};

// libswipl as opened: its functions, its home, or why it cannot be used.
struct Library {
  void* handle = nullptr;
  Api api;
  std::string home;     // passed to PL_initialise as --home=
  std::string problem;  // empty when the library is usable
};

// The library of this process, opened on first use.
const Library& library();

// The libswipl functions (of library()).
inline const Api& api() { return library().api; }

}  // namespace marvok::prolog
