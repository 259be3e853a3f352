#pragma once

// The window's words for files the user relies on that the disk did not take (or takes again): a board's
// result record, the records that waited for the folder, the slot cache. They go to the slot's log view and
// the status bar. Also a failure's message as the window shows it.

#include <QString>
#include <QStringList>

#include <exception>
#include <string>

#include "engine/record_keeper.h"

namespace kuv::station {

// One line per thing to tell: the board's record not written (and how many wait), each record written late.
// Empty when the record was written and nothing waited.
QStringList record_notices(const engine::KeptRecords& kept);

// The run log's report of a failure or a recovery.
QString run_log_notice(const std::string& report);

// The slot cache could not be saved: `reason` says why.
QString slot_cache_notice(const std::string& reason);

// The station name could not be kept in the slot cache: `reason` says why.
QString station_name_notice(const std::string& reason);

// A failure's own message, for the log view and the run log.
QString what_of(const std::exception& failure);

}  // namespace kuv::station
