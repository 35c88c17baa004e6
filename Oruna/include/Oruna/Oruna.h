#pragma once
// The engine's programming interface in one include: Initialize,
// CreateFrontend, the backend selector and the frontend, model and runner
// interfaces with their parameter records.

#include "Oruna/Config.h"
#include "Oruna/EBackend.h"
#include "Oruna/ForwardParams.h"
#include "Oruna/IInfergate.h"
#include "Oruna/INNModel.h"
#include "Oruna/INNRunner.h"
#include "Oruna/ImageUtils.h"
#include "Oruna/Infergate.h"
#include "Oruna/ModelParams.h"
#include "Oruna/OrunaSelector.h"
#include "Oruna/Plugin.h"
