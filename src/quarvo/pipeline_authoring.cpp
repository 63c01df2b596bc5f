#include "quarvo/objective_pipeline_steps.hpp"

namespace quarvo::objective_pipeline {}  // namespace quarvo::objective_pipeline
