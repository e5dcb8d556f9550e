#pragma once
// The block framework in one include: batches, processors and blocks, ports, the drive manager,
// parameter binding, containers, the factory and the routing blocks.

#include "AudioBatch.h"
#include "BlockBases.h"
#include "BlockFactory.h"
#include "BlockInterfaces.h"
#include "Container.h"
#include "DriveManager.h"
#include "ListenerRegistration.h"
#include "ParamBinding.h"
#include "PortManager.h"
#include "RoutingBlocks.h"
