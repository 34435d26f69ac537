/*
 * Bridges C++ and the embedded Prolog through the Api table, always inside a string-buffer mark
 * and a foreign frame that are released on every exit. call() runs a bridge predicate with typed
 * arguments and turns its reply, failure or exception into a Reply. run_text_goal() and
 * load_compiled() build goals from text and run them through call_once(), which reports a problem
 * as text. load_program() tries the quick-load bytes first, checked by intact(), and otherwise
 * falls back to the source text.
 */
#include "prolog/calls.h"

#include "base/hash.h"

namespace marvok::prolog {

std::string text_of(const Api& api, term_t t, unsigned flags) {
  size_t length = 0;
  char* chars = nullptr;
  // BUF_STACK leaves the characters in a buffer freed when the caller's string mark is released,
  // so they are copied out at once; a failed conversion gives an empty string.
  if (!api.get_nchars(t, &length, &chars, flags | REP_UTF8 | BUF_STACK)) return {};
  return std::string(chars, length);
}

Reply call(const Api& api, predicate_t predicate, std::initializer_list<Arg> inputs, int outputs) {
  Reply reply;
  buf_mark_t mark;
  // The mark and the frame are released together on both exits, so the term refs and text buffers
  // made for this call do not outlive it.
  api.mark_string_buffers(&mark);
  fid_t frame = api.open_foreign_frame();
  const int count = static_cast<int>(inputs.size());
  // Inputs take the first count refs and outputs follow: two inputs with outputs 2 use args+0 and
  // args+1 for input, args+2 for the tag and args+3 for the message.
  term_t args = api.new_term_refs(count + outputs);
  int index = 0;
  // Once a step fails, the && keeps the remaining unify or put calls from running.
  bool ready = args != 0;
  for (const Arg& arg : inputs) {
    term_t t = args + index++;
    switch (arg.kind) {
      case Arg::kAtom:
        ready = ready && api.unify_chars(t, PL_ATOM | REP_UTF8, arg.text.size(), arg.text.data());
        break;
      case Arg::kInteger:
        ready = ready && api.put_int64(t, arg.number);
        break;
    }
  }
  if (!ready) {
    api.discard_foreign_frame(frame);
    api.release_string_buffers_from_mark(mark);
    return {"exception", "could not pass the text to Prolog (out of memory?)"};
  }
  qid_t query = api.open_query(nullptr, PL_Q_CATCH_EXCEPTION | PL_Q_NODEBUG, predicate, args);
  if (query == 0) {
    reply = {"exception", "Prolog could not open a query (out of memory?)"};
  } else if (api.next_solution(query)) {
    // With no output arguments, success reads as tag "true" and an empty message.
    reply.tag = outputs == 2 ? text_of(api, args + count, CVT_ATOM | CVT_STRING) : "true";
    if (outputs == 2) reply.message = text_of(api, args + count + 1, CVT_ATOM | CVT_STRING);
  } else if (term_t ball = api.exception(query)) {
    // Only what the bridge cannot catch itself ends up here, such as
    // abort/0 and errors while it formats a message.
    std::string text = text_of(api, ball, CVT_WRITEQ);
    reply.tag = "exception";
    // Abort is recognised by the writeq text of the ball.
    reply.aborted = text == "'$aborted'";
    reply.message =
        reply.aborted ? kAbortedText : "Prolog raised " + (text.empty() ? "an exception" : text);
  } else {
    reply.tag = "failed";
    reply.message = kBrokenText;
  }
  // The query is cut before its frame is discarded, which drops its choice points.
  if (query != 0) api.cut_query(query);
  api.discard_foreign_frame(frame);
  api.release_string_buffers_from_mark(mark);
  return reply;
}

std::string prolog_string_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Only backslash and double quote are escaped; every other byte is copied as it is, so a"b
    // becomes "a\"b".
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

// Runs `goal` once as call/1 in user, exceptions caught: "" when it
// succeeds, the exception's text, or `failed` when it fails.
std::string call_once(const Api& api, term_t goal, const char* failed) {
  std::string problem;
  predicate_t call1 = api.predicate("call", 1, "user");
  qid_t query = api.open_query(nullptr, PL_Q_CATCH_EXCEPTION | PL_Q_NODEBUG, call1, goal);
  if (!api.next_solution(query)) {
    term_t ball = api.exception(query);
    // A failure that raised nothing is reported with the caller's `failed` text.
    problem = ball ? text_of(api, ball, CVT_WRITEQ) : failed;
  }
  api.cut_query(query);
  return problem;
}

}  // namespace

