// Implementations of the operations, one header per engine area.
#pragma once
#include "module/abduction_ops.h"
#include "module/examples_ops.h"
#include "module/hypothesis_ops.h"
#include "module/invention_ops.h"
#include "module/learning_ops.h"
#include "module/logic_ops.h"
#include "module/selection_ops.h"
#include "module/tabular_ops.h"
