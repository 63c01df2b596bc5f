#include "quarvo/objective_pipeline_steps.hpp"

namespace quarvo::objective_pipeline {

std::string _get_goal_text(const Issue& issue) { return goal_text(issue); }

std::string _get_proposal_text(const Issue& issue) { return issue.proposal ? issue.proposal->text : std::string(); }

}  // namespace quarvo::objective_pipeline