std::string run_text_goal(const Api& api, const std::string& goal) {
  std::string problem;
  buf_mark_t mark;
  api.mark_string_buffers(&mark);
  fid_t frame = api.open_foreign_frame();
  term_t t = api.new_term_ref();
  if (!api.chars_to_term(goal.c_str(), t)) {
    // On a syntax error the term holds the exception, which is quoted in the message.
    problem = "the bridge's own text did not parse: " + text_of(api, t, CVT_WRITEQ);
  } else {
    problem = call_once(api, t, "the goal failed");
  }
  api.discard_foreign_frame(frame);
  api.release_string_buffers_from_mark(mark);
  return problem;
}

std::string load_compiled(const Api& api, std::string_view bytes, const std::string& id) {
  // The goal is parsed as S-Goal so that the variable S is shared: argument 1 is S, and argument 2
  // is the load that reads from S and closes it.
  const std::string goal = "S-setup_call_cleanup(true, load_files(" + id +
                           ", [stream(S), format(qlf), silent(true)]), close(S))";
  std::string problem;
  buf_mark_t mark;
  api.mark_string_buffers(&mark);
  fid_t frame = api.open_foreign_frame();
  term_t pair = api.new_term_ref(), stream = api.new_term_ref(), load = api.new_term_ref();
  IOSTREAM* in =
      api.open_string_stream(nullptr, const_cast<char*>(bytes.data()), bytes.size(), "r");
  if (in == nullptr) {
    problem = "no stream over the compiled program";
  } else if (!api.chars_to_term(goal.c_str(), pair) || !api.get_arg(1, pair, stream) ||
             !api.get_arg(2, pair, load)) {
    api.close_stream(in);
    problem = "the bridge's own text did not parse";
  } else if (api.set_encoding(in, ENC_OCTET, nullptr) != 0 || !api.unify_stream(stream, in)) {
    api.close_stream(in);
    problem = "no Prolog stream over the compiled program";
  } else {
    problem = call_once(api, load, "the load failed");
  }
  api.discard_foreign_frame(frame);
  api.release_string_buffers_from_mark(mark);
  return problem;
}

bool intact(const Compiled& compiled) {
  // Empty bytes never count as intact, whatever their digest.
  return !compiled.bytes.empty() &&
         hash_bytes(compiled.bytes.data(), compiled.bytes.size()) == compiled.digest;
}

std::string load_program(const Api& api, const Compiled& compiled, std::string_view text,
                         const std::string& id, bool* compiled_loaded) {
  *compiled_loaded = intact(compiled) && load_compiled(api, compiled.bytes, id).empty();
  if (*compiled_loaded) return {};
  std::string problem =
      run_text_goal(api, "setup_call_cleanup(open_string(" + prolog_string_literal(text) +
                             ", S), load_files(" + id + ", [stream(S), silent(true)]), close(S))");
  // A text load that succeeds still counts as a problem unless it created the module `id`.
  if (problem.empty() && !run_text_goal(api, "module_property(" + id + ", file(_))").empty())
    problem = "its text defined no module " + id;
  return problem;
}

std::string unloadable_program(const std::string& problem) {
  // The load problem is appended in parentheses after the reinstall advice.
  return std::string(kReinstall) + " (" + problem + ")";
}

}  // namespace marvok::prolog
