// The two phases that end a full re-sync: the embedding phase stores an image embedding of
// every row that has none for the active AI-search model, made from the row's thumbnail; the
// face phase indexes the album's faces as a face-index run and links its persons across the
// phone's albums. Both go through the AI-search, face and person seams only.
//
// Both run on the re-sync's thread and contain their own failures: nothing, not even an
// exception, leaves a phase. The face phase's callbacks come from the indexing's workers.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "app/media/resync_engine.h"

namespace tolvo::app::media {

// The embedding phase over the album's rows for the search model active in settings; each
// stored embedding adds 1 to result.Embedded under countersMu. stop may be empty.
void runResyncEmbeddingPhase(const config::Settings& settings, const std::string& albumDir,
                             const std::shared_ptr<db::DB>& database, const std::string& albumName,
                             const ResyncProgressFn& progress, const StopFn& stop, const std::string& thumbDir,
                             std::mutex& countersMu, ResyncResult& result);

// The face phase over the run's sorted name list, holding App's face-index state meanwhile
// (skipped when a face-index run holds it). stop may be empty.
void runResyncFacePhase(const StopFn& stop, ResyncHost& app, const std::string& deviceId, const std::string& albumName,
                        const ResyncProgressFn& progress, const std::string& scanDir,
                        const std::vector<std::string>& names, const std::string& albumDir,
                        const std::string& thumbDir);

}  // namespace tolvo::app::media
