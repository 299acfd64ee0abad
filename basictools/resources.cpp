/*
 * Defines the defaulted constructor and destructor of the process-wide settings object.
 */
#include "basictools/resources.h"

namespace Norvale {
Resources::Resources() = default;
Resources::~Resources() = default;
} // namespace Norvale
