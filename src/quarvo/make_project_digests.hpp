#pragma once

// The index refresh: brings the summaries database up to date with the
// project, first the file summaries, then the summaries of the folders above
// the files that run stored or deleted.

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/db.hpp"
#include "quarvo/logger.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::make_project_digests {

inline constexpr const char* LOGGER_NAME = "quarvo.make_project_digests";

// Runs the file summary stage and then the folder summary stage with its
// result, logging the counts. `db`, when given, is handed to both stages
// unchanged (each stage flushes and closes the object it used, so the folder
// stage then reports a closed database as its own failure); none: each stage
// opens its own on SUMMARIES_DB under the project root.
//
// Refreshes of one project never overlap: a run that starts while another run
// of the same project root is going waits for it to end first (a cancel while
// waiting ends the wait). Errors of the file stage end the run before the
// folder stage; nothing is caught; cancellation passes through.
aio::Task<void> make_project_digests(db::DB* db = nullptr);

// The logger that receives the run's progress messages: the module's own, as
// the application window carries no logger of its own.
logger::Logger _get_logger();

}  // namespace quarvo::make_project_digests

QUARVO_EXPORT_END
