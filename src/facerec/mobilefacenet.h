// The default family's engine: the cascade detector and the process's one MobileFaceNet
// model (face/model.h), 128 values per face as the model gives them.
//
// The engine owns no session: every MobileFaceNet engine shares the default model, which
// stays loaded for the process, so Close releases nothing. Every method is safe from any
// thread (detection shares no state; the model guards its own session).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "face/model.h"
#include "facerec/engine.h"

namespace tolvo::facerec {

// The engine over the model file in binDir: kErrEngineUnavailable when ModelFileExists says
// there is none, EnsureModel's error unchanged when it does not load.
base::Result<std::shared_ptr<Engine>> newMobileFaceNetEngine(std::shared_ptr<face::DefaultModel> model,
                                                             const std::string& binDir);

}  // namespace tolvo::facerec
