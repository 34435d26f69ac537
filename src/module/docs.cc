// The documentation texts of the public operations, by Python name. The
// module, the classes and the internal operations carry none.
#include <string_view>

#include "module/operation.h"

namespace marvok::py {
namespace {

struct Doc {
  std::string_view name;
  const char* text;
};

const Doc kDocs[] = {
    {"bottom_clause_generation",
     R"doc(Builds the bottom clause of every positive and negative example.

The bottom clause of an example is the list of background facts reachable
from the example's own terms: a fact is taken when its first argument is a
term met so far (or a ConstantList member) and one of its arguments is a
term met so far. Each fact is written with its constants replaced by
variables A, B, C, ... numbered per example; ConstantList members, numbers
and upper-case terms stay as written.

Parameters:
  file="BK.pl"         the background knowledge: a file of one flat fact per
                       line, or a list of such lines.
  container="dict"     "dict" stores each table with pickle in the files
                       named below; any other value returns the tables
                       (a false value also prints "-------- Assuming
                       container as memory --------" once per side).
  positive_example="pos_example.f", negative_example="neg_example.n"
                       the examples of each side: an ExampleFile (one
                       example such as target(e_0). per line; blank lines
                       and lines starting with "%" skipped) or a list of
                       examples. A false value skips that side.
  constant_set=[]      the ConstantList: terms kept as written (shared
                       default, only read).
  depth=2              the number of passes over the background; 0 gives
                       each example's head template instead of a list.
  positive_file_dictionary="positive_bottom_clause",
  negative_file_dictionary="negative_bottom_clause"
                       the files the tables are stored in when container
                       is "dict".
  no_const=False       accepted and not used.
  tqdm_disable=False   true hides the progress bars.

Returns the pair (positive, negative): the two file names when container is
"dict", else the two tables (maps from example to its list of literals); an
empty list for a skipped side. A stored file is replaced only once its
table is complete: a failed build leaves an earlier file as it was.

Raises FileNotFoundError for a missing example or background file,
ValueError for an example with a double-bracket argument (depth above 0),
TypeError for a background line that is no text, and the parse error of a
malformed background line once the scan reaches it.)doc"},

    {"marvok_train_test_split",
     R"doc(Splits the positive and the negative bottom-clause table into training and test tables.

Parameters:
  test_size=0.25       at most 1: the fraction of each table's examples that
                       goes to its test table (the training part is
                       floor((1 - test_size) * n)); above 1: the number of
                       test examples, an integer.
  shuffle=False        when true, each key list is shuffled with the
                       interpreter's random generator first (seed it with
                       random.seed for repeatable splits); otherwise the
                       training keys are the first ones in table order.
  positive_file_dictionary="positive_bottom_clause",
  negative_file_dictionary="negative_bottom_clause"
                       each a table (a map from example to bottom clause)
                       or the name of a file stored by
                       bottom_clause_generation. A false value skips that
                       side.

Returns the four maps (training positives, test positives, training
negatives, test negatives); a skipped side gives two empty maps. The
tables share their bottom-clause lists with the source tables.

Raises FileNotFoundError for a missing file, EOFError for an empty one,
pickle.UnpicklingError for a file that holds more than plain values,
TypeError for a count that is not an integer.)doc"},

    {"marvok_folds",
     R"doc(Cuts the positive and the negative bottom-clause table into folds for cross-validation.

Parameters:
  folds=2              the number of folds k; the sizes are those of
                       numpy.array_split (the first n mod k folds one
                       larger). Pass the same number as k_fold to
                       marvok_cross_validation.
  shuffle=False        when equal to True (True or 1), each key list is
                       shuffled with the interpreter's random generator
                       first; otherwise the folds follow table order.
  positive_file_dictionary="positive_bottom_clause",
  negative_file_dictionary="negative_bottom_clause"
                       each a table (a dict) or the name of a file stored
                       by bottom_clause_generation. A false value skips that
                       side.

Returns a MarvokFold: pos_fold and neg_fold map each fold number 0 to k - 1
to its table, pos_dict and neg_dict hold the whole tables (a table given
as a dict is that very object); a skipped side holds empty maps.

Raises ValueError for folds below 1, FileNotFoundError for a missing file,
and TypeError for a table that is not exactly a dict.)doc"},

    {"read_constants_bk", R"doc(Collects a ConstantList from the background facts.

Parameters:
  file="BK.pl"         the background knowledge: a file of one fact per
                       line, or a list of such lines.
  constants=[]         the list to extend: each selected term not already
                       in it is appended. The default is one list shared by
                       every call that omits it, so it keeps the constants
                       of all such calls; pass a list of your own for a
                       fresh one.
  relation={}          a map from predicate name to the argument positions
                       (0-based, negative from the end) that hold
                       constants, such as {"has_car": [1]}.

Returns `constants` itself, extended. Pass it as constant_set to
bottom_clause_generation, marvok_learn and marvok_abduction.

Raises FileNotFoundError for a missing file and IndexError for a position
that a fact does not have.)doc"},

    {"marvok_learn",
     R"doc(Learns a theory from positive and negative bottom-clause tables and evaluates it on them.

The random generator is seeded with the number of positive examples, but
the first sample is drawn before that: call random.seed(...) first for
repeatable runs.

Parameters:
  Training_pos, Training_neg
                       the positive and negative tables (maps from example
                       to its bottom clause), from bottom_clause_generation
                       with a container other than "dict",
                       marvok_train_test_split or a MarvokFold. The head of
                       every rule comes from the first positive example.
  file="BK.pl"         the background file consulted with the theory in
                       the evaluation.
  constant_set=[]      the ConstantList used for the bottom clauses.
  meta_rule=[]         meta rules such as "p(A,B):-q(A,C)&r(C,B)"; when
                       empty they are generated from sampled bottom clauses.
  min_pos=1            the fewest positives a candidate rule must cover.
  max_neg=0            the most negatives a candidate rule may cover; on
                       noisy data a value above 0 keeps good rules while
                       over-general ones stay out.
  max_literals=2       the longest rule body generated.
  exact_literals=False only bodies of exactly max_literals literals.
  key_size=[]          the number of positive examples sampled for the
                       hypothesis space; a false value means a tenth of
                       them (never fewer than one). Larger samples find
                       more predicates and cost more time.
  distinct=False       bodies whose literals have pairwise different
                       predicates only.
  optimize=False       prune candidate literals before binding rules.
  verbose=False        the quiet switch: true suppresses progress bars, the
                       printed theory and the evaluation tables.
  eval_fn="accuracy"   accepted and not read: rules are chosen by accuracy.
  reduce_bc=False      bind rules to a random sample of each bottom clause.
  bc_count=20          the size of that sample.
  set_chain=False      body pairs linked only through non-head variables.
  pi=False             predicate invention on the selected rules.
  recursive=False      chain ordering and recursion folding of the rules.
  rule_noise_check=False
                       keep only rules whose body orders into a chain
                       within two passes.

Returns a Marvok record: hypothesis (the theory, a list of clauses such as
"p(A):-q(A,B)"), accuracy, precision, sensitivity, specificity, fscore
(rounded to three decimals, None where undefined) and time_learn (seconds
of learning, evaluation excluded). An empty theory is returned as [] with
all five metrics 0 and nothing printed. The evaluation runs each example
goal with a bound of 1,000,000 inferences; a goal that reaches it counts
as not proved (a note goes to standard error).

Raises IndexError for an empty Training_pos, ValueError for a key_size
above the number of positives, FileNotFoundError for a missing background
file, and janus.PrologError for a program or goal that Prolog refuses.)doc"},

    {"marvok_cross_validation", R"doc(Cross-validates the learner over the folds of a MarvokFold.

The hypothesis space is built once from the whole tables; then, for each
fold i from 0 to k_fold - 1, a theory is learned on the other folds and
tested on fold i. The random generator is seeded with the number of all
positive examples; call random.seed(...) first for repeatable runs.

Parameters:
  kfolds               the MarvokFold from marvok_folds.
  file="BK.pl"         the background file consulted in the evaluations.
  k_fold=10            the number of folds to run: it must equal the number
                       of folds made (KeyError otherwise; marvok_folds makes
                       2 by default).
  constant_set=[], meta_rule=[], min_pos=1, max_neg=0, max_literals=2,
  exact_literals=False, key_size=[], distinct=False, optimize=False,
  eval_fn="accuracy", reduce_bc=False, bc_count=20, set_chain=False,
  pi=False, recursive=False, rule_noise_check=False
                       as in marvok_learn.
  verbose=False        the quiet switch; when false each fold's theory is
                       also evaluated and printed on its training folds.

Returns a Marvok record whose five metrics are lists of the test values of
the folds, in fold order, whose hypothesis is the last fold's theory and
whose time_learn is the whole run in seconds. A fold with an empty theory
gives 0 for each metric.

Raises KeyError for a fold number that kfolds lacks, IndexError for an
empty positive table, UnboundLocalError for a k_fold of 0 or less, and
janus.PrologError for a program or goal that Prolog refuses.)doc"},

    {"evaluate_theory_prolog_training",
     R"doc(Evaluates a theory on examples with the embedded SWI-Prolog, under the banner "Training".

The theory's clauses (every "&" made ",", a "." added) followed by the
background file are loaded as one program, private to this evaluation, and
each example is asked once as a goal, with a bound of 1,000,000 inferences
(a goal that reaches it counts as not proved). No file is written.

Parameters:
  theory               a list of clauses, such as marvok_learn's hypothesis.
  file_1               the background file.
  pos, neg             the positive and negative examples: tables (their
                       keys are asked) or lists of examples.
  verbose=False        the quiet switch: true suppresses the banner, the
                       confusion matrix and the metric table.

Returns a Marvok record with hypothesis [] and time_learn [], and the five
metrics rounded to three decimals (None where undefined). An empty theory
returns all five metrics as 0 without loading anything.

Raises FileNotFoundError for a missing background file, IndexError for an
empty clause, and janus.PrologError for a program or goal that Prolog
refuses.)doc"},

    {"evaluate_theory_prolog",
     R"doc(Evaluates a theory on examples with the embedded SWI-Prolog, under the banner "Testing".

The theory's clauses (every "&" made ",", a "." added) followed by the
background file are loaded as one program, private to this evaluation, and
each example is asked once as a goal, with a bound of 1,000,000 inferences
(a goal that reaches it counts as not proved). No file is written.

Parameters:
  theory               a list of clauses, such as marvok_learn's hypothesis.
  file_1               the background file.
  pos, neg             the positive and negative examples: tables (their
                       keys are asked) or lists of examples.
  verbose=False        the quiet switch: true suppresses the banner, the
                       confusion matrix and the metric table.

Returns a Marvok record with hypothesis [] and time_learn [], and the five
metrics rounded to three decimals (None where undefined). An empty theory
returns all five metrics as 0 without loading anything.

Raises FileNotFoundError for a missing background file, IndexError for an
empty clause, and janus.PrologError for a program or goal that Prolog
refuses.)doc"},

    {"marvok_abduction",
     R"doc(Abduces the facts of abducible predicates that rules need to cover the positive examples.

Each rule has one body literal whose predicate is abducible; its other body
literals are matched against the example's bottom clause, and the
abducible literal is filled from the head's and the matches' bindings.

Parameters:
  Training_pos         the positive table (a dict) or the name of a file
                       stored by bottom_clause_generation.
  abducible            the abducible predicate names, such as ["male"].
  positive_example_list=[]
                       the examples to abduce for; when empty, every key
                       of the table.
  constant_set=[]      the ConstantList the bottom clauses were built with;
                       only then are the facts ground.
  meta_rule=[]         the rules, such as
                       "gp(X,Y):-parent(X,Z)&parent(Z,Y)&male(Z)".
  metric="coverage"    "coverage" counts each fact's derivations;
                       "predictive_power" gives int(N * (c - 1) / c) for a
                       count c over N examples.

Returns a collections.Counter from fact to value, and writes it to
"abduced_facts.txt" (a header line, then one fact and its value per line,
in text order), replacing that file whole.

Raises ValueError for another metric, FileNotFoundError for a missing
table file, KeyError for an example the table lacks, and IndexError when a
rule has no abducible literal to be filled.)doc"},

    {"prepare_logic_rules",
     R"doc(Converts columns of a data table into a background file and records the encoding.

Each row k and chosen column c give the fact c(e_k,value). Columns of
dtype float64 and int64 are cut into value groups: the sorted distinct
values are split into default_div runs of nearly equal length, and each
value becomes the label g0, g1, ... of its run. Other columns keep their
values as written. Names and values are lower-cased, blanks become "_".

Parameters:
  data                 a pandas DataFrame (dtypes.to_dict(), data[col] and
                       to_list() are used).
  column_list          the names of the columns to convert.
  file_name="BK.pl"    the background file, rewritten.
  meta_information="meta_data.info"
                       the MetaInformationFile, rewritten with one block
                       per column (its groups' ranges or its values).
  default_div=3        the number of value groups of a numeric column; 1
                       keeps its values as written.
  conditions={}        a map from column name to its own number of groups.

Returns None. Both files are put in place together once complete: a
failure leaves them as they were.

Raises KeyError for a column the table lacks, and ValueError for a column
name or value that cannot stand in a fact (empty, or holding a comma, a
parenthesis, a quote, "%", "&", a tab or a line break), a group count that
is not a positive whole number, two columns that give one predicate name,
or file_name and meta_information naming one file.)doc"},

    {"prepare_examples",
     R"doc(Writes one example per row of the target column into the ExampleFile of its class.

The classes are the distinct values, sorted ascending: rows of the first
class go to positive_example, of the second to negative_example, of a
third or further class to "neg_example_2.n", "neg_example_3.n", ... Row k
gives the line example_label(e_k). The class values and their files are
appended to the MetaInformationFile as the target block.

Parameters:
  data                 a pandas DataFrame (data[target_column].to_list()).
  target_column        the name of the class column.
  example_label="target"
                       the predicate of the examples.
  meta_information="meta_data.info"
                       the MetaInformationFile to append to; run
                       prepare_logic_rules first.
  positive_example="pos_example.f", negative_example="neg_example.n"
                       the ExampleFiles of the first two classes.

Returns the list of the ExampleFile names, in class order. All files are
put in place together once complete; with one class the negative file is
emptied too.

Raises KeyError for a column the table lacks, TypeError for class values
that cannot be sorted together, and ValueError for a name, label or class
that holds a tab or a line break.)doc"},

    {"read_constants_meta_info",
     R"doc(Reads the ConstantList of a converted table back from its MetaInformationFile.

Parameters:
  meta_information="meta_data.info"
                       the file written by prepare_logic_rules.
  user_input=[]        extra constants appended at the end, unchanged.

Returns a new list: the group labels g0, g1, ... of every encoded column
and the values (lower-cased, blanks as "_") of every other column, in file
order, then the elements of user_input. Pass it as constant_set so that
these terms stay as written in bottom clauses and rules.

Raises FileNotFoundError for a missing file and ValueError for a block
whose count is not a number.)doc"},

    {"print_rules", R"doc(Renders rules over the value ranges of a converted table.

Every group label of a body literal becomes a variable with an inRange
condition over its group's range, read from the MetaInformationFile: when
group g1 of column P ranges over 5--8, t(A):-p(A,g1) renders as
t(A):-p(A,B),inRange(B,5--8). Body literals without a group label are left
out.

Parameters:
  rule_set=[]          the rules, such as marvok_learn's hypothesis.
  meta_information="meta_data.info"
                       the file written by prepare_logic_rules.

Returns a new list of the rendered rules, one per rule, in order.

Raises FileNotFoundError for a missing file, KeyError for a label of a
column the file does not record, and IndexError for a group it does not
have.)doc"},
};

}  // namespace

const char* operation_doc(std::string_view name) {
  for (const Doc& d : kDocs)
    if (d.name == name) return d.text;
  return nullptr;
}

}  // namespace marvok::py
